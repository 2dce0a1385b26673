// Whole files of the target read with positioned reads.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/WinTypes.h"

namespace vm {

// A file opened for reading (read and write sharing, sequential-scan hint) with its size
// taken at open. Target files are read, never mapped: other programs change them while a
// sweep runs, and a mapped page past a new end kills the process (SIGBUS) where a read
// just comes back short. A file that cannot be opened or sized raises the system error
// for the failing call; an empty file raises error 1006, as it has nothing to read.
class TFileReader {
public:
    // Large enough that a read's system call costs next to nothing per byte, small enough
    // that the block stays in the core's cache between the read's copy and the hashing.
    static constexpr std::size_t kBlockSize = std::size_t{1} << 18;

    explicit TFileReader(const std::u16string& path);
    ~TFileReader();
    TFileReader(const TFileReader&) = delete;
    TFileReader& operator=(const TFileReader&) = delete;

    // The size taken at open. Bytes a file gains afterwards are not read, as a mapping
    // made at open would not have shown them either.
    std::int64_t Size() const { return size_; }

    // Reads exactly count bytes at offset (offset + count within Size). A read error
    // raises the system error; a file that has become shorter raises a WideException
    // "The file shrank while it was read (N of M bytes)".
    void ReadAt(std::int64_t offset, void* buffer, std::size_t count);

    // Hands every byte up to Size to sink, in order, in blocks of at most kBlockSize.
    // Raises as ReadAt does; the sink has then seen only part of the file.
    template <class Sink> void ReadAll(Sink&& sink) {
        std::uint8_t* const block = BlockBuffer();
        for (std::int64_t at = 0; at < size_;) {
            const std::size_t n =
                static_cast<std::size_t>(std::min<std::int64_t>(size_ - at, kBlockSize));
            ReadAt(at, block, n);
            sink(std::span<const std::uint8_t>(block, n));
            at += static_cast<std::int64_t>(n);
        }
    }

    // The whole file up to Size.
    std::vector<std::uint8_t> ReadAllBytes();

    // Called before every read with the file's path and the read's offset; for tests that
    // change a file between its open and its reads. Null (the default) calls nothing.
    using TReadHook = void (*)(const std::u16string& path, std::int64_t offset);
    static void SetReadHook(TReadHook hook);

private:
    void Release() noexcept;
    // The calling thread's block of kBlockSize bytes, kept for its lifetime: a fresh block
    // per file would cost its page faults and zeroing every time. ReadAll calls no other
    // ReadAll inside the sink, so one block a thread is enough.
    static std::uint8_t* BlockBuffer();

    std::u16string path_;
    HANDLE file_ = INVALID_HANDLE_VALUE;
    std::int64_t size_ = 0;
};

} // namespace vm
