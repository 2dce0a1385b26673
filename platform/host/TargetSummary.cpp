// The target as people read it (kx target and the like).
#include <climits>
#include <cstdlib>

#include "platform/Platform.h"
#include "platform/host/Target.h"

namespace vm {

// Gathers the current target's kind, path, drives and user settings into one summary value for
// display. Drive folders appear with symbolic links resolved where that works.
TTargetSummary DescribeTarget() {
    const auto target = host::CurrentTarget();
    TTargetSummary summary;
    summary.empty = target->Kind() == host::TargetKind::None;
    summary.kindName = target->KindName();
    summary.path = target->Path();
    for (const host::DriveInfo& d : target->Drives()) {
        TTargetDrive drive;
        drive.letter = d.letter;
        char real[PATH_MAX];
        // realpath fails for a folder that does not exist, for example; the configured root is
        // then shown as it stands.
        drive.folder = ::realpath(d.hostRoot.c_str(), real) ? real : d.hostRoot;
        drive.type = d.type;
        drive.rawVolume = d.rawVolume;
        summary.drives.push_back(std::move(drive));
    }
    summary.userName = target->UserName();
    summary.userSid = target->UserSid();
    summary.wineVersion = target->WineVersionSetting();
    summary.readOnly = target->ReadOnly();
    return summary;
}

} // namespace vm
