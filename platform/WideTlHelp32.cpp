/*
 * Steps through the process and module lists held in a host snapshot object, handing out one
 * record per call. The wide methods share one template, which gets the list and its cursor as
 * pointers to members. The cursors live in the snapshot, so callers that share a handle also share
 * the position. The ANSI class runs the wide call first and then rewrites only the names in the
 * record it received.
 */
#include "platform/WideTlHelp32.h"

#include <algorithm>

#include "platform/AnsiWindows.h"
#include "platform/KernelHandles.h"
#include "platform/host/Snapshot.h"

namespace vm {

TToolhelpSnapshot::~TToolhelpSnapshot() {
    if (Valid())
        CloseHandle(handle_);
}

namespace {

template <typename T>
BOOL Next(HANDLE snapshot, T& entry, std::vector<T> host::SnapshotObject::*list,
          std::size_t host::SnapshotObject::*cursor, bool first) {
    auto snap = host::LookupHandleAs<host::SnapshotObject>(snapshot);
    if (!snap)
        return 0;
    // The caller states its record size up front; a smaller claim than the full wide layout is
    // refused before the cursor is reset or moved.
    if (entry.dwSize < sizeof(T)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (first)
        (*snap).*cursor = 0;
    auto& items = (*snap).*list;
    if ((*snap).*cursor >= items.size()) {
        SetLastError(ERROR_NO_MORE_FILES);
        return 0;
    }
    // Replaces the whole record, dwSize included. With two items, First and Next return items 0
    // and 1, and the following Next ends with ERROR_NO_MORE_FILES.
    entry = items[((*snap).*cursor)++];
    return 1;
}

template <std::size_t N> void AnsiName(WCHAR (&name)[N]) {
    const std::u16string text = AnsiRoundTrip(name);
    // One unit stays free for the NUL: a 256-unit szModule keeps at most 255 units of text.
    const std::size_t n = std::min(N - 1, text.size());
    std::copy_n(text.data(), n, name);
    name[n] = 0;
}

} // namespace

BOOL TWideTlHelp32::Module32First(HANDLE snapshot, MODULEENTRY32W& entry) {
    return Next(snapshot, entry, &host::SnapshotObject::modules, &host::SnapshotObject::nextModule,
                true);
}

BOOL TWideTlHelp32::Module32Next(HANDLE snapshot, MODULEENTRY32W& entry) {
    return Next(snapshot, entry, &host::SnapshotObject::modules, &host::SnapshotObject::nextModule,
                false);
}

BOOL TWideTlHelp32::Process32First(HANDLE snapshot, PROCESSENTRY32W& entry) {
    return Next(snapshot, entry, &host::SnapshotObject::processes,
                &host::SnapshotObject::nextProcess, true);
}

BOOL TWideTlHelp32::Process32Next(HANDLE snapshot, PROCESSENTRY32W& entry) {
    return Next(snapshot, entry, &host::SnapshotObject::processes,
                &host::SnapshotObject::nextProcess, false);
}

BOOL TAnsiTlHelp32::Module32First(HANDLE snapshot, MODULEENTRY32W& entry) {
    // The qualified name bypasses virtual dispatch; a plain call would come back here and recurse
    // without end.
    const BOOL ok = TWideTlHelp32::Module32First(snapshot, entry);
    if (ok) {
        AnsiName(entry.szModule);
        AnsiName(entry.szExePath);
    }
    return ok;
}

BOOL TAnsiTlHelp32::Module32Next(HANDLE snapshot, MODULEENTRY32W& entry) {
    const BOOL ok = TWideTlHelp32::Module32Next(snapshot, entry);
    if (ok) {
        AnsiName(entry.szModule);
        AnsiName(entry.szExePath);
    }
    return ok;
}

BOOL TAnsiTlHelp32::Process32First(HANDLE snapshot, PROCESSENTRY32W& entry) {
    const BOOL ok = TWideTlHelp32::Process32First(snapshot, entry);
    if (ok)
        AnsiName(entry.szExeFile);
    return ok;
}

BOOL TAnsiTlHelp32::Process32Next(HANDLE snapshot, PROCESSENTRY32W& entry) {
    const BOOL ok = TWideTlHelp32::Process32Next(snapshot, entry);
    if (ok)
        AnsiName(entry.szExeFile);
    return ok;
}

} // namespace vm
