#include "defstore/CRC32.h"

#include <zlib.h>

#include <algorithm>
#include <vector>

#include "defstore/MapStream.h"
#include "platform/Exceptions.h"
#include "platform/FileReader.h"

namespace vm {

// zlib's crc32() complements the register on entry and on exit: crc32(c, ...) is
// ~step(~c, ...). Undoing both complements gives the bare table step.
std::uint32_t CrcUpdate(std::uint32_t crc, const void* bytes, std::size_t length) {
    if (length == 0)
        return crc;
    return ~static_cast<std::uint32_t>(
        crc32_z(~crc & 0xFFFFFFFFu, static_cast<const Bytef*>(bytes), length));
}

std::uint32_t Crc32(std::uint32_t crc, const void* bytes, std::size_t length) {
    return ~CrcUpdate(crc, bytes, length);
}

namespace {

// Puts a stream back where it was, however the caller leaves.
class PositionKeeper {
public:
    explicit PositionKeeper(TStream& stream) : stream_(stream), position_(stream.Position()) {}
    ~PositionKeeper() { stream_.SetPosition(position_); }
    PositionKeeper(const PositionKeeper&) = delete;
    PositionKeeper& operator=(const PositionKeeper&) = delete;
    std::int64_t Position() const { return position_; }

private:
    TStream& stream_;
    std::int64_t position_;
};

} // namespace

std::uint32_t StreamCrc32(TStream& stream, std::int64_t count, std::uint32_t initial) {
    const PositionKeeper keeper(stream);
    const std::int64_t position = keeper.Position();
    const std::int64_t left = std::max<std::int64_t>(stream.Size() - position, 0);
    if (count < 0)
        count = left;
    std::uint32_t crc = initial;
    const std::uint8_t* memory = MemoryOf(stream);
    if (memory || left == 0) {
        if (count > left)
            throw WideException(u"Stream read error");
        if (count > 0)
            crc = CrcUpdate(crc, memory + position, static_cast<std::size_t>(count));
        return ~crc;
    }
    // Large pieces: a file stream costs a system call per piece.
    constexpr std::int64_t kPiece = 256 * 1024;
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min(count, kPiece)));
    while (count > 0) {
        const std::int64_t n = std::min(count, kPiece);
        stream.ReadBuffer(buffer.data(), n);
        crc = CrcUpdate(crc, buffer.data(), static_cast<std::size_t>(n));
        count -= n;
    }
    return ~crc;
}

std::uint32_t FileCrc32(const std::u16string& path, std::uint32_t initial) {
    TFileReader file(path);
    std::uint32_t crc = initial;
    file.ReadAll([&](std::span<const std::uint8_t> block) {
        crc = CrcUpdate(crc, block.data(), block.size());
    });
    return ~crc;
}

} // namespace vm
