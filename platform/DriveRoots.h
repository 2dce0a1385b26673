// Facts about the target's drives that the engine needs beyond the drive type.
#pragma once

#include <string>

namespace vm {

// True when the drive's folder is the host's own root folder (a Wine prefix maps Z: to
// "/"): sweeping it would sweep the host rather than the audited Windows.
bool IsHostRootDrive(char16_t letter);

// A host path (starting with '/') as the target sees it: its Windows path when it lies
// under a drive of the target, else unchanged. Other paths come back as they are.
std::u16string TargetPathOfHostPath(const std::u16string& path);

} // namespace vm
