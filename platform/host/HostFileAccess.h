// Positioned reads and writes on host file handles: they neither use nor move the
// handle's file pointer, so a stream can keep its own position without a seek per call.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/WinTypes.h"

namespace vm::host {

// Reads up to count bytes at offset; the number read (fewer only at the end of the file),
// or -1 with the last error set.
std::int64_t ReadFileAt(HANDLE file, std::int64_t offset, void* buffer, std::size_t count);
// Writes count bytes at offset; the number written, or -1 with the last error set.
std::int64_t WriteFileAt(HANDLE file, std::int64_t offset, const void* buffer, std::size_t count);
// Cuts or extends the file to length bytes; false with the last error set.
bool SetFileLength(HANDLE file, std::int64_t length);

} // namespace vm::host
