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

// The source (a device or image path) of the mount at mountPoint in a
// /proc/self/mountinfo text; empty when none is mounted there or its source is no path.
// The table's octal escapes (\040 for a blank, ...) are undone before comparing.
std::string MountSourceIn(std::string_view mountinfo, const std::string& mountPoint);

} // namespace vm::host
