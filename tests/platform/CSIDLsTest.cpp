// Special folders and user profiles: profile hives under HKEY_USERS, the special-folder
// table, its refresh thread, and the folders of a real Wine prefix.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/BaseRegistry.h"
#include "platform/CSIDLRefreshThread.h"
#include "platform/CSIDLs.h"
#include "platform/Errors.h"
#include "platform/Exceptions.h"
#include "platform/LockRegistry.h"
#include "platform/MapAllUsers.h"
#include "platform/Platform.h"
#include "platform/Unicode.h"
#include "platform/WideSysUtils.h"
#include "platform/host/Target.h"
#include "tests/support/TestTarget.h"

namespace vm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Lines = std::vector<std::u16string>;

constexpr const char16_t* kRootSid = u"S-1-5-21-0-0-0-1000"; // the target's own user
constexpr const char16_t* kBobSid = u"S-1-5-21-0-0-0-1001";  // a hive file, not logged on
// A hive loaded by the profile collection sits under this prefixed name, while a logged-on user's
// key is the bare SID. The two can therefore be told apart under HKEY_USERS.
const std::u16string kBobHiveKey = u"VMKX_Profile_" + std::u16string(kBobSid);

Lines Entries(const TWideStrings& list) {
    Lines out;
    for (int i = 0; i < list.Count(); ++i)
        out.push_back(list.Get(i));
    return out;
}

bool UnderUsers(const std::u16string& name) {
    auto registry = CreateRegistry(KEY_READ);
    registry->SetRootKey(HKEY_USERS);
    return registry->KeyExists(u"\\" + name);
}

// Writes the byte-order mark FF FE and then each unit low byte first, so W becomes 57 00, the form
// in which regedit saves version 5.00 exports.
std::string Utf16File(std::u16string_view text) {
    std::string out = "\xFF\xFE";
    for (const char16_t c : text) {
        out.push_back(static_cast<char>(c & 0xFF));
        out.push_back(static_cast<char>(c >> 8));
    }
    return out;
}

// Three profiles: root, logged on (the target's user); bob, whose hive is a regedit
// export; carol, whose hive file is missing.
const char* const kMachine = R"(
[Software\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList] 1700000000
"AllUsersProfile"="All Users"

[Software\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\S-1-5-21-0-0-0-1000] 1700000000
"ProfileImagePath"=str(2):"%SystemDrive%\\users\\root"

[Software\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\S-1-5-21-0-0-0-1001] 1700000000
"ProfileImagePath"="C:\\users\\bob"

[Software\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\S-1-5-21-0-0-0-1002] 1700000000
"ProfileImagePath"="C:\\users\\carol"

[Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders] 1700000000
"Common AppData"="C:\\users\\All Users\\Application Data"
"Common Programs"="C:\\users\\All Users\\Start Menu\\Programs"

[Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders] 1700000000
"Common Documents"=str(2):"%ALLUSERSPROFILE%\\Documents"

[Software\\Microsoft\\Windows\\CurrentVersion] 1700000000
"ProgramFilesDir"="c:\\program files"
)";

const char* const kRootUser = R"(
[Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders] 1700000000
"AppData"="C:\\users\\root\\Application Data"
"Cookies"="C:\\users\\root\\Cookies"
"Local Settings"="C:\\users\\root\\Local Settings"
"My Pictures"="C:\\users\\root\\My Documents\\My Pictures"
)";

// The key names carry the plain SID although the tests find the hive under the prefixed name.
// Count is 0x2a, read back as 42, and Cookies appears only under User Shell Folders to test that
// fallback.
const std::u16string kBobExport =
    u"Windows Registry Editor Version 5.00\r\n\r\n"
    u"[HKEY_USERS\\S-1-5-21-0-0-0-1001]\r\n\r\n"
    u"[HKEY_USERS\\S-1-5-21-0-0-0-1001\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\"
    u"Shell Folders]\r\n"
    u"\"AppData\"=\"C:\\\\users\\\\bob\\\\Application Data\"\r\n"
    u"\"Count\"=dword:0000002a\r\n\r\n"
    u"[HKEY_USERS\\S-1-5-21-0-0-0-1001\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\"
    u"User Shell Folders]\r\n"
    u"\"Cookies\"=\"%USERPROFILE%\\\\Cookies\"\r\n";

// GoogleTest builds a new fixture for each test, so a hive file replaced or a value written in one
// test does not reach the next.
class Profiles : public ::testing::Test {
protected:
    Profiles()
        : target_(kMachine, kRootUser,
                  {"C:\\users\\root\\", "C:\\Program Files\\", "C:\\users\\carol\\"}) {
        // Profile hive names are found whatever their letter case.
        target_.AddFile("C:\\users\\bob\\NTUSER.DAT", Utf16File(kBobExport));
    }

