// The headers of a Windows executable image (PE32 or PE32+): where it wants to load,
// its entry point and its section table. A pure function of the bytes: every offset and
// count is checked, and a damaged image is an error message, never a crash.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vm {

struct TPESection {
    std::string Name; // up to 8 characters, cut at the first zero
    std::uint32_t VirtualAddress = 0;
    std::uint32_t VirtualSize = 0;
    std::uint32_t RawOffset = 0;
    std::uint32_t RawSize = 0;
};

struct TPEImage {
    bool Is64 = false;
    std::uint16_t Machine = 0;
    std::uint32_t NtHeadersOffset = 0; // e_lfanew
    std::uint32_t EntryPoint = 0;      // relative address
    std::uint64_t ImageBase = 0;
    std::uint32_t SizeOfImage = 0;
    std::uint32_t SizeOfHeaders = 0;
    std::vector<TPESection> Sections;

    // The file position of a relative address: inside the headers, or inside a section's
    // raw data; nothing when no part of the file holds it.
    std::optional<std::uint64_t> RvaToFileOffset(std::uint64_t rva) const;
};

// Sections beyond this are refused (Windows loads at most 96).
inline constexpr std::size_t kMaxPESections = 96;

// Parses the headers at the start of bytes (a file, or the first page of a loaded image).
// On failure returns false with the reason in error.
bool ParsePEImage(std::span<const std::uint8_t> bytes, TPEImage& image, std::string& error);

// True when a section name is one packers give their sections (upx*, WIN*, EPa, EPb, EPd,
// or three capital letters and a digit 1 to 9).
bool IsPackerSectionName(const std::string& name);

} // namespace vm
