// A Windows installation as the target: hives found in any letter case, the control set,
// the profiles and the current user, the classes of the user, the drive, and read-only use.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sys/stat.h>
#include <utime.h>

#include "platform/Exceptions.h"
#include "platform/IECache.h"
#include "platform/Platform.h"
#include "platform/TargetAdvice.h"
#include "platform/Unicode.h"
#include "platform/host/RegRead.h"
#include "platform/host/RegistryStore.h"
#include "platform/host/Target.h"
#include "tests/platform/HiveWriter.h"
#include "tests/support/IndexDat.h"
#include "tests/support/TestTarget.h"

namespace vm {
namespace {

using test::HiveWriter;
using test::ScratchDir;
using test::Utf16Z;

// Sets both the access and the modification time; 5 days, for example, is 432000 seconds before
// now. Call it after the last write to the file, because writing makes the file current again.
void SetAge(const std::string& file, int daysOld) {
    const time_t when = ::time(nullptr) - daysOld * 86400;
    const utimbuf times{when, when};
    ::utime(file.c_str(), &times);
}

// An XP installation on drive D: with a system profile and two users.
class Installation {
public:
    // The parameters change only how the folders are spelled on disk. The registry content stays
    // the same, so SystemRoot reads D:\WINDOWS even when the folder is called WINNT.
    explicit Installation(const char* windows = "Windows", const char* config = "config") {
        const std::string cfg = dir_ / (std::string(windows) + "/System32/" + config);
        {
            HiveWriter w(cfg + "/SOFTWARE");
            const std::string cv = "Microsoft\\Windows NT\\CurrentVersion";
            // SystemRoot ties the tree to a drive letter: nothing on disk says D:, so the target
            // has to take it from this value.
            w.Values(cv, {{"CurrentVersion", REG_SZ, Utf16Z(u"5.1")},
                          {"CurrentBuildNumber", REG_SZ, Utf16Z(u"2600")},
                          {"CSDVersion", REG_SZ, Utf16Z(u"Service Pack 2")},
                          {"SystemRoot", REG_SZ, Utf16Z(u"D:\\WINDOWS")}});
            // The value type is REG_EXPAND_SZ, so %SystemDrive% has to be expanded by the reader,
            // from the target's own drive and not from the host's environment.
            w.Values(cv + "\\ProfileList", {{"ProfilesDirectory", REG_EXPAND_SZ,
                                             Utf16Z(u"%SystemDrive%\\Documents and Settings")}});
            // Each pair is a SID and its profile path. Carol is capitalised here while her folder
            // on disk is "carol", so the tests can tell a name taken from the registry from one
            // taken from the folder.
            for (const auto& [sid, path] :
                 {std::pair{"S-1-5-18", u"%SystemRoot%\\system32\\config\\systemprofile"},
                  std::pair{"S-1-5-21-1-2-3-1001", u"%SystemDrive%\\Documents and Settings\\bob"},
                  std::pair{"S-1-5-21-1-2-3-1002",
                            u"%SystemDrive%\\Documents and Settings\\Carol"}})
                w.Values(cv + "\\ProfileList\\" + sid,
                         {{"ProfileImagePath", REG_EXPAND_SZ, Utf16Z(path)}});
            // A class of the machine, which HKEY_CLASSES_ROOT must still show beneath the classes
            // of the user.
            w.Values("Classes\\.txt", {{"", REG_SZ, Utf16Z(u"txtfile")}});
            w.Commit();
        }
        {
            HiveWriter w(cfg + "/SYSTEM");
            // Select\Current is 2, so ControlSet002 is the live set. The two sets hold different
            // computer names, and reading the wrong one would give OLD instead of HOST2.
            w.Values("Select", {{"Current", REG_DWORD, test::Dword(2)}});
            w.Values("ControlSet001\\Control\\ComputerName\\ComputerName",
                     {{"ComputerName", REG_SZ, Utf16Z(u"OLD")}});
            w.Values("ControlSet002\\Control\\ComputerName\\ComputerName",
                     {{"ComputerName", REG_SZ, Utf16Z(u"HOST2")}});
            w.Commit();
        }
        // The ages decide who the current user is. The system profile is the newest at 0 days but
        // is not a real account, carol follows with 1 day and bob with 5, so carol must be chosen.
        User(cfg + "/systemprofile/NTUSER.DAT", u"system", 0);
        User(dir_ / "Documents and Settings/bob/NTUSER.DAT", u"bob", 5);
        // The file name is in lower case here and in upper case for bob, so both hives are found
        // only by a lookup that ignores case.
        User(dir_ / "Documents and Settings/carol/ntuser.dat", u"carol", 1);
        {
            // CarolClass exists in this hive alone, neither in ntuser.dat nor in SOFTWARE, so
            // reading it proves that UsrClass.dat was loaded.
            HiveWriter w(dir_ / "Documents and Settings/carol/AppData/Local/Microsoft/Windows/"
                                "UsrClass.dat");
            w.Values("CarolClass", {{"", REG_SZ, Utf16Z(u"carol's")}});
            w.Commit();
        }
    }
    // The reference points into dir_, so it is valid only while the Installation lives.
    const std::string& Root() const { return dir_.Path(); }

private:
    // Writes a profile hive whose Who value names its owner, so a test can tell whose hive
    // answered. The writer's block closes before SetAge, so nothing the writer still does can
    // renew the time stamps.
    void User(const std::string& file, const std::u16string& who, int daysOld) {
        {
            HiveWriter w(file);
            w.Values("Software\\Test", {{"Who", REG_SZ, Utf16Z(who)}});
            w.Key("Software\\Classes");
            w.Commit();
        }
        SetAge(file, daysOld);
    }
    ScratchDir dir_;
};

// A failed read gives "(missing)", which keeps an absent value apart from one that holds empty
// text. An empty name reads the key's default value. The type is ignored, so numbers come back as
// text too.
std::u16string ReadText(host::RegistryStore& store, HKEY root, const std::u16string& key,
                        const std::u16string& name) {
    DWORD type = 0;
    std::vector<BYTE> data;
    if (!host::ReadRegValue(store, root, key, name, type, data))
        return u"(missing)";
    return host::RegDataText(data);
}

TEST(TargetInstallation, HivesProfilesControlSetAndDriveComeFromTheInstallation) {
    Installation tree;
    // A folder is taken for an installation when this returns the place of its hives; for anything
    // else it is empty.
    ASSERT_FALSE(host::Target::InstallationHiveFolder(tree.Root()).empty());
    const auto target = host::Target::Open(tree.Root());
    EXPECT_EQ(target->Kind(), host::TargetKind::Installation);
    EXPECT_TRUE(target->ReadOnly());
    // The message is evaluated only when the check fails, which means there is a warning, so
    // front() is never called on an empty list.
    EXPECT_TRUE(target->Warnings().empty()) << target->Warnings().front();
    // The drive takes the letter of the registry's Windows folder.
    ASSERT_EQ(target->Drives().size(), 1u);
    EXPECT_EQ(target->Drives()[0].letter, u'D');
    EXPECT_EQ(target->Drives()[0].type, static_cast<UINT>(DRIVE_FIXED));
    EXPECT_EQ(target->WindowsDirectory(), u"D:\\WINDOWS");
    OSVERSIONINFOEXW v{};
    ASSERT_TRUE(target->VersionInfo(v, true));
    EXPECT_EQ(v.dwMajorVersion, 5u);
    EXPECT_EQ(v.dwMinorVersion, 1u);
    // The most recently used real account, not the newer system profile.
    EXPECT_EQ(target->UserName(), u"Carol");
    EXPECT_EQ(target->UserSid(), u"S-1-5-21-1-2-3-1002");
    // The system profile stays in the list although it was passed over as the current user.
    ASSERT_EQ(target->Profiles().size(), 3u);

    auto& store = *target->Registry();
    // HKEY_CURRENT_USER shows carol's hive, while bob's remains reachable under HKEY_USERS by his
    // SID: hives are loaded for the other profiles as well.
    EXPECT_EQ(ReadText(store, HKEY_CURRENT_USER, u"Software\\Test", u"Who"), u"carol");
    EXPECT_EQ(ReadText(store, HKEY_USERS, u"S-1-5-21-1-2-3-1001\\Software\\Test", u"Who"), u"bob");
    // CurrentControlSet follows Select\Current.
    EXPECT_EQ(ReadText(store, HKEY_LOCAL_MACHINE,
                       u"System\\CurrentControlSet\\Control\\ComputerName\\ComputerName",
                       u"ComputerName"),
              u"HOST2");
    // The environment must agree with the registry: both follow the live control set and give
    // HOST2.
    EXPECT_EQ(target->Environment(u"COMPUTERNAME").value_or(u""), u"HOST2");
    EXPECT_EQ(target->Environment(u"USERPROFILE").value_or(u""),
              u"D:\\Documents and Settings\\Carol");
    // HKEY_CLASSES_ROOT: the user's UsrClass.dat over the machine's classes.
    EXPECT_EQ(ReadText(store, HKEY_CLASSES_ROOT, u"CarolClass", u""), u"carol's");
    EXPECT_EQ(ReadText(store, HKEY_CLASSES_ROOT, u".txt", u""), u"txtfile");
    // A path of the installation maps into the tree.
    EXPECT_EQ(target->ToHostPath(u"D:\\Documents and Settings\\Carol\\NTUSER.DAT"),
              tree.Root() + "/Documents and Settings/carol/ntuser.dat");
}

TEST(TargetInstallation, WritesStayInMemoryAndNoFileChanges) {
    Installation tree;
    // The bytes of every regular file are taken before the target is opened, so a change made
    // merely by opening would be found too.
    std::map<std::string, std::string> before;
    for (const auto& e : std::filesystem::recursive_directory_iterator(tree.Root()))
        if (e.is_regular_file())
            before[e.path()] = test::ReadFile(e.path());
    const auto target = host::Target::Open(tree.Root());
    auto& store = *target->Registry();
    HKEY key = 0;
    ASSERT_EQ(
        store.CreateKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Added", 0, KEY_ALL_ACCESS, &key, nullptr),
        ERROR_SUCCESS);
    const DWORD one = 1;
    // The store accepts changes although the target is read-only, because they are kept in memory.
    // The new key tests this in a machine hive, the deletion below in the user's hive.
    EXPECT_EQ(store.SetValue(key, u"V", REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4),
              ERROR_SUCCESS);
    store.CloseKey(key);
    ASSERT_EQ(store.OpenKey(HKEY_CURRENT_USER, u"Software\\Test", 0, KEY_ALL_ACCESS, &key),
              ERROR_SUCCESS);
    EXPECT_EQ(store.DeleteValue(key, u"Who"), ERROR_SUCCESS);
    store.CloseKey(key);
    // Flush reports success with nothing written; the comparison after it shows that the files
    // still hold their old bytes.
    EXPECT_TRUE(store.Flush());
    for (const auto& [path, bytes] : before)
        EXPECT_EQ(test::ReadFile(path), bytes) << path;
    // The bytes of the DWORD are 01 00 00 00. Read as UTF-16 text they are the unit 1 followed by
    // a terminator, hence "\x01". The value is still there after Flush.
    EXPECT_EQ(ReadText(store, HKEY_LOCAL_MACHINE, u"SOFTWARE\\Added", u"V"), u"\x01");
}

TEST(TargetInstallation, CacheIndexesAreNeverChanged) {
    Installation tree;
    const std::string index = tree.Root() + "/Documents and Settings/bob/Cookies/index.dat";
    // The entry to be deleted really exists, so the refusal below cannot come from a lookup that
    // found nothing.
    test::MakeIndexDat(index, R"({"entries": [{"url": "Cookie:bob@ads.example/",
                                               "file": "bob@ads.example[1].txt"}]})");
    const std::string before = test::ReadFile(index);
    // The selected target is shared by the whole process. It is put back before the checks, so
    // that a failing check cannot leave the installation selected for later tests.
    const auto previous = host::CurrentTarget();
    host::SelectTarget(host::Target::Open(tree.Root()));
    TIECache cache({FromUtf8(index)});
    const DWORD result = cache.DeleteEntry(u"Cookie:bob@ads.example/");
    host::SelectTarget(previous);
    EXPECT_EQ(result, ERROR_ACCESS_DENIED);
    // LastError is read after the old target is back, so the text must have been stored in the
    // cache object when the deletion failed.
    EXPECT_NE(cache.LastError().find("is a Windows installation, which is only read"),
              std::string::npos)
        << cache.LastError();
    EXPECT_EQ(test::ReadFile(index), before);
}

