// The audit report as the collection server receives it: one line of key=value pairs,
// "data=" in front, ";" between them, the checksum pair last.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace psvc {

// Upper bounds for what a report may hold; larger input is refused, never truncated.
inline constexpr std::size_t kMaxReportBytes = 64 * 1024;
inline constexpr std::size_t kMaxPairs = 4096;
inline constexpr std::size_t kMaxKeyBytes = 64;

struct ReportSpy {
    std::string kind;   // "Adw", "Tro", "Sys" or "Spy"
    unsigned index = 0; // the per-kind counter the client gave it
    std::string serial; // serial id
    std::string name;   // spy name (empty when the name pair is missing)
};

struct Report {
    std::vector<std::pair<std::string, std::string>> pairs; // every pair, in order
    std::vector<ReportSpy> spies;                           // in report order
    std::optional<unsigned> checksum;                       // the "chk" value, when it is a number
    unsigned computedChecksum = 0; // what the bytes before "chk=" add up to
    bool checksumPresent = false;

    // First value of a key, or nullopt.
    std::optional<std::string> Value(std::string_view key) const;
    bool ChecksumMatches() const { return checksum && *checksum == computedChecksum; }
};

// Parses a report body. On refusal returns nullopt and sets why.
std::optional<Report> ParseReport(std::string_view body, std::string& why);

// Checksum as the client computes it: the byte values after "data=" modulo 256.
unsigned ReportChecksum(std::string_view afterData);

} // namespace psvc
