// The AES layer reader (see AESEncryptor.h for the layout).
#pragma once

#include <string>
#include <utility>

#include "platform/Stream.h"

namespace vm {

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
