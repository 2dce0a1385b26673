#include "platform/DriveRoots.h"

#include <climits>
#include <cstdlib>
#include <string>

#include "platform/host/Target.h"

namespace vm {

bool IsHostRootDrive(char16_t letter) {
    const auto target = host::CurrentTarget();
    const host::DriveInfo* drive = target ? target->Drive(letter) : nullptr;
    if (!drive)
        return false;
    char resolved[PATH_MAX];
    if (!::realpath(drive->hostRoot.c_str(), resolved))
        return drive->hostRoot == "/";
    return std::string(resolved) == "/";
}

} // namespace vm
