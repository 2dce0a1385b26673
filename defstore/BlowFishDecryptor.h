// The Blowfish layer reader (see BlowFishCipher.h for the chaining).
#pragma once

#include <memory>
#include <string>

#include "defstore/BlowFishCipher.h"
#include "platform/Stream.h"

namespace vm {

class TBlowFishDecryptor {
public:
    // constructionText: in this system always BlowfishConstructionText().
    TBlowFishDecryptor(const std::u16string& constructionText, const std::u16string& password);
    // Decodes the bytes from source's position to its end and writes them to dest at its
    // position (the end, for a fresh stream).
    void Decode(TMemoryStream& source, TMemoryStream& dest);
    // Decodes every byte of data where it lies (data's position is kept).
    void DecodeInPlace(TMemoryStream& data);

private:
    std::unique_ptr<TBlowFishCipher> cipher_;
};

} // namespace vm
