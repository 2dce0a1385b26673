// The registry store behind the Reg* calls: the Wine prefix fixture mounted as a target,
// sizing and enumeration rules, error codes, links, the HKCR merge, hive load/unload,
// and saving (refused by the save blocker, atomic, in the form the hive was read from).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

#include "platform/Unicode.h"
#include "platform/host/HostRegistry.h"
#include "platform/host/RegistryStore.h"
#include "tests/support/TestBytes.h"
#include "tests/support/TestTarget.h"

namespace vm::host {
namespace {

namespace fs = std::filesystem;

using test::Utf16;

// Binary mode keeps each byte as stored, which the exact before-and-after comparisons need. A file
// that cannot be opened yields an empty string, not an error.
std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces any existing content. The stream closes on return, so the text is on disk before a test
// mounts the file.
void WriteAll(const fs::path& p, std::string_view text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
}

// Gives each test its own store and scratch directory. The Reg* functions take no store argument,
// so SetUp installs this store as the current one; calls through `store` and through Reg* then act
// on the same keys.
class Registry : public ::testing::Test {
protected:
    void SetUp() override {
        store = std::make_shared<RegistryStore>();
        SetCurrentRegistry(store);
        // The process id and the test name together keep parallel runs and neighbouring tests out
        // of each other's files. Tests count the entries in this directory, so a stray file would
        // break them.
        dir = fs::temp_directory_path() /
              ("regstore-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an aborted run with the same process id may have left. A path that does not
        // exist is not an error for remove_all.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override {
        SetCurrentRegistry(nullptr);
        fs::remove_all(dir);
    }

    HiveOptions Options(bool readOnly = false) {
        HiveOptions o;
        // Messages land in the fixture's own vector, so a test can count them or compare the text
        // after a failed load or save.
        o.diagnostics = [this](const std::string& m) { diagnostics.push_back(m); };
        o.readOnly = readOnly;
        return o;
    }

    // Mounts the three files of the Wine prefix, read-only, as a target would.
    void MountPrefix() {
        const std::string fixtures = test::WinePrefixFixture();
        store->MountFile(u"HKEY_LOCAL_MACHINE", fixtures + "/system.reg", Options(true));
        store->MountFile(u"HKEY_USERS\\S-1-5-21-0-0-0-1000", fixtures + "/user.reg", Options(true));
        store->MountFile(u"HKEY_USERS\\.DEFAULT", fixtures + "/userdef.reg", Options(true));
        // The SID must match the name user.reg is mounted under, because HKEY_CURRENT_USER is
        // resolved through it. Without a user set, opening HKCU fails with ERROR_FILE_NOT_FOUND.
        store->SetCurrentUserSid(u"S-1-5-21-0-0-0-1000");
    }

    // Uses EXPECT because gtest's ASSERT macros only work in functions returning void. A failed
    // open is recorded and the test goes on with whatever handle is in k, which starts as 0.
    HKEY Open(HKEY root, const std::u16string& path, DWORD access = KEY_READ) {
        HKEY k = 0;
        const LONG rc = RegOpenKeyEx(root, path, 0, access, &k);
        EXPECT_EQ(rc, ERROR_SUCCESS) << ToUtf8(path);
        return k;
    }

    // Creates missing parents too, and opens the key if it already exists. The disposition is
    // dropped, so tests that care which happened call RegCreateKeyEx themselves.
    HKEY Create(HKEY root, const std::u16string& path, DWORD options = 0) {
        HKEY k = 0;
        const LONG rc = RegCreateKeyEx(root, path, options, KEY_ALL_ACCESS, &k, nullptr);
        EXPECT_EQ(rc, ERROR_SUCCESS) << ToUtf8(path);
        return k;
    }

    // Returns the path as the store spells it, with links already followed, so it shows where an
    // open really ended up rather than what was asked for.
    std::u16string Path(HKEY k) {
        std::u16string p;
        EXPECT_EQ(store->QueryKeyPath(k, p), ERROR_SUCCESS);
        return p;
    }

    // The string value, without its NUL; "<error N>" when the query fails.
    std::u16string QueryString(HKEY k, const std::u16string& name) {
        DWORD size = 0, type = 0;
        // The first call passes no buffer and only learns the size in bytes; the second fetches
        // the data into a buffer of that size.
        LONG rc = RegQueryValueEx(k, name, &type, nullptr, &size);
        // Turning the code into text lets a test check a failure with the same string comparison
        // as a value: a missing value reads as "<error 2>", a deleted key as "<error 1018>".
        if (rc != ERROR_SUCCESS)
            return u"<error " + FromUtf8(std::to_string(rc)) + u">";
        std::vector<BYTE> buf(size);
        rc = RegQueryValueEx(k, name, &type, buf.data(), &size);
        if (rc != ERROR_SUCCESS)
            return u"<error " + FromUtf8(std::to_string(rc)) + u">";
        std::u16string s;
        // Joins little-endian byte pairs, so 0x41 0x00 becomes u'A'. Testing i + 1 skips an odd
        // last byte and makes an empty buffer run no iterations.
        for (std::size_t i = 0; i + 1 < buf.size(); i += 2)
            s.push_back(static_cast<char16_t>(buf[i] | (buf[i + 1] << 8)));
        // Drops every trailing NUL, so data stored with or without a terminator compares equal.
        // Tests that care about the terminator check the size instead.
        while (!s.empty() && s.back() == 0)
            s.pop_back();
        return s;
    }

    // Utf16 adds the terminating NUL by default, and the size passed on is in bytes: "replaced" is
    // 8 characters plus NUL, hence 18 bytes.
    LONG SetString(HKEY k, const std::u16string& name, std::u16string_view value,
                   DWORD type = REG_SZ) {
        const auto data = Utf16(value);
        return RegSetValueEx(k, name, type, data.data(), static_cast<DWORD>(data.size()));
    }

    // Asks for index 0, 1, 2 and so on until the store refuses. The final code is checked so that
    // a denied or deleted key is not mistaken for one without subkeys. Changing the key during the
    // loop would shift the indexes.
    std::vector<std::u16string> Subkeys(HKEY k) {
        std::vector<std::u16string> out;
        std::u16string name;
        DWORD i = 0;
        LONG rc;
        while ((rc = RegEnumKeyEx(k, i++, name, nullptr)) == ERROR_SUCCESS)
            out.push_back(name);
        EXPECT_EQ(rc, ERROR_NO_MORE_ITEMS);
        return out;
    }

    // Works like Subkeys, but for values. The null type, data and size pointers ask for names
    // alone; the unnamed default value appears as an empty string.
    std::vector<std::u16string> ValueNames(HKEY k) {
        std::vector<std::u16string> out;
        std::u16string name;
        DWORD i = 0;
        LONG rc;
        while ((rc = RegEnumValue(k, i++, name, nullptr, nullptr, nullptr)) == ERROR_SUCCESS)
            out.push_back(name);
        EXPECT_EQ(rc, ERROR_NO_MORE_ITEMS);
        return out;
    }

    std::shared_ptr<RegistryStore> store;
    fs::path dir;
    std::vector<std::string> diagnostics;
};

using V = std::vector<std::u16string>;

// ---- the Wine prefix as a target ------------------------------------------------------

TEST_F(Registry, WinePrefixAnswersLikeWindows) {
    MountPrefix();
    EXPECT_TRUE(diagnostics.empty());

    // Mixed-case path; the value size asked first, then a short and a fitting buffer.
    HKEY cv = Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\microsoft\\WINDOWS NT\\currentversion");
    DWORD type = 0, size = 0;
    EXPECT_EQ(RegQueryValueEx(cv, u"productname", &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(size, 40u); // "Microsoft Windows 7" and its NUL, in UTF-16
    BYTE small[10] = {};
    // The size is both input and output. It still holds 40 from the query above, so it must be
    // reset to the 10 bytes really available, or the store would be told that small can take the
    // whole value.
    size = sizeof small;
    EXPECT_EQ(RegQueryValueEx(cv, u"ProductName", &type, small, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 40u);
    EXPECT_EQ(QueryString(cv, u"ProductName"), u"Microsoft Windows 7");
    EXPECT_EQ(QueryString(cv, u"NoSuchValue"), u"<error 2>");
    // The path comes back in the hive's spelling, not in the mixed case used to open it.
    EXPECT_EQ(Path(cv), u"HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion");
    RegCloseKey(cv);

    // HKCU is the user's hive; HKU holds both user hives, enumerated in order.
    HKEY colors = Open(HKEY_CURRENT_USER, u"Control Panel\\Colors");
    EXPECT_EQ(QueryString(colors, u"ActiveTitle"), u"50 150 250");
    // A predefined root can be enumerated directly, without opening it first. Here its subkeys are
    // the two mount points below HKEY_USERS.
    EXPECT_EQ(Subkeys(HKEY_USERS), (V{u".DEFAULT", u"S-1-5-21-0-0-0-1000"}));
    HKEY folders = Open(HKEY_USERS, u".Default\\Software\\Microsoft\\Windows\\CurrentVersion\\"
                                    u"Explorer\\User Shell Folders");
    // The query returns the variable reference as stored; expanding it is left to the caller.
    EXPECT_EQ(QueryString(folders, u"Personal"), u"%USERPROFILE%\\Documents");

    // A link key leads to its target, unless opened as a link.
    HKEY appId = Open(HKEY_LOCAL_MACHINE, u"Software\\Classes\\Wow6432Node\\AppId");
    EXPECT_EQ(Path(appId), u"HKEY_LOCAL_MACHINE\\Software\\Classes\\AppID"); // its own spelling
    HKEY link = 0;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"Software\\Classes\\Wow6432Node\\AppId",
                           REG_OPTION_OPEN_LINK, KEY_READ, &link),
              ERROR_SUCCESS);
    EXPECT_EQ(Path(link), u"HKEY_LOCAL_MACHINE\\Software\\Classes\\Wow6432Node\\AppId");
    EXPECT_EQ(RegQueryValueEx(link, u"SymbolicLinkValue", &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_LINK);

    // HKCR shows the machine's classes (this user has none of its own).
    HKEY chm = Open(HKEY_CLASSES_ROOT, u".chm");
    EXPECT_EQ(QueryString(chm, u""), u"chm.file");

    // The hives are read-only here.
    HKEY sw = Open(HKEY_LOCAL_MACHINE, u"Software", KEY_ALL_ACCESS);
    // Opening with KEY_ALL_ACCESS succeeded even though the hive is read-only. The refusal comes
    // only when something is written, created or deleted.
    EXPECT_EQ(SetString(sw, u"x", u"y"), ERROR_ACCESS_DENIED);
    HKEY created = 0;
    EXPECT_EQ(RegCreateKeyEx(sw, u"NewKey", 0, KEY_ALL_ACCESS, &created, nullptr),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, u"Software\\Classes\\.chm"), ERROR_ACCESS_DENIED);
}

// MountFile and MountEmpty report failure by throwing, whereas RegLoadKey returns an error code
// for the same kinds of problem. ADD_FAILURE is reached only if the expected exception does not
// come.
TEST_F(Registry, MountErrorsNameTheFile) {
    WriteAll(dir / "junk.reg", "hello\n");
    try {
        store->MountFile(u"HKEY_USERS\\X", (dir / "junk.reg").string());
        ADD_FAILURE();
    } catch (const RegFileFormatError& e) {
        EXPECT_EQ(std::string(e.what()),
                  (dir / "junk.reg").string() + ": not a registry file (unknown header)");
    }
    try {
        store->MountFile(u"HKEY_USERS\\X", (dir / "none.reg").string());
        ADD_FAILURE();
    } catch (const EWideOSError& e) {
        // The exception carries the Win32 code, so callers can tell a missing file from a
        // malformed one without parsing the message.
        EXPECT_EQ(e.ErrorCode(), ERROR_FILE_NOT_FOUND);
        EXPECT_NE(std::string(e.what()).find("none.reg"), std::string::npos);
    }
    // This mount succeeding shows that the two failed ones left nothing behind at X, since a
    // second mount at the same place throws. The HKU abbreviation is accepted but reported back as
    // HKEY_USERS.
    store->MountEmpty(u"HKU\\X");
    // Mount points are compared without regard to case, so x collides with X. HKEY_CURRENT_USER is
    // refused as a mount point.
    EXPECT_THROW(store->MountEmpty(u"HKEY_USERS\\x"), WideException);
    EXPECT_THROW(store->MountEmpty(u"HKEY_CURRENT_USER"), WideException);
    EXPECT_EQ(store->MountPoints(), (V{u"HKEY_USERS\\X"}));
    // Only the exact mount point counts as mounted, not a path beneath it.
    EXPECT_FALSE(store->IsMounted(u"HKEY_USERS\\X\\Y"));
}

// ---- keys and values ------------------------------------------------------------------

TEST_F(Registry, CreateSetQueryAndEnumerate) {
    store->MountEmpty(u"HKEY_LOCAL_MACHINE");
    HKEY k = 0;
    DWORD disposition = 0;
    // The missing parent Software is created on the way. The second call names the same key in
    // another case with a trailing backslash, and must therefore report an existing key.
    ASSERT_EQ(
        RegCreateKeyEx(HKEY_LOCAL_MACHINE, u"Software\\Test", 0, KEY_ALL_ACCESS, &k, &disposition),
        ERROR_SUCCESS);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
    HKEY again = 0;
    ASSERT_EQ(
        RegCreateKeyEx(HKEY_LOCAL_MACHINE, u"software\\TEST\\", 0, KEY_READ, &again, &disposition),
        ERROR_SUCCESS);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));

