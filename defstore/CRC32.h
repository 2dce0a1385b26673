// CRC-32 (ISO 3309 / IEEE 802.3, reflected polynomial 0xEDB88320) for the master file
// header and for file fingerprints. zlib's crc32() does the table work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/Stream.h"

namespace vm {

// One table step per byte, with no inversion before or after: the running register.
std::uint32_t CrcUpdate(std::uint32_t crc, const void* bytes, std::size_t length);
// not CrcUpdate(crc, ...): with crc = 0xFFFFFFFF the standard CRC-32 of the bytes.
std::uint32_t Crc32(std::uint32_t crc, const void* bytes, std::size_t length);
// Crc32(initial, ...) over count bytes from the stream's position (-1: up to the end).
// The position is restored on every exit; a stream that ends early raises
// "Stream read error".
std::uint32_t StreamCrc32(TStream& stream, std::int64_t count, std::uint32_t initial);
// Crc32(initial, ...) over the whole file, read in large blocks (TFileReader). A file that
// cannot be opened or read, or an empty one, raises the system error; one that shrinks
// while it is read raises "The file shrank while it was read (N of M bytes)".
std::uint32_t FileCrc32(const std::u16string& path, std::uint32_t initial);

} // namespace vm
