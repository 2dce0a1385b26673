// Process and module snapshots read from /proc.
#pragma once

#include <vector>

#include "platform/host/Handles.h"

namespace vm::host {

class SnapshotObject : public KernelObject {
public:
    std::vector<PROCESSENTRY32W> processes;
    std::vector<MODULEENTRY32W> modules;
    std::size_t nextProcess = 0;
    std::size_t nextModule = 0;
};

} // namespace vm::host