TEST(TargetInstallation, UserChoiceAndRefusals) {
    Installation tree;
    // The user can be given by name in any letter case or by SID, and both lead to the same
    // profile. Here the choice also overrules the default, which would be Carol.
    EXPECT_EQ(host::Target::Open(tree.Root(), std::string("BOB"))->UserSid(),
              u"S-1-5-21-1-2-3-1001");
    EXPECT_EQ(host::Target::Open(tree.Root(), std::string("S-1-5-21-1-2-3-1001"))->UserName(),
              u"bob");
    try {
        host::Target::Open(tree.Root(), std::string("nobody"));
        // Reached only when Open does not throw. FAIL also returns from the test at once.
        FAIL() << "an unknown user was accepted";
    } catch (const WideException& e) {
        // The text stops after "(profiles: ", so this check does not depend on which names are
        // listed.
        EXPECT_NE(std::string(e.what()).find(
                      "no profile of user \"nobody\" with a registry hive (profiles: "),
                  std::string::npos)
            << e.what();
    }
    // Any letter case of the folders; NT 4 and 2000 use WINNT.
    Installation winnt("WINNT", "CONFIG");
    EXPECT_EQ(host::Target::Open(winnt.Root())->Kind(), host::TargetKind::Installation);
    // Without a readable SOFTWARE hive the installation cannot be audited.
    Installation damaged;
    // The path is taken from InstallationHiveFolder so that it has the same spelling as the one in
    // the error message.
    const std::string software = host::Target::InstallationHiveFolder(damaged.Root()) + "/SOFTWARE";
    // A registry hive starts with a base block of 4096 bytes, so 200 bytes do not even hold a
    // whole header and nothing can be recovered.
    test::WriteFile(software, test::ReadFile(software).substr(0, 200));
    try {
        host::Target::Open(damaged.Root());
        FAIL() << "a damaged SOFTWARE hive was accepted";
    } catch (const WideException& e) {
        EXPECT_NE(std::string(e.what()).find("the SOFTWARE hive cannot be read: " + software),
                  std::string::npos)
            << e.what();
    }
}

