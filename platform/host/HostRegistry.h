// The Win32 registry calls, answered from the current registry store (RegistryStore.h).
// Results are Win32 error codes: ERROR_SUCCESS, ERROR_FILE_NOT_FOUND (missing key or
// value), ERROR_MORE_DATA (buffer too small; *size gets the size needed),
// ERROR_NO_MORE_ITEMS (past the end of an enumeration), ERROR_INVALID_HANDLE,
// ERROR_ACCESS_DENIED (handle without the right, read-only hive, virtual key),
// ERROR_KEY_DELETED, ERROR_BAD_PATHNAME (subkey starting with a backslash),
// ERROR_INVALID_PARAMETER (key name longer than 255 characters, missing out-pointer).
// Handles are small non-zero integers; the predefined roots are always valid.
#pragma once

#include <string>
#include <string_view>

#include "platform/WinTypes.h"
#include "platform/host/RegistryStore.h"

namespace vm::host {

LONG RegOpenKeyEx(HKEY key, const std::u16string& subKey, DWORD options, DWORD access,
                  HKEY* result);
LONG RegCreateKeyEx(HKEY key, const std::u16string& subKey, DWORD options, DWORD access,
                    HKEY* result, DWORD* disposition);
LONG RegCloseKey(HKEY key);
// `data` may be null to ask for the size (and type) only.
LONG RegQueryValueEx(HKEY key, const std::u16string& name, DWORD* type, BYTE* data, DWORD* size);
LONG RegSetValueEx(HKEY key, const std::u16string& name, DWORD type, const BYTE* data, DWORD size);
LONG RegDeleteValue(HKEY key, const std::u16string& name);
LONG RegDeleteKey(HKEY key, const std::u16string& subKey);
LONG RegEnumKeyEx(HKEY key, DWORD index, std::u16string& name, FILETIME* lastWrite);
LONG RegEnumValue(HKEY key, DWORD index, std::u16string& name, DWORD* type, BYTE* data,
                  DWORD* size);
// Lengths in characters without the NUL; the largest value data in bytes.
LONG RegQueryInfoKey(HKEY key, DWORD* subKeys, DWORD* maxSubKeyLen, DWORD* values,
                     DWORD* maxValueNameLen, DWORD* maxValueLen, FILETIME* lastWrite);
// Saves the key's hive when it has unsaved changes.
LONG RegFlushKey(HKEY key);
// `file` is a host path. ERROR_ALREADY_EXISTS when root\subKey exists,
// ERROR_SHARING_VIOLATION when the file is loaded already, ERROR_BADDB for an unknown
// format, ERROR_FILE_NOT_FOUND for a missing file.
LONG RegLoadKey(HKEY root, const std::u16string& subKey, const std::u16string& file);
LONG RegUnLoadKey(HKEY root, const std::u16string& subKey);
// Writes a regedit export (UTF-16LE) of the key's subtree to a new host file.
LONG RegSaveKey(HKEY key, const std::u16string& file);

// "REG_SZ", "REG_DWORD", ...; other types as "0x" and eight hex digits.
std::u16string RegTypeName(DWORD type);
// The full name of a predefined root ("HKEY_LOCAL_MACHINE"); empty for other handles.
std::u16string RootKeyName(HKEY root);
// Splits "HKLM\Software\X" or "HKEY_LOCAL_MACHINE\Software\X" (roots HKLM, HKCU, HKCR,
// HKU, HKCC and their full names, any case) into the root and the subkey path (without
// leading or trailing backslashes). False when the root is unknown.
bool ParseRegistryPath(std::u16string_view text, HKEY& root, std::u16string& subPath);

} // namespace vm::host
