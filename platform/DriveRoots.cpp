#include "platform/DriveRoots.h"

#include "platform/host/Host.h"
#include "platform/host/Target.h"

namespace vm {

bool IsHostRootDrive(char16_t letter) {
    const auto target = host::CurrentTarget();
    const host::DriveInfo* drive = target ? target->Drive(letter) : nullptr;
    return drive != nullptr && host::IsHostRootFolder(drive->hostRoot);
}

} // namespace vm
