#include "defstore/BlowFishDecryptor.h"

namespace vm {

TBlowFishDecryptor::TBlowFishDecryptor(const std::u16string& constructionText,
                                       const std::u16string& password)
    : cipher_(std::make_unique<TBlowFishCipher>(constructionText)) {
    cipher_->InitKey(password);
}

void TBlowFishDecryptor::Decode(TMemoryStream& source, TMemoryStream& dest) {
    cipher_->CodeStream(source, dest, false);
}

void TBlowFishDecryptor::DecodeInPlace(TMemoryStream& data) {
    cipher_->DecodeInPlace(data);
}

} // namespace vm
