#include "defstore/BlowFishCipher.h"

#include <vector>

#include <crypto++/blowfish.h>
#include <crypto++/ripemd.h>

#include <array>
#include <string>

#include "platform/Unicode.h"

namespace vm {

using Block = std::array<std::uint8_t, TBlowFishCipher::kBlockSize>;

struct TBlowFishCipher::Impl {
    CryptoPP::Blowfish::Encryption encryption;
    CryptoPP::Blowfish::Decryption decryption;
    Block initialFeedback{};
};

TBlowFishCipher::TBlowFishCipher(std::u16string_view constructionText)
    : impl_(std::make_unique<Impl>()) {
    InitKey(constructionText);
}

TBlowFishCipher::~TBlowFishCipher() = default;

void TBlowFishCipher::InitKey(std::u16string_view password) {
    // Printable ASCII passwords; 1252 keeps the key independent of the host's locale.
    const std::string text = ToCodePage(password, 1252);
    std::array<std::uint8_t, CryptoPP::RIPEMD256::DIGESTSIZE> key{};
    CryptoPP::RIPEMD256 digest;
    digest.CalculateDigest(key.data(), reinterpret_cast<const CryptoPP::byte*>(text.data()),
                           text.size());
    impl_->encryption.SetKey(key.data(), key.size());
    impl_->decryption.SetKey(key.data(), key.size());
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

void TBlowFishCipher::DecodeBuffer(const std::uint8_t* in, std::uint8_t* out,
                                   std::size_t count) const {
    Block feedback = impl_->initialFeedback;
    Block work{};
    std::size_t pos = 0;
    for (; count - pos >= kBlockSize; pos += kBlockSize) {
        impl_->decryption.ProcessBlock(in + pos, work.data());
        for (std::size_t i = 0; i < kBlockSize; ++i) {
            // in and out may be the same buffer: take the cipher byte first.
            const std::uint8_t cipherByte = in[pos + i];
            out[pos + i] = work[i] ^ feedback[i];
            feedback[i] ^= cipherByte;
        }
    }
    if (pos < count) {
        impl_->encryption.ProcessBlock(feedback.data(), work.data());
        for (std::size_t i = 0; pos + i < count; ++i)
            out[pos + i] = in[pos + i] ^ work[i];
    }
}

void TBlowFishCipher::CodeStream(TMemoryStream& source, TMemoryStream& dest, bool encode) const {
    const std::int64_t position = source.Position();
    const std::int64_t size = source.Size();
    if (position >= size)
        return;
    const auto count = static_cast<std::size_t>(size - position);
    std::vector<std::uint8_t> out(count);
    if (encode)
        EncodeBuffer(source.Memory() + position, out.data(), count);
    else
        DecodeBuffer(source.Memory() + position, out.data(), count);
    source.Seek(0, SeekOrigin::End);
    dest.WriteBuffer(out.data(), static_cast<std::int64_t>(count));
}

} // namespace vm
