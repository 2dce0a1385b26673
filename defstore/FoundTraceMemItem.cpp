/*
 * Copies a found memory trace by way of the file item's Assign, adding the process and module
 * fields only when the source is another TFoundTraceMemItem.
 */
#include "defstore/FoundTraceMemItem.h"

namespace vm {

void TFoundTraceMemItem::Assign(const TFoundTraceItem& source) {
    TFoundTraceFileItem::Assign(source);
    if (const auto* mem = dynamic_cast<const TFoundTraceMemItem*>(&source); mem && mem != this) {
        ProcessId = mem->ProcessId;
        ModuleBase = mem->ModuleBase;
        InModule = mem->InModule;
        ModuleSize = mem->ModuleSize;
        InShell = mem->InShell;
        ModuleAddress = mem->ModuleAddress;
    }
}

} // namespace vm
