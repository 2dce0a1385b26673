#include "defstore/BlowFishCipher.h"
#include "defstore/AESLayer.h"

#include <crypto++/blowfish.h>
#include <crypto++/modes.h>
#include <crypto++/ripemd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "platform/Unicode.h"

namespace vm {

using Block = std::array<std::uint8_t, TBlowFishCipher::kBlockSize>;

struct TBlowFishCipher::Impl {
    CryptoPP::Blowfish::Encryption encryption;
    CryptoPP::Blowfish::Decryption decryption;
    // The same key in ECB mode: decoding deciphers many blocks per call.
    CryptoPP::ECB_Mode<CryptoPP::Blowfish>::Decryption blocks;
    Block initialFeedback{};
};

TBlowFishCipher::TBlowFishCipher(std::u16string_view constructionText)
    : impl_(std::make_unique<Impl>()) {
    InitKey(constructionText);
}

TBlowFishCipher::~TBlowFishCipher() = default;

void TBlowFishCipher::InitKey(std::u16string_view password) {
    // Printable ASCII passwords; 1252 keeps the key independent of the host's locale.
    const std::string text = LayerPasswordBytes(password);
    std::array<std::uint8_t, CryptoPP::RIPEMD256::DIGESTSIZE> key{};
    CryptoPP::RIPEMD256 digest;
    digest.CalculateDigest(key.data(), reinterpret_cast<const CryptoPP::byte*>(text.data()),
                           text.size());
    impl_->encryption.SetKey(key.data(), key.size());
    impl_->decryption.SetKey(key.data(), key.size());
    impl_->blocks.SetKey(key.data(), key.size());
    // Without an initialisation vector the feedback starts as E(FF..FF) under the key.
    impl_->initialFeedback.fill(0xFF);
    impl_->encryption.ProcessBlock(impl_->initialFeedback.data());
}

void TBlowFishCipher::EncodeBuffer(const std::uint8_t* in, std::uint8_t* out,
                                   std::size_t count) const {
    Block feedback = impl_->initialFeedback;
    Block work{};
    std::size_t pos = 0;
    for (; count - pos >= kBlockSize; pos += kBlockSize) {
        for (std::size_t i = 0; i < kBlockSize; ++i)
            work[i] = in[pos + i] ^ feedback[i];
        impl_->encryption.ProcessBlock(work.data());
        for (std::size_t i = 0; i < kBlockSize; ++i) {
            out[pos + i] = work[i];
            feedback[i] ^= work[i];
        }
    }
    if (pos < count) {
        impl_->encryption.ProcessBlock(feedback.data(), work.data());
        for (std::size_t i = 0; pos + i < count; ++i)
            out[pos + i] = in[pos + i] ^ work[i];
    }
}

std::uint64_t TBlowFishCipher::InitialFeedback() const {
    std::uint64_t feedback = 0;
    std::memcpy(&feedback, impl_->initialFeedback.data(), kBlockSize);
    return feedback;
}

void TBlowFishCipher::DecodeBuffer(const std::uint8_t* in, std::uint8_t* out,
                                   std::size_t count) const {
    std::uint64_t feedback = InitialFeedback();
    DecodeChunk(in, out, count, feedback);
}

void TBlowFishCipher::DecodeChunk(const std::uint8_t* in, std::uint8_t* out, std::size_t count,
                                  std::uint64_t& feedback) const {
    // Decoding has no chain through the cipher: each plain block is D(cipher block) xor F,
    // and F only gathers the cipher blocks. So whole pieces are deciphered at once and
    // the feedback is applied afterwards, a 64-bit word per block.
    constexpr std::size_t kPiece = 64 * 1024;
    thread_local std::vector<std::uint8_t> cipher(kPiece);
    const std::size_t whole = count - count % kBlockSize;
    for (std::size_t pos = 0; pos < whole;) {
        const std::size_t n = std::min(whole - pos, kPiece);
        // in and out may be the same buffer: keep the cipher bytes for the feedback.
        std::memcpy(cipher.data(), in + pos, n);
        impl_->blocks.ProcessData(out + pos, cipher.data(), n);
        for (std::size_t b = 0; b < n; b += kBlockSize) {
            std::uint64_t plain = 0;
            std::uint64_t cipherWord = 0;
            std::memcpy(&plain, out + pos + b, kBlockSize);
            std::memcpy(&cipherWord, cipher.data() + b, kBlockSize);
            plain ^= feedback;
            feedback ^= cipherWord;
            std::memcpy(out + pos + b, &plain, kBlockSize);
        }
        pos += n;
    }
    if (whole < count) {
        Block f{};
        Block work{};
        std::memcpy(f.data(), &feedback, kBlockSize);
        impl_->encryption.ProcessBlock(f.data(), work.data());
        for (std::size_t i = 0; whole + i < count; ++i)
            out[whole + i] = in[whole + i] ^ work[i];
    }
}

void TBlowFishCipher::DecodeInPlace(TMemoryStream& data) const {
    const std::int64_t size = data.Size();
    if (size > 0)
        DecodeBuffer(data.Memory(), data.Memory(), static_cast<std::size_t>(size));
}

void TBlowFishCipher::CodeStream(TMemoryStream& source, TMemoryStream& dest, bool encode) const {
    const std::int64_t position = source.Position();
    const std::int64_t size = source.Size();
    if (position >= size)
        return;
    const auto count = static_cast<std::size_t>(size - position);
    // Coded straight into the destination's buffer (taken first: it may move).
    std::uint8_t* out = dest.Reserve(static_cast<std::int64_t>(count));
    const std::uint8_t* in = source.Memory() + position;
    if (encode)
        EncodeBuffer(in, out, count);
    else
        DecodeBuffer(in, out, count);
    source.Seek(0, SeekOrigin::End);
    dest.Commit(static_cast<std::int64_t>(count));
}

} // namespace vm
