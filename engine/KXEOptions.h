// The sweep options a client sets on the engine before StartSweep.
#pragma once

#include <string>

namespace vm {

class TKXEOptions {
public:
    // The defaults; Drives lists the target's fixed drives.
    TKXEOptions();

    // The fixed drives of the target as "C:\,D:\" (letter order, no spaces), leaving out
    // a drive that is the host's own root folder.
    static std::u16string FixedDrives();

    bool SweepFiles = true;    // the LSP and file stages (see LspWithMemory)
    bool SweepRegistry = true; // the registry file-reference and registry stages
    bool SweepMemory = true;
    bool SweepCookies = true;
    bool AllUserProfiles = false;
    bool TargetedFileSweep = false;
    bool HashAllFiles = false;
    // Comma-separated drive roots for the whole-drive file sweep and the cookie folders.
    std::u16string Drives;
    // Comma-separated paths the file and cookie stages leave out.
    std::u16string Exclusions;
    bool AnyDriveCookies = false;
    bool NoRawDiskAccess = false;
    bool ThoroughMemorySweep = true;
    // The LSP stage finds memory traces: a client that runs only the stages a user names
    // may tie it to SweepMemory rather than SweepFiles.
    bool LspWithMemory = false;
};

} // namespace vm
