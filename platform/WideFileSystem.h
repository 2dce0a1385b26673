// The wide and ANSI implementations of the file-system facade.
#pragma once

#include "platform/BaseFileSystem.h"

namespace vm {

// Two interchangeable implementations of one file-system interface, the ANSI one layered on the
// wide one. The wide class hands names to the host as they are, and the ANSI class overrides
// methods to convert strings around the same calls. Neither declares data of its own, so what
// passes between calls is held by the caller, such as the handle that FindFirstFile returns and
// that FindNextFile and FindClose take. A method the ANSI class does not override runs the wide
// code, yet calls made inside it to other virtual methods still land in the ANSI overrides.
class TWideFileSystem : public TBaseFileSystem {
public:
    HANDLE CreateFile(const std::u16string& name, DWORD access, DWORD share, void* security,
                      DWORD disposition, DWORD flags, HANDLE templ) override;
    DWORD GetFileAttributes(const std::u16string& name) override;
    BOOL SetFileAttributes(const std::u16string& name, DWORD attributes) override;
    BOOL RemoveDirectory(const std::u16string& name) override;
    BOOL CreateDirectory(const std::u16string& name, void* security) override;
    BOOL DeleteFile(const std::u16string& name) override;
    // Goes through the virtual MoveFileEx, so a derived class that changes MoveFileEx changes this
    // as well.
    BOOL MoveFile(const std::u16string& from, const std::u16string& to) override;
    BOOL MoveFileEx(const std::u16string& from, const std::u16string& to, DWORD flags) override;
    BOOL CopyFile(const std::u16string& from, const std::u16string& to, BOOL failIfExists) override;
    // Reduces flags to the failIfExists argument of the virtual CopyFile.
    BOOL CopyFileEx(const std::u16string& from, const std::u16string& to, DWORD flags) override;
    // This and the two WNet methods after it always fail with an error code and reset their
    // outputs.
    DWORD WNetGetUniversalName(const std::u16string& localPath, DWORD level,
                               std::u16string& universalName) override;
    DWORD WNetOpenEnum(DWORD scope, DWORD type, DWORD usage, const NETRESOURCEW* resource,
                       HANDLE& handle) override;
    DWORD WNetEnumResource(HANDLE handle, DWORD& count, std::vector<NETRESOURCEW>& out) override;
    DWORD GetShortPathName(const std::u16string& name, std::u16string& shortName) override;
    DWORD GetFullPathName(const std::u16string& name, std::u16string& fullName) override;
    DWORD GetCurrentDirectory(std::u16string& path) override;
    BOOL SetCurrentDirectory(const std::u16string& path) override;
    BOOL FindNextFile(HANDLE handle, WIN32_FIND_DATAW& data) override;
    HANDLE FindFirstFile(const std::u16string& pattern, WIN32_FIND_DATAW& data) override;
    BOOL FindClose(HANDLE handle) override;
    BOOL GetTempPath(std::u16string& path) override;
    UINT GetTempFileName(const std::u16string& path, const std::u16string& prefix, UINT unique,
                         std::u16string& name) override;
    BOOL GetWindowsDirectory(std::u16string& path) override;
    UINT GetDriveType(const std::u16string& root) override;
    BOOL GetSystemDirectory(std::u16string& path) override;
    // Computed from GetDiskFreeSpaceEx with a fixed cluster size of 4096 bytes, so the sector and
    // cluster sizes do not describe the real volume.
    BOOL GetDiskFreeSpace(const std::u16string& root, DWORD& sectorsPerCluster,
                          DWORD& bytesPerSector, DWORD& freeClusters,
                          DWORD& totalClusters) override;
    BOOL GetDiskFreeSpaceEx(const std::u16string& root, ULONGLONG& freeToCaller, ULONGLONG& total,
                            ULONGLONG& totalFree) override;
    BOOL GetVolumeInformation(const std::u16string& root, std::u16string& volumeName,
                              DWORD& serialNumber, DWORD& maxComponentLength,
                              DWORD& fileSystemFlags, std::u16string& fileSystemName) override;
};

// Names go to the host through the target's ANSI code page; results come back the same way.
class TAnsiFileSystem : public TWideFileSystem {
public:
    // Only the name is converted; the other arguments pass through unchanged.
    HANDLE CreateFile(const std::u16string& name, DWORD access, DWORD share, void* security,
                      DWORD disposition, DWORD flags, HANDLE templ) override;
    DWORD GetFileAttributes(const std::u16string& name) override;
    BOOL SetFileAttributes(const std::u16string& name, DWORD attributes) override;
    BOOL RemoveDirectory(const std::u16string& name) override;
    BOOL CreateDirectory(const std::u16string& name, void* security) override;
    BOOL DeleteFile(const std::u16string& name) override;
    // Also serves the inherited MoveFile, which calls it virtually; removing this override would
    // leave both kinds of move unconverted.
    BOOL MoveFileEx(const std::u16string& from, const std::u16string& to, DWORD flags) override;
    // Also serves the inherited CopyFileEx in the same way.
    BOOL CopyFile(const std::u16string& from, const std::u16string& to, BOOL failIfExists) override;
    // Converts in both directions and returns the length of the converted result, or 0 when the
    // host call returned 0. GetFullPathName does the same.
    DWORD GetShortPathName(const std::u16string& name, std::u16string& shortName) override;
    DWORD GetFullPathName(const std::u16string& name, std::u16string& fullName) override;
    DWORD GetCurrentDirectory(std::u16string& path) override;
    BOOL SetCurrentDirectory(const std::u16string& path) override;
    // Converts the file name in data on success only, as FindFirstFile does.
    BOOL FindNextFile(HANDLE handle, WIN32_FIND_DATAW& data) override;
    HANDLE FindFirstFile(const std::u16string& pattern, WIN32_FIND_DATAW& data) override;
    // Converts the returned path even when the call fails; the result is the host's own.
    BOOL GetTempPath(std::u16string& path) override;
    BOOL GetWindowsDirectory(std::u16string& path) override;
    UINT GetDriveType(const std::u16string& root) override;
    BOOL GetSystemDirectory(std::u16string& path) override;
};

} // namespace vm