    test::SyntheticTarget target_;
};

// The inner block exists for its closing brace: destroying the collection must unload bob's hive,
// and the checks after it look for that. Logged-on profiles come first, then those whose hive Map
// loads itself, which fixes the indexes used below.
TEST_F(Profiles, MapListsLoggedOnUsersThenLoadsTheOthers) {
    {
        TAllUsers users;
        ASSERT_TRUE(users.Map());
        ASSERT_EQ(users.Count(), 2); // carol has no hive file

        TAllUserItem& root = users.Items(0);
        EXPECT_EQ(root.Sid(), kRootSid);
        EXPECT_EQ(root.KeyName(), kRootSid);
        EXPECT_TRUE(root.AlreadyLoaded());
        EXPECT_TRUE(root.HiveFile().empty());
        EXPECT_EQ(root.ProfilePath(), u"%SystemDrive%\\users\\root");

        TAllUserItem& bob = users.Items(1);
        EXPECT_EQ(bob.Sid(), kBobSid);
        EXPECT_EQ(bob.KeyName(), kBobHiveKey);
        EXPECT_FALSE(bob.AlreadyLoaded());
        EXPECT_TRUE(bob.Mounted());
        EXPECT_TRUE(SameText(bob.HiveFile(), u"C:\\users\\bob\\NTUser.dat"));
        EXPECT_TRUE(UnderUsers(kBobHiveKey));
        EXPECT_EQ(users.FindUser(u"vmkx_profile_s-1-5-21-0-0-0-1001"), &bob);
        EXPECT_EQ(users.FindUser(kRootSid), &root);
        EXPECT_EQ(users.FindUser(u"S-1-5-21-0-0-0-1002"), nullptr);

        const std::u16string shell =
            u"\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
        struct Case {
            const char16_t* name;
            std::uint16_t kind;
            std::uint16_t gotKind; // uvEmpty: left unassigned
        };
        // The stored type must match the requested one: a string asked for as an integer, a number
        // asked for as a string and a missing name all leave the value empty, with no conversion.
        const Case cases[] = {
            {u"AppData", uvString, uvString}, {u"Count", uvInteger, uvInteger},
            {u"Count", uvString, uvEmpty},    {u"AppData", uvInteger, uvEmpty},
            {u"Missing", uvString, uvEmpty},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(ToUtf8(c.name) + " as " + std::to_string(c.kind));
            TUserValue value;
            value.SetBoolean(true); // whatever it held before
            ReadUserValue(bob, shell, c.kind, value, c.name);
            EXPECT_EQ(value.Kind(), c.gotKind);
        }
        TUserValue value;
        ReadUserValue(bob, shell.substr(1), uvString, value, u"AppData");
        EXPECT_EQ(value.AsString(), u"C:\\users\\bob\\Application Data");
        ReadUserValue(bob, shell, uvInteger, value, u"Count");
        EXPECT_EQ(value.AsInteger(), 42);
        // The same object still holds 42 from the read above, so an unassigned result shows that a
        // missing key clears it.
        ReadUserValue(bob, u"Software\\Missing", uvString, value, u"AppData");
        EXPECT_FALSE(value.Assigned());
    }
    // Freed with the collection: the hive it loaded is gone, the logged-on one stays.
    EXPECT_FALSE(UnderUsers(kBobHiveKey));
    EXPECT_TRUE(UnderUsers(kRootSid));

    TAllUsers loggedOn;
    // Set before Map, this keeps the collection from loading hives, so only users already under
    // HKEY_USERS are listed.
    loggedOn.SetSkipUnloaded(true);
    ASSERT_TRUE(loggedOn.Map());
    ASSERT_EQ(loggedOn.Count(), 1);
    EXPECT_EQ(loggedOn.Items(0).Sid(), kRootSid);
}

