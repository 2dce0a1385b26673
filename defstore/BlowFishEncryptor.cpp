#include "defstore/BlowFishEncryptor.h"

namespace vm {

TBlowFishEncryptor::TBlowFishEncryptor(const std::u16string& constructionText,
                                       const std::u16string& password)
    : cipher_(std::make_unique<TBlowFishCipher>(constructionText)) {
    cipher_->InitKey(password);
}

void TBlowFishEncryptor::Encode(TMemoryStream& source, TMemoryStream& dest) {
    cipher_->CodeStream(source, dest, true);
}

} // namespace vm
