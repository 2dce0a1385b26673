// The host layer: the Windows calls the facades make, answered on Linux against the
// selected target. Only platform/ includes this header.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/WinTypes.h"

namespace vm::host {

// ---- errors -------------------------------------------------------------
// The system's message text for an error code (as FormatMessage gives it).
std::u16string SystemMessage(DWORD code);
// Maps an errno value to the nearest Windows error code.
DWORD ErrorFromErrno(int err);

// ---- the program ----------------------------------------------------------
// Host path of the running executable (/proc/self/exe).
std::string ProgramPath();
// Host folder holding the program, without a trailing separator.
std::string ProgramFolder();
DWORD GetCurrentProcessId();

// ---- kernel objects -------------------------------------------------------
BOOL CloseHandle(HANDLE handle);
inline constexpr DWORD WAIT_OBJECT_0 = 0;
inline constexpr DWORD WAIT_ABANDONED = 0x80;
inline constexpr DWORD WAIT_TIMEOUT = 258;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
inline constexpr DWORD INFINITE = 0xFFFFFFFFu;
// Named mutexes are file locks: "Global\" names in a machine-wide lock folder, other
// names in the user's private runtime folder. An empty name makes an unnamed mutex.
// GetLastError() is ERROR_ALREADY_EXISTS when another handle holds the same name open.
HANDLE CreateMutex(BOOL initialOwner, const std::u16string& name);
BOOL ReleaseMutex(HANDLE mutex);
HANDLE CreateEvent(BOOL manualReset, BOOL initialState, const std::u16string& name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);

} // namespace vm::host

namespace vm::host {

// ---- files (handles from CreateFile) ------------------------------------------
// Names: Windows paths of the target (mapped through its drive table with
// case-insensitive lookup), raw volumes (\\.\X:), or host paths (starting with '/',
// where '\' also separates components).
HANDLE CreateFile(const std::u16string& name, DWORD access, DWORD share, DWORD disposition,
                  DWORD flags);
BOOL ReadFile(HANDLE file, void* buffer, DWORD count, DWORD* read);
BOOL WriteFile(HANDLE file, const void* buffer, DWORD count, DWORD* written);
BOOL SetFilePointerEx(HANDLE file, std::int64_t distance, std::int64_t* newPosition, DWORD method);
BOOL GetFileSizeEx(HANDLE file, std::int64_t* size);
BOOL SetEndOfFile(HANDLE file);
BOOL FlushFileBuffers(HANDLE file);
BOOL GetFileTime(HANDLE file, FILETIME* creation, FILETIME* access, FILETIME* write);
// The host file descriptor behind a file handle, -1 for other handles.
int FileDescriptor(HANDLE file);
// The host path a file handle was opened with (empty for other handles).
std::string HandlePath(HANDLE file);

DWORD GetFileAttributes(const std::u16string& name);
BOOL SetFileAttributes(const std::u16string& name, DWORD attributes);
BOOL CreateDirectory(const std::u16string& name);
BOOL RemoveDirectory(const std::u16string& name);
BOOL DeleteFile(const std::u16string& name);
inline constexpr DWORD MOVEFILE_REPLACE_EXISTING = 1;
inline constexpr DWORD MOVEFILE_COPY_ALLOWED = 2;
BOOL MoveFileEx(const std::u16string& from, const std::u16string& to, DWORD flags);
BOOL CopyFile(const std::u16string& from, const std::u16string& to, BOOL failIfExists);
DWORD GetFullPathName(const std::u16string& name, std::u16string& full);
DWORD GetShortPathName(const std::u16string& name, std::u16string& shortName);
DWORD GetCurrentDirectory(std::u16string& path);
BOOL SetCurrentDirectory(const std::u16string& path);
HANDLE FindFirstFile(const std::u16string& pattern, WIN32_FIND_DATAW& data);
BOOL FindNextFile(HANDLE find, WIN32_FIND_DATAW& data);
BOOL FindClose(HANDLE find);
BOOL GetTempPath(std::u16string& path);
UINT GetTempFileName(const std::u16string& path, const std::u16string& prefix, UINT unique,
                     std::u16string& name);
BOOL GetWindowsDirectory(std::u16string& path);
BOOL GetSystemDirectory(std::u16string& path);
UINT GetDriveType(const std::u16string& root);
BOOL GetDiskFreeSpaceEx(const std::u16string& root, ULONGLONG& freeToCaller, ULONGLONG& total,
                        ULONGLONG& totalFree);
BOOL GetVolumeInformation(const std::u16string& root, std::u16string& volumeName,
                          DWORD& serialNumber, DWORD& maxComponentLength, DWORD& fileSystemFlags,
                          std::u16string& fileSystemName);
// The stream names of a file ("::$DATA", ":name:$DATA"): named streams come from the
// stream extended attributes of an ntfs-3g mount; elsewhere only the main stream.
BOOL QueryStreamNames(const std::u16string& name, std::vector<std::u16string>& streams);

// Local time conversions used for DOS date-times.
BOOL FileTimeToLocalFileTime(const FILETIME& utc, FILETIME& local);
BOOL FileTimeToDosDateTime(const FILETIME& time, WORD& date, WORD& dosTime);

// ---- process environment of the target ---------------------------------------
std::u16string GetCommandLine();
DWORD GetEnvironmentVariable(const std::u16string& name, std::u16string& value);
DWORD ExpandEnvironmentStrings(const std::u16string& text, std::u16string& result);
DWORD GetModuleFileName(HMODULE module, std::u16string& path);
HMODULE GetModuleHandle(const std::u16string& name);
BOOL GetUserName(std::u16string& name);
// The target's version record; dwOSVersionInfoSize selects basic or extended.
BOOL GetVersionEx(OSVERSIONINFOEXW& info);
// The target's ANSI and OEM code pages.
UINT GetACP();
UINT GetOEMCP();

// ---- accounts -------------------------------------------------------------
// The binary security identifier of the target's current user (empty when unknown).
std::vector<BYTE> CurrentUserSid();
// Administrator rights follow the Linux process: root (effective uid 0).
bool IsAdministratorProcess();

} // namespace vm::host

