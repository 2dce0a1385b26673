// Start-up of the platform layer: selects the target, identifies its Windows version
// and picks the facade implementations (wide on the NT family, ANSI otherwise).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/WinTypes.h"

namespace vm {

namespace host {
class Target;
}

// Raises WideException when the target cannot be used or its version is refused;
// the previous state is kept then.
void InitializePlatform(std::shared_ptr<host::Target> target);
// The target of the process environment (AUDIT_TARGET, WINEPREFIX, ~/.wine).
void InitializePlatformFromEnvironment();
// The target a setting names (a prefix folder, a Windows installation, a description
// file, "none"), or without one the target of the process environment; `user` names the
// current user of a Windows installation (else AUDIT_USER, else the most recent profile).
// Returns the notes gathered while loading it (damaged registry lines and the like);
// raises WideException as above.
std::vector<std::string>
InitializePlatformForTarget(const std::optional<std::string>& setting,
                            const std::optional<std::string>& user = std::nullopt);

// What the platform audits, for people to read.
struct TTargetDrive {
    char16_t letter = u'C';
    std::string folder;    // the host folder behind the drive, links resolved
    UINT type = 0;         // DRIVE_FIXED, ...
    std::string rawVolume; // block device or image behind the drive; empty when unknown
};
struct TTargetSummary {
    bool empty = true;    // no target: no drives, empty registry
    std::string kindName; // "Wine prefix", "target description"
    std::string path;     // the prefix folder or description file
    std::vector<TTargetDrive> drives;
    std::u16string userName;
    std::u16string userSid;     // "S-1-5-21-..." text; empty when unknown
    std::u16string wineVersion; // the Wine "Version" setting honoured, if any
    // A Windows installation: its files and hives are never changed, registry changes
    // last for the run only, and whatever would write a file is skipped.
    bool readOnly = false;
};
TTargetSummary DescribeTarget();

// The running program's process id.
DWORD CurrentProcessId();
// The calling thread's id.
DWORD CurrentThreadId();
// A file time (UTC) in the local time zone; false when it cannot be converted.
bool FileTimeToLocalFileTime(const FILETIME& utc, FILETIME& local);

} // namespace vm