    const DWORD dw = 0x12345678;
    const BYTE bin[] = {1, 2, 3};
    ASSERT_EQ(SetString(k, u"Zed", u"last"), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueEx(k, u"Num", REG_DWORD, reinterpret_cast<const BYTE*>(&dw), 4),
              ERROR_SUCCESS);
    // An empty name addresses the key's default value, which is counted and enumerated like the
    // others.
    ASSERT_EQ(RegSetValueEx(k, u"", REG_BINARY, bin, 3), ERROR_SUCCESS);
    // Differs from Zed only in case, so it replaces that value's data and type while the first
    // spelling and position stay.
    ASSERT_EQ(SetString(k, u"zed", u"replaced", REG_EXPAND_SZ), ERROR_SUCCESS);
    EXPECT_EQ(ValueNames(again), (V{u"Zed", u"Num", u""})); // insertion order, replaced in place

    DWORD type = 0, size = 0;
    std::u16string name;
    BYTE buf[64];
    // Two bytes cannot hold the 18 of "replaced" with its NUL. The call must still report the
    // needed size and the type, so that a caller can allocate and try again.
    size = 2;
    EXPECT_EQ(RegEnumValue(again, 0, name, &type, buf, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 18u);
    EXPECT_EQ(type, REG_EXPAND_SZ);
    size = sizeof buf;
    EXPECT_EQ(RegEnumValue(again, 1, name, &type, buf, &size), ERROR_SUCCESS);
    EXPECT_EQ(name, u"Num");
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(std::memcmp(buf, &dw, 4), 0);
    // A data buffer without a size pointer is refused, as the store could not know how much room
    // there is.
    EXPECT_EQ(RegQueryValueEx(again, u"NUM", nullptr, buf, nullptr), ERROR_INVALID_PARAMETER);

    // Created out of order on purpose. The underscore (0x5F) lies between upper and lower case
    // letters, so lower-casing puts _x first where upper-casing would put it last. The digit in a1
    // sorts before the l of Alpha.
    for (const char16_t* child : {u"beta", u"Alpha", u"_x", u"Gamma", u"a1"})
        RegCloseKey(Create(k, child));
    // Case-insensitive order through the lower-case mapping, as Wine enumerates.
    EXPECT_EQ(Subkeys(again), (V{u"_x", u"a1", u"Alpha", u"beta", u"Gamma"}));

    DWORD subKeys = 0, maxSub = 0, values = 0, maxName = 0, maxData = 0;
    FILETIME ft;
    // Name lengths are in characters without a NUL, data lengths in bytes: 5 for Alpha or Gamma, 3
    // for Zed or Num, and 18 for "replaced".
    ASSERT_EQ(RegQueryInfoKey(again, &subKeys, &maxSub, &values, &maxName, &maxData, &ft),
              ERROR_SUCCESS);
    EXPECT_EQ(subKeys, 5u);
    EXPECT_EQ(maxSub, 5u);
    EXPECT_EQ(values, 3u);
    EXPECT_EQ(maxName, 3u);
    EXPECT_EQ(maxData, 18u);
    // The high half of a FILETIME grows by one about every 429 seconds since 1601, so any
    // present-day time stamp makes it nonzero.
    EXPECT_NE(ft.dwHighDateTime, 0u);

    // Deletion goes through k because again has only read access, yet again sees the result: both
    // handles refer to one key, not to copies.
    EXPECT_EQ(RegDeleteValue(k, u"zED"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValue(k, u"zED"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(ValueNames(again), (V{u"Num", u""}));
    EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(k), ERROR_INVALID_HANDLE);
}

TEST_F(Registry, ErrorCodes) {
    store->MountEmpty(u"HKEY_LOCAL_MACHINE");
    // Software gets exactly one subkey. The rows below depend on that: deleting Software is
    // refused because of it, and enumeration index 1 is already past the end.
    HKEY sw = Create(HKEY_LOCAL_MACHINE, u"Software\\Sub");
    RegCloseKey(sw);
    HKEY readOnly = Open(HKEY_LOCAL_MACHINE, u"Software", KEY_READ);
    HKEY writeOnly = Open(HKEY_LOCAL_MACHINE, u"Software", KEY_SET_VALUE);
    HKEY out = 0;
    struct Case {
        const char* what;
        LONG got;
        LONG expected;
    };
    // The calls run while the array is being initialised, from top to bottom, and the loop
    // afterwards only compares results. A new row must therefore not change keys that later rows
    // rely on.
    const Case cases[] = {
        {"leading backslash", RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"\\Software", 0, KEY_READ, &out),
         ERROR_BAD_PATHNAME},
        {"empty component", RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"Software\\\\Sub", 0, KEY_READ, &out),
         ERROR_BAD_PATHNAME},
        {"name too long",
         RegCreateKeyEx(HKEY_LOCAL_MACHINE, u"Software\\" + std::u16string(256, u'n'), 0,
                        KEY_ALL_ACCESS, &out, nullptr),
         ERROR_INVALID_PARAMETER},
        {"missing key", RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"Software\\Nope", 0, KEY_READ, &out),
         ERROR_FILE_NOT_FOUND},
        {"unknown handle", RegOpenKeyEx(0x1234567, u"", 0, KEY_READ, &out), ERROR_INVALID_HANDLE},
        {"zero handle", RegQueryValueEx(0, u"", nullptr, nullptr, nullptr), ERROR_INVALID_HANDLE},
        {"unsupported root", RegOpenKeyEx(HKEY_PERFORMANCE_DATA, u"", 0, KEY_READ, &out),
         ERROR_INVALID_HANDLE},
        {"set on a read handle", SetString(readOnly, u"v", u"x"), ERROR_ACCESS_DENIED},
        {"create on a read handle",
         RegCreateKeyEx(readOnly, u"New", 0, KEY_ALL_ACCESS, &out, nullptr), ERROR_ACCESS_DENIED},
        {"query on a write handle", RegQueryValueEx(writeOnly, u"v", nullptr, nullptr, nullptr),
         ERROR_ACCESS_DENIED},
        {"enumerate on a write handle",
         [&] {
             // RegEnumKeyEx needs a string variable to write the name into, so the call is wrapped
             // in a lambda that runs at once and yields its code.
             std::u16string n;
             return RegEnumKeyEx(writeOnly, 0, n, nullptr);
         }(),
         ERROR_ACCESS_DENIED},
        {"delete a key with subkeys", RegDeleteKey(HKEY_LOCAL_MACHINE, u"Software"),
         ERROR_ACCESS_DENIED},
        {"delete a hive root", RegDeleteKey(HKEY_LOCAL_MACHINE, u""), ERROR_ACCESS_DENIED},
        {"create in the virtual HKU",
         RegCreateKeyEx(HKEY_USERS, u"X", 0, KEY_ALL_ACCESS, &out, nullptr), ERROR_ACCESS_DENIED},
        {"HKCU without a user", RegOpenKeyEx(HKEY_CURRENT_USER, u"", 0, KEY_READ, &out),
         ERROR_FILE_NOT_FOUND},
        {"enumerate past the end",
         [&] {
             std::u16string n;
             return RegEnumKeyEx(readOnly, 1, n, nullptr);
         }(),
         ERROR_NO_MORE_ITEMS},
        {"load under HKCU", RegLoadKey(HKEY_CURRENT_USER, u"X", u"/nonexistent"),
         ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.got, c.expected) << c.what;

    // An empty subkey opens the same key again; a trailing backslash is tolerated.
    HKEY same = Open(readOnly, u"");
    // Opened before the deletion below, so that a handle to a key that no longer exists is left to
    // test with.
    HKEY trailing = Open(HKEY_LOCAL_MACHINE, u"Software\\Sub\\");
    EXPECT_EQ(Path(same), u"HKEY_LOCAL_MACHINE\\Software");
    EXPECT_EQ(Path(trailing), u"HKEY_LOCAL_MACHINE\\Software\\Sub");

    // A deleted key stays referenced by its handle, which now fails.
    EXPECT_EQ(RegDeleteKey(readOnly, u"SUB"), ERROR_SUCCESS);
    // 1018 is ERROR_KEY_DELETED, distinct from ERROR_INVALID_HANDLE: the handle itself is still
    // known. The deletion went through a handle opened with KEY_READ, although setting a value or
    // creating a key through it is denied.
    EXPECT_EQ(QueryString(trailing, u""), u"<error 1018>");
    EXPECT_EQ(SetString(trailing, u"v", u"x"), ERROR_KEY_DELETED);
    EXPECT_EQ(Subkeys(readOnly), V{});
}

// ---- links, aliases and the classes merge -----------------------------------------------

TEST_F(Registry, SymbolicLinksAndCurrentConfig) {
    store->MountEmpty(u"HKEY_LOCAL_MACHINE");
    HKEY control = Create(HKEY_LOCAL_MACHINE, u"System\\ControlSet001\\Control");
    ASSERT_EQ(SetString(control, u"SystemBootDevice", u"multi(0)"), ERROR_SUCCESS);
    // This is the key HKEY_CURRENT_CONFIG leads to once CurrentControlSet exists as a link to
    // ControlSet001; its Id value is read back that way below.
    HKEY profile = Create(HKEY_LOCAL_MACHINE, u"System\\ControlSet001\\Hardware Profiles\\Current");
    ASSERT_EQ(SetString(profile, u"Id", u"0001"), ERROR_SUCCESS);

    // A link takes two steps: creating the key with REG_OPTION_CREATE_LINK, then storing the
    // target in its SymbolicLinkValue as REG_LINK. A failed ASSERT leaves only the lambda, not the
    // whole test.
    auto makeLink = [&](const std::u16string& path, std::u16string_view target) {
        HKEY l = 0;
        DWORD disposition = 0;
        ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, path, REG_OPTION_CREATE_LINK, KEY_ALL_ACCESS,
                                 &l, &disposition),
                  ERROR_SUCCESS);
        EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
        // The byte count alone marks the end of the target: \Registry\Machine\Nowhere has 25
        // characters and is stored as 50 bytes.
        const std::vector<BYTE> data = Utf16(target, false); // link targets carry no NUL
        ASSERT_EQ(RegSetValueEx(l, u"SymbolicLinkValue", REG_LINK, data.data(),
                                static_cast<DWORD>(data.size())),
                  ERROR_SUCCESS);
        RegCloseKey(l);
    };
    // Targets use the native form, in which \Registry\Machine stands for HKEY_LOCAL_MACHINE, in
    // any case. Creating a link does not check its target, so one that points to itself and one
    // that leads nowhere can both be made.
    makeLink(u"System\\CurrentControlSet", u"\\Registry\\Machine\\System\\ControlSet001");
    makeLink(u"Loop", u"\\REGISTRY\\MACHINE\\Loop");
    makeLink(u"Dangling", u"\\Registry\\Machine\\Nowhere");

