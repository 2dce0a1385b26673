/*
 * Decodes a layer of LZMA data pulled through a read callback and bounds how far it may grow.
 * TLZMADecompressor reads the 5-byte header on the first call that wants output, then lets liblzma
 * turn 64 KiB pieces of input into plain bytes; three flags record whether the header, the end of
 * the input and the end marker have been met. TLZMACustomDecompressor feeds it from a stream,
 * counts the output against a limit fixed at construction, and passes the bytes on, directly into
 * a memory stream or through a buffer into others.
 */
#include "defstore/LZMADataDecompressor.h"

#include <lzma.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <new>
#include <string>

#include "defstore/CompressErrors.h"
#include "platform/ByteReader.h"
#include "platform/Unicode.h"
#include "platform/WideClasses.h"

namespace vm {

namespace {

constexpr std::uint8_t kMaxProperties = 224; // (4 * 5 + 4) * 9 + 8
constexpr std::int64_t kPieceSize = 65536;

[[noreturn]] void RaiseDataError(int code) {
    throw ECompressDataError(
        u"lzma: Compressed data is corrupted (" + FromUtf8(std::to_string(code)) + u")", code);
}

[[noreturn]] void RaiseInternalError(const char* what, int code) {
    throw ECompressInternalError(std::string("lzma: ") + what + " failed (" + std::to_string(code) +
                                 ")");
}

} // namespace

struct TLZMADecompressor::Impl {
    lzma_stream stream = LZMA_STREAM_INIT;
    // The struct owns what liblzma allocates inside the stream, so it is released even when a
    // method throws; LZMA_STREAM_INIT makes this call valid when no decoder was ever set up.
    ~Impl() { lzma_end(&stream); }
};

TLZMADecompressor::TLZMADecompressor(TReadProc readProc)
    : TCustomDecompressor(std::move(readProc)), impl_(std::make_unique<Impl>()),
      input_(kInputBufferSize) {}

TLZMADecompressor::~TLZMADecompressor() = default;

// Input already buffered is dropped, so the next header comes from wherever the read callback
// stands then, not from the byte after the last end marker.
void TLZMADecompressor::Reset() {
    headerRead_ = false;
    endOfInput_ = false;
    endOfStream_ = false;
    impl_->stream.next_in = nullptr;
    impl_->stream.avail_in = 0;
}

// Called only when avail_in is 0, because it overwrites input_ from the start. Once the callback
// gives 0 or less, endOfInput_ holds until Reset and the callback is not asked again.
void TLZMADecompressor::FillInput() {
    if (endOfInput_)
        return;
    const std::int64_t n = readProc_(input_.data(), static_cast<std::int64_t>(input_.size()));
    if (n <= 0) {
        endOfInput_ = true;
        return;
    }
    impl_->stream.next_in = input_.data();
    impl_->stream.avail_in = std::min<std::size_t>(static_cast<std::size_t>(n), input_.size());
}

// Takes its bytes straight from the callback, bypassing input_, so it has to run before FillInput
// reads ahead.
void TLZMADecompressor::ReadHeader() {
    std::uint8_t properties = 0;
    if (readProc_(&properties, 1) != 1)
        RaiseDataError(1);
    std::uint8_t size[4] = {};
    if (readProc_(size, 4) != 4)
        RaiseDataError(2);
    const std::uint32_t dictionarySize = TByteReader(size).U32(0, "dictionary size");
    // The size is checked first: it bounds the memory the decoder will take.
    if (dictionarySize > kMaxDictionarySize)
        RaiseDataError(7);
    if (properties > kMaxProperties)
        RaiseDataError(3);

    // liblzma decodes the header itself and judges the properties (it takes lc + lp <= 4
    // only); the options it allocates are released with the default allocator.
    const std::uint8_t header[5] = {properties, size[0], size[1], size[2], size[3]};
    // The LZMA_VLI_UNKNOWN entry ends the filter chain; lzma_raw_decoder walks the array up to it.
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
    const lzma_ret decoded = lzma_properties_decode(&filters[0], nullptr, header, sizeof header);
    // The options must live until lzma_raw_decoder has read them; this frees them on return and on
    // a throw alike.
    const std::unique_ptr<void, void (*)(void*)> options(filters[0].options, std::free);
    if (decoded == LZMA_OPTIONS_ERROR)
        RaiseDataError(4);
    if (decoded == LZMA_MEM_ERROR)
        throw std::bad_alloc();
    if (decoded != LZMA_OK)
        RaiseInternalError("LzmaDecoderInit", decoded);
    // On a stream that was used before, liblzma re-initialises in place and keeps its
    // dictionary while the size stays the same.
    const lzma_ret ret = lzma_raw_decoder(&impl_->stream, filters);
    if (ret == LZMA_OPTIONS_ERROR)
        RaiseDataError(4);
    if (ret == LZMA_MEM_ERROR)
        throw std::bad_alloc();
    if (ret != LZMA_OK)
        RaiseInternalError("LzmaDecoderInit", ret);
    headerRead_ = true;
}

// Loops until the buffer is full or the end marker is met. The buffer can fill before the marker
// is reached: with 100 plain bytes and a count of 100, the call returns 100 and the next one
// returns 0. A missing marker may therefore show only when more output is asked for.
std::int64_t TLZMADecompressor::DecompressInto(void* buffer, std::int64_t count) {
    if (count <= 0)
        return 0;
    if (!headerRead_)
        ReadHeader();
    if (endOfStream_)
        return 0;

    lzma_stream& s = impl_->stream;
    s.next_out = static_cast<std::uint8_t*>(buffer);
    s.avail_out = static_cast<std::size_t>(count);
    while (s.avail_out != 0) {
        if (s.avail_in == 0)
            FillInput();
        // LZMA_FINISH promises liblzma that no more input follows, so it is used only once the
        // callback has run dry and the buffer is used up.
        const bool finishing = endOfInput_ && s.avail_in == 0;
        const std::size_t inBefore = s.avail_in;
        const std::size_t outBefore = s.avail_out;
        const lzma_ret ret = lzma_code(&s, finishing ? LZMA_FINISH : LZMA_RUN);
        if (ret == LZMA_STREAM_END) {
            endOfStream_ = true;
            break;
        }
        // liblzma answers a first call without progress with LZMA_OK and gives LZMA_BUF_ERROR only
        // on a repeat, so progress is measured here from the counts taken before the call.
        if (ret == LZMA_OK) {
            // Input exhausted before the end marker: the data was cut short.
            if (finishing && s.avail_in == inBefore && s.avail_out == outBefore)
                RaiseDataError(5);
            continue;
        }
        if (ret == LZMA_DATA_ERROR || ret == LZMA_BUF_ERROR)
            RaiseDataError(5);
        if (ret == LZMA_MEM_ERROR)
            throw std::bad_alloc();
        RaiseInternalError("LzmaDecode", ret);
    }
    const std::int64_t produced = count - static_cast<std::int64_t>(s.avail_out);
    // The caller's buffer may be gone after the return, so the stream keeps no pointer to it.
    s.next_out = nullptr;
    s.avail_out = 0;
    return produced;
}

// ---- TLZMACustomDecompressor -------------------------------------------------------

TLZMACustomDecompressor::TLZMACustomDecompressor(TStream& source)
    : decompressor_(std::make_unique<TLZMADecompressor>(
          [this](void* buffer, std::int64_t count) { return ReadProc(buffer, count); })),
      source_(&source) {
    // The limit is fixed from what the source holds now, so the source must already stand at the
    // start of the layer. 100 bytes scale to 102400, which is raised to kMinPlainLimit, 1048576;
    // 10000 bytes give 10240000. The division avoids overflow in the product.
    const std::int64_t input = std::max<std::int64_t>(source.Size() - source.Position(), 0);
    constexpr auto kRatio = static_cast<std::int64_t>(kMaxInflation);
    const std::int64_t scaled = input > std::numeric_limits<std::int64_t>::max() / kRatio
                                    ? std::numeric_limits<std::int64_t>::max()
                                    : input * kRatio;
    limit_ = std::max(scaled, static_cast<std::int64_t>(kMinPlainLimit));
}

TLZMACustomDecompressor::~TLZMACustomDecompressor() = default;

std::int64_t TLZMACustomDecompressor::ReadProc(void* buffer, std::int64_t count) {
    return source_->Read(buffer, count);
}

// With produced_ equal to limit_, one byte is still requested: getting 0 means the layer ended
// exactly at the bound, getting 1 raises error 8.
std::int64_t TLZMACustomDecompressor::DecompressInto(void* buffer, std::int64_t count) {
    // One byte past the bound is asked for at most, to tell whether more would come.
    const std::int64_t got =
        decompressor_->DecompressInto(buffer, std::min(count, limit_ - produced_ + 1));
    produced_ += got;
    if (produced_ > limit_)
        throw ECompressDataError(
            u"lzma: Compressed data inflates beyond " + FromUtf8(std::to_string(kMaxInflation)) +
                u" times its size (more than " + FromUtf8(std::to_string(limit_)) +
                u" bytes): damaged or not a definitions file",
            8);
    return got;
}

// A negative count is never reduced, so the loop then runs to the end marker. A count of 100000 is
// fetched as 65536 and 34464 bytes.
std::int64_t TLZMACustomDecompressor::DecompressToStream(TStream& dest, std::int64_t count) {
    if (auto* memory = dynamic_cast<TMemoryStream*>(&dest))
        return DecompressToMemory(*memory, count);
    std::vector<std::uint8_t> buffer(kPieceSize);
    std::int64_t total = 0;
    while (count != 0) {
        const std::int64_t want = count < 0 ? kPieceSize : std::min(count, kPieceSize);
        const std::int64_t got = DecompressInto(buffer.data(), want);
        if (got <= 0)
            break;
        dest.WriteBuffer(buffer.data(), got);
        total += got;
        if (count > 0)
            count -= got;
    }
    return total;
}

std::int64_t TLZMACustomDecompressor::DecompressToMemory(TMemoryStream& dest, std::int64_t count) {
    // The layer has no size field: the decoder writes straight into the stream's buffer,
    // asking for as much again as it holds (at least a piece, at most kMaxStep), so the
    // buffer grows geometrically. Room that is reserved but never written costs address
    // space only, and a stream that claims much and delivers little allocates little.
    constexpr std::int64_t kMaxStep = std::int64_t{256} << 20;
    std::int64_t total = 0;
    while (count != 0) {
        // An empty destination gets requests of 64, 64, 128 and 256 KiB and so on while the pieces
        // come back full.
        std::int64_t want = std::clamp<std::int64_t>(dest.Size(), kPieceSize, kMaxStep);
        if (count > 0)
            want = std::min(want, count);
        // Reserve only makes room; Commit below adds just the bytes that were decoded, so a short
        // last piece leaves no unused tail in dest.
        const std::int64_t got = DecompressInto(dest.Reserve(want), want);
        if (got <= 0)
            break;
        dest.Commit(got);
        total += got;
        if (count > 0)
            count -= got;
    }
    return total;
}

// ---- TLZMADataDecompressor ---------------------------------------------------------

std::int64_t TLZMADataDecompressor::DecompressToStream(TStream& dest, std::int64_t count) {
    return TLZMACustomDecompressor::DecompressToStream(dest, count);
}

std::int64_t TLZMADataDecompressor::DecompressToFile(const std::u16string& path,
                                                     std::int64_t count) {
    // Pieces reach the file as they are decoded, so an error midway comes after earlier output was
    // written.
    TWideFileStream file(path, fmCreate);
    return DecompressToStream(file, count);
}

} // namespace vm
