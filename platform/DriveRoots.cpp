/*
 * Answers questions about drives and paths from the current target; without a target a drive is
 * not the host root and a path stays unchanged.
 */
#include "platform/DriveRoots.h"

#include "platform/host/Host.h"
#include "platform/host/HostNames.h"
#include "platform/host/Target.h"

namespace vm {

bool IsHostRootDrive(char16_t letter) {
    const auto target = host::CurrentTarget();
    // A letter without a drive ends in false too.
    const host::DriveInfo* drive = target ? target->Drive(letter) : nullptr;
    return drive != nullptr && host::IsHostRootFolder(drive->hostRoot);
}

std::u16string TargetPathOfHostPath(const std::u16string& path) {
    const auto target = host::CurrentTarget();
    if (path.empty() || path[0] != u'/' || !target)
        return path;
    return target->ToWindowsPath(host::WideToHostName(path));
}

} // namespace vm
