/*
 * Implements the shared stream helpers, the stream over a host file handle and the growable memory
 * stream. The TStream helpers are built on the virtual Read, Write and Seek, so they work for
 * either kind. Read and Write report trouble as a short count, which ReadBuffer and WriteBuffer
 * turn into a WideException. In TMemoryStream a write is Reserve, a copy, then Commit; Grow is the
 * one place that enlarges the buffer.
 */
#include "platform/Stream.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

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
    // The size is found by seeking to the end, so the old position is saved first and restored
    // afterwards.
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
    // A count of 0 rewinds the source and takes all of it; any other count starts at the source's
    // current position.
    if (count == 0) {
        source.SetPosition(0);
        count = source.Size();
    }
    if (count <= 0)
        return 0;
    constexpr std::int64_t kBufferSize = 0xF000;
    // The buffer is no larger than the copy needs. 100000 bytes go as 61440 and then 38560.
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
        // A failed call ends the loop just as the end of the file does; the caller sees only the
        // bytes moved so far.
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
    // The cast relies on SeekOrigin having the values of FILE_BEGIN, FILE_CURRENT and FILE_END (0,
    // 1, 2).
    if (!host::SetFilePointerEx(handle_, offset, &pos, static_cast<DWORD>(origin)))
        return -1;
    return pos;
}

void THandleStream::SetSize(std::int64_t size) {
    // SetEndOfFile cuts or extends at the current file pointer, so the seek must come first. The
    // position is left at the new end.
    Seek(size, SeekOrigin::Begin);
    if (!host::SetEndOfFile(handle_))
        RaiseLastWideOSError();
}

std::int64_t SeekPosition(std::int64_t position, std::int64_t size, std::int64_t offset,
                          SeekOrigin origin) {
    const std::int64_t base = origin == SeekOrigin::Begin     ? 0
                              : origin == SeekOrigin::Current ? position
                                                              : size;
    // The limit is tested by subtraction so that the sum itself cannot overflow. With position 10
    // and size 100, offset -20 gives -1 from Current and 80 from End. Landing past the end is
    // allowed.
    if ((offset > 0 && base > std::numeric_limits<std::int64_t>::max() - offset) ||
        base + offset < 0)
        return -1;
    return base + offset;
}

// ---- TMemoryStream ---------------------------------------------------------------

TMemoryStream::~TMemoryStream() {
    std::free(data_);
}

TMemoryStream::TMemoryStream(const TMemoryStream& other) : TStream() {
    if (other.size_ > 0) {
        Grow(other.size_);
        std::memcpy(data_, other.data_, static_cast<std::size_t>(other.size_));
    }
    size_ = other.size_;
    pos_ = other.pos_;
}

void TMemoryStream::Grow(std::int64_t capacity) {
    if (capacity <= capacity_)
        return;
    // This limit also keeps the doubling below from overflowing, as capacity_ is smaller than
    // capacity here.
    if (capacity > std::numeric_limits<std::int64_t>::max() / 2)
        throw std::bad_alloc();
    // Doubling keeps appends linear; realloc moves large blocks by remapping pages.
    const std::int64_t next = std::max({capacity, 2 * capacity_, std::int64_t{256}});
    // A failed realloc leaves the old block alive, so data_ is replaced only after the check.
    // Growing from 256 to hold 300 bytes gives 512.
    void* grown = std::realloc(data_, static_cast<std::size_t>(next));
    if (grown == nullptr)
        throw std::bad_alloc();
    data_ = static_cast<std::uint8_t*>(grown);
    capacity_ = next;
}

std::int64_t TMemoryStream::Read(void* buffer, std::int64_t count) {
    if (count <= 0 || pos_ >= size_)
        return 0;
    const std::int64_t n = std::min(count, size_ - pos_);
    std::memcpy(buffer, data_ + pos_, static_cast<std::size_t>(n));
    pos_ += n;
    return n;
}

std::int64_t TMemoryStream::Write(const void* buffer, std::int64_t count) {
    if (count <= 0 || pos_ < 0)
        return 0;
    // Reserve may move the block, so buffer must not point into this stream's own memory. If it
    // throws, size and position are unchanged.
    std::memcpy(Reserve(count), buffer, static_cast<std::size_t>(count));
    Commit(count);
    return count;
}

// The returned pointer holds only until the buffer next grows or is released, so fill it and call
// Commit before other writes.
std::uint8_t* TMemoryStream::Reserve(std::int64_t count) {
    if (count < 0 || pos_ > std::numeric_limits<std::int64_t>::max() - count)
        throw std::bad_alloc();
    const std::int64_t end = pos_ + count;
    Grow(end);
    // A write past the end leaves no stale bytes in the gap it skips.
    if (pos_ > size_)
        std::memset(data_ + size_, 0, static_cast<std::size_t>(pos_ - size_));
    return data_ + pos_;
}

void TMemoryStream::Commit(std::int64_t count) {
    if (count <= 0)
        return;
    pos_ += count;
    // Overwriting in the middle keeps the size: at position 20 of 100 bytes, committing 30 moves
    // to 50 and the size stays 100.
    size_ = std::max(size_, pos_);
}

void TMemoryStream::Swap(TMemoryStream& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    std::swap(pos_, other.pos_);
}

void TMemoryStream::Clear() {
    std::free(data_);
    data_ = nullptr;
    // The capacity must drop to 0 along with the pointer, or Grow would take the null buffer for a
    // large enough one.
    size_ = capacity_ = pos_ = 0;
}

std::int64_t TMemoryStream::Seek(std::int64_t offset, SeekOrigin origin) {
    const std::int64_t target = SeekPosition(pos_, size_, offset, origin);
    // A refused seek leaves the position alone. One past the end allocates nothing until a write
    // follows.
    if (target >= 0)
        pos_ = target;
    return target;
}

void TMemoryStream::SetSize(std::int64_t size) {
    if (size < 0)
        throw WideException(u"Stream size cannot be negative");
    Grow(size);
    // Shrinking keeps the buffer, so bytes from before may still lie beyond size_; they are
    // cleared before they become visible again.
    if (size > size_)
        std::memset(data_ + size_, 0, static_cast<std::size_t>(size - size_));
    size_ = size;
    if (pos_ > size)
        pos_ = size;
}

} // namespace vm