namespace vm::host {

// ---- host programs, standard error, mappings and host paths ---------------------
// A program started on the host.
struct HostProcessRequest {
    std::string program;                // a host path, or a bare name when searchPath
    std::vector<std::string> arguments; // the argument vector, program name first
    std::string directory;              // the child's working folder; empty keeps ours
    bool searchPath = false;            // look the program up in PATH
    // Variables set for the child (name, value) over this process's environment.
    std::vector<std::pair<std::string, std::string>> environment;
};
// Starts the program. The process handle is signalled when the child ends (waiting on
// it reaps the child); 0 with the last error set when the program cannot be started.
HANDLE SpawnProcess(const HostProcessRequest& request, DWORD* processId);
// True when a host path names a regular file (links followed).
bool IsRegularFile(const std::string& hostPath);
// Writes the bytes to standard error; async-signal-safe. False when the write fails.
bool WriteStandardError(std::string_view text);

// Maps the first size bytes of a file handle read-only (shared with other mappings);
// null with the last error set when it cannot. Only for the program's own files: a page
// past the end of a file another program cuts meanwhile faults with SIGBUS.
void* MapFileReadOnly(HANDLE file, std::uint64_t size);
void UnmapFile(void* view, std::uint64_t size);

// True when a host folder, links followed, is the host's root folder.
bool IsHostRootFolder(const std::string& hostPath);
// A host path made absolute against the process's working folder.
std::string AbsoluteHostPath(const std::string& hostPath);
// The whole content of a host file; a missing file reads as empty. False on failure.
bool ReadHostFile(const std::string& hostPath, std::string& content);
// Appends bytes to a host file, creating it (mode 0644 less the umask) when missing.
bool AppendHostFile(const std::string& hostPath, std::string_view bytes);

} // namespace vm::host
