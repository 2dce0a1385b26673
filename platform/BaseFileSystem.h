// The file-system facade. Names are Windows paths of the target (C:\...), raw volumes
// (\\.\C:) or host paths (starting with '/'), which pass through unchanged.
#pragma once

#include <string>
#include <vector>

#include "platform/WinTypes.h"

namespace vm {

// One network resource record, with owned strings in place of the pointers of the Win32 structure.
// An absent text and an empty one therefore look the same here.
struct NETRESOURCEW {
    DWORD dwScope = 0;
    DWORD dwType = 0;
    DWORD dwDisplayType = 0;
    DWORD dwUsage = 0;
    std::u16string localName;
    std::u16string remoteName;
    std::u16string comment;
    std::u16string provider;
};

// An abstract interface: each operation is pure virtual, so a derived class must supply them all
// before it can be created. Texts that Win32 writes to a caller's buffer come back through string
// references instead, so no buffer size is passed.
class TBaseFileSystem {
public:
    virtual ~TBaseFileSystem() = default;
    // In Win32 a failed open gives INVALID_HANDLE_VALUE, not 0, so a test against 0 alone does not
    // detect it.
    virtual HANDLE CreateFile(const std::u16string& name, DWORD access, DWORD share, void* security,
                              DWORD disposition, DWORD flags, HANDLE templ) = 0;
    // Win32 reports failure as 0xFFFFFFFF, which has every attribute bit set; compare with it
    // before testing single bits.
    virtual DWORD GetFileAttributes(const std::u16string& name) = 0;
    virtual BOOL SetFileAttributes(const std::u16string& name, DWORD attributes) = 0;
    virtual BOOL RemoveDirectory(const std::u16string& name) = 0;
    virtual BOOL CreateDirectory(const std::u16string& name, void* security) = 0;
    virtual BOOL DeleteFile(const std::u16string& name) = 0;
    virtual BOOL MoveFile(const std::u16string& from, const std::u16string& to) = 0;
    virtual BOOL MoveFileEx(const std::u16string& from, const std::u16string& to, DWORD flags) = 0;
    virtual BOOL CopyFile(const std::u16string& from, const std::u16string& to,
                          BOOL failIfExists) = 0;
    virtual BOOL CopyFileEx(const std::u16string& from, const std::u16string& to, DWORD flags) = 0;
    virtual DWORD WNetGetUniversalName(const std::u16string& localPath, DWORD level,
                                       std::u16string& universalName) = 0;
    virtual DWORD WNetOpenEnum(DWORD scope, DWORD type, DWORD usage, const NETRESOURCEW* resource,
                               HANDLE& handle) = 0;
    virtual DWORD WNetEnumResource(HANDLE handle, DWORD& count, std::vector<NETRESOURCEW>& out) = 0;
    // The path functions return the result's length (0 on failure).
    virtual DWORD GetShortPathName(const std::u16string& name, std::u16string& shortName) = 0;
    virtual DWORD GetFullPathName(const std::u16string& name, std::u16string& fullName) = 0;
    virtual DWORD GetCurrentDirectory(std::u16string& path) = 0;
    virtual BOOL SetCurrentDirectory(const std::u16string& path) = 0;
    virtual BOOL FindNextFile(HANDLE handle, WIN32_FIND_DATAW& data) = 0;
    virtual HANDLE FindFirstFile(const std::u16string& pattern, WIN32_FIND_DATAW& data) = 0;
    // Ends a search begun by FindFirstFile; Win32 search handles are not closed with CloseHandle.
    virtual BOOL FindClose(HANDLE handle) = 0;
    // The folder functions return true on success; the result ends with a separator
    // (GetTempPath) or has none (the Windows and system folders).
    virtual BOOL GetTempPath(std::u16string& path) = 0;
    // In Win32 a unique of 0 asks for a fresh name and creates the file; a nonzero value only
    // forms the name.
    virtual UINT GetTempFileName(const std::u16string& path, const std::u16string& prefix,
                                 UINT unique, std::u16string& name) = 0;
    virtual BOOL GetWindowsDirectory(std::u16string& path) = 0;
    virtual UINT GetDriveType(const std::u16string& root) = 0;
    virtual BOOL GetSystemDirectory(std::u16string& path) = 0;
    // Free bytes are the product of the first three results, to be formed in 64 bits: 8 sectors of
    // 512 bytes times 1,048,576 clusters is 4,294,967,296, one more than a DWORD holds.
    virtual BOOL GetDiskFreeSpace(const std::u16string& root, DWORD& sectorsPerCluster,
                                  DWORD& bytesPerSector, DWORD& freeClusters,
                                  DWORD& totalClusters) = 0;
    // In Win32 freeToCaller can be below totalFree where disk quotas apply.
    virtual BOOL GetDiskFreeSpaceEx(const std::u16string& root, ULONGLONG& freeToCaller,
                                    ULONGLONG& total, ULONGLONG& totalFree) = 0;
    virtual BOOL GetVolumeInformation(const std::u16string& root, std::u16string& volumeName,
                                      DWORD& serialNumber, DWORD& maxComponentLength,
                                      DWORD& fileSystemFlags, std::u16string& fileSystemName) = 0;
};

TBaseFileSystem& BaseFileSystem();

} // namespace vm
