// When the target's URL cache indexes may be changed.
#include "platform/IECache.h"
#include "platform/host/Target.h"

namespace vm {

std::string TargetCacheWriteBlocker() {
    // The same rule as for the registry files: the prefix's programs keep the index files
    // mapped while its wineserver runs, and would overwrite a copy renamed into place.
    return host::CurrentTarget()->WriteBlocker();
}

} // namespace vm
