// The LZMA layer writer (layout in LZMADataDecompressor.h). liblzma's raw LZMA1 encoder
// runs in the caller's thread; the 5-byte properties header is written here and the
// encoder ends the data with the end-of-stream marker.
//
// Levels (dictionary, nice length, match finder): 1 fast mode, 32 KiB, 32, HC3;
// 2 normal, 2 MiB, 32, BT4; 3 normal, 8 MiB, 64, BT4; 4 normal, 32 MiB, 64, BT4.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/Stream.h"

namespace vm {

// A compressor that pushes its output through a write callback.
class TCustomCompressor {
public:
    // (buffer, count): writes all count bytes or raises.
    using TWriteProc = std::function<void(const void* buffer, std::int64_t count)>;
    // (bytes in, bytes out) so far.
    using TProgressProc = std::function<void(std::uint64_t inSize, std::uint64_t outSize)>;

    TCustomCompressor(TWriteProc writeProc, TProgressProc progressProc)
        : writeProc_(std::move(writeProc)), progressProc_(std::move(progressProc)) {}
    virtual ~TCustomCompressor() = default;
    TCustomCompressor(const TCustomCompressor&) = delete;
    TCustomCompressor& operator=(const TCustomCompressor&) = delete;

    virtual void Compress(const void* buffer, std::int64_t count) = 0;
    // Ends the stream and flushes everything to the write callback.
    virtual void Finish() = 0;

protected:
    TWriteProc writeProc_;
    TProgressProc progressProc_;
};

class TLZMACompressor : public TCustomCompressor {
public:
    static constexpr std::size_t kOutputBufferSize = 65536;

    // Level 1..4; anything else raises ECompressError
    // "TLZMACompressor.Create got invalid CompressionLevel <level>".
    TLZMACompressor(int compressionLevel, TWriteProc writeProc, TProgressProc progressProc = {});
    ~TLZMACompressor() override;

    void Compress(const void* buffer, std::int64_t count) override;
    // Idempotent; after it, Compress raises.
    void Finish() override;

private:
    // Runs the encoder on the pending input; true once the stream end is written.
    bool Code(bool finish, const char* where);
    void FlushOutput();

    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::vector<std::uint8_t> output_;
    std::size_t outputFill_ = 0;
    std::uint64_t inTotal_ = 0;
    std::uint64_t outTotal_ = 0;
    bool finished_ = false;
};

// Compresses into a destination stream (not owned).
class TLZMACustomCompressor {
public:
    // libraryPath is accepted for source compatibility and ignored: the encoder is
    // linked in, not loaded.
    TLZMACustomCompressor(TStream& dest, const std::u16string& libraryPath, int compressionLevel);
    // Finishes the stream when Finish was not called; errors there are swallowed, so
    // call Finish to see them.
    virtual ~TLZMACustomCompressor();
    TLZMACustomCompressor(const TLZMACustomCompressor&) = delete;
    TLZMACustomCompressor& operator=(const TLZMACustomCompressor&) = delete;

    virtual void WriteProc(const void* buffer, std::int64_t count);
    // Compresses count bytes (-1: to the end) from source's position in 64 KiB pieces.
    virtual void CompressFromStream(TStream& source, std::int64_t count = -1);
    virtual void Compress(const void* buffer, std::int64_t count);
    // Writes the end marker and flushes; the layer is complete in dest afterwards.
    void Finish();

protected:
    std::unique_ptr<TLZMACompressor> compressor_;
    TStream* dest_;
};

class TLZMADataCompressor : public TLZMACustomCompressor {
public:
    TLZMADataCompressor(TMemoryStream& dest, const std::u16string& libraryPath,
                        int compressionLevel)
        : TLZMACustomCompressor(dest, libraryPath, compressionLevel) {}
    // Same, without the unused library path.
    TLZMADataCompressor(TMemoryStream& dest, int compressionLevel)
        : TLZMACustomCompressor(dest, std::u16string(), compressionLevel) {}

    void CompressFromStream(TStream& source, std::int64_t count = -1) override;
    // Compresses the whole file.
    void CompressFile(const std::u16string& path);
};

} // namespace vm
