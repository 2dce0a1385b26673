// Shortcut (.lnk) files: the target path a shell link points at, read from the
// published binary layout with every offset and length checked against the bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace vm {

// Shortcuts larger than this are refused unread.
inline constexpr std::uint32_t kMaxShortcutSize = 0x20000;

// True when the bytes begin with the 20-byte shell-link header.
bool IsShellLinkHeader(std::span<const std::uint8_t> head);
// The target of a shortcut held in memory; empty when it has none. Raises
// WideException("Invalid shortcut file") when a needed read lies past the end.
std::u16string ShellLinkTarget(std::span<const std::uint8_t> bytes);
// The same with the strings read in the given ANSI code page rather than the target's.
std::u16string ShellLinkTarget(std::span<const std::uint8_t> bytes, unsigned codePage);
// The target path of the shortcut file, empty when there is none or on any error
// (a file over kMaxShortcutSize is "Invalid shortcut file", which also gives empty).
std::u16string ResolveShortcut(const std::u16string& path);

} // namespace vm
