// The start-up scanner against a synthetic target: the six places under HKLM and under
// each logged-on profile, commands with quotes and arguments, values that are no
// command, and the registry found items a found file gets, in reading order.
#include <gtest/gtest.h>

#include <thread>

#include "defstore/FoundTraceFileItem.h"
#include "defstore/FoundTraceMemItem.h"
#include "defstore/FoundTraceRegItem.h"
#include "defstore/SweepStats.h"
#include "engine/IdentifyClasses.h"
#include "engine/WinStartupScanner.h"
#include "platform/BaseRegistry.h"
#include "platform/LockRegistry.h"
#include "platform/Unicode.h"
#include "tests/support/TestTarget.h"

namespace vm {
namespace {

// Checks which start-up registry entries the scanner ties to a found file, and what the resulting
// registry items hold. The fixture builds a synthetic target from the machine registry text, one
// user hive and three files, then loads Bob's hive under HKEY_USERS by hand. Tests pass a found
// file to CheckFile and collect what comes back through a Reporter, which keeps item pointers and
// copies of the counts. Setting Stats also exposes the list the items go into. The expected values
// depend on the entries in the texts below, so a change there shifts the counts further down.
const std::u16string kBob = u"S-1-5-21-0-0-0-1001";

// The raw string keeps both backslashes, since registry text escapes them itself. Count and Binary
// are not strings, Missing and Helper yield no program, and Device holds a valid command under a
// name that is no start-up entry. Once differs from the real path in case alone.
const char* const kMachine = R"(
[Software\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\S-1-5-21-0-0-0-1000] 1700000000
"ProfileImagePath"="C:\\users\\root"
[Software\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\S-1-5-21-0-0-0-1001] 1700000000
"ProfileImagePath"="C:\\users\\bob"

[Software\\Microsoft\\Windows\\CurrentVersion\\Run] 1700000000
"Spy"="C:\\Spy\\spy.exe"
"Count"=dword:00000001
"Binary"=hex:43,3a,5c,53,70,79,5c,73,70,79,2e,65,78,65,00
"Quoted"="\"C:\\Program Files\\Two Words\\tool.exe\" /min"
"Missing"="C:\\Spy\\gone.exe /x"
"Helper"="rundll32.exe C:\\Spy\\spy.exe,Entry"
[Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce] 1700000000
"Once"="C:\\spy\\SPY.EXE -boot"
[Software\\Microsoft\\Windows\\CurrentVersion\\RunOnceEx] 1700000000
"Ex"=str(2):"C:\\Spy\\spy.exe"
[Software\\Microsoft\\Windows\\CurrentVersion\\RunServices] 1700000000
"Svc"="C:\\Program Files\\Two Words\\tool.exe /service"
[Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows] 1700000000
"Load"="C:\\Spy\\spy.exe"
"Run"="  C:\\Spy\\spy.exe"
"Device"="C:\\Spy\\spy.exe"
)";

const char* const kUserHive = R"([Software\\Microsoft\\Windows\\CurrentVersion\\Run] 1700000000
"Mine"="\"C:\\Spy\\spy.exe\""
)";

// The SID in the header comment and the file name under which the hive is loaded must belong to
// the same profile as its ProfileList key, so kBob is used for the header here and for LoadHive in
// the fixture.
std::string BobHive() {
    return "WINE REGISTRY Version 2\n;; All keys relative to \\\\User\\\\" + U8(kBob) +
           "\n\n#arch=win32\n\n" + R"([Software\\Microsoft\\Windows\\CurrentVersion\\Run] 1700000000
"BobSpy"="C:\\Spy\\spy.exe /quiet"
)";
}

// Records what the scanner reports, without a thread.
class Reporter : public TEmptyIdentifyObj {
public:
    // The cast is unchecked and holds because the start-up scanner reports registry items. The
    // lock matters in the concurrent test, where two threads report into one object. The info is
    // copied, but the item stays a raw pointer that tests read after CheckFile has returned.
    void FoundTrace(TFoundTraceItem* item, TFoundInfo* info) override {
        const std::lock_guard guard(lock);
        found.push_back({static_cast<TFoundTraceRegItem*>(item), *info});
    }
    std::mutex lock;
    std::vector<std::pair<TFoundTraceRegItem*, TFoundInfo>> found;
};

