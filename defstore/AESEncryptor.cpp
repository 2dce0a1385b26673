#include "defstore/AESEncryptor.h"

#include <crypto++/aes.h>

#include <array>
#include <limits>

#include "defstore/AESLayer.h"
#include "platform/Exceptions.h"

namespace vm {

namespace {

// Filler words of the header block: a 32-bit LCG restarted from the same seed for every
// encoding, so equal input gives equal output.
class FillerGenerator {
public:
    std::uint32_t Next() {
        state_ = state_ * 1664525u + 1013904223u;
        return state_;
    }

private:
    std::uint32_t state_ = 0x2F6B9C41u;
};

void PutLE32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Fills up to size bytes, tolerating streams that return short reads before their end.
std::size_t ReadUpTo(TStream& source, std::uint8_t* buffer, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        const std::int64_t n = source.Read(buffer + got, static_cast<std::int64_t>(size - got));
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

} // namespace

void TAESEncryptor::Encode(TStream& source, TStream& dest) {
    const aeslayer::Key key = aeslayer::MakeKey(password_);
    CryptoPP::AES::Encryption aes(key.data(), key.size());

    const std::int64_t total = source.Size();
    if (total < 0 || total > std::numeric_limits<std::uint32_t>::max())
        throw WideException(u"TAESEncryptor.Encode: the data is too large for the AES layer");

    // One work buffer for the header and every data block: a short last block is padded
    // with what the previous encrypted block left in it.
    std::array<std::uint8_t, aeslayer::kBlockSize> work{};
    FillerGenerator filler;
    PutLE32(work.data(), filler.Next());
    PutLE32(work.data() + 4, static_cast<std::uint32_t>(total));
    PutLE32(work.data() + 8, filler.Next());
    PutLE32(work.data() + 12, filler.Next());
    aes.ProcessBlock(work.data());
    dest.WriteBuffer(work.data(), work.size());

    while (ReadUpTo(source, work.data(), work.size()) != 0) {
        aes.ProcessBlock(work.data());
        dest.WriteBuffer(work.data(), work.size());
    }
}

} // namespace vm
