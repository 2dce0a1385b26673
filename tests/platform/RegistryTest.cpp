// The registry object over a synthetic Windows XP target: key paths, typed reads and
// writes with their type checks, multi-strings, the read-only open's fallbacks, key
// moves, subtree sizes, hive loading, the ANSI variant and the hive lock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "platform/AnsiRegistry.h"
#include "platform/BaseRegistry.h"
#include "platform/Exceptions.h"
#include "platform/LockRegistry.h"
#include "platform/Unicode.h"
#include "platform/WideClasses.h"
#include "platform/WideRegistry.h"
#include "platform/WideSysUtils.h"
#include "platform/host/Host.h"
#include "platform/host/RegistryStore.h"
#include "platform/host/Target.h"
#include "tests/support/TestTarget.h"

namespace vm {
namespace {

using test::SyntheticTarget;

const char* const kUserReg = R"(
[Software\\Microsoft] 1700000000
"Str"="text"
"Num"=dword:0000002a
"Bin"=hex:01,02,03,04,05
"Eight"=hex:00,00,00,00,00,00,f8,3f
"Multi"=hex(7):61,00,00,00,62,00,00,00,00,00
"Exp"=str(2):"%SystemRoot%\\x"

[Software\\Microsoft\\Software] 1700000000
"Inner"="deep"

[Software\\Tree\\A] 1700000000
"v1"="1"
"v2"=dword:00000002

[Software\\Tree\\A\\B] 1700000000
"v3"=hex(7):78,00,00,00,00,00

[Software\\Tree\\A\\B\\C] 1700000000

[Software\\Restricted] 1700000000
"Open"="yes"
)";

std::vector<std::u16string> Entries(const TWideStrings& list) {
    std::vector<std::u16string> out;
    for (int i = 0; i < list.Count(); ++i)
        out.push_back(list.Strings(i));
    return out;
}

// The message a call raises, empty when it raises nothing.
std::string Raised(const std::function<void()>& call) {
    try {
        call();
    } catch (const ERegistryException& e) {
        return e.what();
    }
    return {};
}

class RegistryObject : public ::testing::Test {
protected:
    SyntheticTarget target{{}, kUserReg};
    TWideRegistry reg;

