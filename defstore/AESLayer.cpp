// MD5 is needed only as the layer's key derivation, hence the "weak" namespace.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include "defstore/AESLayer.h"

#include <crypto++/md5.h>

#include <string>

#include "platform/Unicode.h"

namespace vm {

std::string LayerPasswordBytes(std::u16string_view password) {
    std::string text;
    text.reserve(password.size());
    for (const char16_t c : password) {
        if (c >= 0x80)
            return ToCodePage(password, 1252);
        text += static_cast<char>(c);
    }
    return text;
}

} // namespace vm

namespace vm::aeslayer {

Key MakeKey(std::u16string_view password) {
    // The passwords are printable ASCII, identical in every Western code page; 1252
    // keeps the layer independent of the host's locale.
    const std::string text = LayerPasswordBytes(password);
    Key key{};
    CryptoPP::Weak::MD5 md5;
    md5.CalculateDigest(key.data(), reinterpret_cast<const CryptoPP::byte*>(text.data()),
                        text.size());
    return key;
}

} // namespace vm::aeslayer
