/*
 * Passes registry name conversions to the host layer, and reads a value's type and bytes by asking
 * for the size first and fetching the data second.
 */
#include "platform/RegistryNames.h"

#include "platform/host/HostRegistry.h"

namespace vm {

std::u16string RegTypeName(DWORD type) {
    return host::RegTypeName(type);
}

std::u16string RootKeyName(HKEY root) {
    return host::RootKeyName(root);
}

bool ParseRegistryPath(std::u16string_view text, HKEY& root, std::u16string& subPath) {
    return host::ParseRegistryPath(text, root, subPath);
}

LONG QueryRawValue(HKEY key, const std::u16string& name, DWORD& type, std::vector<BYTE>& data) {
    DWORD size = 0;
    // A null buffer asks for the size alone. If this fails, the loop is skipped and the error
    // returned.
    LONG rc = host::RegQueryValueEx(key, name, &type, nullptr, &size);
    // The value may grow between the two calls: ask again with the size it has now.
    for (int attempt = 0; rc == ERROR_SUCCESS && attempt < 4; ++attempt) {
        data.resize(size);
        rc = host::RegQueryValueEx(key, name, &type, data.data(), &size);
        if (rc == ERROR_SUCCESS) {
            // The value may have shrunk since the size query, so the buffer is cut to the bytes
            // delivered.
            data.resize(size);
            return rc;
        }
        if (rc == ERROR_MORE_DATA)
            rc = ERROR_SUCCESS;
    }
    return rc;
}

} // namespace vm
