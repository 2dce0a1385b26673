/*
 * Serves reads and seeks over a block of memory that the caller keeps alive, and refuses changes
 * to it. MemoryOf lets readers get at the bytes behind such a stream, or a memory stream, without
 * copying.
 */
#include "defstore/MapStream.h"

#include <algorithm>
#include <cstring>

#include "platform/BaseFileSystem.h"
#include "platform/Exceptions.h"
#include "platform/WideSysUtils.h"

namespace vm {

namespace {

// What the system reports when asked to map a file of zero bytes.

} // namespace

// ---- TMapStream --------------------------------------------------------------------

TMapStream::TMapStream(const void* memory, std::int64_t size)
    : memory_(static_cast<const std::uint8_t*>(memory)),
      size_(memory ? std::max<std::int64_t>(size, 0) : 0) {}

// A position at or past the end gives 0 bytes, and a read that crosses the end is cut to what is
// left.
std::int64_t TMapStream::Read(void* buffer, std::int64_t count) {
    if (count <= 0 || pos_ < 0 || pos_ >= size_)
        return 0;
    const std::int64_t n = std::min(count, size_ - pos_);
    std::memcpy(buffer, memory_ + pos_, static_cast<std::size_t>(n));
    pos_ += n;
    return n;
}

std::int64_t TMapStream::Write(const void* /*buffer*/, std::int64_t /*count*/) {
    return 0;
}

// A negative target is returned to the caller as the failure, with pos_ left unchanged.
std::int64_t TMapStream::Seek(std::int64_t offset, SeekOrigin origin) {
    const std::int64_t target = SeekPosition(pos_, size_, offset, origin);
    if (target >= 0)
        pos_ = target;
    return target;
}

void TMapStream::SetSize(std::int64_t /*size*/) {
    throw WideException(u"TMapStream.SetSize: the stream is read only");
}

// The pointer is to the start of the memory, not to the stream's current position.
const std::uint8_t* MemoryOf(TStream& stream) {
    if (auto* memory = dynamic_cast<TMemoryStream*>(&stream))
        return memory->Memory();
    if (auto* mapped = dynamic_cast<TMapStream*>(&stream))
        return mapped->Memory();
    return nullptr;
}

} // namespace vm
