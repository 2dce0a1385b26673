/*
 * Compresses data with liblzma into a raw LZMA1 stream behind a 5-byte header. TLZMACompressor
 * gathers the encoder's output in output_ and hands it to a write callback when the buffer is full
 * or the stream is finished. TLZMACustomCompressor points that callback at a TStream, and
 * TLZMADataCompressor adds whole files as input. Compress can be called repeatedly, but the output
 * is complete only after Finish, and Compress then raises an error.
 */
#include "defstore/LZMADataCompressor.h"

#include <lzma.h>

#include <algorithm>
#include <cstdio>
#include <new>
#include <string>

#include "defstore/CompressErrors.h"
#include "platform/WideClasses.h"

namespace vm {

namespace {

constexpr std::int64_t kPieceSize = 65536;
constexpr std::uint32_t kLcDefault = 3;
constexpr std::uint32_t kLpDefault = 0;
constexpr std::uint32_t kPbDefault = 2;

struct LevelRow {
    lzma_mode mode;
    std::uint32_t dictionarySize;
    std::uint32_t fastBytes;
    lzma_match_finder matchFinder;
};

// Levels 1..4.
constexpr LevelRow kLevels[4] = {
    {LZMA_MODE_FAST, 32u << 10, 32, LZMA_MF_HC3},
    {LZMA_MODE_NORMAL, 2u << 20, 32, LZMA_MF_BT4},
    {LZMA_MODE_NORMAL, 8u << 20, 64, LZMA_MF_BT4},
    {LZMA_MODE_NORMAL, 32u << 20, 64, LZMA_MF_BT4},
};

// Out of memory becomes std::bad_alloc; another code goes into the message, so 9 from Compress
// ends in "code 0x00000009".
[[noreturn]] void RaiseEncodeError(const char* where, lzma_ret ret) {
    if (ret == LZMA_MEM_ERROR)
        throw std::bad_alloc();
    char text[80];
    std::snprintf(text, sizeof text, "%s: LZMA_Encode failed with code 0x%.8x", where,
                  static_cast<unsigned>(ret));
    throw ECompressInternalError(std::string(text));
}

} // namespace

struct TLZMACompressor::Impl {
    lzma_stream stream = LZMA_STREAM_INIT;
    lzma_options_lzma options{};
    // Also runs when the compressor's constructor throws after impl_ is set, so the encoder's
    // memory is released then too.
    ~Impl() { lzma_end(&stream); }
};

TLZMACompressor::TLZMACompressor(int compressionLevel, TWriteProc writeProc,
                                 TProgressProc progressProc)
    : TCustomCompressor(std::move(writeProc), std::move(progressProc)) {
    if (compressionLevel < 1 || compressionLevel > 4)
        throw ECompressError("TLZMACompressor.Create got invalid CompressionLevel " +
                             std::to_string(compressionLevel));
    const LevelRow& row = kLevels[compressionLevel - 1];
    impl_ = std::make_unique<Impl>();
    lzma_options_lzma& o = impl_->options;
    if (lzma_lzma_preset(&o, LZMA_PRESET_DEFAULT))
        throw ECompressInternalError("LZMA_SetProps failed");
    o.dict_size = row.dictionarySize;
    o.lc = kLcDefault;
    o.lp = kLpDefault;
    o.pb = kPbDefault;
    o.mode = row.mode;
    o.nice_len = row.fastBytes;
    o.mf = row.matchFinder;
    o.depth = 0;
    const lzma_filter filter = {LZMA_FILTER_LZMA1, &o};
    const lzma_filter filters[2] = {filter, {LZMA_VLI_UNKNOWN, nullptr}};
    // liblzma's raw LZMA1 encoder writes the end-of-stream marker, as the layer requires.
    const lzma_ret ret = lzma_raw_encoder(&impl_->stream, filters);
    if (ret == LZMA_MEM_ERROR)
        throw std::bad_alloc();
    if (ret != LZMA_OK)
        throw ECompressInternalError("LZMA_SetProps failed");

    // The header goes first into the output buffer: properties byte and dictionary size.
    output_.resize(kOutputBufferSize);
    // A raw stream does not carry these settings, so the decoder needs them up front. With lc 3,
    // lp 0 and pb 2 the first byte is (2 * 5 + 0) * 9 + 3 = 93; level 2's 2 MiB dictionary follows
    // as 00 00 20 00.
    std::uint32_t headerSize = 0;
    if (lzma_properties_size(&headerSize, &filter) != LZMA_OK || headerSize != 5 ||
        lzma_properties_encode(&filter, output_.data()) != LZMA_OK)
        throw ECompressInternalError("LZMA_SetProps failed");
    // The header just waits in the buffer. The constructor does not call writeProc_, so the
    // callback may refer to an owner still being built.
    outputFill_ = headerSize;
}

TLZMACompressor::~TLZMACompressor() = default;

void TLZMACompressor::FlushOutput() {
    if (outputFill_ == 0)
        return;
    const std::size_t n = outputFill_;
    // Reset before the write: if writeProc_ throws, a later flush does not send the same bytes
    // again.
    outputFill_ = 0;
    outTotal_ += n;
    writeProc_(output_.data(), static_cast<std::int64_t>(n));
}

// Runs the encoder over the input already set in the stream. Returns false once all input is
// taken, or with finish, true once the end of the stream is written.
bool TLZMACompressor::Code(bool finish, const char* where) {
    lzma_stream& s = impl_->stream;
    for (;;) {
        // The encoder needs output space in each round; without it lzma_code could stop making
        // progress and report an error.
        if (outputFill_ == output_.size())
            FlushOutput();
        s.next_out = output_.data() + outputFill_;
        s.avail_out = output_.size() - outputFill_;
        const std::size_t inBefore = s.avail_in;
        const lzma_ret ret = lzma_code(&s, finish ? LZMA_FINISH : LZMA_RUN);
        outputFill_ = output_.size() - s.avail_out;
        inTotal_ += inBefore - s.avail_in;
        if (ret == LZMA_STREAM_END)
            return true;
        if (ret != LZMA_OK)
            RaiseEncodeError(where, ret);
        // Input taken may still sit inside the encoder. Only LZMA_FINISH drives it out, so that
        // mode loops on until LZMA_STREAM_END.
        if (!finish && s.avail_in == 0)
            return false;
    }
}

void TLZMACompressor::Compress(const void* buffer, std::int64_t count) {
    if (finished_)
        throw ECompressInternalError("Compress: the stream is already finished");
    if (count <= 0)
        return;
    lzma_stream& s = impl_->stream;
    s.next_in = static_cast<const std::uint8_t*>(buffer);
    s.avail_in = static_cast<std::size_t>(count);
    Code(false, "Compress");
    s.next_in = nullptr;
    if (progressProc_)
        progressProc_(inTotal_, outTotal_ + outputFill_);
}

void TLZMACompressor::Finish() {
    if (finished_)
        return;
    impl_->stream.next_in = nullptr;
    impl_->stream.avail_in = 0;
    Code(true, "Finish");
    FlushOutput();
    // Set only after the last write has succeeded, so a failed Finish does not count as done.
    finished_ = true;
    if (progressProc_)
        progressProc_(inTotal_, outTotal_);
}

// ---- TLZMACustomCompressor ---------------------------------------------------------

TLZMACustomCompressor::TLZMACustomCompressor(TStream& dest, const std::u16string& /*libraryPath*/,
                                             int compressionLevel)
    : compressor_(std::make_unique<TLZMACompressor>(
          compressionLevel,
          [this](const void* buffer, std::int64_t count) { WriteProc(buffer, count); })),
      dest_(&dest) {}

TLZMACustomCompressor::~TLZMACustomCompressor() {
    // Destruction completes the layer; a failure here cannot be reported, which is why
    // callers that care call Finish themselves.
    try {
        compressor_->Finish();
    } catch (...) {
    }
}

void TLZMACustomCompressor::WriteProc(const void* buffer, std::int64_t count) {
    dest_->WriteBuffer(buffer, count);
}

void TLZMACustomCompressor::Compress(const void* buffer, std::int64_t count) {
    compressor_->Compress(buffer, count);
}

void TLZMACustomCompressor::Finish() {
    compressor_->Finish();
}

void TLZMACustomCompressor::CompressFromStream(TStream& source, std::int64_t count) {
    std::vector<std::uint8_t> buffer(kPieceSize);
    while (count != 0) {
        // A negative count reads to the end of the source. A count of 100000 is read as 65536 and
        // then 34464 when reads come back full; a source that ends early just ends the loop.
        const std::int64_t want = count < 0 ? kPieceSize : std::min(count, kPieceSize);
        const std::int64_t got = source.Read(buffer.data(), want);
        if (got <= 0)
            break;
        Compress(buffer.data(), got);
        if (count > 0)
            count -= got;
    }
}

// ---- TLZMADataCompressor -----------------------------------------------------------

void TLZMADataCompressor::CompressFromStream(TStream& source, std::int64_t count) {
    TLZMACustomCompressor::CompressFromStream(source, count);
}

// Leaves the layer open, so several files can follow one another into one stream; Finish or
// destruction completes it.
void TLZMADataCompressor::CompressFile(const std::u16string& path) {
    TWideFileStream file(path, fmOpenRead | fmShareDenyWrite);
    CompressFromStream(file, -1);
}

} // namespace vm