TEST_F(Profiles, AStaleHiveCountsAsLoggedOnUntilTheCleanUpUnloadsIt) {
    {
        // As an earlier run that ended without unloading would have left it.
        auto registry = CreateLockRegistry();
        registry->SetRootKey(HKEY_USERS);
        // LoadHive is given the file's path on the host, not its C: path in the target, and the
        // prefixed key name that the collection would have used.
        ASSERT_EQ(
            AsLockRegistry(registry.get())
                ->LoadHive(kBobHiveKey, FromUtf8(target_.HostPath("C:\\users\\bob\\NTUSER.DAT"))),
            ERROR_SUCCESS);
    }
    {
        TAllUsers users;
        users.SetSkipUnloaded(true);
        ASSERT_TRUE(users.Map());
        TAllUserItem* bob = users.FindUser(kBobSid);
        ASSERT_NE(bob, nullptr);
        EXPECT_TRUE(bob->AlreadyLoaded());
        EXPECT_EQ(bob->KeyName(), kBobHiveKey);
        EXPECT_EQ(bob->ProfilePath(), u"C:\\users\\bob");
        EXPECT_EQ(UserFolderPath(*bob, 26), u"C:\\users\\bob\\Application Data");
    }
    EXPECT_TRUE(UnderUsers(kBobHiveKey)); // never unloaded by whoever found it loaded
    CleanStaleProfileHives();
    EXPECT_FALSE(UnderUsers(kBobHiveKey));
    EXPECT_TRUE(UnderUsers(kRootSid));
}

TEST_F(Profiles, AHiveThatCannotLoadIsLeftOutWithAWarning) {
    // Replaces the hive the fixture made, so the file is found but its content is refused. Carol
    // differs: she has no file, and Map passes her over without reporting failure.
    target_.AddFile("C:\\users\\bob\\NTUSER.DAT", "not a registry file");
    std::vector<std::string> warnings;
    static const char kOwner = 0;
    const ErrorCallback recorder(
        &kOwner, [&](ErrorLevel, const std::u16string&, const std::u16string& message) {
            warnings.push_back(ToUtf8(message));
        });
    GeneralError().Subscribe(recorder, MakeLevelSet({elWarning}));
    TAllUsers users;
    const bool mapped = users.Map();
    // Unsubscribed before the first assertion, because ASSERT_EQ returns from the test at once and
    // would leave a callback that refers to the destroyed warnings vector.
    GeneralError().Unsubscribe(recorder);
    // False means that a hive failed to load, not that the list is empty: the logged-on user is
    // still there.
    EXPECT_FALSE(mapped);
    ASSERT_EQ(users.Count(), 1);
    EXPECT_EQ(users.Items(0).Sid(), kRootSid);
    EXPECT_FALSE(warnings.empty());
    EXPECT_FALSE(UnderUsers(kBobHiveKey));
}

// Per-user ids list one path per profile; administrators see every profile, other
// accounts only those logged on.
TEST_F(Profiles, TableHasAPathPerProfileForPerUserIds) {
    TCSIDLs csidls;
    struct Case {
        int id;
        Lines all; // as administrator; the other view is the first entry alone
    };
    // Table paths are lower case and end in a backslash, so a folder without a value is a lone
    // backslash. For id -4 the table appends temp to Local Settings: root gets a full path, and
    // bob, who has no such value, just temp.
    const Case cases[] = {
        {26, {u"c:\\users\\root\\application data\\", u"c:\\users\\bob\\application data\\"}},
        // bob has only "User Shell Folders", expanded with his own profile folder
        {33, {u"c:\\users\\root\\cookies\\", u"c:\\users\\bob\\cookies\\"}},
        {16, {u"\\", u"\\"}}, // no value anywhere
        {-4, {u"c:\\users\\root\\local settings\\temp\\", u"temp\\"}},
        {40, {u"c:\\users\\root\\", u"c:\\users\\bob\\"}},
    };
    const std::pair<int, std::u16string> machineWide[] = {
        {35, u"c:\\users\\all users\\application data\\"},
        {46, u"c:\\users\\all users\\documents\\"}, // from "User Shell Folders"
        {45, u"\\"},
        {38, u"c:\\program files\\"},
        {36, u"c:\\windows\\"},
        {-2, u"c:\\windows\\"},
        {-5, u"\\"},
    };
    for (const bool administrator : {true, false}) {
        SCOPED_TRACE(administrator ? "administrator" : "ordinary account");
        // One table serves both rounds, so the override has to be set before Rebuild, which fills
        // the table for that view.
        csidls.SetAdministratorOverride(administrator);
        // Holding the lock over the rebuild and the reads keeps a refresh from changing the lists
        // between two checks.
        TCSIDLsLock lock(csidls);
        csidls.Rebuild(); // re-entrant: the lock is this thread's already
        for (const auto& c : cases) {
            SCOPED_TRACE(c.id);
            EXPECT_EQ(Entries(lock.Folder(c.id)), administrator ? c.all : Lines{c.all[0]});
        }
        for (const auto& [id, path] : machineWide) {
            SCOPED_TRACE(id);
            EXPECT_EQ(Entries(lock.Folder(id)), Lines{path});
        }
        EXPECT_FALSE(UnderUsers(kBobHiveKey)); // loaded for the rebuild only
    }
}