    std::u16string UserKey(const std::u16string& path) const {
        return u"HKEY_USERS\\" + host::CurrentTarget()->UserSid() + u"\\" + path;
    }
};

TEST_F(RegistryObject, PathsAreRelativeToTheOpenKeyOrAbsoluteFromTheRoot) {
    EXPECT_EQ(reg.GetRootKey(), HKEY_CURRENT_USER);
    EXPECT_EQ(reg.GetAccess(), KEY_ALL_ACCESS);
    EXPECT_TRUE(reg.GetLazyWrite());

    ASSERT_TRUE(reg.OpenKey(u"\\Software\\Microsoft", false));
    EXPECT_EQ(reg.GetCurrentPath(), u"Software\\Microsoft");
    ASSERT_TRUE(reg.OpenKey(u"Software", false));
    EXPECT_EQ(reg.GetCurrentPath(), u"Software\\Microsoft\\Software");
    EXPECT_EQ(reg.ReadString(u"Inner"), u"deep");

    const HKEY before = reg.GetCurrentKey();
    EXPECT_FALSE(reg.OpenKey(u"Missing", false));
    EXPECT_EQ(reg.GetCurrentKey(), before) << "a failed open changes nothing";
    EXPECT_EQ(reg.GetCurrentPath(), u"Software\\Microsoft\\Software");

    ASSERT_TRUE(reg.OpenKey(u"\\Software", false));
    EXPECT_EQ(reg.GetCurrentPath(), u"Software");
    TWideStringList names;
    reg.GetKeyNames(names);
    EXPECT_EQ(Entries(names), (std::vector<std::u16string>{u"Microsoft", u"Restricted", u"Tree"}));

    ASSERT_TRUE(reg.OpenKey(u"New\\Deeper", true));
    EXPECT_EQ(reg.GetCurrentPath(), u"Software\\New\\Deeper");
    EXPECT_TRUE(reg.KeyExists(u"\\Software\\New\\Deeper"));

    reg.SetRootKey(HKEY_LOCAL_MACHINE);
    EXPECT_EQ(reg.GetCurrentKey(), 0) << "a new root closes the current key";
    EXPECT_EQ(reg.GetCurrentPath(), u"");
    EXPECT_TRUE(reg.KeyExists(u"Software\\Microsoft\\Windows NT\\CurrentVersion"));
    EXPECT_FALSE(reg.KeyExists(u"Software\\Tree"));
}

TEST_F(RegistryObject, TypedReadsCheckTheValueKind) {
    ASSERT_TRUE(reg.OpenKey(u"\\Software\\Microsoft", false));
    EXPECT_EQ(reg.ReadString(u"Str"), u"text");
    EXPECT_EQ(reg.ReadString(u"Exp"), u"%SystemRoot%\\x");
    EXPECT_EQ(reg.ReadString(u"Missing"), u"") << "absent: size -1, no error";
    EXPECT_EQ(reg.ReadInteger(u"Num"), 42);
    EXPECT_TRUE(reg.ReadBool(u"Num"));
    EXPECT_DOUBLE_EQ(reg.ReadFloat(u"Eight"), 1.5);
    EXPECT_EQ(reg.GetDataSize(u"Missing"), -1);
    EXPECT_EQ(reg.GetDataType(u"Multi"), rdUnknown);
    EXPECT_EQ(reg.GetDataType(u"Exp"), rdExpandString);

    BYTE buffer[8] = {};
    EXPECT_EQ(reg.ReadBinaryData(u"Bin", buffer, 5), 5);
    EXPECT_EQ(buffer[4], 5);
    EXPECT_EQ(reg.ReadBinaryData(u"Missing", buffer, 8), 0);

    TWideStringList list;
    reg.ReadMultiString(u"Multi", list);
    EXPECT_EQ(Entries(list), (std::vector<std::u16string>{u"a", u"b", u""}))
        << "the final double NUL leaves a trailing empty entry";

    struct Case {
        const char* what;
        std::function<void()> call;
        std::string message;
    };
    const Case cases[] = {
        {"integer of a string", [&] { reg.ReadInteger(u"Str"); }, "Invalid data type for 'Str'"},
        {"integer of a short string",
         [&] {
             reg.WriteString(u"Tiny", u"x");
             reg.ReadInteger(u"Tiny");
         },
         "Invalid data type for 'Tiny'"},
        {"string of an integer", [&] { reg.ReadString(u"Num"); }, "Invalid data type for 'Num'"},
        {"float of five bytes", [&] { reg.ReadFloat(u"Bin"); }, "Invalid data type for 'Bin'"},
        {"date of an integer", [&] { reg.ReadDateTime(u"Num"); }, "Invalid data type for 'Num'"},
        {"absent integer", [&] { reg.ReadInteger(u"Missing"); },
         "Failed to get data for 'Missing'"},
        {"binary into a small buffer", [&] { reg.ReadBinaryData(u"Bin", buffer, 4); },
         "Invalid data type for 'Bin'"},
        {"binary of a string", [&] { reg.ReadBinaryData(u"Str", buffer, 8); },
         "Invalid data type for 'Str'"},
        {"list of a string", [&] { reg.ReadMultiString(u"Str", list); }, "String list expected"},
        {"absent list", [&] { reg.ReadMultiString(u"Missing", list); },
         "Unable read MULTI_SZ value: " + ToUtf8(WideSysErrorMessage(ERROR_FILE_NOT_FOUND))},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Raised(c.call), c.message) << c.what;
}

TEST_F(RegistryObject, WritesKeepTheirKindAndReadOnlyKeysRefuseThem) {
    ASSERT_TRUE(reg.OpenKey(u"\\Software\\Written", true));
    reg.WriteString(u"S", u"hello");
    reg.WriteExpandString(u"E", u"%TEMP%");
    reg.WriteInteger(u"I", -7);
    reg.WriteBool(u"B", true);
    reg.WriteFloat(u"F", 2.25);
    reg.WriteCurrency(u"C", 123456789);
    const BYTE bytes[] = {9, 8, 7};
    reg.WriteBinaryData(u"Bin", bytes, 3);
    TWideStringList list;
    list.Add(u"one");
    list.Add(u"");
    list.Add(u"three");
    reg.WriteMultiString(u"M", list);

    EXPECT_EQ(reg.ReadString(u"S"), u"hello");
    EXPECT_EQ(reg.GetDataSize(u"S"), 12) << "characters and the NUL, two bytes each";
    EXPECT_EQ(reg.GetDataType(u"E"), rdExpandString);
    EXPECT_EQ(reg.ReadInteger(u"I"), -7);
    EXPECT_TRUE(reg.ReadBool(u"B"));
    EXPECT_DOUBLE_EQ(reg.ReadFloat(u"F"), 2.25);
    EXPECT_EQ(reg.ReadCurrency(u"C"), 123456789);
    EXPECT_EQ(reg.GetDataType(u"Bin"), rdBinary);
    TWideStringList back;
    reg.ReadMultiString(u"M", back);
    EXPECT_EQ(Entries(back), (std::vector<std::u16string>{u"one", u"", u"three", u""}));
    EXPECT_EQ(reg.GetDataSize(u"M"), 2 * 12) << "one\\0\\0three\\0\\0";

    EXPECT_TRUE(reg.DeleteValue(u"S"));
    EXPECT_FALSE(reg.ValueExists(u"S"));
    EXPECT_FALSE(reg.DeleteValue(u"S"));

    ASSERT_TRUE(reg.OpenKeyReadOnly(u"\\Software\\Written"));
    EXPECT_EQ(reg.GetAccess(), KEY_READ);
    EXPECT_EQ(Raised([&] { reg.WriteInteger(u"I", 1); }), "Failed to set data for 'I'");
    EXPECT_EQ(Raised([&] { reg.WriteMultiString(u"M", list); }),
              "Unable to write MULTI_SZ value: " +
                  ToUtf8(WideSysErrorMessage(ERROR_ACCESS_DENIED)));
    EXPECT_EQ(reg.ReadInteger(u"I"), -7);

    reg.SetRootKey(HKEY_USERS);
    EXPECT_EQ(Raised([&] { reg.CreateKey(u"\\NotAHive"); }), "Failed to create key \\NotAHive")
        << "keys outside every hive are never writable";
}

TEST_F(RegistryObject, OpenKeyReadOnlyFallsBackToNarrowerAccess) {
    const std::u16string restricted = UserKey(u"Software\\Restricted");
    struct Case {
        DWORD granted;
        bool opens;
        DWORD access;
    };
    const Case cases[] = {
        {KEY_ALL_ACCESS, true, KEY_READ},
        {READ_CONTROL | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE, true, 0x20009},
        {KEY_QUERY_VALUE, true, KEY_QUERY_VALUE},
        {KEY_SET_VALUE, false, KEY_ALL_ACCESS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.granted);
        ASSERT_TRUE(host::CurrentRegistry().RestrictKeyAccess(restricted, c.granted));
        TWideRegistry r;
        EXPECT_EQ(r.OpenKeyReadOnly(u"Software\\Restricted"), c.opens);
        EXPECT_EQ(r.GetAccess(), c.access);
        if (c.opens) {
            EXPECT_EQ(r.ReadString(u"Open"), u"yes");
        }
    }
    // KeyExists asks for read-control, enumerate and query access and restores Access.
    ASSERT_TRUE(host::CurrentRegistry().RestrictKeyAccess(restricted, KEY_QUERY_VALUE));
    EXPECT_FALSE(reg.KeyExists(u"Software\\Restricted"));
    ASSERT_TRUE(host::CurrentRegistry().RestrictKeyAccess(restricted, 0x20009));
    EXPECT_TRUE(reg.KeyExists(u"Software\\Restricted"));
    EXPECT_EQ(reg.GetAccess(), KEY_ALL_ACCESS);
    EXPECT_FALSE(reg.OpenKey(u"Software\\Restricted", false)) << "full access is refused";
}

TEST_F(RegistryObject, MoveKeyCopiesTheSubtreeAndRenameValueKeepsTheType) {
    ASSERT_TRUE(reg.OpenKey(u"\\Software\\Microsoft", false));
    reg.MoveKey(u"\\Software\\Tree\\A", u"\\Software\\Tree\\Moved", true);
    EXPECT_EQ(reg.GetCurrentPath(), u"Software\\Microsoft") << "the current key stays";
    EXPECT_FALSE(reg.KeyExists(u"\\Software\\Tree\\A"));
    ASSERT_TRUE(reg.OpenKey(u"\\Software\\Tree\\Moved\\B", false));
    TWideStringList list;
    reg.ReadMultiString(u"v3", list);
    EXPECT_EQ(Entries(list), (std::vector<std::u16string>{u"x", u""}));
    EXPECT_TRUE(reg.KeyExists(u"C"));
    ASSERT_TRUE(reg.OpenKey(u"\\Software\\Tree\\Moved", false));
    EXPECT_EQ(reg.ReadInteger(u"v2"), 2);

    // Only onto a free name, and never into the key's own subtree.
    reg.MoveKey(u"B", u"B\\Inside", false);
    EXPECT_FALSE(reg.KeyExists(u"B\\Inside"));
    reg.MoveKey(u"\\Software\\Tree\\Moved", u"\\Software\\Microsoft", true);
    EXPECT_TRUE(reg.KeyExists(u"\\Software\\Tree\\Moved")) << "the target exists: nothing moves";

    reg.RenameValue(u"v3", u"x"); // absent: nothing
    ASSERT_TRUE(reg.OpenKey(u"B", false));
    reg.RenameValue(u"v3", u"renamed");
    EXPECT_FALSE(reg.ValueExists(u"v3"));
    reg.ReadMultiString(u"renamed", list);
    EXPECT_EQ(Entries(list), (std::vector<std::u16string>{u"x", u""}));

    EXPECT_TRUE(reg.DeleteKey(u"\\Software\\Tree")) << "recursively";
    EXPECT_FALSE(reg.KeyExists(u"\\Software\\Tree"));
}

TEST_F(RegistryObject, KeyInfoAndSubtreeSize) {
    ASSERT_TRUE(reg.OpenKey(u"\\Software\\Tree\\A", false));
    TRegKeyInfo info;
    ASSERT_TRUE(reg.GetKeyInfo(info));
    EXPECT_EQ(info.NumSubKeys, 1u);
    EXPECT_EQ(info.NumValues, 2u);
    EXPECT_EQ(info.MaxValueLen, 2u);
    EXPECT_EQ(info.MaxDataLen, 4u);
    EXPECT_TRUE(reg.HasSubKeys());
    TWideStringList names;
    reg.GetValueNames(names);
    EXPECT_EQ(Entries(names), (std::vector<std::u16string>{u"v1", u"v2"}));

    // A: 2 values + 1 subkey; B: 1 value + 1 subkey; C: nothing.
    EXPECT_EQ(RegistrySubtreeSize(HKEY_CURRENT_USER, u"Software\\Tree\\A"), 5);
    EXPECT_EQ(RegistrySubtreeSize(HKEY_CURRENT_USER, u"Software\\Tree"), 6);
    EXPECT_EQ(RegistrySubtreeSize(HKEY_CURRENT_USER, u"Software\\Nowhere"), 0);
    EXPECT_EQ(RegistrySubtreeSize(HKEY_CURRENT_USER, u""), 0);
}

TEST_F(RegistryObject, CloseKeyFlushesUnlessLazy) {
    const std::string userReg = target.Root() + "/user.reg";
    ASSERT_TRUE(reg.OpenKey(u"\\Software\\Microsoft", false));
    reg.WriteString(u"Lazy", u"not yet");
    reg.CloseKey();
    EXPECT_EQ(test::ReadFile(userReg).find("Lazy"), std::string::npos);
    reg.SetLazyWrite(false);
    ASSERT_TRUE(reg.OpenKey(u"\\Software\\Microsoft", false));
    reg.WriteString(u"Eager", u"now");
    reg.CloseKey();
    const std::string saved = test::ReadFile(userReg);
    EXPECT_NE(saved.find("\"Eager\"=\"now\""), std::string::npos);
    EXPECT_NE(saved.find("\"Lazy\""), std::string::npos) << "the whole hive is saved";
}

TEST_F(RegistryObject, HiveFilesLoadUnderUsersAndUnloadAgain) {
    target.AddFile("C:\\hives\\export.reg",
                   "Windows Registry Editor Version 5.00\r\n\r\n"
                   "[HKEY_USERS\\Exported]\r\n\r\n"
                   "[HKEY_USERS\\Exported\\Software]\r\n\"Name\"=\"exported\"\r\n\r\n"
                   "[HKEY_USERS\\Exported\\Console]\r\n");
    target.AddFile("C:\\hives\\wine.reg", "WINE REGISTRY Version 2\n;; All keys relative to "
                                          "\\\\User\\\\S-1-5-21-1\n\n"
                                          "[Environment] 1700000000\n\"TEMP\"=\"C:\\\\t\"\n\n"
                                          "[Software\\\\Wine] 1700000000\n");
    target.AddFile("C:\\hives\\junk.reg", "not a registry file\n");

    struct Case {
        std::u16string file;
        std::vector<std::u16string> keys;
    };
    const Case cases[] = {
        {u"C:\\hives\\export.reg", {u"Console", u"Software"}},
        {FromUtf8(target.HostPath("C:\\hives\\wine.reg")), {u"Environment", u"Software"}},
    };
    TWideLockRegistry locked;
    locked.SetRootKey(HKEY_USERS);
    for (const auto& c : cases) {
        SCOPED_TRACE(ToUtf8(c.file));
        ASSERT_EQ(locked.LoadHive(u"\\VMKX_Test", c.file), ERROR_SUCCESS);
        ASSERT_TRUE(locked.OpenKeyReadOnly(u"VMKX_Test"));
        TWideStringList keys;
        locked.GetKeyNames(keys);
        EXPECT_EQ(Entries(keys), c.keys);
        EXPECT_EQ(locked.LoadHive(u"VMKX_Test", c.file), LONG(ERROR_ALREADY_EXISTS));
        locked.CloseKey();
        EXPECT_EQ(locked.UnLoadHive(u"VMKX_Test"), ERROR_SUCCESS);
        EXPECT_FALSE(locked.KeyExists(u"VMKX_Test"));
    }
    EXPECT_EQ(locked.LoadHive(u"Junk", u"C:\\hives\\junk.reg"), LONG(ERROR_BADDB));
    EXPECT_EQ(locked.LoadHive(u"Gone", u"C:\\hives\\missing.reg"), LONG(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(locked.UnLoadHive(u"Gone"), LONG(ERROR_FILE_NOT_FOUND));

    // The Boolean operations of every registry object do the same.
    reg.SetRootKey(HKEY_USERS);
    ASSERT_TRUE(reg.LoadKey(u"Plain", u"c:\\HIVES\\export.reg"));
    EXPECT_TRUE(reg.KeyExists(u"Plain\\Software"));
    EXPECT_TRUE(reg.UnLoadKey(u"\\Plain"));
    EXPECT_FALSE(reg.UnLoadKey(u"Plain"));
    EXPECT_FALSE(reg.LoadKey(u"Other", u"D:\\nowhere.reg"));
}

TEST_F(RegistryObject, AnsiRegistryPassesTextThroughTheCodePage) {
    ASSERT_EQ(host::GetACP(), 1252u);
    TAnsiRegistry ansi;
    ASSERT_TRUE(ansi.OpenKey(u"\\Software\\Ansi", true));
    ansi.WriteString(u"Caf\u00e9 \u03a9", u"\u00e9t\u00e9 \u2603");
    TWideStringList names;
    ansi.GetValueNames(names);
    EXPECT_EQ(Entries(names), (std::vector<std::u16string>{u"Caf\u00e9 ?"}));
    EXPECT_EQ(ansi.ReadString(u"Caf\u00e9 ?"), u"\u00e9t\u00e9 ?");
    EXPECT_EQ(ansi.GetDataSize(u"Caf\u00e9 ?"), 6) << "one byte per character and the NUL";

    TWideStringList list;
    list.Add(u"a\u00e9");
    list.Add(u"b");
    ansi.WriteMultiString(u"M", list);
    EXPECT_EQ(ansi.GetDataSize(u"M"), 6) << "a\u00e9\\0b\\0\\0";
    TWideStringList back;
    ansi.ReadMultiString(u"M", back);
    EXPECT_EQ(Entries(back), (std::vector<std::u16string>{u"a\u00e9", u"b", u""}));
    BYTE bytes[8] = {};
    EXPECT_EQ(ansi.ReadBinaryData(u"M", bytes, 8), 6);
    EXPECT_EQ(bytes[1], 0xE9);

    // The wide object sees what the ANSI calls stored.
    ASSERT_TRUE(reg.OpenKey(u"\\Software\\Ansi", false));
    EXPECT_EQ(reg.ReadString(u"Caf\u00e9 ?"), u"\u00e9t\u00e9 ?");
    EXPECT_EQ(reg.GetDataSize(u"M"), 12);
    EXPECT_EQ(Raised([&] { ansi.ReadInteger(u"M"); }), "Invalid data type for 'M'");
}

TEST_F(RegistryObject, FactoriesFollowTheFamily) {
    EXPECT_NE(dynamic_cast<TWideRegistry*>(CreateRegistry(KEY_READ).get()), nullptr);
    const auto locked = CreateLockRegistry();
    ASSERT_NE(AsLockRegistry(locked.get()), nullptr);
    EXPECT_EQ(locked->GetAccess(), 0xF003Fu);
    EXPECT_EQ(AsLockRegistry(&reg), nullptr);
    EXPECT_FALSE(reg.RegistryConnect(u"\\\\elsewhere"));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    EXPECT_FALSE(reg.RestoreKey(u"Software", u"C:\\x.reg"));
    ASSERT_TRUE(reg.RegistryConnect(u""));
    EXPECT_TRUE(reg.KeyExists(u"Software\\Microsoft"));
}

TEST(LockRegistry, SecondObjectWaitsUntilTheFirstIsDestroyed) {
    SyntheticTarget target;
    auto first = std::make_unique<TWideLockRegistry>();
    std::atomic<bool> constructed{false};
    std::thread other([&] {
        TWideLockRegistry second;
        constructed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_FALSE(constructed);
    first.reset();
    other.join();
    EXPECT_TRUE(constructed);
}

TEST(LockRegistry, ObjectsOfOneThreadNestAndReleaseWithTheLastOne) {
    SyntheticTarget target;
    auto outer = std::make_unique<TWideLockRegistry>();
    auto inner = std::make_unique<TAnsiLockRegistry>(); // returns: the thread holds the lock
    std::atomic<bool> constructed{false};
    std::thread other([&] {
        TWideLockRegistry elsewhere;
        constructed = true;
    });
    outer.reset(); // out of order: the lock stays with the thread
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_FALSE(constructed);
    inner.reset();
    other.join();
    EXPECT_TRUE(constructed);
}

} // namespace
} // namespace vm
