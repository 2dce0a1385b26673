// The Blowfish cipher object of the Blowfish layer: Blowfish (Crypto++) with our own
// feedback chaining and no padding, so the output is exactly as long as the input.
//
// With E the Blowfish encryption of one 8-byte block and F the feedback block:
//   whole block:          out = E(in xor F), then F = out xor F
//   final partial block:  out = in xor E(F)
// Decoding is the inverse. Every EncodeBuffer/DecodeBuffer call starts from the initial F,
// so one object codes any number of independent layers.
#pragma once

#include "platform/Stream.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vm {

class TBlowFishCipher {
public:
    static constexpr std::size_t kBlockSize = 8;

    // Keys the cipher with the construction text; InitKey replaces that key entirely, so
    // the construction text has no effect on data coded after InitKey.
    explicit TBlowFishCipher(std::u16string_view constructionText);
    ~TBlowFishCipher();
    TBlowFishCipher(const TBlowFishCipher&) = delete;
    TBlowFishCipher& operator=(const TBlowFishCipher&) = delete;

    // Key = RIPEMD-256 of the password in 8-bit text. The initial F is E(FF..FF) under
    // that key: our key set-up's rule when no initialisation vector is given.
    void InitKey(std::u16string_view password);

    void EncodeBuffer(const std::uint8_t* in, std::uint8_t* out, std::size_t count) const;
    void DecodeBuffer(const std::uint8_t* in, std::uint8_t* out, std::size_t count) const;
    // Decoding in pieces: Feedback () is the F a layer starts with; each DecodeChunk
    // carries it on. Every piece but the last must be a whole number of blocks.
    std::uint64_t InitialFeedback() const;
    void DecodeChunk(const std::uint8_t* in, std::uint8_t* out, std::size_t count,
                     std::uint64_t& feedback) const;
    // Decodes every byte of the stream where it lies.
    void DecodeInPlace(TMemoryStream& data) const;
    // Codes the bytes from the source's position to its end and appends them to dest.
    void CodeStream(TMemoryStream& source, TMemoryStream& dest, bool encode) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace vm
