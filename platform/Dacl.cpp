/*
 * Provides the two Win32 calls that set up a security descriptor and combines them into attributes
 * whose descriptor has a present but null DACL. The calls signal failure with 0 and the thread's
 * last error, which NullDacl turns into a WideException. Initialising comes first, because setting
 * the DACL refuses a descriptor without the expected revision.
 */
#include "platform/Dacl.h"

#include "platform/Exceptions.h"
#include "platform/WideSysUtils.h"

namespace vm {

BOOL InitializeSecurityDescriptor(SECURITY_DESCRIPTOR* descriptor, DWORD revision) {
    if (!descriptor) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (revision != SECURITY_DESCRIPTOR_REVISION) {
        SetLastError(ERROR_UNKNOWN_REVISION);
        return 0;
    }
    *descriptor = SECURITY_DESCRIPTOR{};
    descriptor->Revision = static_cast<BYTE>(revision);
    return 1;
}

BOOL SetSecurityDescriptorDacl(SECURITY_DESCRIPTOR* descriptor, BOOL daclPresent, void* dacl,
                               BOOL daclDefaulted) {
    if (!descriptor) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (descriptor->Revision != SECURITY_DESCRIPTOR_REVISION) {
        SetLastError(ERROR_INVALID_SECURITY_DESCR);
        return 0;
    }
    // Both DACL bits are cleared first, so a repeated call replaces the earlier choice while the
    // other control bits survive.
    descriptor->Control =
        static_cast<WORD>(descriptor->Control & ~(SE_DACL_PRESENT | SE_DACL_DEFAULTED));
    if (daclPresent) {
        descriptor->Control |= SE_DACL_PRESENT;
        if (daclDefaulted)
            descriptor->Control |= SE_DACL_DEFAULTED;
        descriptor->Dacl = dacl;
    } else {
        // Without daclPresent the dacl and daclDefaulted arguments are ignored.
        descriptor->Dacl = nullptr;
    }
    return 1;
}

void NullDacl(SECURITY_ATTRIBUTES& attributes, SECURITY_DESCRIPTOR& descriptor) {
    attributes.nLength = sizeof(SECURITY_ATTRIBUTES);
    attributes.bInheritHandle = 0;
    // Only the address is stored, so descriptor has to outlive attributes.
    attributes.lpSecurityDescriptor = &descriptor;
    if (!InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION))
        throw WideException(u"Dacl.NullDacl.InitializeSecurityDescriptor: " +
                            WideSysErrorMessage(GetLastError()));
    if (!SetSecurityDescriptorDacl(&descriptor, 1, nullptr, 0))
        throw WideException(u"Dacl.NullDacl.SetSecurityDescriptorDacl: " +
                            WideSysErrorMessage(GetLastError()));
}

} // namespace vm