TEST(TargetInstallation, ADamagedHiveIsReadAsFarAsItGoesOrSaidWithWhatItChanges) {
    // The most recent user's hive damaged: the next profile is the user, and the warning says
    // so; naming that user refuses the target, saying why.
    Installation tree;
    const std::string carol = tree.Root() + "/Documents and Settings/carol/ntuser.dat";
    // The file has the right signature and a plausible size, 4 + 8188 = 8192 bytes, but zeros for
    // everything else. It is therefore recognised as a hive and then found damaged, not rejected
    // as some other kind of file.
    test::WriteFile(carol, "regf" + std::string(8188, '\0'));
    // Rewriting made the file new. One day is set again so that carol stays ahead of bob's five
    // days and remains the first choice that has to be given up.
    SetAge(carol, 1);
    auto target = host::Target::Open(tree.Root());
    EXPECT_EQ(target->UserName(), u"bob");
    // This reference, and the iterator found through it, belong to the present target. They must
    // not be used after target is assigned again below.
    const auto& warnings = target->Warnings();
    const auto said = std::find_if(warnings.begin(), warnings.end(), [](const std::string& w) {
        return w.rfind("the profile hive of S-1-5-21-1-2-3-1002 (Carol) is left out: ", 0) == 0;
    });
    // Checked with ASSERT because the lines below dereference the iterator.
    ASSERT_NE(said, warnings.end());
    EXPECT_NE(said->find(carol + ": damaged registry hive, cannot be read"), std::string::npos)
        << *said;
    EXPECT_NE(said->find("; the current user is bob instead"), std::string::npos) << *said;
    try {
        host::Target::Open(tree.Root(), std::string("carol"));
        // An explicit choice never falls back to another profile: without a name bob takes over,
        // but asking for carol has to fail.
        FAIL() << "a user whose hive is damaged was accepted";
    } catch (const WideException& e) {
        // Carol is missing from the list of profiles that can be chosen, and the reason for it
        // follows in the same message.
        EXPECT_NE(std::string(e.what()).find("no profile of user \"carol\" with a registry hive "
                                             "(profiles: systemprofile, bob); the hive of Carol is "
                                             "left out: " +
                                             carol + ": damaged registry hive"),
                  std::string::npos)
            << e.what();
    }
    // An older user's damaged hive changes nothing but a warning.
    Installation older;
    const std::string bob = older.Root() + "/Documents and Settings/bob/NTUSER.DAT";
    test::WriteFile(bob, "regf" + std::string(8188, '\0'));
    // With bob at 5 days again, Carol at 1 day is still the most recent. Left at the time of the
    // rewrite, his damaged hive would be the newest.
    SetAge(bob, 5);
    target = host::Target::Open(older.Root());
    EXPECT_EQ(target->UserName(), u"Carol");
    ASSERT_EQ(target->Warnings().size(), 1u);
    // "instead" is the wording for a changed current user, and here the user stays the same.
    EXPECT_EQ(target->Warnings()[0].find("instead"), std::string::npos) << target->Warnings()[0];

    // A SYSTEM hive cut short: read as far as it goes, with a warning.
    Installation cut;
    const std::string system = host::Target::InstallationHiveFolder(cut.Root()) + "/SYSTEM";
    const std::string bytes = test::ReadFile(system);
    // Only the last 100 bytes are lost, so header and root are intact. Unlike the SOFTWARE hive
    // cut to 200 bytes above, this one is still used, and the length in its header reveals the
    // cut.
    test::WriteFile(system, bytes.substr(0, bytes.size() - 100));
    target = host::Target::Open(cut.Root());
    ASSERT_FALSE(target->Warnings().empty());
    EXPECT_EQ(target->Warnings()[0].rfind(system + ": the hive is shorter than its header says", 0),
              0u)
        << target->Warnings()[0];
}