// Kind 0 and TraceId 99 differ from what a registry item must carry (1 and 0), so a plain copy of
// the file item's fields would be noticed. SpyId and SpyLabel are the ones expected to carry over.
TFoundTraceFileItem FoundFile(const std::u16string& folder, const std::u16string& name) {
    TFoundTraceFileItem item;
    item.SpyId = 7;
    item.SpyLabel = u"SPY-7";
    item.TraceId = 99;
    item.Kind = 0;
    item.Location = folder;
    item.Name = name;
    return item;
}

// "root|key|value", the root as HKLM or the profile's key name.
std::string Place(const TFoundTraceRegItem& item) {
    return std::string(item.RootKey == HKEY_LOCAL_MACHINE ? "HKLM" : "HKU") + "|" +
           U8(item.KeyPath) + "|" + U8(item.ValueName);
}

class StartupScanner : public ::testing::Test {
protected:
    StartupScanner()
        : target_(kMachine, kUserHive,
                  {"C:\\Spy\\spy.exe=MZ", "C:\\Program Files\\Two Words\\tool.exe=MZ",
                   "C:\\Other\\other.exe=MZ"}) {
        test::WriteFile(dir_ / "bob.reg", BobHive());
        auto registry = CreateLockRegistry();
        registry->SetRootKey(HKEY_USERS);
        // The hive file has to be on disk before this call. EXPECT is used because ASSERT returns
        // from the function, which a constructor does not allow.
        EXPECT_EQ(AsLockRegistry(registry.get())->LoadHive(kBob, FromUtf8(dir_ / "bob.reg")),
                  ERROR_SUCCESS);
    }
    // The destructor body runs before the members are destroyed, so Bob's hive is unloaded while
    // the synthetic target and the folder with bob.reg still exist.
    ~StartupScanner() override {
        auto registry = CreateLockRegistry();
        registry->SetRootKey(HKEY_USERS);
        AsLockRegistry(registry.get())->UnLoadHive(kBob);
    }

    // Reduces one check to comparable strings in the order of the reports; the position 5 is
    // arbitrary because the info is dropped here.
    std::vector<std::string> Places(const TFoundTraceFileItem& file) {
        Reporter reporter;
        scanner_.CheckFile(file, 5, reporter);
        std::vector<std::string> out;
        for (const auto& [item, info] : reporter.found)
            out.push_back(Place(*item));
        return out;
    }

    test::ScratchDir dir_;
    test::SyntheticTarget target_;
    // Declared before the scanner, and so destroyed after it, because some tests point
    // scanner_.Stats at it.
    TSweepStats stats_;
    TWinStartupScanner scanner_;
};

// Also serves as a prefix: kRun + "Once" and kRun + "OnceEx" name the two neighbouring keys.
const std::string kRun = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const std::string kWindows = "Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows";

TEST_F(StartupScanner, EveryPlaceAndProfileInReadingOrder) {
    const auto places = Places(FoundFile(u"C:\\Spy\\", u"spy.exe"));
    const std::vector<std::string> machine = {
        "HKLM|" + kRun + "|Spy",
        "HKLM|" + kRun + "Once|Once",
        "HKLM|" + kRun + "OnceEx|Ex",
        "HKLM|Software\\Microsoft\\Windows\\CurrentVersion\\RunServices|Svc",
    };
    // Three Run keys, two values of the Windows key and one entry for each of two profiles make 7.
    // The check must be fatal, as the iterator ranges below reach begin() + 5.
    ASSERT_GE(places.size(), 7u);
    // Run then Load of the Windows key, whatever order the key lists them in; the
    // key's other values are no start-up entries.
    EXPECT_EQ(std::vector(places.begin(), places.begin() + 3),
              std::vector(machine.begin(), machine.begin() + 3));
    EXPECT_EQ(
        std::vector(places.begin() + 3, places.begin() + 5),
        (std::vector<std::string>{"HKLM|" + kWindows + "|Run", "HKLM|" + kWindows + "|Load"}));
    // Both logged-on profiles, each under its own key of HKEY_USERS.
    std::vector<std::string> users(places.begin() + 5, places.end());
    // Sorting leaves the order of the two profiles open; the test fixes just that both follow the
    // machine entries.
    std::sort(users.begin(), users.end());
    EXPECT_EQ(users, (std::vector<std::string>{"HKU|S-1-5-21-0-0-0-1000\\" + kRun + "|Mine",
                                               "HKU|" + U8(kBob) + "\\" + kRun + "|BobSpy"}));
}

