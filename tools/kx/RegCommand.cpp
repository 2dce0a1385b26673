// kx reg query: a key's values and subkeys, laid out like "reg query".
#include <cstdio>

#include "platform/Unicode.h"
#include "platform/host/HostRegistry.h"
#include "tools/kx/Commands.h"

namespace kx {

namespace {

using namespace vm;

std::string FormatData(DWORD type, const std::vector<BYTE>& data) {
    auto text = [&](bool multi) {
        std::u16string s;
        for (std::size_t i = 0; i + 1 < data.size(); i += 2)
            s += static_cast<char16_t>(data[i] | (data[i + 1] << 8));
        if (!multi) {
            s = s.substr(0, s.find(u'\0'));
            return ToUtf8(s);
        }
        // Entries joined by a literal "\0", as reg shows them.
        while (!s.empty() && s.back() == 0)
            s.pop_back();
        std::string out;
        for (char16_t c : s)
            out += c == 0 ? std::string("\\0") : ToUtf8(std::u16string(1, c));
        return out;
    };
    char buf[32];
    switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
        return text(false);
    case REG_MULTI_SZ:
        return text(true);
    case REG_DWORD:
    case REG_DWORD_BIG_ENDIAN:
        if (data.size() >= 4) {
            DWORD v = data[0] | (data[1] << 8) | (data[2] << 16) | (DWORD(data[3]) << 24);
            if (type == REG_DWORD_BIG_ENDIAN)
                v = __builtin_bswap32(v);
            std::snprintf(buf, sizeof buf, "0x%x", v);
            return buf;
        }
        break;
    case REG_QWORD:
        if (data.size() >= 8) {
            unsigned long long v = 0;
            for (int i = 7; i >= 0; --i)
                v = (v << 8) | data[static_cast<std::size_t>(i)];
            std::snprintf(buf, sizeof buf, "0x%llx", v);
            return buf;
        }
        break;
    default:
        break;
    }
    std::string hex;
    for (BYTE b : data) {
        std::snprintf(buf, sizeof buf, "%02X", b);
        hex += buf;
    }
    return hex;
}

void PrintValue(const std::u16string& name, DWORD type, const std::vector<BYTE>& data) {
    std::printf("    %s    %s    %s\n", name.empty() ? "(Default)" : ToUtf8(name).c_str(),
                ToUtf8(host::RegTypeName(type)).c_str(), FormatData(type, data).c_str());
}

bool ReadValue(HKEY key, const std::u16string& name, DWORD& type, std::vector<BYTE>& data) {
    DWORD size = 0;
    if (host::RegQueryValueEx(key, name, &type, nullptr, &size) != ERROR_SUCCESS)
        return false;
    data.resize(size);
    if (host::RegQueryValueEx(key, name, &type, data.data(), &size) != ERROR_SUCCESS)
        return false;
    data.resize(size);
    return true;
}

} // namespace

int CmdReg(const std::vector<std::string>& args) {
    if (args.empty() || args[0] != "query" || args.size() < 2 || args.size() > 3) {
        std::fprintf(stderr, "Usage: kx reg query KEY [VALUE]\n");
        return 2;
    }
    HKEY root = 0;
    std::u16string sub;
    if (!host::ParseRegistryPath(FromUtf8(args[1]), root, sub)) {
        std::fprintf(stderr,
                     "kx: \"%s\" is not a registry key (it must start with HKLM, HKCU, "
                     "HKCR, HKU, HKCC or a full root name)\n",
                     args[1].c_str());
        return 2;
    }
    HKEY key = 0;
    if (host::RegOpenKeyEx(root, sub, 0, KEY_READ, &key) != ERROR_SUCCESS) {
        std::fprintf(stderr, "kx: Unable to find the specified registry key\n");
        return 1;
    }
    const std::u16string path = host::RootKeyName(root) + (sub.empty() ? u"" : u"\\" + sub);
    int rc = 0;
    std::printf("\n%s\n", ToUtf8(path).c_str());
    if (args.size() == 3) {
        DWORD type = 0;
        std::vector<BYTE> data;
        if (!ReadValue(key, FromUtf8(args[2]), type, data)) {
            std::fprintf(stderr, "kx: Unable to find the specified registry value\n");
            rc = 1;
        } else {
            PrintValue(FromUtf8(args[2]), type, data);
            std::printf("\n");
        }
    } else {
        DWORD index = 0;
        for (;; ++index) {
            std::u16string name;
            DWORD type = 0, size = 0;
            if (host::RegEnumValue(key, index, name, &type, nullptr, &size) != ERROR_SUCCESS)
                break;
            std::vector<BYTE> data(size);
            if (host::RegEnumValue(key, index, name, &type, data.data(), &size) != ERROR_SUCCESS)
                break;
            data.resize(size);
            PrintValue(name, type, data);
        }
        if (index > 0)
            std::printf("\n");
        for (DWORD i = 0;; ++i) {
            std::u16string name;
            if (host::RegEnumKeyEx(key, i, name, nullptr) != ERROR_SUCCESS)
                break;
            std::printf("%s\\%s\n", ToUtf8(path).c_str(), ToUtf8(name).c_str());
        }
    }
    host::RegCloseKey(key);
    return rc;
}

} // namespace kx
