// When the target's URL cache indexes may be changed.
#include "platform/IECache.h"
#include "platform/host/Target.h"

namespace vm {

std::string TargetCacheWriteBlocker() {
    const auto target = host::CurrentTarget();
    if (target->ReadOnly())
        return "the target \"" + target->Path() +
               "\" is a Windows installation, which is only read";
    // The prefix's programs keep the index files mapped while its wineserver runs; a
    // copy renamed into place would be overwritten by them.
    if (!target->RegistryWriteBlocker().empty())
        return "the Wine prefix \"" + target->Path() +
               "\" is in use by a running wineserver; close its programs (wineserver -k) "
               "and try again";
    return {};
}

} // namespace vm
