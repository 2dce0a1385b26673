#include "engine/KXEOptions.h"

#include "platform/BaseFileSystem.h"
#include "platform/DriveRoots.h"

namespace vm {

TKXEOptions::TKXEOptions() : Drives(FixedDrives()) {}

std::u16string TKXEOptions::FixedDrives() {
    std::u16string drives;
    for (char16_t letter = u'A'; letter <= u'Z'; ++letter) {
        const std::u16string root = {letter, u':', u'\\'};
        // A drive that does not exist has no root directory, so no type.
        if (BaseFileSystem().GetDriveType(root) != DRIVE_FIXED || IsHostRootDrive(letter))
            continue;
        if (!drives.empty())
            drives += u',';
        drives += root;
    }
    return drives;
}

} // namespace vm
