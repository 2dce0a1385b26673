// The Windows types, constants and records that cross the platform layer.
// Only the subset the system uses; values are those of the Windows headers.
#pragma once

#include <cstdint>
#include <string>

namespace vm {

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using LONG = std::int32_t;
using BOOL = int;
using WCHAR = char16_t;
using UINT = unsigned int;
using ULONGLONG = std::uint64_t;

// Handles are opaque integers; INVALID_HANDLE_VALUE and 0 both mean "none".
using HANDLE = std::intptr_t;
using HMODULE = std::intptr_t;
// The host's handle table starts above 0x100 and counts up by 4, so it does not hand out -1 or 0.
// Which of the two reports a failure depends on the call.
inline constexpr HANDLE INVALID_HANDLE_VALUE = -1;

// Error codes (the thread's last-error value).
inline constexpr DWORD ERROR_SUCCESS = 0;
inline constexpr DWORD ERROR_INVALID_FUNCTION = 1;
inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
inline constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
inline constexpr DWORD ERROR_TOO_MANY_OPEN_FILES = 4;
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
inline constexpr DWORD ERROR_INVALID_HANDLE = 6;
inline constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr DWORD ERROR_BAD_FORMAT = 11;
inline constexpr DWORD ERROR_INVALID_DATA = 13;
inline constexpr DWORD ERROR_OUTOFMEMORY = 14;
inline constexpr DWORD ERROR_INVALID_DRIVE = 15;
// The normal end of an enumeration: the Tool Help calls return 0 with this code after the last
// record, so a loop should not treat it as a fault.
inline constexpr DWORD ERROR_NO_MORE_FILES = 18;
inline constexpr DWORD ERROR_NOT_READY = 21;
inline constexpr DWORD ERROR_SHARING_VIOLATION = 32;
inline constexpr DWORD ERROR_HANDLE_EOF = 38;
inline constexpr DWORD ERROR_NOT_SUPPORTED = 50;
inline constexpr DWORD ERROR_FILE_EXISTS = 80;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_DISK_FULL = 112;
// Comes with a 0 result when a record's dwSize is too small, but with a non-zero length when
// GetModuleFileName has cut a path. Check the result as well as the code.
inline constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr DWORD ERROR_INVALID_NAME = 123;
inline constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
inline constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
inline constexpr DWORD ERROR_DIR_NOT_EMPTY = 145;
inline constexpr DWORD ERROR_BUSY = 170;
// Can accompany success: CreateMutex sets it together with a valid handle.
inline constexpr DWORD ERROR_ALREADY_EXISTS = 183;
inline constexpr DWORD ERROR_ENVVAR_NOT_FOUND = 203;
inline constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;
inline constexpr DWORD ERROR_MORE_DATA = 234;
inline constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
inline constexpr DWORD ERROR_DIRECTORY = 267;
// Set when a thread releases a mutex that it does not hold.
inline constexpr DWORD ERROR_NOT_OWNER = 288;
inline constexpr DWORD ERROR_NOACCESS = 998;
inline constexpr DWORD ERROR_CANTOPEN = 1011;
inline constexpr DWORD ERROR_CANTREAD = 1012;
inline constexpr DWORD ERROR_CANTWRITE = 1013;
inline constexpr DWORD ERROR_REGISTRY_CORRUPT = 1015;
inline constexpr DWORD ERROR_KEY_DELETED = 1018;
inline constexpr DWORD ERROR_BADDB = 1009;
inline constexpr DWORD ERROR_BADKEY = 1010;
inline constexpr DWORD ERROR_NO_TOKEN = 1008;
inline constexpr DWORD ERROR_INVALID_FLAGS = 1004;
inline constexpr DWORD ERROR_NO_UNICODE_TRANSLATION = 1113;
inline constexpr DWORD ERROR_PRIVILEGE_NOT_HELD = 1314;
// Used both for an account SID other than the current user's and for a privilege name outside the
// known list.
inline constexpr DWORD ERROR_NONE_MAPPED = 1332;
inline constexpr DWORD ERROR_TIMEOUT = 1460;
inline constexpr DWORD ERROR_CALL_NOT_IMPLEMENTED = 120;
// COM: a programmatic id that names no registered class.
inline constexpr DWORD CO_E_CLASSSTRING = 0x800401F3u;

// The thread's last-error value.
DWORD GetLastError();
// Affects the calling thread only. Later calls may overwrite the value, so read it straight after
// the call that failed; many successful calls leave the old one in place.
void SetLastError(DWORD code);

// File access, sharing, creation and attribute constants.
inline constexpr DWORD GENERIC_READ = 0x80000000u;
// Access rights are single bits that combine with |: reading and writing together is 0xC0000000.
inline constexpr DWORD GENERIC_WRITE = 0x40000000u;
inline constexpr DWORD FILE_SHARE_READ = 1;
inline constexpr DWORD FILE_SHARE_WRITE = 2;
inline constexpr DWORD FILE_SHARE_DELETE = 4;
// Unlike the sharing bits above, the creation modes are alternatives and must not be combined:
// CREATE_NEW | CREATE_ALWAYS would be 3, which is OPEN_EXISTING.
inline constexpr DWORD CREATE_NEW = 1;
inline constexpr DWORD CREATE_ALWAYS = 2;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD OPEN_ALWAYS = 4;
inline constexpr DWORD TRUNCATE_EXISTING = 5;
inline constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x1;
inline constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x2;
inline constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x4;
inline constexpr DWORD FILE_ATTRIBUTE_VOLUME = 0x8; // faVolumeID of the find loop
// Attributes are bits, so test them with & and not with ==: a folder with the archive bit set has
// the value 0x30.
inline constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x20;
inline constexpr DWORD FILE_ATTRIBUTE_DEVICE = 0x40;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
inline constexpr DWORD FILE_ATTRIBUTE_TEMPORARY = 0x100;
inline constexpr DWORD FILE_ATTRIBUTE_REPARSE_POINT = 0x400;
// All bits are set, so compare with this value before masking. Otherwise a missing file would pass
// the FILE_ATTRIBUTE_DIRECTORY test and look like a folder.
inline constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;
inline constexpr DWORD FILE_FLAG_BACKUP_SEMANTICS = 0x02000000u;
inline constexpr DWORD FILE_FLAG_DELETE_ON_CLOSE = 0x04000000u;
inline constexpr DWORD FILE_FLAG_RANDOM_ACCESS = 0x10000000u;
inline constexpr DWORD FILE_FLAG_SEQUENTIAL_SCAN = 0x08000000u;
inline constexpr DWORD FILE_BEGIN = 0;
inline constexpr DWORD FILE_CURRENT = 1;
inline constexpr DWORD FILE_END = 2;

// Drive types.
inline constexpr UINT DRIVE_UNKNOWN = 0;
inline constexpr UINT DRIVE_NO_ROOT_DIR = 1;
inline constexpr UINT DRIVE_REMOVABLE = 2;
inline constexpr UINT DRIVE_FIXED = 3;
inline constexpr UINT DRIVE_REMOTE = 4;
inline constexpr UINT DRIVE_CDROM = 5;
inline constexpr UINT DRIVE_RAMDISK = 6;

// Includes the terminating NUL, so the longest text that fits has 259 units.
inline constexpr DWORD MAX_PATH = 260;

// A 64-bit count of 100-nanosecond steps since 1601 (UTC), split into halves. The value is high *
// 2^32 + low, so high 1 and low 0 are 4294967296 steps, or about 429.5 seconds.
struct FILETIME {
    DWORD dwLowDateTime = 0;
    DWORD dwHighDateTime = 0;
};

struct WIN32_FIND_DATAW {
    DWORD dwFileAttributes = 0;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    // The high half comes first here, the reverse of FILETIME. High 1 and low 5 mean 4294967301
    // bytes; widen to ULONGLONG before shifting, since shifting a 32-bit DWORD by 32 is undefined.
    DWORD nFileSizeHigh = 0;
    DWORD nFileSizeLow = 0;
    DWORD dwReserved0 = 0;
    DWORD dwReserved1 = 0;
    WCHAR cFileName[MAX_PATH] = {};
    // A short 8.3 name takes at most 12 units, or 13 with its NUL.
    WCHAR cAlternateFileName[14] = {};
};

// Version records: the basic one (148 bytes in Windows) and the extended one (156 bytes).
inline constexpr DWORD VER_PLATFORM_WIN32s = 0;
inline constexpr DWORD VER_PLATFORM_WIN32_WINDOWS = 1;
inline constexpr DWORD VER_PLATFORM_WIN32_NT = 2;
inline constexpr BYTE VER_NT_WORKSTATION = 1;
inline constexpr BYTE VER_NT_DOMAIN_CONTROLLER = 2;
inline constexpr BYTE VER_NT_SERVER = 3;
inline constexpr WORD VER_SUITE_ENTERPRISE = 0x2;
inline constexpr WORD VER_SUITE_DATACENTER = 0x80;
inline constexpr WORD VER_SUITE_SINGLEUSERTS = 0x100;
inline constexpr WORD VER_SUITE_PERSONAL = 0x200;
inline constexpr WORD VER_SUITE_BLADE = 0x400;
// Five DWORDs take 20 bytes and 128 wide characters take 256, which makes 276. The 148 bytes
// mentioned above are the same record with one-byte characters.
inline constexpr DWORD OSVERSIONINFOW_SIZE = 276;   // wide basic record
// The basic 276 bytes plus three WORDs and two BYTEs, 8 bytes more. This must stay equal to the
// size of the struct below, so a change to its fields needs a change here.
inline constexpr DWORD OSVERSIONINFOEXW_SIZE = 284; // wide extended record

struct OSVERSIONINFOEXW {
    DWORD dwOSVersionInfoSize = OSVERSIONINFOEXW_SIZE;
    DWORD dwMajorVersion = 0;
    DWORD dwMinorVersion = 0;
    DWORD dwBuildNumber = 0;
    DWORD dwPlatformId = 0;
    WCHAR szCSDVersion[128] = {};
    WORD wServicePackMajor = 0;
    WORD wServicePackMinor = 0;
    WORD wSuiteMask = 0;
    BYTE wProductType = 0;
    BYTE wReserved = 0;
};

// Tool Help records, always in their wide layout.
struct PROCESSENTRY32W {
    // Preset so that a default-built record passes the size check of the Tool Help calls; zeroing
    // the record by hand would make them refuse it.
    DWORD dwSize = sizeof(PROCESSENTRY32W);
    DWORD cntUsage = 0;
    DWORD th32ProcessID = 0;
    // As wide as a pointer, so the record's size differs between 32-bit and 64-bit builds. Use
    // sizeof, not a fixed number.
    std::uintptr_t th32DefaultHeapID = 0;
    DWORD th32ModuleID = 0;
    DWORD cntThreads = 0;
    DWORD th32ParentProcessID = 0;
    LONG pcPriClassBase = 0;
    DWORD dwFlags = 0;
    WCHAR szExeFile[MAX_PATH] = {};
};

struct MODULEENTRY32W {
    // Serves the same size check as in the process record.
    DWORD dwSize = sizeof(MODULEENTRY32W);
    DWORD th32ModuleID = 0;
    DWORD th32ProcessID = 0;
    DWORD GlblcntUsage = 0;
    DWORD ProccntUsage = 0;
    std::uintptr_t modBaseAddr = 0;
    DWORD modBaseSize = 0;
    HMODULE hModule = 0;
    // Shorter than the path field below, so code that fills both must take each limit from its own
    // array.
    WCHAR szModule[256] = {};
    WCHAR szExePath[MAX_PATH] = {};
};

inline constexpr DWORD TH32CS_SNAPPROCESS = 0x2;
// A separate bit from TH32CS_SNAPPROCESS; asking for both lists gives 0xA.
inline constexpr DWORD TH32CS_SNAPMODULE = 0x8;

// Registry.
using HKEY = std::intptr_t;
// The unsigned literals widen without sign extension: with a 64-bit intptr_t this key is
// +2147483648, not a negative number. Compare against these constants, not against a sign-extended
// value.
inline constexpr HKEY HKEY_CLASSES_ROOT = static_cast<HKEY>(0x80000000u);
inline constexpr HKEY HKEY_CURRENT_USER = static_cast<HKEY>(0x80000001u);
inline constexpr HKEY HKEY_LOCAL_MACHINE = static_cast<HKEY>(0x80000002u);
inline constexpr HKEY HKEY_USERS = static_cast<HKEY>(0x80000003u);
inline constexpr HKEY HKEY_PERFORMANCE_DATA = static_cast<HKEY>(0x80000004u);
inline constexpr HKEY HKEY_CURRENT_CONFIG = static_cast<HKEY>(0x80000005u);
inline constexpr HKEY HKEY_DYN_DATA = static_cast<HKEY>(0x80000006u);

inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
// Differs from REG_DWORD only in byte order: the number 1 is stored as 00 00 00 01 here and as 01
// 00 00 00 there.
inline constexpr DWORD REG_DWORD_BIG_ENDIAN = 5;
inline constexpr DWORD REG_LINK = 6;
// Each string ends with a NUL and one more NUL ends the list, so "a" and "bc" take 6 units.
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr DWORD REG_RESOURCE_LIST = 8;
inline constexpr DWORD REG_FULL_RESOURCE_DESCRIPTOR = 9;
inline constexpr DWORD REG_RESOURCE_REQUIREMENTS_LIST = 10;
inline constexpr DWORD REG_QWORD = 11;

inline constexpr DWORD KEY_QUERY_VALUE = 0x0001;
inline constexpr DWORD KEY_SET_VALUE = 0x0002;
inline constexpr DWORD KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr DWORD KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr DWORD KEY_NOTIFY = 0x0010;
inline constexpr DWORD KEY_CREATE_LINK = 0x0020;
inline constexpr DWORD KEY_WOW64_64KEY = 0x0100;
inline constexpr DWORD KEY_WOW64_32KEY = 0x0200;
inline constexpr DWORD READ_CONTROL = 0x00020000;
// READ_CONTROL with the query (0x1), enumerate (0x8) and notify (0x10) rights, which add up to
// 0x19.
inline constexpr DWORD KEY_READ = 0x00020019;
// READ_CONTROL with the set-value (0x2) and create-subkey (0x4) rights. It does not include the
// right to query values.
inline constexpr DWORD KEY_WRITE = 0x00020006;
// The low 0x3F covers the six key rights from 0x01 to 0x20. The WOW64 view bits are not part of it
// and have to be added separately.
inline constexpr DWORD KEY_ALL_ACCESS = 0x000F003F;
inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
// This value and the next report what a create call did; they are results, not options to pass in.
inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

} // namespace vm
