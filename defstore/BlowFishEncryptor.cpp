#include "defstore/BlowFishEncryptor.h"

#include <vector>

namespace vm {

TBlowFishEncryptor::TBlowFishEncryptor(const std::u16string& constructionText,
                                       const std::u16string& password)
    : cipher_(std::make_unique<TBlowFishCipher>(constructionText)) {
    cipher_->InitKey(password);
}

void TBlowFishEncryptor::Encode(TMemoryStream& source, TMemoryStream& dest) {
    const std::int64_t position = source.Position();
    const std::int64_t size = source.Size();
    if (position >= size)
        return;
    const auto count = static_cast<std::size_t>(size - position);
    std::vector<std::uint8_t> out(count);
    cipher_->EncodeBuffer(source.Memory() + position, out.data(), count);
    source.Seek(0, SeekOrigin::End);
    dest.WriteBuffer(out.data(), static_cast<std::int64_t>(count));
}

} // namespace vm