// Unlike the table, this call answers for the current user alone, does not lower the letter case,
// adds no backslash at the end and gives an empty string for a folder without a value, such as id
// 16.
TEST_F(Profiles, SpecialFolderPathAnswersAsTheShell) {
    const std::pair<int, std::u16string> cases[] = {
        {38, u"c:\\Program Files"}, // the folder's spelling on disk; the drive as given
        {42, u"c:\\Program Files"}, // no x86 value: the native one
        {43, u"C:\\Program Files\\Common Files"},
        {39, u"C:\\users\\root\\My Documents\\My Pictures"},
        {26, u"C:\\users\\root\\Application Data"},
        {40, u"C:\\users\\root"},
        {20, u"C:\\windows\\Fonts"},
        {37, u"C:\\windows\\system32"},
        {41, u"C:\\windows\\system32"}, // no SysWOW64: a 32-bit Windows
        {16, u""},
        {1, u""}, // a virtual folder
        {-3, u"C:"},
        {-5, u""},
    };
    for (const auto& [id, path] : cases) {
        SCOPED_TRACE(id);
        EXPECT_EQ(SpecialFolderPath(id), path);
    }
    // Walks the whole id range, so an id that is wrongly per-user fails as surely as one that is
    // missing from the list.
    for (int id = kFirstFolderId; id <= kLastFolderId; ++id) {
        const bool perUser = id == -4 || id == 0 || id == 2 || id == 5 || id == 6 || id == 7 ||
                             id == 11 || id == 16 || id == 26 || id == 28 || id == 32 || id == 33 ||
                             id == 34 || id == 40;
        EXPECT_EQ(IsPerUserFolder(id), perUser) << id;
    }
}

