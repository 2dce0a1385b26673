// A whole file mapped read-only into memory.
#pragma once

#include <cstdint>
#include <string>

#include "platform/WinTypes.h"

namespace vm {

// A whole file opened for reading (read and write sharing, sequential-scan hint) and
// mapped read-only for the object's lifetime. A file that cannot be opened or mapped
// raises the system error for the failing call; an empty file cannot be mapped.
class TFileView {
public:
    explicit TFileView(const std::u16string& path);
    ~TFileView();
    TFileView(const TFileView&) = delete;
    TFileView& operator=(const TFileView&) = delete;

    const void* Memory() const { return memory_; }
    std::int64_t Size() const { return size_; }

private:
    void Release() noexcept;

    HANDLE file_ = INVALID_HANDLE_VALUE;
    void* memory_ = nullptr;
    std::int64_t size_ = 0;
};

} // namespace vm