// The folder comes without its closing backslash and the name in capitals, so the match must join
// the two properly and ignore case.
TEST_F(StartupScanner, CommandsWithQuotesArgumentsAndSpaces) {
    // Quoted with arguments (Run) and unquoted with a space in the path (RunServices).
    EXPECT_EQ(Places(FoundFile(u"C:\\Program Files\\Two Words", u"TOOL.EXE")),
              (std::vector<std::string>{
                  "HKLM|" + kRun + "|Quoted",
                  "HKLM|Software\\Microsoft\\Windows\\CurrentVersion\\RunServices|Svc"}));
    // Started by no entry; a found file that no longer exists matches nothing either.
    EXPECT_EQ(Places(FoundFile(u"C:\\Other\\", u"other.exe")), std::vector<std::string>{});
    EXPECT_EQ(Places(FoundFile(u"C:\\Spy\\", u"gone.exe")), std::vector<std::string>{});
}

TEST_F(StartupScanner, FoundItemsCarryTheEntryAndTheFilesSpy) {
    scanner_.Stats = &stats_;
    Reporter reporter;
    scanner_.CheckFile(FoundFile(u"C:\\Program Files\\Two Words\\", u"tool.exe"), 12, reporter);
    ASSERT_EQ(reporter.found.size(), 2u);
    // Fatal like the check before it, because the loop indexes both lists with 0 and 1.
    ASSERT_EQ(stats_.RegistryTraces.Count(), 2);
    const struct {
        const char* value;
        const char* data;
    } expected[] = {{"Quoted", "\"c:\\program files\\two words\\tool.exe\" /min"},
                    {"Svc", "c:\\program files\\two words\\tool.exe /service"}};
    for (int i = 0; i < 2; ++i) {
        const auto& [item, info] = reporter.found[i];
        // Compares pointers: the reported item is the very object in the statistics list, not a
        // copy.
        EXPECT_EQ(item, stats_.RegistryTraces.Items(i));
        EXPECT_EQ(item->Kind, 1);
        EXPECT_EQ(item->TraceId, 0u);
        EXPECT_EQ(item->SpyId, 7u);
        EXPECT_EQ(U8(item->SpyLabel), "SPY-7");
        EXPECT_EQ(item->RootKey, HKEY_LOCAL_MACHINE);
        EXPECT_EQ(U8(item->ValueName), expected[i].value);
        EXPECT_EQ(U8(item->ValueData), expected[i].data);
        EXPECT_EQ(item->ExtraCount, 0);
        EXPECT_EQ(info.Position, 12);
        // FoundCount runs on across calls. The two entries here give 1 and 2, and the module check
        // further down finds the same two again and ends at 4.
        EXPECT_EQ(info.FoundCount, i + 1);
    }
    // A memory stage's module keeps its whole path as the name.
    TFoundTraceMemItem module;
    // Name already contains the folder that Location repeats, so joining the two as for a file
    // item would give a path that matches no entry.
    module.Name = u"C:\\PROGRAM FILES\\Two Words\\tool.exe";
    module.Location = u"C:\\PROGRAM FILES\\Two Words\\";
    scanner_.CheckFile(module, 3, reporter);
    EXPECT_EQ(stats_.RegistryTraces.Count(), 4);
    EXPECT_EQ(reporter.found.back().second.FoundCount, 4);
}

