// Offset-and-pattern signatures (OffsetDetail records with their OffsetMatch entries)
// tested against an executable image: a file on disk, or a process image or module in
// the memory of a running process.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "platform/PEImage.h"
#include "platform/WinTypes.h"

namespace vm {

class TTraceProvider;

// Where an entry's pattern lies.
enum TOffsetKind : std::uint8_t { okAfter = 1, okBefore = 2, okAnywhere = 3 };
// An entry's reference: 2 is the image base, anything else the entry point.
inline constexpr std::uint8_t kOffsetFromImageBase = 2;
// Patterns are compared on at most this many bytes.
inline constexpr std::size_t kOffsetCompareLimit = 256;
// A search of process memory for a pattern stops after this many bytes.
inline constexpr std::uint64_t kOffsetScanLimit = 30000000;

struct TOffsetEntry {
    std::uint32_t Offset = 0;
    std::vector<std::uint8_t> Pattern;
    std::uint8_t Kind = 0;
    std::uint8_t Reference = 0;
};

struct TOffsetRecord {
    std::uint32_t Id = 0;
    std::uint32_t SpyId = 0;
    std::uint32_t Required = 0;
    std::vector<TOffsetEntry> Entries;
};

class TOffsetMatcher {
public:
    TOffsetMatcher() = default;
    // Reads the OffsetDetail section's records with their entries.
    explicit TOffsetMatcher(TTraceProvider& offsetProvider);

    std::vector<TOffsetRecord> Records;

    // The image file's first accepted record, or null: a missing file, a packed image
    // (a packer's section name) and a damaged one give null, the last with a warning.
    const TOffsetRecord* MatchImageFile(const std::u16string& path);
    // The same over bytes already read (the whole file).
    const TOffsetRecord* MatchFileBytes(std::span<const std::uint8_t> file, const TPEImage& image);

    // A process's own image: the headers are read at imageBase; kind-3 patterns are
    // searched in [imageBase, imageBase + SizeOfImage) and kind-1 addresses stay below
    // searchLimit when that lies above the image. NoAccess is set when the process's
    // memory may not be read (the caller then tests the file).
    const TOffsetRecord* MatchProcessImage(DWORD processId, const std::u16string& path,
                                           std::uint64_t searchLimit, std::uint64_t imageBase);
    // A module: patterns within [moduleBase, moduleBase + moduleSize).
    const TOffsetRecord* MatchModule(DWORD processId, const std::u16string& path,
                                     std::uint64_t moduleSize, std::uint64_t moduleBase);
    bool NoAccess = false;

private:
    const TOffsetRecord* MatchMemory(DWORD processId, const std::u16string& path,
                                     std::uint64_t base, std::uint64_t rangeStart,
                                     std::uint64_t rangeEnd, bool useImageExtent);
};

// The record's entries that hit, counted by test(entry); accepted at Required (at least 1).
bool OffsetRecordAccepted(const TOffsetRecord& record,
                          const std::function<bool(const TOffsetEntry&)>& test);

} // namespace vm
