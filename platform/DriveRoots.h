// Facts about the target's drives that the engine needs beyond the drive type.
#pragma once

namespace vm {

// True when the drive's folder is the host's own root folder (a Wine prefix maps Z: to
// "/"): sweeping it would sweep the host rather than the audited Windows.
bool IsHostRootDrive(char16_t letter);

} // namespace vm