    HKEY viaLink = Open(HKEY_LOCAL_MACHINE, u"system\\currentcontrolset\\CONTROL");
    EXPECT_EQ(QueryString(viaLink, u"SystemBootDevice"), u"multi(0)");
    // A link in the middle of a path is followed too, and the handle then belongs to the real key,
    // without a trace of the link.
    EXPECT_EQ(Path(viaLink), u"HKEY_LOCAL_MACHINE\\System\\ControlSet001\\Control");
    EXPECT_EQ(QueryString(HKEY_CURRENT_CONFIG, u"Id"), u"0001");

    // Keys created through a link land in its target.
    RegCloseKey(Create(HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Services\\Svc"));
    HKEY services = Open(HKEY_LOCAL_MACHINE, u"System\\ControlSet001\\Services");
    EXPECT_EQ(Subkeys(services), V{u"Svc"});

    HKEY out = 0;
    // Following a link to itself must end with an error instead of going round for ever. The code
    // differs from the one for a missing target, so the two can be told apart.
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"Loop\\x", 0, KEY_READ, &out), ERROR_CANTOPEN);
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"Dangling", 0, KEY_READ, &out),
              ERROR_FILE_NOT_FOUND);

    // Deleting the link removes the link, not its target.
    EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet"), ERROR_SUCCESS);
    // System is opened afresh and lists only the real control set, while the control handle,
    // opened before the deletion, keeps working.
    EXPECT_EQ(Subkeys(Open(HKEY_LOCAL_MACHINE, u"System")), V{u"ControlSet001"});
    EXPECT_EQ(QueryString(control, u"SystemBootDevice"), u"multi(0)");
}

