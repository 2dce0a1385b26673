/*
 * Passes handle closing straight to the host layer.
 */
#include "platform/KernelHandles.h"

#include "platform/host/Host.h"

namespace vm {

BOOL CloseHandle(HANDLE handle) {
    // Without host:: this would call itself endlessly.
    return host::CloseHandle(handle);
}

} // namespace vm
