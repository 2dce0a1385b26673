// The LZMA layer reader: a properties byte, a 32-bit little-endian dictionary size, then
// LZMA data ending with the end-of-stream marker (no size field). Decoding is liblzma's
// raw LZMA1 decoder; the 5-byte header is read and checked here.
//
// Data errors (ECompressDataError "lzma: Compressed data is corrupted (%d)"):
//   1 no properties byte, 2 dictionary size incomplete, 3 properties byte above 224,
//   4 the decoder refused the properties, 5 damaged or truncated data,
//   7 dictionary size above 32 MiB, 8 the data inflates beyond the bound below.
// Other decoder failures raise ECompressInternalError; out of memory raises std::bad_alloc.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/Stream.h"

namespace vm {

// A decompressor that pulls its input through a read callback.
class TCustomDecompressor {
public:
    // (buffer, count) -> bytes read; 0 at the end of the input.
    using TReadProc = std::function<std::int64_t(void* buffer, std::int64_t count)>;

    explicit TCustomDecompressor(TReadProc readProc) : readProc_(std::move(readProc)) {}
    virtual ~TCustomDecompressor() = default;
    TCustomDecompressor(const TCustomDecompressor&) = delete;
    TCustomDecompressor& operator=(const TCustomDecompressor&) = delete;

    // Produces up to count bytes; fewer only at the end of the compressed stream.
    virtual std::int64_t DecompressInto(void* buffer, std::int64_t count) = 0;
    // Starts over with a new compressed stream (the next call reads a header again).
    virtual void Reset() = 0;

protected:
    TReadProc readProc_;
};

class TLZMADecompressor : public TCustomDecompressor {
public:
    static constexpr std::size_t kInputBufferSize = 65536;
    static constexpr std::uint32_t kMaxDictionarySize = 0x2000000;

    explicit TLZMADecompressor(TReadProc readProc);
    ~TLZMADecompressor() override;

    std::int64_t DecompressInto(void* buffer, std::int64_t count) override;
    // Keeps liblzma's state: re-initialising it with the same settings reuses its memory.
    void Reset() override;

private:
    void ReadHeader();
    void FillInput();

    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::vector<std::uint8_t> input_;
    bool endOfInput_ = false;
    bool headerRead_ = false;
    bool endOfStream_ = false;
};

// Decompresses the LZMA layer held in a source stream (not owned).
//
// The layer has no size field, so the output is bounded by the input: what the layers
// carry (records of at most 256 bytes that each start with their own id, and texts)
// never packs beyond about 600 to 1, while a stream of zeros packs 7000 to 1. Output
// beyond kMaxInflation times the bytes the source holds from its position at creation
// (or kMinPlainLimit, for small layers) raises data error 8 before it is all produced.
class TLZMACustomDecompressor {
public:
    static constexpr std::size_t kMaxInflation = 1024;
    static constexpr std::size_t kMinPlainLimit = std::size_t{1} << 20;

    explicit TLZMACustomDecompressor(TStream& source);
    virtual ~TLZMACustomDecompressor();
    TLZMACustomDecompressor(const TLZMACustomDecompressor&) = delete;
    TLZMACustomDecompressor& operator=(const TLZMACustomDecompressor&) = delete;

    // Reads up to count bytes from the source.
    virtual std::int64_t ReadProc(void* buffer, std::int64_t count);
    // Decompresses count bytes (-1: to the end marker) into dest in 64 KiB pieces and
    // returns the number written; stops early at the end marker.
    virtual std::int64_t DecompressToStream(TStream& dest, std::int64_t count = -1);
    virtual std::int64_t DecompressInto(void* buffer, std::int64_t count);

protected:
    // DecompressToStream for a memory stream: no intermediate buffer.
    std::int64_t DecompressToMemory(TMemoryStream& dest, std::int64_t count);

    std::unique_ptr<TLZMADecompressor> decompressor_;
    TStream* source_;
    std::int64_t limit_ = 0;    // the most output allowed
    std::int64_t produced_ = 0; // output so far
};

class TLZMADataDecompressor : public TLZMACustomDecompressor {
public:
    explicit TLZMADataDecompressor(TMemoryStream& source) : TLZMACustomDecompressor(source) {}

    std::int64_t DecompressToStream(TStream& dest, std::int64_t count = -1) override;
    // Creates or replaces the file and decompresses count bytes (-1: all) into it.
    std::int64_t DecompressToFile(const std::u16string& path, std::int64_t count = -1);
};

} // namespace vm
