// The host's table of kernel objects behind HANDLE values.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/WinTypes.h"

namespace vm::host {

class KernelObject {
public:
    virtual ~KernelObject() = default;
    // Waits for the object; returns a WAIT_* code.
    virtual DWORD Wait(DWORD milliseconds);
};

// Adds an object; returns its handle (never 0 or INVALID_HANDLE_VALUE).
HANDLE AddHandle(std::shared_ptr<KernelObject> object);
// The object behind a handle, or null (last error ERROR_INVALID_HANDLE).
std::shared_ptr<KernelObject> LookupHandle(HANDLE handle);
template <typename T> std::shared_ptr<T> LookupHandleAs(HANDLE handle) {
    auto object = std::dynamic_pointer_cast<T>(LookupHandle(handle));
    if (!object)
        SetLastError(ERROR_INVALID_HANDLE);
    return object;
}
// Removes a handle; the object lives on while others still hold it.
std::shared_ptr<KernelObject> RemoveHandle(HANDLE handle);

// Splits a path at '\\' and '/', dropping empty and "." components and resolving ".."
// without ever climbing above the root.
std::vector<std::u16string> PathComponents(std::u16string_view path);

// The private per-user folder of this program (mode 0700), created on demand,
// without a trailing '/': "$XDG_RUNTIME_DIR/velmora-audit", else
// "$TMPDIR/velmora-audit-<uid>" (TMPDIR defaults to /tmp); when that name is taken by
// something not ours alone, a fresh "velmora-audit-<uid>-XXXXXX" beside it for this
// process. Empty when none can be made safe.
std::string PrivateFolder();

} // namespace vm::host
