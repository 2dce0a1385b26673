// The AES layer reader (see AESEncryptor.h for the layout).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/Stream.h"

namespace vm {

// AES-128 ECB decryption of whole blocks with the layer key of a password, through
// OpenSSL, which uses the processor's AES instructions and many blocks at a time.
class TAESBlockDecryptor {
public:
    explicit TAESBlockDecryptor(std::u16string_view password);
    ~TAESBlockDecryptor();
    TAESBlockDecryptor(const TAESBlockDecryptor&) = delete;
    TAESBlockDecryptor& operator=(const TAESBlockDecryptor&) = delete;
    // count is a multiple of 16; in and out may be the same buffer.
    void Blocks(const std::uint8_t* in, std::uint8_t* out, std::size_t count);

private:
    void* context_;
};

class TAESDecryptor {
public:
    explicit TAESDecryptor(std::u16string password) : password_(std::move(password)) {}
    // Decodes from source's current position, stopping after the recorded length, and
    // writes the plain data to dest. A truncated layer, or a recorded length larger than
    // the source holds (the usual sign of a wrong password), raises "Stream read error".
    void Decode(TStream& source, TMemoryStream& dest);

private:
    std::u16string password_;
};

} // namespace vm