TEST_F(Profiles, OnlyPrivilegedAccountsEnablePrivileges) {
    ASSERT_EQ(::geteuid(), 0u) << "the privileged half needs root";
    EXPECT_TRUE(EnablePrivilege(u"SeRestorePrivilege", true));
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    // An unknown name fails even for root, and with a different error from a known privilege the
    // account does not hold, which the child checks.
    EXPECT_FALSE(EnablePrivilege(u"SeNoSuchPrivilege", true));
    EXPECT_EQ(GetLastError(), ERROR_NONE_MAPPED);

    // Once all three user ids are changed the process cannot become root again, so a child gives
    // the account up and the test program keeps its own for later tests.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Exit code 3 means the ids could not be changed, 1 that the privilege call answered
        // wrongly. _exit skips the exit handlers and stream buffers inherited from the parent,
        // which would otherwise run or print twice.
        if (::setresuid(65534, 65534, 65534) != 0)
            ::_exit(3);
        const bool enabled = EnablePrivilege(u"SeRestorePrivilege", true);
        ::_exit(!enabled && GetLastError() == ERROR_NOT_ALL_ASSIGNED ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(Profiles, RefreshThreadRebuildsTheTableAfterTheNewInterval) {
    // One "minute" is 100 ms here; the first refresh would come after 60 of them.
    TCSIDLs csidls(100ms);
    csidls.SetAdministratorOverride(false);
    {
        TCSIDLsLock lock(csidls);
        ASSERT_EQ(Entries(lock.Folder(26)), Lines{u"c:\\users\\root\\application data\\"});
    }
    auto registry = CreateRegistry();
    registry->SetRootKey(HKEY_CURRENT_USER);
    ASSERT_TRUE(registry->OpenKey(
        u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders", false));
    registry->WriteString(u"AppData", u"C:\\Elsewhere");
    registry->CloseKey();

    // The new interval has to reach a wait already begun. One unit is 100 ms, while the 60 units
    // set at first would take 6 s, beyond the 4 s deadline.
    csidls.RefreshThread().SetInterval(1);
    const auto deadline = std::chrono::steady_clock::now() + 4s; // well before 60 units
    Lines got;
    while (std::chrono::steady_clock::now() < deadline) {
        {
            // Taken afresh in each round and released before the sleep, so that the thread can
            // rebuild the table between two looks.
            TCSIDLsLock lock(csidls);
            got = Entries(lock.Folder(26));
        }
        if (got == Lines{u"c:\\elsewhere\\"})
            break;
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(got, Lines{u"c:\\elsewhere\\"});
}

TEST(CSIDLRefreshThread, ACallbackThatRaisesDoesNotStopTheThread) {
    std::atomic<int> calls{0};
    {
        TCSIDLRefreshThread thread(
            [&] {
                // fetch_add returns the count before the increment, so the first call alone sees 0
                // and throws.
                if (calls.fetch_add(1) == 0)
                    throw WideException("first refresh fails");
            },
            1ms);
        EXPECT_EQ(thread.Interval(), 60);
        thread.SetInterval(1);
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (calls.load() < 3 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
    }
    EXPECT_GE(calls.load(), 3);
    // Leaving the block destroyed the thread object, which must have ended the thread. At 1 ms a
    // unit, a thread still running would have time for many more calls in the 20 ms below.
    const int afterStop = calls.load();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(calls.load(), afterStop);
}

// ---- the real Wine prefix ---------------------------------------------------------

// The "name"="value" lines of one section of a Wine registry file, unescaped.
std::map<std::string, std::string> Section(const std::string& file, const std::string& key) {
    std::ifstream in(file);
    std::map<std::string, std::string> values;
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '[') {
            // The caller passes the key as the file writes it, with doubled backslashes. Comparing
            // only the start of the line ignores the timestamp, and including the closing bracket
            // keeps a key from matching its subkeys.
            inside = line.rfind("[" + key + "]", 0) == 0;
            continue;
        }
        if (!inside || line.size() < 2 || line[0] != '"')
            continue;
        // Only values stored as plain strings have this sequence; a dword or str(2) line has
        // another character after the equals sign and is skipped.
        const auto eq = line.find("\"=\"");
        if (eq == std::string::npos)
            continue;
        std::string value;
        for (std::size_t i = eq + 3; i + 1 < line.size(); ++i) {
            if (line[i] == '\\')
                ++i;
            value += line[i];
        }
        values[line.substr(1, eq - 1)] = value;
    }
    return values;
}

TEST(WinePrefixFolders, TableMatchesThePrefixShellFolders) {
    const std::string fixture = test::WinePrefixFixture();
    test::ScratchDir dir;
    for (const char* name : {"system.reg", "user.reg", "userdef.reg"})
        fs::copy_file(fixture + "/" + name, dir / name);
    // copy_file carries the permission bits over, so a read-only fixture gives a copy that an
    // ordinary account could not open for appending.
    fs::permissions(dir / "user.reg", fs::perms::owner_write, fs::perm_options::add);
    // Wine 8 reports Windows 7, which the system refuses; the prefix's own version
    // setting makes it an XP.
    std::ofstream(dir / "user.reg", std::ios::app)
        << "\n[Software\\\\Wine] 1700000000\n\"Version\"=\"winxp\"\n";
    fs::create_directories(dir / "dosdevices");
    fs::create_directories(dir / "drive_c");
    // A Wine prefix maps drive letters through links in dosdevices. The relative target counts
    // from that folder, so ../drive_c is the folder made above.
    fs::create_directory_symlink("../drive_c", dir / "dosdevices/c:");
    InitializePlatform(host::Target::Open(dir.Path()));

    // Expected paths come from the small parser above and not from the table's own registry
    // access, so one mistake cannot hide in both.
    const auto shell = Section(fixture + "/user.reg",
                               "Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Explorer\\\\"
                               "Shell Folders");
    const auto profile =
        Section(fixture + "/system.reg", "Software\\\\Microsoft\\\\Windows NT\\\\CurrentVersion\\\\"
                                         "ProfileList\\\\S-1-5-21-0-0-0-1000");
    ASSERT_TRUE(shell.count("AppData"));
    ASSERT_TRUE(profile.count("ProfileImagePath"));
    auto entry = [](const std::string& path) { return WideLowerCase(FromUtf8(path)) + u"\\"; };
    const auto localSettings = shell.find("Local Settings");
    const std::pair<int, std::u16string> cases[] = {
        {26, entry(shell.at("AppData"))},
        {33, entry(shell.at("Cookies"))},
        {0, entry(shell.at("Desktop"))},
        {16, entry(shell.at("Desktop"))},
        {-4, localSettings == shell.end() ? u"temp\\" : entry(localSettings->second) + u"temp\\"},
        {40, entry(profile.at("ProfileImagePath"))},
    };
    for (const bool administrator : {false, true}) {
        TCSIDLs csidls;
        csidls.SetAdministratorOverride(administrator);
        TCSIDLsLock lock(csidls);
        for (const auto& [id, path] : cases) {
            SCOPED_TRACE(id);
            EXPECT_EQ(Entries(lock.Folder(id)), Lines{path});
        }
    }
    // The target is shared by the whole process, so an empty one is put in its place to keep later
    // tests from seeing this prefix.
    InitializePlatform(host::Target::Empty());
}

} // namespace
} // namespace vm
