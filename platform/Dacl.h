// Security attributes that let every account of the machine open a named object.
#pragma once

#include "platform/WinTypes.h"

namespace vm {

inline constexpr DWORD SECURITY_DESCRIPTOR_REVISION = 1;
inline constexpr WORD SE_DACL_PRESENT = 0x0004;
inline constexpr WORD SE_DACL_DEFAULTED = 0x0008;
inline constexpr DWORD ERROR_INVALID_SECURITY_DESCR = 1338;
inline constexpr DWORD ERROR_UNKNOWN_REVISION = 1305;

// The absolute security descriptor; a present but null Dacl grants everyone access.
struct SECURITY_DESCRIPTOR {
    BYTE Revision = 0;
    BYTE Sbz1 = 0;
    WORD Control = 0;
    void* Owner = nullptr;
    void* Group = nullptr;
    void* Sacl = nullptr;
    void* Dacl = nullptr;
};

struct SECURITY_ATTRIBUTES {
    DWORD nLength = 0;
    void* lpSecurityDescriptor = nullptr;
    BOOL bInheritHandle = 0;
};

// The two security calls NullDacl makes; on failure 0 and the thread's last error.
BOOL InitializeSecurityDescriptor(SECURITY_DESCRIPTOR* descriptor, DWORD revision);
BOOL SetSecurityDescriptorDacl(SECURITY_DESCRIPTOR* descriptor, BOOL daclPresent, void* dacl,
                               BOOL daclDefaulted);

// Fills attributes (not inherited) pointing at descriptor, which carries a null DACL.
// Raises WideException "Dacl.NullDacl.InitializeSecurityDescriptor: " or
// "Dacl.NullDacl.SetSecurityDescriptorDacl: " followed by the system's error text.
// This host's named objects are lock files that every account may open, so the
// attributes only document the intent when they reach CreateMutex.
void NullDacl(SECURITY_ATTRIBUTES& attributes, SECURITY_DESCRIPTOR& descriptor);

} // namespace vm
