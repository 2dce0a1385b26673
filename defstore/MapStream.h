// Read-only streams over memory the caller holds.
#pragma once

#include <cstdint>
#include <string>

#include "platform/Stream.h"

namespace vm {

// A read-only stream over memory it neither owns nor frees. Writing and resizing
// are refused (Write gives 0, SetSize raises).
class TMapStream : public TStream {
public:
    TMapStream(const void* memory, std::int64_t size);

    std::int64_t Read(void* buffer, std::int64_t count) override;
    std::int64_t Write(const void* buffer, std::int64_t count) override;
    std::int64_t Seek(std::int64_t offset, SeekOrigin origin) override;
    std::int64_t Size() override { return size_; }
    void SetSize(std::int64_t size) override;
    const std::uint8_t* Memory() const { return memory_; }

private:
    const std::uint8_t* memory_;
    std::int64_t size_;
    std::int64_t pos_ = 0;
};

// The memory behind a memory or mapped stream, else nullptr: readers of such streams
// work on the bytes in place instead of copying them out.
const std::uint8_t* MemoryOf(TStream& stream);

} // namespace vm
