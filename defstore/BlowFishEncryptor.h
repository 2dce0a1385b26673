// The Blowfish layer writer (see BlowFishCipher.h for the chaining).
#pragma once

#include <memory>
#include <string>

#include "defstore/BlowFishCipher.h"
#include "platform/Stream.h"

namespace vm {

class TBlowFishEncryptor {
public:
    // constructionText: in this system always BlowfishConstructionText().
    TBlowFishEncryptor(const std::u16string& constructionText, const std::u16string& password);
    // Codes the bytes from source's position to its end and writes them to dest at its
    // position (the end, for a fresh stream).
    void Encode(TMemoryStream& source, TMemoryStream& dest);

private:
    std::unique_ptr<TBlowFishCipher> cipher_;
};

} // namespace vm
