// A self-deleting temporary file stream for tables too large to keep in memory.
#pragma once

#include <cstdint>

#include "platform/Stream.h"

namespace vm {

// Creates "<temp>\CS<pid><n>.tmp" (hexadecimal process id and per-process counter) with
// delete-on-close: the file is gone when the stream is destroyed, or when the process
// ends in any way. Raises WideException "TCacheStream.Create: %s" when it cannot be made.
//
// The stream keeps its position and size itself and moves bytes with positioned reads
// and writes, so seeking costs no system call. Reads of up to kMappedReadLimit bytes come
// from a read-only mapping of the file, which follows its writes: the many small reads of
// a lookup (a record, an entry) cost no system call either. Large reads go to the file.
class TCacheStream : public THandleStream {
public:
    static constexpr std::int64_t kMappedReadLimit = 64 * 1024;

    TCacheStream();
    ~TCacheStream() override;
    TCacheStream(const TCacheStream&) = delete;
    TCacheStream& operator=(const TCacheStream&) = delete;

    std::int64_t Read(void* buffer, std::int64_t count) override;
    std::int64_t Write(const void* buffer, std::int64_t count) override;
    std::int64_t Seek(std::int64_t offset, SeekOrigin origin) override;
    std::int64_t Size() override { return size_; }
    void SetSize(std::int64_t size) override;

    // The count bytes at offset in place, valid until the next write or resize of the
    // stream; null when they are not all inside the stream or cannot be mapped.
    const std::uint8_t* View(std::int64_t offset, std::int64_t count);

private:
    bool Map(std::int64_t end);
    void Unmap() noexcept;

    std::int64_t pos_ = 0;
    std::int64_t size_ = 0;
    const std::uint8_t* view_ = nullptr;
    std::int64_t viewSize_ = 0;
    bool mapFailed_ = false;
};

} // namespace vm