// What a refused installation advises: the installation's own remedy, never that the
// target must be a Wine prefix.
TEST(TargetInstallation, RefusalsAdviseWhatFitsAnInstallation) {
    Installation tree;
    const std::string config = host::Target::InstallationHiveFolder(tree.Root());
    const std::string system = config + "/SYSTEM";
    const std::string good = test::ReadFile(system);
    // Tries a setting and returns the full advice, or an empty string when the target is accepted.
    // The empty target is selected on both paths, so each call starts from the same state.
    const auto refusal = [&](const std::optional<std::string>& setting,
                             const std::optional<std::string>& user) {
        try {
            InitializePlatformForTarget(setting, user);
        } catch (const WideException& e) {
            InitializePlatform(host::Target::Empty());
            // The setting is passed on as it came, even when it is nullopt. The advice then has to
            // find the folder through the environment variable, which must therefore still be set
            // at this point.
            return TargetRefusalText(e.what(), setting, user);
        }
        InitializePlatform(host::Target::Empty());
        return std::string();
    };
    struct Case {
        const char* name;
        std::string system; // the SYSTEM hive's bytes
        bool regBack;       // a copy of it in config/RegBack
        std::optional<std::string> user;
        std::vector<std::string> said; // parts of the refusal and its advice
    };
    // The first two cases differ in the signature: plain text is "not a registry file", while
    // "regf" with zeros is a damaged hive. They also differ in the advice, which lists the usual
    // places for a copy when none is there and names the actual file when RegBack has one. The
    // third case has a sound hive, so the advice is about the user alone.
    const Case cases[] = {
        {"no hive at all",
         "not a hive: some text\n",
         false,
         std::nullopt,
         {"the SYSTEM hive cannot be read: " + system + ": not a registry file",
          "The folder is a Windows installation, but its SYSTEM hive is damaged beyond reading: "
          "restore the file from a copy (Windows\\System32\\config\\RegBack\\SYSTEM, "
          "Windows\\repair\\SYSTEM or a backup) or audit another copy of the installation,",
          "AUDIT_TARGET=samples/target"}},
        {"a damaged hive with a copy",
         "regf" + std::string(8188, '\0'),
         true,
         std::nullopt,
         {"the SYSTEM hive cannot be read: " + system + ": damaged registry hive, cannot be read",
          "restore the file from a copy (" + config + "/RegBack/SYSTEM) or audit another copy"}},
        {"an unknown user",
         good,
         false,
         std::string("nobody"),
         {"no profile of user \"nobody\" with a registry hive (profiles: systemprofile, bob, "
          "Carol)",
          "Name one of the profiles listed with --user or AUDIT_USER, or give neither for the "
          "most recently used profile."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // SYSTEM is rewritten and RegBack removed for each case, so no case depends on what the
        // one before it left.
        test::WriteFile(system, c.system);
        std::filesystem::remove_all(config + "/RegBack");
        if (c.regBack)
            test::WriteFile(config + "/RegBack/SYSTEM", good);
        // Named by the setting, and by the environment.
        ::setenv(host::kTargetSetting, tree.Root().c_str(), 1);
        // The first pass gives the folder directly. The second gives nothing, so the environment
        // variable set above has to supply the same folder, and the advice must be as precise. The
        // variable is removed after each case to keep it from later tests.
        for (const std::optional<std::string>& setting :
             {std::optional<std::string>(tree.Root()), std::optional<std::string>()}) {
            const std::string text = refusal(setting, c.user);
            for (const std::string& part : c.said)
                EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
            EXPECT_EQ(text.find("must be a Wine prefix"), std::string::npos) << text;
        }
        ::unsetenv(host::kTargetSetting);
    }
}

} // namespace
} // namespace vm
