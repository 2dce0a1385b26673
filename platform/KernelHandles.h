// Closing the kernel handles that the facades hand out (snapshots, events, mutexes).
#pragma once

#include "platform/WinTypes.h"

namespace vm {

BOOL CloseHandle(HANDLE handle);

} // namespace vm
