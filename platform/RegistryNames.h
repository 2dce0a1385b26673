// Registry names as people write them (value types, root names, "HKLM\..." paths), and
// a value's raw type and bytes, for tools that show values as they are.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/WinTypes.h"

namespace vm {

// "REG_SZ", "REG_DWORD", ...; other types as "0x" and eight hex digits.
std::u16string RegTypeName(DWORD type);
// The full name of a predefined root ("HKEY_LOCAL_MACHINE"); empty for other handles.
std::u16string RootKeyName(HKEY root);
// Splits "HKLM\Software\X" or "HKEY_LOCAL_MACHINE\Software\X" (roots HKLM, HKCU, HKCR,
// HKU, HKCC and their full names, any case) into the root and the subkey path. False
// when the root is unknown.
bool ParseRegistryPath(std::u16string_view text, HKEY& root, std::u16string& subPath);
// The type and bytes of a value of an open key; a Win32 error code.
LONG QueryRawValue(HKEY key, const std::u16string& name, DWORD& type, std::vector<BYTE>& data);

} // namespace vm
