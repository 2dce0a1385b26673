// The definitions update: fetches the definitions archive into the private temporary
// folder and unpacks "definitions.xml" from it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace vm {

// Largest definitions file unpacked (16 MiB); a larger entry makes the archive unusable.
inline constexpr std::uint64_t kMaxDefinitionsBytes = 16ull << 20;

inline constexpr const char* kDefinitionsArchiveName = "xx1.zip";
inline constexpr const char* kDefinitionsFileName = "definitions.xml";

// Failure codes: the download failed, or the archive could not be read.
inline constexpr const char* kCodeDownloadFailed = "QLO-4";
inline constexpr const char* kCodeArchiveUnreadable = "QLO-2";

// "There seems to be a network problem (CODE). Please try again later."
std::u16string NetworkProblemMessage(const std::string& code);

struct DefinitionsUpdate {
    bool ok = false;
    std::u16string path;    // the unpacked definitions file (when ok)
    std::string code;       // QLO-4 or QLO-2 (when not ok)
    std::u16string message; // NetworkProblemMessage(code) (when not ok)
    std::string detail;     // what went wrong, in words for the user (when not ok)
};

// What unpacking came to; detail says what went wrong, naming the archive or the file.
struct TExtractResult {
    enum class Code {
        Done,
        Unusable,    // the archive cannot be read, or its definitions entry is too large
        WriteFailed, // the definitions file could not be written
    };
    Code code = Code::Done;
    std::string detail;

    bool Ok() const { return code == Code::Done; }
};

// Unpacks from the zip archive at archivePath every entry whose base name is
// "definitions.xml" (compared without regard to case, directories in the entry name
// ignored) as folder + "definitions.xml"; a later match replaces an earlier one. Only
// that name is ever written, and nothing else in the archive is looked at. An entry is
// read up to maxBytes + 1 bytes at most, whatever its header claims, and written through
// the safe writer. An archive without such an entry is Unusable; on a failure no
// definitions file is left.
TExtractResult ExtractDefinitions(const std::string& archivePath, const std::string& folder,
                                  std::uint64_t maxBytes = kMaxDefinitionsBytes);

// Downloads url to "xx1.zip" in the private temporary folder and unpacks
// "definitions.xml" next to it; the archive is deleted in every case. A download that
// does not finish gives QLO-4 (detail: the cause), an archive that cannot be read,
// holds no definitions entry or an unusable one gives QLO-2 (detail: why, with the HTTP
// status when the server answered an error). Any older "definitions.xml" is deleted
// first, so it is never taken for the new one. wait runs while the archive arrives (see
// DownloadWait).
DefinitionsUpdate UpdateDefinitions(const std::string& url, const std::function<void()>& wait = {});

} // namespace vm
