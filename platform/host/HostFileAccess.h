// Positioned reads and writes on host file handles: they neither use nor move the
// handle's file pointer, so a stream can keep its own position without a seek per call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/WinTypes.h"

namespace vm::host {

// Reads up to count bytes at offset; the number read (fewer only at the end of the file),
// or -1 with the last error set.
std::int64_t ReadFileAt(HANDLE file, std::int64_t offset, void* buffer, std::size_t count);
// Writes count bytes at offset; the number written, or -1 with the last error set.
std::int64_t WriteFileAt(HANDLE file, std::int64_t offset, const void* buffer, std::size_t count);
// Cuts or extends the file to length bytes; false with the last error set.
bool SetFileLength(HANDLE file, std::int64_t length);

// What a host path names, links followed: "a folder", "a regular file", "a FIFO", "a
// character device", "a block device", "a socket", "a symbolic link loop"; empty when it
// does not exist (or cannot be looked at: errno tells).
std::string HostPathKind(const std::string& path);

// Opens a host file for reading only when it is a regular file, links followed. A FIFO or
// a device is never opened for good (so nothing blocks on it): the descriptor, or -1 with
// errno set and `problem` saying why ("is a FIFO, not a regular file", or the system's
// text for errno).
int OpenRegularFileForReading(const std::string& path, std::string& problem);

} // namespace vm::host
