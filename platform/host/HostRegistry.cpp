/*
 * Passes the registry calls on to the current registry store and translates type codes and root
 * names to and from text. The store is looked up anew on each call, so a handle goes to whichever
 * store is current then, not to the one that opened it. The store's result codes are returned
 * unchanged, without touching the thread's last error. ParseRegistryPath supplies the root and
 * subkey that the open and create calls take separately.
 */
#include "platform/host/HostRegistry.h"

#include <cstdio>

#include "platform/Unicode.h"

namespace vm::host {

LONG RegOpenKeyEx(HKEY key, const std::u16string& subKey, DWORD options, DWORD access,
                  HKEY* result) {
    return CurrentRegistryPtr()->OpenKey(key, subKey, options, access, result);
}

LONG RegCreateKeyEx(HKEY key, const std::u16string& subKey, DWORD options, DWORD access,
                    HKEY* result, DWORD* disposition) {
    return CurrentRegistryPtr()->CreateKey(key, subKey, options, access, result, disposition);
}

LONG RegCloseKey(HKEY key) {
    return CurrentRegistryPtr()->CloseKey(key);
}

LONG RegQueryValueEx(HKEY key, const std::u16string& name, DWORD* type, BYTE* data, DWORD* size) {
    return CurrentRegistryPtr()->QueryValue(key, name, type, data, size);
}

LONG RegSetValueEx(HKEY key, const std::u16string& name, DWORD type, const BYTE* data, DWORD size) {
    return CurrentRegistryPtr()->SetValue(key, name, type, data, size);
}

LONG RegDeleteValue(HKEY key, const std::u16string& name) {
    return CurrentRegistryPtr()->DeleteValue(key, name);
}

LONG RegDeleteKey(HKEY key, const std::u16string& subKey) {
    return CurrentRegistryPtr()->DeleteKey(key, subKey);
}

LONG RegEnumKeyEx(HKEY key, DWORD index, std::u16string& name, FILETIME* lastWrite) {
    return CurrentRegistryPtr()->EnumKey(key, index, name, lastWrite);
}

LONG RegEnumValue(HKEY key, DWORD index, std::u16string& name, DWORD* type, BYTE* data,
                  DWORD* size) {
    return CurrentRegistryPtr()->EnumValue(key, index, name, type, data, size);
}

LONG RegQueryInfoKey(HKEY key, DWORD* subKeys, DWORD* maxSubKeyLen, DWORD* values,
                     DWORD* maxValueNameLen, DWORD* maxValueLen, FILETIME* lastWrite) {
    return CurrentRegistryPtr()->QueryInfoKey(key, subKeys, maxSubKeyLen, values, maxValueNameLen,
                                              maxValueLen, lastWrite);
}

LONG RegFlushKey(HKEY key) {
    return CurrentRegistryPtr()->FlushKey(key);
}

// The store takes file names as UTF-8, so the path is converted here, as in RegSaveKey; key names
// stay UTF-16.
LONG RegLoadKey(HKEY root, const std::u16string& subKey, const std::u16string& file) {
    return CurrentRegistryPtr()->LoadKey(root, subKey, ToUtf8(file));
}

LONG RegUnLoadKey(HKEY root, const std::u16string& subKey) {
    return CurrentRegistryPtr()->UnLoadKey(root, subKey);
}

LONG RegSaveKey(HKEY key, const std::u16string& file) {
    return CurrentRegistryPtr()->SaveKey(key, ToUtf8(file));
}

std::u16string RegTypeName(DWORD type) {
    switch (type) {
    case REG_NONE:
        return u"REG_NONE";
    case REG_SZ:
        return u"REG_SZ";
    case REG_EXPAND_SZ:
        return u"REG_EXPAND_SZ";
    case REG_BINARY:
        return u"REG_BINARY";
    case REG_DWORD:
        return u"REG_DWORD";
    case REG_DWORD_BIG_ENDIAN:
        return u"REG_DWORD_BIG_ENDIAN";
    case REG_LINK:
        return u"REG_LINK";
    case REG_MULTI_SZ:
        return u"REG_MULTI_SZ";
    case REG_RESOURCE_LIST:
        return u"REG_RESOURCE_LIST";
    case REG_FULL_RESOURCE_DESCRIPTOR:
        return u"REG_FULL_RESOURCE_DESCRIPTOR";
    case REG_RESOURCE_REQUIREMENTS_LIST:
        return u"REG_RESOURCE_REQUIREMENTS_LIST";
    case REG_QWORD:
        return u"REG_QWORD";
    default: {
        // "0x", eight digits and the NUL take 11 bytes, so every 32-bit type fits.
        char buf[16];
        std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(type));
        return FromUtf8(buf);
    }
    }
}

namespace {

// The views point at string literals, which live as long as the program, so entries own nothing.
struct RootName {
    HKEY key;
    std::u16string_view full;
    std::u16string_view abbreviation;
};

// Serves both directions, RootKeyName by handle and ParseRegistryPath by either name, so a root
// added here is known to both.
constexpr RootName kRoots[] = {
    {HKEY_CLASSES_ROOT, u"HKEY_CLASSES_ROOT", u"HKCR"},
    {HKEY_CURRENT_USER, u"HKEY_CURRENT_USER", u"HKCU"},
    {HKEY_LOCAL_MACHINE, u"HKEY_LOCAL_MACHINE", u"HKLM"},
    {HKEY_USERS, u"HKEY_USERS", u"HKU"},
    {HKEY_CURRENT_CONFIG, u"HKEY_CURRENT_CONFIG", u"HKCC"},
};

} // namespace

std::u16string RootKeyName(HKEY root) {
    for (const auto& r : kRoots)
        if (r.key == root)
            return std::u16string(r.full);
    return {};
}

bool ParseRegistryPath(std::u16string_view text, HKEY& root, std::u16string& subPath) {
    const std::size_t sep = text.find(u'\\');
    // Without a backslash sep is npos and substr takes the whole text, so "HKCU" alone is accepted
    // with an empty subPath.
    const std::u16string_view first = text.substr(0, sep);
    for (const auto& r : kRoots) {
        if (!SameText(first, r.full) && !SameText(first, r.abbreviation))
            continue;
        std::u16string_view rest = sep == text.npos ? std::u16string_view() : text.substr(sep + 1);
        // Extra backslashes are stripped because the store rejects a subkey that starts with one.
        // Doubled backslashes in the middle of the path are kept.
        while (!rest.empty() && rest.front() == u'\\')
            rest.remove_prefix(1);
        while (!rest.empty() && rest.back() == u'\\')
            rest.remove_suffix(1);
        root = r.key;
        subPath = std::u16string(rest);
        return true;
    }
    return false;
}

} // namespace vm::host
