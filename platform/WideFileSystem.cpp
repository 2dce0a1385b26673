/*
 * Forwards file-system calls to the functions in the host namespace, and adds a second class that
 * puts names through an ANSI conversion first. An ANSI override converts its string arguments with
 * A, runs the wide method of the same name by a qualified call, and converts the string that comes
 * back, if there is one. MoveFile, CopyFileEx and GetDiskFreeSpace call another virtual method of
 * the object instead of a host function, so the ANSI class gets converted moves and copies without
 * overriding the first two. The network calls reach no host function and report that there is no
 * network.
 */
#include "platform/WideFileSystem.h"

#include <algorithm>

#include "platform/AnsiWindows.h"
#include "platform/host/Host.h"

namespace vm {

namespace {
// Returned by the three WNet methods, whose result is an error code with zero for success, the
// reverse of the BOOL methods here.
constexpr DWORD ERROR_NO_NETWORK = 1222;
}

// The security pointer and the template handle are unnamed because host::CreateFile takes neither,
// so what a caller passes there has no effect.
HANDLE TWideFileSystem::CreateFile(const std::u16string& name, DWORD access, DWORD share, void*,
                                   DWORD disposition, DWORD flags, HANDLE) {
    return host::CreateFile(name, access, share, disposition, flags);
}

DWORD TWideFileSystem::GetFileAttributes(const std::u16string& name) {
    return host::GetFileAttributes(name);
}

BOOL TWideFileSystem::SetFileAttributes(const std::u16string& name, DWORD attributes) {
    return host::SetFileAttributes(name, attributes);
}

BOOL TWideFileSystem::RemoveDirectory(const std::u16string& name) {
    return host::RemoveDirectory(name);
}

BOOL TWideFileSystem::CreateDirectory(const std::u16string& name, void*) {
    return host::CreateDirectory(name);
}

BOOL TWideFileSystem::DeleteFile(const std::u16string& name) {
    return host::DeleteFile(name);
}

BOOL TWideFileSystem::MoveFile(const std::u16string& from, const std::u16string& to) {
    // Unqualified on purpose: on a TAnsiFileSystem this reaches its MoveFileEx, which converts
    // both names. Qualifying the call would send unconverted names to the host. The copy flag is
    // the only one passed, so replacing an existing target is not requested.
    return MoveFileEx(from, to, host::MOVEFILE_COPY_ALLOWED);
}

BOOL TWideFileSystem::MoveFileEx(const std::u16string& from, const std::u16string& to,
                                 DWORD flags) {
    return host::MoveFileEx(from, to, flags);
}

BOOL TWideFileSystem::CopyFile(const std::u16string& from, const std::u16string& to,
                               BOOL failIfExists) {
    return host::CopyFile(from, to, failIfExists);
}

BOOL TWideFileSystem::CopyFileEx(const std::u16string& from, const std::u16string& to,
                                 DWORD flags) {
    constexpr DWORD COPY_FILE_FAIL_IF_EXISTS = 1;
    // Only bit 0 of flags counts and the other bits are dropped: flags 3 gives failIfExists 1,
    // flags 2 gives 0. CopyFile is dispatched virtually, which is how the ANSI class converts the
    // names.
    return CopyFile(from, to, (flags & COPY_FILE_FAIL_IF_EXISTS) ? 1 : 0);
}

// Network shares are not part of a target on this host.
DWORD TWideFileSystem::WNetGetUniversalName(const std::u16string&, DWORD,
                                            std::u16string& universalName) {
    // Emptied so that a name left from an earlier call is not taken for a result.
    universalName.clear();
    return ERROR_NO_NETWORK;
}

DWORD TWideFileSystem::WNetOpenEnum(DWORD, DWORD, DWORD, const NETRESOURCEW*, HANDLE& handle) {
    handle = 0;
    return ERROR_NO_NETWORK;
}

DWORD TWideFileSystem::WNetEnumResource(HANDLE, DWORD& count, std::vector<NETRESOURCEW>& out) {
    // The count and the vector are reset together so that they agree on zero entries, whatever
    // count the caller passed in.
    count = 0;
    out.clear();
    return ERROR_NO_NETWORK;
}

DWORD TWideFileSystem::GetShortPathName(const std::u16string& name, std::u16string& shortName) {
    return host::GetShortPathName(name, shortName);
}

DWORD TWideFileSystem::GetFullPathName(const std::u16string& name, std::u16string& fullName) {
    return host::GetFullPathName(name, fullName);
}

DWORD TWideFileSystem::GetCurrentDirectory(std::u16string& path) {
    return host::GetCurrentDirectory(path);
}

BOOL TWideFileSystem::SetCurrentDirectory(const std::u16string& path) {
    return host::SetCurrentDirectory(path);
}

BOOL TWideFileSystem::FindNextFile(HANDLE handle, WIN32_FIND_DATAW& data) {
    return host::FindNextFile(handle, data);
}

HANDLE TWideFileSystem::FindFirstFile(const std::u16string& pattern, WIN32_FIND_DATAW& data) {
    return host::FindFirstFile(pattern, data);
}

BOOL TWideFileSystem::FindClose(HANDLE handle) {
    return host::FindClose(handle);
}

BOOL TWideFileSystem::GetTempPath(std::u16string& path) {
    return host::GetTempPath(path);
}

UINT TWideFileSystem::GetTempFileName(const std::u16string& path, const std::u16string& prefix,
                                      UINT unique, std::u16string& name) {
    return host::GetTempFileName(path, prefix, unique, name);
}

BOOL TWideFileSystem::GetWindowsDirectory(std::u16string& path) {
    return host::GetWindowsDirectory(path);
}

UINT TWideFileSystem::GetDriveType(const std::u16string& root) {
    return host::GetDriveType(root);
}

BOOL TWideFileSystem::GetSystemDirectory(std::u16string& path) {
    return host::GetSystemDirectory(path);
}

// Derives the cluster figures from the byte totals of GetDiskFreeSpaceEx. If that call fails, the
// result is 0 and the four output arguments keep their old values, since only locals were passed
// on.
BOOL TWideFileSystem::GetDiskFreeSpace(const std::u16string& root, DWORD& sectorsPerCluster,
                                       DWORD& bytesPerSector, DWORD& freeClusters,
                                       DWORD& totalClusters) {
    ULONGLONG caller = 0, total = 0, free = 0;
    if (!GetDiskFreeSpaceEx(root, caller, total, free))
        return 0;
    // The old call's view: 4 KiB clusters of 512-byte sectors, counts capped at 32 bits.
    bytesPerSector = 512;
    // Eight sectors of 512 bytes make the 4096 used as divisor below; the three numbers must
    // change together, or callers that multiply them back get wrong sizes.
    sectorsPerCluster = 8;
    const ULONGLONG cluster = 4096;
    // The division drops a partial cluster, and the cap must come before the cast. 1 GiB free
    // gives 262144 clusters; 20 TiB gives 5368709120, which is capped to 4294967295, where a bare
    // cast would wrap to 1073741824 and look like 4 TiB. The free count uses the total free bytes,
    // not the amount open to the caller.
    freeClusters = static_cast<DWORD>(std::min<ULONGLONG>(free / cluster, 0xFFFFFFFFu));
    totalClusters = static_cast<DWORD>(std::min<ULONGLONG>(total / cluster, 0xFFFFFFFFu));
    return 1;
}

BOOL TWideFileSystem::GetDiskFreeSpaceEx(const std::u16string& root, ULONGLONG& freeToCaller,
                                         ULONGLONG& total, ULONGLONG& totalFree) {
    return host::GetDiskFreeSpaceEx(root, freeToCaller, total, totalFree);
}

BOOL TWideFileSystem::GetVolumeInformation(const std::u16string& root, std::u16string& volumeName,
                                           DWORD& serialNumber, DWORD& maxComponentLength,
                                           DWORD& fileSystemFlags, std::u16string& fileSystemName) {
    return host::GetVolumeInformation(root, volumeName, serialNumber, maxComponentLength,
                                      fileSystemFlags, fileSystemName);
}

// ---- ANSI ------------------------------------------------------------------

namespace {
// The result is UTF-16 again, so it can go straight to the wide methods, but it may differ from
// the input in content and length.
std::u16string A(const std::u16string& s) {
    return AnsiRoundTrip(s);
}

// Rewrites the found name in place; no other field of the record is touched. The name must be
// null-terminated on entry, because it is read as a C string.
void AnsiFindData(WIN32_FIND_DATAW& data) {
    const std::u16string name = A(data.cFileName);
    // Leaves one element for the terminator, so a converted name of MAX_PATH or more characters is
    // cut to MAX_PATH - 1.
    const std::size_t n = std::min<std::size_t>(name.size(), MAX_PATH - 1);
    std::copy_n(name.data(), n, data.cFileName);
    data.cFileName[n] = 0;
}
} // namespace

HANDLE TAnsiFileSystem::CreateFile(const std::u16string& name, DWORD access, DWORD share,
                                   void* security, DWORD disposition, DWORD flags, HANDLE templ) {
    // The class qualifier is essential in this and the following overrides: without it the call
    // would dispatch back to the override and recurse without end.
    return TWideFileSystem::CreateFile(A(name), access, share, security, disposition, flags, templ);
}

DWORD TAnsiFileSystem::GetFileAttributes(const std::u16string& name) {
    return TWideFileSystem::GetFileAttributes(A(name));
}

BOOL TAnsiFileSystem::SetFileAttributes(const std::u16string& name, DWORD attributes) {
    return TWideFileSystem::SetFileAttributes(A(name), attributes);
}

BOOL TAnsiFileSystem::RemoveDirectory(const std::u16string& name) {
    return TWideFileSystem::RemoveDirectory(A(name));
}

BOOL TAnsiFileSystem::CreateDirectory(const std::u16string& name, void* security) {
    return TWideFileSystem::CreateDirectory(A(name), security);
}

BOOL TAnsiFileSystem::DeleteFile(const std::u16string& name) {
    return TWideFileSystem::DeleteFile(A(name));
}

BOOL TAnsiFileSystem::MoveFileEx(const std::u16string& from, const std::u16string& to,
                                 DWORD flags) {
    return TWideFileSystem::MoveFileEx(A(from), A(to), flags);
}

BOOL TAnsiFileSystem::CopyFile(const std::u16string& from, const std::u16string& to,
                               BOOL failIfExists) {
    return TWideFileSystem::CopyFile(A(from), A(to), failIfExists);
}

DWORD TAnsiFileSystem::GetShortPathName(const std::u16string& name, std::u16string& shortName) {
    const DWORD n = TWideFileSystem::GetShortPathName(A(name), shortName);
    shortName = A(shortName);
    // The length is taken again because conversion can change it, so the host's count might not
    // fit the returned string. A host result of 0 stays 0 to keep signalling failure.
    return n ? static_cast<DWORD>(shortName.size()) : 0;
}

DWORD TAnsiFileSystem::GetFullPathName(const std::u16string& name, std::u16string& fullName) {
    const DWORD n = TWideFileSystem::GetFullPathName(A(name), fullName);
    fullName = A(fullName);
    return n ? static_cast<DWORD>(fullName.size()) : 0;
}

DWORD TAnsiFileSystem::GetCurrentDirectory(std::u16string& path) {
    // There is no name to convert on the way in, only the path that comes back.
    const DWORD n = TWideFileSystem::GetCurrentDirectory(path);
    path = A(path);
    return n ? static_cast<DWORD>(path.size()) : 0;
}

BOOL TAnsiFileSystem::SetCurrentDirectory(const std::u16string& path) {
    return TWideFileSystem::SetCurrentDirectory(A(path));
}

BOOL TAnsiFileSystem::FindNextFile(HANDLE handle, WIN32_FIND_DATAW& data) {
    const BOOL ok = TWideFileSystem::FindNextFile(handle, data);
    // The record is converted only when an entry was found; otherwise it stays as the host call
    // left it.
    if (ok)
        AnsiFindData(data);
    return ok;
}

HANDLE TAnsiFileSystem::FindFirstFile(const std::u16string& pattern, WIN32_FIND_DATAW& data) {
    const HANDLE h = TWideFileSystem::FindFirstFile(A(pattern), data);
    // Failure here is INVALID_HANDLE_VALUE, not zero, so a plain truth test on the handle would be
    // wrong.
    if (h != INVALID_HANDLE_VALUE)
        AnsiFindData(data);
    return h;
}

BOOL TAnsiFileSystem::GetTempPath(std::u16string& path) {
    const BOOL ok = TWideFileSystem::GetTempPath(path);
    // The conversion runs whatever the outcome, and ok still carries the host's result, so callers
    // must test that and not the path.
    path = A(path);
    return ok;
}

BOOL TAnsiFileSystem::GetWindowsDirectory(std::u16string& path) {
    const BOOL ok = TWideFileSystem::GetWindowsDirectory(path);
    path = A(path);
    return ok;
}

UINT TAnsiFileSystem::GetDriveType(const std::u16string& root) {
    return TWideFileSystem::GetDriveType(A(root));
}

BOOL TAnsiFileSystem::GetSystemDirectory(std::u16string& path) {
    const BOOL ok = TWideFileSystem::GetSystemDirectory(path);
    path = A(path);
    return ok;
}

} // namespace vm
