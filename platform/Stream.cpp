#include "platform/Stream.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/Exceptions.h"
#include "platform/WideSysUtils.h"
#include "platform/host/Host.h"

namespace vm {

namespace {

// The host calls move at most a DWORD per call; larger transfers go in chunks of 1 GiB.
constexpr std::int64_t kChunk = std::int64_t{1} << 30;

} // namespace

// ---- TStream -------------------------------------------------------------------

std::int64_t TStream::Size() {
    const std::int64_t pos = Seek(0, SeekOrigin::Current);
    const std::int64_t size = Seek(0, SeekOrigin::End);
    Seek(pos, SeekOrigin::Begin);
    return size;
}

void TStream::ReadBuffer(void* buffer, std::int64_t count) {
    if (count != 0 && Read(buffer, count) != count)
        throw WideException(u"Stream read error");
}

void TStream::WriteBuffer(const void* buffer, std::int64_t count) {
    if (count != 0 && Write(buffer, count) != count)
        throw WideException(u"Stream write error");
}

std::int64_t TStream::CopyFrom(TStream& source, std::int64_t count) {
    if (count == 0) {
        source.SetPosition(0);
        count = source.Size();
    }
    if (count <= 0)
        return 0;
    constexpr std::int64_t kBufferSize = 0xF000;
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min(count, kBufferSize)));
    std::int64_t left = count;
    while (left > 0) {
        const std::int64_t n = std::min(left, static_cast<std::int64_t>(buffer.size()));
        source.ReadBuffer(buffer.data(), n);
        WriteBuffer(buffer.data(), n);
        left -= n;
    }
    return count;
}

// ---- THandleStream ---------------------------------------------------------------

std::int64_t THandleStream::Read(void* buffer, std::int64_t count) {
    auto* out = static_cast<std::uint8_t*>(buffer);
    std::int64_t total = 0;
    while (total < count) {
        const auto want = static_cast<DWORD>(std::min(count - total, kChunk));
        DWORD got = 0;
        if (!host::ReadFile(handle_, out + total, want, &got))
            break;
        total += got;
        if (got < want)
            break;
    }
    return total;
}

std::int64_t THandleStream::Write(const void* buffer, std::int64_t count) {
    const auto* in = static_cast<const std::uint8_t*>(buffer);
    std::int64_t total = 0;
    while (total < count) {
        const auto want = static_cast<DWORD>(std::min(count - total, kChunk));
        DWORD put = 0;
        if (!host::WriteFile(handle_, in + total, want, &put))
            break;
        total += put;
        if (put < want)
            break;
    }
    return total;
}

std::int64_t THandleStream::Seek(std::int64_t offset, SeekOrigin origin) {
    std::int64_t pos = 0;
    if (!host::SetFilePointerEx(handle_, offset, &pos, static_cast<DWORD>(origin)))
        return -1;
    return pos;
}

void THandleStream::SetSize(std::int64_t size) {
    Seek(size, SeekOrigin::Begin);
    if (!host::SetEndOfFile(handle_))
        RaiseLastWideOSError();
}

// ---- TMemoryStream ---------------------------------------------------------------

std::int64_t TMemoryStream::Read(void* buffer, std::int64_t count) {
    const auto size = static_cast<std::int64_t>(data_.size());
    if (count <= 0 || pos_ >= size)
        return 0;
    const std::int64_t n = std::min(count, size - pos_);
    std::memcpy(buffer, data_.data() + pos_, static_cast<std::size_t>(n));
    pos_ += n;
    return n;
}

std::int64_t TMemoryStream::Write(const void* buffer, std::int64_t count) {
    if (count <= 0 || pos_ < 0)
        return 0;
    const std::int64_t end = pos_ + count;
    if (end > static_cast<std::int64_t>(data_.size()))
        data_.resize(static_cast<std::size_t>(end));
    std::memcpy(data_.data() + pos_, buffer, static_cast<std::size_t>(count));
    pos_ = end;
    return count;
}

std::int64_t SeekPosition(std::int64_t position, std::int64_t size, std::int64_t offset,
                          SeekOrigin origin) {
    const std::int64_t base = origin == SeekOrigin::Begin     ? 0
                              : origin == SeekOrigin::Current ? position
                                                              : size;
    if ((offset > 0 && base > std::numeric_limits<std::int64_t>::max() - offset) ||
        base + offset < 0)
        return -1;
    return base + offset;
}

std::int64_t TMemoryStream::Seek(std::int64_t offset, SeekOrigin origin) {
    const std::int64_t target =
        SeekPosition(pos_, static_cast<std::int64_t>(data_.size()), offset, origin);
    if (target >= 0)
        pos_ = target;
    return target;
}

void TMemoryStream::SetSize(std::int64_t size) {
    if (size < 0)
        throw WideException(u"Stream size cannot be negative");
    data_.resize(static_cast<std::size_t>(size));
    if (pos_ > size)
        pos_ = size;
}

} // namespace vm