TEST_F(StartupScanner, EntriesAndTheirPrograms) {
    scanner_.Load();
    // Keyed by value name alone, which works while the names in the three hives differ; a repeated
    // name would overwrite the earlier one. Missing and Helper stay in the list with an empty
    // program, whereas Count, Binary and Device are absent.
    std::map<std::string, std::string> programs;
    for (const auto& entry : scanner_.Entries()) {
        const auto& reg = static_cast<const TRegistryWinStartupItem&>(*entry);
        programs[U8(reg.ValueName)] = U8(entry->Program);
    }
    // Only string values are entries; programs are the lower-cased long paths.
    EXPECT_EQ(programs, (std::map<std::string, std::string>{
                            {"BobSpy", "c:\\spy\\spy.exe"},
                            {"Ex", "c:\\spy\\spy.exe"},
                            {"Helper", ""},
                            {"Load", "c:\\spy\\spy.exe"},
                            {"Mine", "c:\\spy\\spy.exe"},
                            {"Missing", ""},
                            {"Once", "c:\\spy\\spy.exe"},
                            {"Quoted", "c:\\program files\\two words\\tool.exe"},
                            {"Run", "c:\\spy\\spy.exe"},
                            {"Spy", "c:\\spy\\spy.exe"},
                            {"Svc", "c:\\program files\\two words\\tool.exe"},
                        }));
}

TEST_F(StartupScanner, CommandProgram) {
    // Results keep the case of the command; lower-casing shows up in the entries instead. In the
    // unquoted tool.exe case a cut at the first space would give "C:\Program", so longer pieces
    // must be tried until one names an existing file. An opening quote without a partner runs to
    // the end of the command.
    const std::pair<const char*, const char*> cases[] = {
        {"C:\\Spy\\spy.exe", "C:\\Spy\\spy.exe"},
        {"  C:\\Spy\\spy.exe  ", "C:\\Spy\\spy.exe"},
        {"\"C:\\Program Files\\Two Words\\tool.exe\" /min",
         "C:\\Program Files\\Two Words\\tool.exe"},
        {"C:\\Program Files\\Two Words\\tool.exe /service /x",
         "C:\\Program Files\\Two Words\\tool.exe"},
        {"C:\\Spy\\spy.exe  -a  -b", "C:\\Spy\\spy.exe"},
        // Quotes say where the program ends, existing or not.
        {"\"C:\\Spy\\gone.exe\" /x", "C:\\Spy\\gone.exe"},
        {"\"C:\\Spy\\open", "C:\\Spy\\open"},
        // Unquoted, only an existing file counts: not a folder, not a missing file.
        {"C:\\Spy /x", ""},
        {"C:\\Spy\\gone.exe /x", ""},
        {"rundll32.exe C:\\Spy\\spy.exe,Entry", ""},
        {"", ""},
        {"   ", ""},
    };
    for (const auto& [command, program] : cases)
        EXPECT_EQ(U8(StartupCommandProgram(FromUtf8(command))), program) << command;
}

// The file and the memory stage may check files at the same time.
TEST_F(StartupScanner, ConcurrentChecksEachSeeEveryEntry) {
    // No Load() call comes first in this test, so the two threads start checking without any
    // preparation by the test itself.
    scanner_.Stats = &stats_;
    Reporter reporter;
    const auto file = FoundFile(u"C:\\Spy\\", u"spy.exe");
    auto run = [&] {
        for (int i = 0; i < 20; ++i)
            scanner_.CheckFile(file, i, reporter);
    };
    std::thread other(run);
    run();
    // Joined before the counts are read, since found is read below without the reporter's lock.
    other.join();
    // Two threads with 20 checks each make 40, and each check must report the 7 entries of
    // spy.exe: 280 in both lists, none lost or doubled.
    EXPECT_EQ(reporter.found.size(), 40u * 7u);
    EXPECT_EQ(stats_.RegistryTraces.Count(), 280);
}

} // namespace
} // namespace vm
