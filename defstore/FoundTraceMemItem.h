// A found process image or module: the file trace it matched plus where it runs.
#pragma once

#include <cstdint>

#include "defstore/FoundTraceFileItem.h"

namespace vm {

class TFoundTraceMemItem : public TFoundTraceFileItem {
public:
    TFoundTraceMemItem() = default;

    void Assign(const TFoundTraceItem& source) override;
    using TFoundTraceFileItem::Assign;

    std::uint32_t ProcessId = 0;
    // The module's load address.
    std::uint64_t ModuleBase = 0;
    // Found as a module of the process rather than as its own image.
    bool InModule = false;
    // A module's image size; for a process image the lowest load address of its modules.
    std::uint64_t ModuleSize = 0;
    // The process is the Windows folder's "explorer.exe".
    bool InShell = false;
    // A module's load address, or the process's image base.
    std::uint64_t ModuleAddress = 0;
};

} // namespace vm