TEST_F(Registry, ClassesRootMergesUserOverMachine) {
    store->MountEmpty(u"HKEY_LOCAL_MACHINE");
    store->MountEmpty(u"HKEY_USERS\\S-1-5-21-1");
    // Must come before the HKEY_CURRENT_USER calls below, which find the user's hive through this
    // SID.
    store->SetCurrentUserSid(u"S-1-5-21-1");
    HKEY mTxt = Create(HKEY_LOCAL_MACHINE, u"Software\\Classes\\.txt");
    SetString(mTxt, u"", u"txtfile");
    SetString(mTxt, u"Content Type", u"text/plain");
    HKEY mZeta = Create(HKEY_LOCAL_MACHINE, u"Software\\Classes\\Zeta");
    // Differs from the machine's .txt only in case, so the merged view must show a single key, in
    // the user's spelling.
    HKEY uTxt = Create(HKEY_CURRENT_USER, u"Software\\Classes\\.TXT");
    SetString(uTxt, u"", u"userfile");
    RegCloseKey(Create(HKEY_USERS, u"S-1-5-21-1\\Software\\Classes\\alpha"));

    // The two roots hold two keys each, but .txt counts once, leaving three. They come in one
    // sorted sequence, not the user's keys followed by the machine's.
    EXPECT_EQ(Subkeys(HKEY_CLASSES_ROOT), (V{u".TXT", u"alpha", u"Zeta"}));
    HKEY txt = Open(HKEY_CLASSES_ROOT, u".txt", KEY_ALL_ACCESS);
    EXPECT_EQ(QueryString(txt, u""), u"userfile");
    // The user's key has no Content Type, so the query falls through to the machine's key. Merging
    // works value by value; a user key does not hide the whole machine key.
    EXPECT_EQ(QueryString(txt, u"Content Type"), u"text/plain");
    EXPECT_EQ(ValueNames(txt), (V{u"", u"Content Type"}));
    DWORD values = 0;
    // The count follows the merge: one user value and two machine values, with the default value
    // in both, give 2 rather than 3.
    ASSERT_EQ(RegQueryInfoKey(txt, nullptr, nullptr, &values, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(values, 2u);

    // Writes go to the user's key where it exists, else to the machine's.
    EXPECT_EQ(SetString(txt, u"PerceivedType", u"text"), ERROR_SUCCESS);
    EXPECT_EQ(QueryString(uTxt, u"PerceivedType"), u"text");
    EXPECT_EQ(QueryString(mTxt, u"PerceivedType"), u"<error 2>");
    // Zeta exists only on the machine side, so both the value and the new Shell subkey must land
    // there.
    HKEY zeta = Open(HKEY_CLASSES_ROOT, u"zeta", KEY_ALL_ACCESS);
    EXPECT_EQ(SetString(zeta, u"v", u"m"), ERROR_SUCCESS);
    EXPECT_EQ(QueryString(mZeta, u"v"), u"m");
    RegCloseKey(Create(HKEY_CLASSES_ROOT, u"Zeta\\Shell"));
    EXPECT_EQ(Subkeys(mZeta), V{u"Shell"});
    // A key found on neither side is created in the user's classes, as the next two listings show.
    RegCloseKey(Create(HKEY_CLASSES_ROOT, u".new"));
    EXPECT_EQ(Subkeys(Open(HKEY_CURRENT_USER, u"Software\\Classes")),
              (V{u".new", u".TXT", u"alpha"}));
    EXPECT_EQ(Subkeys(HKEY_CLASSES_ROOT), (V{u".new", u".TXT", u"alpha", u"Zeta"}));
}

// ---- hives: load, unload, save ------------------------------------------------------------

TEST_F(Registry, LoadAndUnloadAHiveUnderUsers) {
    // RegLoadKey has no parameter for options, so they are set on the store beforehand. Without
    // this the failed loads below would add nothing to diagnostics.
    store->SetLoadOptions(Options());
    const fs::path hive = dir / "profile.reg";
    // The number after the key is in Unix seconds and #time is a FILETIME in hexadecimal, both for
    // the same moment: (1700000000 + 11644473600) * 10000000 = 0x1da1747c66d0000.
    WriteAll(hive, "WINE REGISTRY Version 2\n;; All keys relative to REGISTRY\\\\User\\\\X\n\n"
                   "[Software\\\\Vendor] 1700000000\n#time=1da1747c66d0000\n\"Name\"=\"first\"\n");
    const std::u16string file = FromUtf8(hive.string());
    // The mount name comes from the caller; the name X in the file's own comment has no say in it.
    ASSERT_EQ(RegLoadKey(HKEY_USERS, u"VMKX_Profile_x", file), ERROR_SUCCESS);
    EXPECT_TRUE(store->IsMounted(u"HKU\\vmkx_profile_X"));
    HKEY vendor = Open(HKEY_USERS, u"VMKX_Profile_x\\Software\\Vendor", KEY_ALL_ACCESS);
    EXPECT_EQ(QueryString(vendor, u"Name"), u"first");
    FILETIME ft;
    ASSERT_EQ(RegQueryInfoKey(vendor, nullptr, nullptr, nullptr, nullptr, nullptr, &ft),
              ERROR_SUCCESS);
    // The braces widen the high half to 64 bits before the shift; shifting a 32-bit value by 32
    // would be undefined.
    EXPECT_EQ((ULONGLONG{ft.dwHighDateTime} << 32) | ft.dwLowDateTime, 0x1da1747c66d0000ull);

    WriteAll(dir / "junk.reg", "junk");
    // Each refusal has its own code: a name already mounted, a file already loaded under another
    // name, a file that is no registry file, a missing file, and a mount name of more than one
    // component.
    EXPECT_EQ(RegLoadKey(HKEY_USERS, u"VMKX_Profile_x", file), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(RegLoadKey(HKEY_USERS, u"Other", file), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(RegLoadKey(HKEY_USERS, u"Other", FromUtf8((dir / "junk.reg").string())), ERROR_BADDB);
    EXPECT_EQ(RegLoadKey(HKEY_USERS, u"Other", FromUtf8((dir / "none.reg").string())),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegLoadKey(HKEY_USERS, u"A\\B", file), ERROR_INVALID_PARAMETER);
    // Five loads are refused but only four messages arrive, so at least one refusal returns its
    // code without a message.
    EXPECT_EQ(diagnostics.size(), 4u); // each failed load says why

    // Changes are saved when the hive is unloaded; its handles then fail.
    ASSERT_EQ(SetString(vendor, u"Name", u"second"), ERROR_SUCCESS);
    EXPECT_EQ(RegUnLoadKey(HKEY_USERS, u"VMKX_PROFILE_X"), ERROR_SUCCESS);
    EXPECT_EQ(QueryString(vendor, u"Name"), u"<error 1018>");
    EXPECT_EQ(RegUnLoadKey(HKEY_USERS, u"VMKX_Profile_x"), ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(store->MountPoints().empty());
    // Loading the file again under another name also shows that unloading released it; while
    // mounted, this gave ERROR_SHARING_VIOLATION.
    ASSERT_EQ(RegLoadKey(HKEY_USERS, u"Again", file), ERROR_SUCCESS);
    EXPECT_EQ(QueryString(Open(HKEY_USERS, u"Again\\Software\\Vendor"), u"Name"), u"second");
    // The comment line from the original text survives the rewrite, still naming User\\X although
    // the hive was mounted under a different name.
    EXPECT_NE(ReadAll(hive).find(";; All keys relative to REGISTRY\\\\User\\\\X\n"),
              std::string::npos);
}

TEST_F(Registry, SaveBlockerLeavesAWinePrefixFileUntouched) {
    const std::string fixtures = test::WinePrefixFixture();
    const fs::path copy = dir / "userdef.reg";
    // Works on a copy, because this test really saves and the shared fixture must stay as it is.
    fs::copy_file(fixtures + "/userdef.reg", copy);
    const std::string original = ReadAll(copy);
    std::string blocker = "wineserver is running for this prefix";
    HiveOptions options = Options();
    // A non-empty answer refuses the save and supplies the reason; an empty one allows it. The
    // string is captured by reference, so clearing it later lifts the block without mounting the
    // hive again.
    options.saveBlocker = [&blocker] { return blocker; };
    store->MountFile(u"HKEY_USERS\\.DEFAULT", copy.string(), options);

    HKEY env = Create(HKEY_USERS, u".DEFAULT\\Environment");
    ASSERT_EQ(SetString(env, u"AUDIT", u"1"), ERROR_SUCCESS);
    EXPECT_FALSE(store->Flush());
    EXPECT_EQ(RegFlushKey(env), static_cast<LONG>(ERROR_CANTWRITE));
    ASSERT_FALSE(diagnostics.empty());
    EXPECT_EQ(diagnostics.back(), copy.string() + ": changes not saved: " + blocker);
    EXPECT_EQ(ReadAll(copy), original);
    // The copied hive is the directory's only entry, so neither the refused save nor the
    // successful one below may leave a temporary file.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

    blocker.clear();
    // The refused save kept the change pending, so a second Flush writes it without the value
    // being set again.
    EXPECT_TRUE(store->Flush());
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
    const std::string saved = ReadAll(copy);
    // The new key is inserted in Wine's form, everything else stays as it was.
    const std::size_t start = saved.find("\n[Environment] ");
    // If the header is missing, start is npos and this search finds nothing either; the ASSERT
    // then stops the test before the positions are used.
    const std::size_t end = saved.find("#time=", start);
    ASSERT_NE(start, std::string::npos);
    const std::string expectedBlock = "\"AUDIT\"=\"1\"\n";
    ASSERT_EQ(saved.compare(saved.find('\n', end) + 1, expectedBlock.size(), expectedBlock), 0);
    std::string without = saved;
    // Cuts from the line break before the header through the value line. If start is 100 and the
    // #time line ends at 150, the length is 151 + 12 - 100 = 63, the 12 being the AUDIT line.
    without.erase(start, saved.find('\n', end) + 1 + expectedBlock.size() - start);
    EXPECT_EQ(without, original);

    // A second store that is not installed as the current one, hence the direct OpenKey and
    // QueryValue calls. It sees only what reached the disk.
    RegistryStore reread;
    reread.MountFile(u"HKEY_USERS\\.DEFAULT", copy.string());
    HKEY k = 0;
    ASSERT_EQ(reread.OpenKey(HKEY_USERS, u".DEFAULT\\Environment", 0, KEY_READ, &k), ERROR_SUCCESS);
    DWORD size = 0;
    EXPECT_EQ(reread.QueryValue(k, u"AUDIT", nullptr, nullptr, &size), ERROR_SUCCESS);
    // The character 1 and its NUL, at two bytes each.
    EXPECT_EQ(size, 4u);
}

TEST_F(Registry, SaveKeyWritesARegeditExportThatLoadsBack) {
    store->MountEmpty(u"HKEY_LOCAL_MACHINE");
    HKEY foo = Create(HKEY_LOCAL_MACHINE, u"Software\\Foo");
    // Backslashes and quotes have to be escaped in the exported text, so this value tests both
    // writing and reading them.
    SetString(foo, u"Path", u"C:\\Foo \"quoted\"");
    const BYTE bin[] = {0xde, 0xad};
    RegSetValueEx(Create(foo, u"Sub"), u"Bin", REG_BINARY, bin, 2);

    const std::u16string file = FromUtf8((dir / "foo.reg").string());
    ASSERT_EQ(RegSaveKey(foo, file), ERROR_SUCCESS);
    // Saving never overwrites: the export just written makes the second call fail.
    EXPECT_EQ(RegSaveKey(foo, file), ERROR_ALREADY_EXISTS);
    const std::string bytes = ReadAll(dir / "foo.reg");
    // The UTF-16 little-endian byte order mark, which tells this form from the plain-text Wine
    // form used above.
    EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");

    // The saved key becomes the root of the loaded hive, so the contents of Foo appear directly
    // under Copy, not under Copy\Software\Foo.
    ASSERT_EQ(RegLoadKey(HKEY_USERS, u"Copy", file), ERROR_SUCCESS);
    HKEY copy = Open(HKEY_USERS, u"Copy", KEY_ALL_ACCESS);
    EXPECT_EQ(QueryString(copy, u"Path"), u"C:\\Foo \"quoted\"");
    HKEY sub = Open(copy, u"Sub");
    DWORD type = 0, size = sizeof bin;
    BYTE got[2] = {};
    EXPECT_EQ(RegQueryValueEx(sub, u"Bin", &type, got, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_BINARY);
    EXPECT_EQ(std::memcmp(got, bin, 2), 0);

    // A hive read from a regedit export is saved back as one, under its first key's name.
    SetString(copy, u"Added", u"yes");
    EXPECT_EQ(RegFlushKey(copy), ERROR_SUCCESS);
    RegistryStore reread;
    reread.MountFile(u"HKEY_USERS\\Copy", (dir / "foo.reg").string());
    HKEY k = 0;
    // Opening Sub only proves that it survived the save; the next call reuses k for the root,
    // where Added is looked up.
    ASSERT_EQ(reread.OpenKey(HKEY_USERS, u"Copy\\Sub", 0, KEY_READ, &k), ERROR_SUCCESS);
    ASSERT_EQ(reread.OpenKey(HKEY_USERS, u"Copy", 0, KEY_READ, &k), ERROR_SUCCESS);
    EXPECT_EQ(reread.QueryValue(k, u"Added", nullptr, nullptr, &size), ERROR_SUCCESS);
    // The explicit length is needed because the text contains NULs and would otherwise end after
    // the bracket. 22 bytes are the 11 characters of "[HKEY_LOCAL" in UTF-16, so the file kept its
    // first name rather than taking HKEY_USERS\Copy.
    EXPECT_NE(ReadAll(dir / "foo.reg").find(std::string("[\0H\0K\0E\0Y\0_\0L\0O\0C\0A\0L\0", 22)),
              std::string::npos);
}

TEST_F(Registry, ReadersAndAWriterShareTheStore) {
    store->MountEmpty(u"HKEY_LOCAL_MACHINE");
    HKEY base = Create(HKEY_LOCAL_MACHINE, u"Software\\Shared");
    SetString(base, u"v", u"0");
    // The readers only count failures, and the main thread checks the total once they have all
    // finished.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                HKEY k = 0;
                // The query runs only if the open succeeded, so each round adds at most one
                // failure. Four threads of 500 rounds make 2000 opens while the main thread adds
                // keys below the same key.
                if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"Software\\Shared", 0, KEY_READ, &k) !=
                        ERROR_SUCCESS ||
                    RegQueryValueEx(k, u"v", nullptr, nullptr, nullptr) != ERROR_SUCCESS)
                    ++failures;
                RegCloseKey(k);
            }
        });
    for (int i = 0; i < 500; ++i) {
        HKEY k = Create(base, u"K" + FromUtf8(std::to_string(i)));
        SetString(k, u"v", u"x");
        RegCloseKey(k);
    }
    // Joining comes before the count is read, and before the locals that the threads hold by
    // reference go away.
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    // K0 to K499 must all be there, so no creation was lost while readers were active.
    EXPECT_EQ(Subkeys(base).size(), 500u);
}

// ---- helpers for the command-line tool ----------------------------------------------------

TEST(RegistryNames, ParseRegistryPathAndTypeNames) {
    struct Case {
        std::u16string text;
        bool ok;
        HKEY root;
        std::u16string sub;
    };
    // Roots are accepted in short or long form and in any case, and one trailing backslash is
    // dropped. Only the first component counts as the root, so HKLM further along does not help.
    const Case cases[] = {
        {u"HKLM\\Software\\X", true, HKEY_LOCAL_MACHINE, u"Software\\X"},
        {u"hkey_local_machine\\Software\\", true, HKEY_LOCAL_MACHINE, u"Software"},
        {u"HKCU", true, HKEY_CURRENT_USER, u""},
        {u"hkcr\\.txt", true, HKEY_CLASSES_ROOT, u".txt"},
        {u"HKU\\.DEFAULT", true, HKEY_USERS, u".DEFAULT"},
        {u"HKEY_CURRENT_CONFIG\\x", true, HKEY_CURRENT_CONFIG, u"x"},
        {u"HKXX\\Software", false, 0, u""},
        {u"Software\\HKLM", false, 0, u""},
    };
    for (const auto& c : cases) {
        HKEY root = 0;
        std::u16string sub;
        EXPECT_EQ(ParseRegistryPath(c.text, root, sub), c.ok) << ToUtf8(c.text);
        // The outputs are compared only after success; nothing is promised about them when parsing
        // fails.
        if (c.ok) {
            EXPECT_EQ(root, c.root) << ToUtf8(c.text);
            EXPECT_EQ(sub, c.sub) << ToUtf8(c.text);
        }
    }
    EXPECT_EQ(RegTypeName(REG_SZ), u"REG_SZ");
    EXPECT_EQ(RegTypeName(REG_MULTI_SZ), u"REG_MULTI_SZ");
    EXPECT_EQ(RegTypeName(REG_QWORD), u"REG_QWORD");
    // A type without a name is shown as 0x and eight upper-case hexadecimal digits, so unusual
    // types can still be printed.
    EXPECT_EQ(RegTypeName(0xffff0012), u"0xFFFF0012");
    EXPECT_EQ(RootKeyName(HKEY_USERS), u"HKEY_USERS");
}

} // namespace
} // namespace vm::host
