// kx reg query: a key's values and subkeys, laid out like "reg query", read through the
// registry object; kx reg load: the top-level keys of a hive file.
#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "platform/BaseRegistry.h"
#include "platform/BaseWindows.h"
#include "platform/ByteReader.h"
#include "platform/Exceptions.h"
#include "platform/LockRegistry.h"
#include "platform/Platform.h"
#include "platform/RegistryNames.h"
#include "platform/Unicode.h"
#include "platform/WideClasses.h"
#include "tools/kx/Commands.h"

namespace kx {

namespace {

using namespace vm;

// Serves two registry requests that share only the argument check at the end. A query splits the
// key text into root and subkey, opens the key for reading and prints one named value or all
// values and then the subkeys. Each value is first read raw for its type, then through the typed
// read for that type, and what these do not cover is formatted from its bytes. A load mounts a
// hive file under HKEY_USERS, gathers its key names and unmounts it before it prints them.
std::string FormatData(DWORD type, const std::vector<BYTE>& data) {
    const TByteReader bytes(data);
    auto text = [&](bool multi) {
        // An odd last byte is no code unit.
        std::u16string s = bytes.Utf16(0, bytes.Size() / 2, "text");
        // A single string ends at its first null. Without one, find gives npos and substr keeps
        // the whole text.
        if (!multi) {
            s = s.substr(0, s.find(u'\0'));
            return ToUtf8(s);
        }
        // Entries joined by a literal "\0", as reg shows them.
        while (!s.empty() && s.back() == 0)
            s.pop_back();
        // Only the trailing nulls are gone by now, so the units a, 0, b, 0, 0 come out as a\0b.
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
        if (const auto v = bytes.TryU32(0)) {
            // The bytes 00 00 01 00 are read as 0x00010000 and swapped to 0x100 for the big-endian
            // type.
            const DWORD value = type == REG_DWORD_BIG_ENDIAN ? __builtin_bswap32(*v) : *v;
            std::snprintf(buf, sizeof buf, "0x%x", value);
            return buf;
        }
        break;
    case REG_QWORD:
        if (const auto v = bytes.TryU64(0)) {
            std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(*v));
            return buf;
        }
        break;
    default:
        break;
    }
    // Reached by the types without a text form and by numbers with too few bytes. The bytes 0A FF
    // give 0AFF; empty data gives an empty string.
    std::string hex;
    for (BYTE b : data) {
        std::snprintf(buf, sizeof buf, "%02X", b);
        hex += buf;
    }
    return hex;
}

void PrintValue(const std::u16string& name, DWORD type, const std::string& text) {
    std::printf("    %s    %s    %s\n", name.empty() ? "(Default)" : ToUtf8(name).c_str(),
                ToUtf8(RegTypeName(type)).c_str(), text.c_str());
}

// A value of the registry object's current key, formatted as reg shows it: the typed
// reads for the kinds they know, the raw bytes for the others.
bool FormatValue(TBaseRegistry& reg, const std::u16string& name, DWORD& type, std::string& text) {
    // The raw read comes first because its type chooses the typed read below.
    const HKEY key = reg.GetCurrentKey();
    std::vector<BYTE> data;
    if (QueryRawValue(key, name, type, data) != ERROR_SUCCESS)
        return false;
    const std::size_t size = data.size();
    try {
        char buf[32];
        switch (type) {
        case REG_SZ:
        case REG_EXPAND_SZ:
            text = ToUtf8(reg.ReadString(name));
            return true;
        case REG_DWORD:
            // Any size but four leaves the typed read to the raw path at the end, where fewer
            // bytes come out as hex.
            if (size != 4)
                break;
            std::snprintf(buf, sizeof buf, "0x%x", static_cast<unsigned>(reg.ReadInteger(name)));
            text = buf;
            return true;
        case REG_BINARY: {
            // A negative size counts as 0, since the cast would turn it into a huge length.
            std::vector<BYTE> bytes(static_cast<std::size_t>(std::max(reg.GetDataSize(name), 0)));
            // Cuts the buffer to the count the read reports, so that unfilled bytes are not
            // printed.
            bytes.resize(static_cast<std::size_t>(
                reg.ReadBinaryData(name, bytes.data(), static_cast<int>(bytes.size()))));
            text = FormatData(type, bytes);
            return true;
        }
        default:
            break;
        }
    } catch (const ERegistryException&) {
        // Changed under us or of an odd size: show the bytes as they are.
    }
    // Reads again because the value may have changed since the first read. The type is replaced
    // along with the data, so the caller prints the type that belongs to this text.
    if (QueryRawValue(key, name, type, data) != ERROR_SUCCESS)
        return false;
    text = FormatData(type, data);
    return true;
}

// CmdReg has checked that args holds the verb, a key and at most one value name. Gives 2 for text
// that is no registry path and 1 for a key or value that cannot be found.
int Query(const std::vector<std::string>& args) {
    HKEY root = 0;
    std::u16string sub;
    if (!ParseRegistryPath(FromUtf8(args[1]), root, sub)) {
        std::fprintf(stderr,
                     "kx: \"%s\" is not a registry key (it must start with HKLM, HKCU, "
                     "HKCR, HKU, HKCC or a full root name)\n",
                     args[1].c_str());
        return 2;
    }
    const auto reg = CreateRegistry(KEY_READ);
    reg->SetRootKey(root);
    if (!reg->OpenKeyReadOnly(sub)) {
        // The store answers a chain of links that never ends (a loop) with this code.
        if (vm::GetLastError() == ERROR_CANTOPEN)
            std::fprintf(stderr, "kx: Cannot open the registry key: its symbolic links form a "
                                 "loop (or nest too deep)\n");
        else
            std::fprintf(stderr, "kx: Unable to find the specified registry key\n");
        return 1;
    }
    // The root itself has an empty sub and gets no trailing backslash.
    const std::u16string path = RootKeyName(root) + (sub.empty() ? u"" : u"\\" + sub);
    std::printf("\n%s\n", ToUtf8(path).c_str());
    DWORD type = 0;
    std::string text;
    // A third argument, even an empty one, asks for one value instead of the listing.
    if (args.size() == 3) {
        const std::u16string name = FromUtf8(args[2]);
        if (!reg->ValueExists(name) || !FormatValue(*reg, name, type, text)) {
            std::fprintf(stderr, "kx: Unable to find the specified registry value\n");
            return 1;
        }
        PrintValue(name, type, text);
        std::printf("\n");
        return 0;
    }
    TWideStringList names;
    reg->GetValueNames(names);
    // A value that can no longer be read since the names were gathered is left out, without an
    // error.
    for (int i = 0; i < names.Count(); ++i)
        if (FormatValue(*reg, names.Strings(i), type, text))
            PrintValue(names.Strings(i), type, text);
    if (names.Count() > 0)
        std::printf("\n");
    // Subkeys the key does not let us enumerate come back without a name.
    reg->GetKeyNames(names);
    for (int i = 0; i < names.Count(); ++i)
        if (!names.Strings(i).empty())
            std::printf("%s\\%s\n", ToUtf8(path).c_str(), ToUtf8(names.Strings(i)).c_str());
    return 0;
}

int Load(const std::vector<std::string>& args) {
    const std::u16string file = kx::ArgumentPath(args[1]);
    // The process id keeps two runs at the same time from using one mount name: process 1234
    // mounts KX_Load_1234.
    const std::u16string name = u"KX_Load_" + FromUtf8(std::to_string(CurrentProcessId()));
    // Prints the system's text for the code and gives 2, so that a failing step can report and
    // return in one statement.
    auto fail = [&](const char* what, LONG code) {
        std::u16string message;
        BaseWindows().FormatMessage(0, static_cast<DWORD>(code), 0, message);
        std::fprintf(stderr, "kx: %s \"%s\": %s (%ld)\n", what, args[1].c_str(),
                     ToUtf8(message).c_str(), static_cast<long>(code));
        return 2;
    };
    const auto reg = CreateLockRegistry();
    TLockRegistry* hives = AsLockRegistry(reg.get());
    reg->SetRootKey(HKEY_USERS);
    if (const LONG rc = hives->LoadHive(name, file); rc != ERROR_SUCCESS)
        return fail("cannot load the hive file", rc);
    TWideStringList keys;
    const bool opened = reg->OpenKeyReadOnly(name);
    // Taken at once, because the calls below may replace the last error before it is reported.
    const DWORD openError = GetLastError();
    if (opened)
        reg->GetKeyNames(keys);
    // Windows refuses to unload a hive while a key in it is open, so the key is closed first.
    reg->CloseKey();
    if (const LONG rc = hives->UnLoadHive(name); rc != ERROR_SUCCESS)
        return fail("cannot unload the hive file", rc);
    // Tested only after the unload, so that a hive that loads but does not open is not left
    // mounted.
    if (!opened)
        return fail("cannot open the loaded hive of", static_cast<LONG>(openError));
    for (int i = 0; i < keys.Count(); ++i)
        std::printf("%s\n", ToUtf8(keys.Strings(i)).c_str());
    return 0;
}

} // namespace

// The count is tested together with the verb, which is why Query and Load can use args[1] without
// a check of their own.
int CmdReg(const std::vector<std::string>& args) {
    if (args.size() >= 2 && args.size() <= 3 && args[0] == "query")
        return Query(args);
    if (args.size() == 2 && args[0] == "load")
        return Load(args);
    std::fprintf(stderr, "Usage: kx reg query KEY [VALUE]\n       kx reg load HIVEFILE\n");
    return 2;
}

} // namespace kx
