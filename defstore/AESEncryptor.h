// The AES layer writer: a 16-byte header block holding the length, then the data in
// 16-byte blocks, each AES-128 encrypted on its own (ECB); key = MD5 of the password.
#pragma once

#include <string>
#include <utility>

#include "platform/Stream.h"

namespace vm {

class TAESEncryptor {
public:
    explicit TAESEncryptor(std::u16string password) : password_(std::move(password)) {}
    // Encodes source from its current position to its end and records the source's total
    // size as the length (callers rewind the source first). Sources over 4 GiB - 1 are
    // refused. The same input always encodes to the same bytes.
    void Encode(TStream& source, TStream& dest);

private:
    std::u16string password_;
};

} // namespace vm
