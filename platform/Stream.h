// Byte streams: the abstract stream and the handle stream over a file handle.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/WinTypes.h"

namespace vm {

enum class SeekOrigin { Begin = 0, Current = 1, End = 2 };

// The position a seek on a stream of the given size lands on, or -1 when it would be
// negative or overflow; memory-backed streams share it.
std::int64_t SeekPosition(std::int64_t position, std::int64_t size, std::int64_t offset,
                          SeekOrigin origin);

class TStream {
public:
    virtual ~TStream() = default;
    // Reads up to count bytes; returns the number read (0 at the end).
    virtual std::int64_t Read(void* buffer, std::int64_t count) = 0;
    virtual std::int64_t Write(const void* buffer, std::int64_t count) = 0;
    // Returns the new position, or -1 on failure.
    virtual std::int64_t Seek(std::int64_t offset, SeekOrigin origin) = 0;
    virtual std::int64_t Size();
    virtual void SetSize(std::int64_t size) = 0;
    std::int64_t Position() { return Seek(0, SeekOrigin::Current); }
    void SetPosition(std::int64_t pos) { Seek(pos, SeekOrigin::Begin); }
    // Read or write exactly count bytes, raising WideException on a short transfer.
    void ReadBuffer(void* buffer, std::int64_t count);
    void WriteBuffer(const void* buffer, std::int64_t count);
    // Copies count bytes from source (all of it from its start when count is 0).
    std::int64_t CopyFrom(TStream& source, std::int64_t count);
};

// A stream over a host file handle (HostCloseHandle frees it in derived destructors).
class THandleStream : public TStream {
public:
    explicit THandleStream(HANDLE handle) : handle_(handle) {}
    std::int64_t Read(void* buffer, std::int64_t count) override;
    std::int64_t Write(const void* buffer, std::int64_t count) override;
    std::int64_t Seek(std::int64_t offset, SeekOrigin origin) override;
    void SetSize(std::int64_t size) override;
    HANDLE Handle() const { return handle_; }

protected:
    HANDLE handle_;
};

// A growable in-memory stream. Its buffer grows geometrically and is not cleared when a
// write extends it (the write fills it); SetSize clears the bytes it adds.
class TMemoryStream : public TStream {
public:
    TMemoryStream() = default;
    ~TMemoryStream() override;
    TMemoryStream(const TMemoryStream& other);
    TMemoryStream(TMemoryStream&& other) noexcept { Swap(other); }
    TMemoryStream& operator=(TMemoryStream other) noexcept {
        Swap(other);
        return *this;
    }

    std::int64_t Read(void* buffer, std::int64_t count) override;
    std::int64_t Write(const void* buffer, std::int64_t count) override;
    std::int64_t Seek(std::int64_t offset, SeekOrigin origin) override;
    std::int64_t Size() override { return size_; }
    void SetSize(std::int64_t size) override;
    const std::uint8_t* Memory() const { return data_; }
    std::uint8_t* Memory() { return data_; }
    std::span<const std::uint8_t> Bytes() const { return {data_, static_cast<std::size_t>(size_)}; }
    // Makes room for at least count more bytes at the position without changing the size,
    // and returns where they go; Commit (count) then makes count of them written, as if by
    // Write. Lets a producer write straight into the stream.
    std::uint8_t* Reserve(std::int64_t count);
    void Commit(std::int64_t count);
    // Gives the bytes and the buffer up: the stream is empty afterwards.
    void Clear();
    // Exchanges contents and positions with another memory stream.
    void Swap(TMemoryStream& other) noexcept;

private:
    void Grow(std::int64_t capacity);

    std::uint8_t* data_ = nullptr;
    std::int64_t size_ = 0;
    std::int64_t capacity_ = 0;
    std::int64_t pos_ = 0;
};

} // namespace vm
