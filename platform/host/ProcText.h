// The texts of /proc read as text: a process's stat line, its memory maps and the mount
// table. Pure functions over the bytes, so that damaged or surprising text (a process
// name holding ") ", a path holding blanks) is handled in one place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vm::host {

// The parent process id of a /proc/<pid>/stat line ("pid (comm) state ppid ..."; the
// name may hold blanks and parentheses). Nothing when the line is cut short.
std::optional<std::uint32_t> StatParentId(std::string_view stat);

// One file mapped into a process: its lowest start and highest end over all mappings.
struct MappedFile {
    std::string path;
    std::uintptr_t base = 0;
    std::uintptr_t end = 0;
};

// The files of /proc/<pid>/maps (absolute paths with an inode, deleted ones left out), in
// the order they first appear. Lines that do not parse are skipped.
std::vector<MappedFile> MappedFiles(std::string_view maps);

// One mapping of /proc/<pid>/maps.
struct MapRegion {
    std::uintptr_t base = 0;
    std::uintptr_t end = 0;
    bool readable = false;
};

// Every mapping of a maps text in its order (the kernel's: by address). Lines that do not
// parse are skipped.
std::vector<MapRegion> MapRegions(std::string_view maps);

// The size of the image loaded at base whose headers give sizeOfImage: the mappings must
// run on from base without a gap, and the size ends with the last readable one of them,
// so that a damaged header never claims memory that is not the image's. 0 when no
// readable mapping starts at base.
std::uint64_t LoadedImageSize(const std::vector<MapRegion>& regions, std::uintptr_t base,
                              std::uint64_t sizeOfImage);

// The source (a device or image path) of the mount at mountPoint in a
// /proc/self/mountinfo text; empty when none is mounted there or its source is no path.
// The table's octal escapes (\040 for a blank, ...) are undone before comparing.
std::string MountSourceIn(std::string_view mountinfo, const std::string& mountPoint);

} // namespace vm::host
