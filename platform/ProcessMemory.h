// The memory of another process of the target, for the memory stage's offset patterns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/Platform.h"
#include "platform/WinTypes.h"

namespace vm {

// A graphical session is there for programs with windows (a browser).
bool GraphicalDisplayAvailable();
// Asks a process to end and waits up to the time for it to go; true when it has gone.
bool EndProcess(DWORD processId, DWORD waitMilliseconds);

struct TMemoryRegion {
    std::uint64_t Base = 0;
    std::uint64_t Size = 0;
    bool Readable = false;
};

// Reads up to size bytes at address. Returns the count read; 0 with the last error set
// (ERROR_ACCESS_DENIED without permission, ERROR_INVALID_PARAMETER for a process that is
// gone, ERROR_NOACCESS for an address that is not mapped).
std::size_t ReadProcessMemory(DWORD processId, std::uint64_t address, void* buffer,
                              std::size_t size);

// The mapped regions of the process in address order; false with the last error when
// they cannot be listed.
bool ProcessMemoryRegions(DWORD processId, std::vector<TMemoryRegion>& regions);

} // namespace vm
