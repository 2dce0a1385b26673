#include "defstore/AESDecryptor.h"

#include <crypto++/aes.h>

#include <algorithm>
#include <array>

#include "defstore/AESLayer.h"
#include "platform/ByteReader.h"
#include "platform/Exceptions.h"

namespace vm {

void TAESDecryptor::Decode(TStream& source, TMemoryStream& dest) {
    const aeslayer::Key key = aeslayer::MakeKey(password_);
    CryptoPP::AES::Decryption aes(key.data(), key.size());

    std::array<std::uint8_t, aeslayer::kBlockSize> block{};
    source.ReadBuffer(block.data(), block.size());
    aes.ProcessBlock(block.data());
    std::uint32_t remaining = TByteReader(block).U32(4, "length");

    // A garbled length (wrong password, damaged file) must not drive the loop or the
    // destination's growth beyond what the source can supply.
    const std::int64_t blocks = (static_cast<std::int64_t>(remaining) + 15) / 16;
    const std::int64_t available = source.Size() - source.Position();
    if (blocks * 16 > available)
        throw WideException(u"Stream read error");

    while (remaining != 0) {
        source.ReadBuffer(block.data(), block.size());
        aes.ProcessBlock(block.data());
        const std::uint32_t n = std::min<std::uint32_t>(remaining, block.size());
        dest.WriteBuffer(block.data(), n);
        remaining -= n;
    }
}

} // namespace vm
