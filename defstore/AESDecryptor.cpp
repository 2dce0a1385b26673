#include "defstore/AESDecryptor.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>

#include "defstore/AESLayer.h"
#include "defstore/MapStream.h"
#include "platform/ByteReader.h"
#include "platform/Exceptions.h"

namespace vm {

TAESBlockDecryptor::TAESBlockDecryptor(std::u16string_view password)
    : context_(EVP_CIPHER_CTX_new()) {
    const aeslayer::Key key = aeslayer::MakeKey(password);
    auto* context = static_cast<EVP_CIPHER_CTX*>(context_);
    if (!context ||
        EVP_DecryptInit_ex(context, EVP_aes_128_ecb(), nullptr, key.data(), nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(context, 0) != 1) {
        EVP_CIPHER_CTX_free(context);
        throw WideException(u"TAESDecryptor.Decode: the AES cipher is not available");
    }
}

TAESBlockDecryptor::~TAESBlockDecryptor() {
    EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(context_));
}

void TAESBlockDecryptor::Blocks(const std::uint8_t* in, std::uint8_t* out, std::size_t count) {
    constexpr std::size_t kPiece = std::size_t{1} << 30; // OpenSSL counts in int
    while (count > 0) {
        const std::size_t n = std::min(count, kPiece);
        int produced = 0;
        if (EVP_DecryptUpdate(static_cast<EVP_CIPHER_CTX*>(context_), out, &produced, in,
                              static_cast<int>(n)) != 1 ||
            static_cast<std::size_t>(produced) != n)
            throw WideException(u"TAESDecryptor.Decode: AES decryption failed");
        in += n;
        out += n;
        count -= n;
    }
}

void TAESDecryptor::Decode(TStream& source, TMemoryStream& dest) {
    TAESBlockDecryptor aes(password_);

    std::array<std::uint8_t, aeslayer::kBlockSize> block{};
    source.ReadBuffer(block.data(), block.size());
    aes.Blocks(block.data(), block.data(), block.size());
    const std::uint32_t length = TByteReader(block).U32(4, "length");

    // A garbled length (wrong password, damaged file) must not drive the decoding or the
    // destination's growth beyond what the source can supply.
    const std::int64_t bytes = (static_cast<std::int64_t>(length) + 15) / 16 * 16;
    const std::int64_t position = source.Position();
    if (bytes > source.Size() - position)
        throw WideException(u"Stream read error");
    if (length == 0)
        return;

    // All blocks in one piece: straight from the source's memory when it has some,
    // otherwise one read into the destination, decrypted there.
    std::uint8_t* out = dest.Reserve(bytes);
    if (const std::uint8_t* in = MemoryOf(source)) {
        aes.Blocks(in + position, out, static_cast<std::size_t>(bytes));
        source.Seek(bytes, SeekOrigin::Current);
    } else {
        source.ReadBuffer(out, bytes);
        aes.Blocks(out, out, static_cast<std::size_t>(bytes));
    }
    // The padding of the last block stays outside the written bytes.
    dest.Commit(length);
}

} // namespace vm
