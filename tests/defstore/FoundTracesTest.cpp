// Found traces, their lists, the found-spy list and the sweep statistics.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "defstore/DefFile.h"
#include "defstore/DefFileBuilder.h"
#include "defstore/RecordLayouts.h"
#include "defstore/SweepStats.h"
#include "defstore/TraceCookie.h"
#include "defstore/TraceFile.h"
#include "defstore/TraceReg.h"
#include "platform/Exceptions.h"
#include "platform/Unicode.h"
#include "tests/support/TestTarget.h"

namespace vm {
namespace {

using Le = TDefFileBuilder;

// A store with one file (name "velvet.exe"), registry and cookie trace each; every
// trace has id 7 and belongs to spy 100.
class FoundTest : public ::testing::Test {
protected:
    // Strings are numbered from 0 within each list in the order they are added, and the records
    // below refer to them by that number. In the phrase list 0 is velvet.exe, 1 is Run and 2 is
    // c:\velvet.exe, so inserting a phrase earlier would shift what every record points at.
    FoundTest() {
        TDefFileBuilder b;
        b.AddConstantString(kListPhrase, u"velvet.exe");
        b.AddConstantString(kListPhrase, u"Run");
        b.AddConstantString(kListPhrase, u"c:\\velvet.exe");
        b.AddConstantString(kListBranchOrPath, u"Software");
        // Built from a list of two zero characters, because a plain literal would end at its first
        // zero and give an empty string.
        b.AddConstantString(kListIndirectBoP, std::u16string{0, 0});
        // The size passed must match the bytes built: three 32-bit words and 30 zero bytes make
        // 42. The registry record is six words and two bytes, 26, and the cookie record three
        // words, 12.
        b.AddRecords(ttFile, 42,
                     {Le::Le32(7) + Le::Le32(100) + Le::Le32(0) + std::string(30, '\0')});
        b.AddRecords(ttRegistry, 26,
                     {Le::Le32(7) + Le::Le32(100) + Le::Le32(0) + Le::Le32(1) + Le::Le32(2) +
                      Le::Le32(0) + "\x02\x06"});
        b.AddRecords(ttCookie, 12, {Le::Le32(7) + Le::Le32(100) + Le::Le32(0)});
        b.WriteMasterFile(FromUtf8(dir_ / "masters.mst"));
        b.WriteConstantPart(FromUtf8(dir_ / "masters.const"));
        // Open gets only the master path, so both parts are written first, side by side and with
        // the same stem.
        file_.Open(FromUtf8(dir_ / "masters.mst"), u"unknown");
    }

    // Declared before file_, so it is constructed first and destroyed last: the store object is
    // gone before the directory object goes.
    test::ScratchDir dir_;
    TDefFile file_;
};

TEST_F(FoundTest, AssignFromATraceKeepsWhatTheStageSet) {
    // Held to the end of the test, so the traces are fetched and copied from while the lock is in
    // force.
    TDefFile::TProviderLock lock(file_, ttFile);
    const auto fileTrace = file_.FileProvider().NewItem(0);
    // The cast is to a reference, so a provider of another type throws std::bad_cast here instead
    // of yielding a null pointer.
    const auto regTrace = dynamic_cast<TTraceRegProvider&>(file_.Provider(ttRegistry)).NewItem(0);
    const auto cookieTrace = file_.CookieProvider().NewItem(0);

    TFoundTraceFileItem found;
    // A stage may fill in the label, disposition and location before it calls Assign. Assigning a
    // trace must leave these three alone while it overwrites the id, spy, kind and name.
    found.SpyLabel = u"VT-100";
    found.Disposition = 3;
    found.Location = u"c:\\";
    found.Assign(*fileTrace);
    EXPECT_EQ(found.SpyLabel, u"VT-100");
    EXPECT_EQ(found.Disposition, 3);
    EXPECT_EQ(found.SpyId, 100u);
    EXPECT_EQ(found.TraceId, 7u);
    EXPECT_EQ(found.Kind, kItemKindFile);
    EXPECT_EQ(found.Name, u"velvet.exe");
    EXPECT_EQ(found.Location, u"c:\\");

    TFoundTraceRegItem reg;
    reg.SpyLabel = u"kept";
    reg.Assign(*regTrace);
    EXPECT_EQ(reg.SpyLabel, u"kept");
    EXPECT_EQ(reg.Kind, kItemKindRegistry);
    // The path is stored as Software without a trailing backslash; the item receives it with one.
    EXPECT_EQ(reg.KeyPath, u"Software\\");
    EXPECT_EQ(reg.RootKey, HKEY_LOCAL_MACHINE);
    EXPECT_EQ(reg.ValueName, u"Run");
    EXPECT_EQ(reg.ValueData, u"c:\\velvet.exe");
    EXPECT_EQ(reg.AuxText, u"velvet.exe");
    EXPECT_TRUE(reg.FlagBit1);

    TFoundTraceCookieItem cookie;
    cookie.Assign(*cookieTrace);
    EXPECT_EQ(cookie.Kind, kItemKindCookie);
    EXPECT_EQ(cookie.CookieName, u"velvet.exe");

    // A trace of another kind sets only the shared fields.
    TFoundTraceMemItem mem;
    mem.Name = u"explorer.exe";
    mem.Assign(*cookieTrace);
    // Kind follows the source, not the class of the target, so a memory item can end up marked as
    // a cookie.
    EXPECT_EQ(mem.Kind, kItemKindCookie);
    EXPECT_EQ(mem.Name, u"explorer.exe");
}

TEST(FoundTraceItem, AssignFromAFoundItemCopiesWhatBothKindsHave) {
    TFoundTraceMemItem source;
    source.SpyLabel = u"VT-100";
    source.SpyId = 100;
    source.Kind = kItemKindMemory;
    source.TraceId = 7;
    source.Disposition = 2;
    source.Name = u"velvet.dll";
    source.Location = u"c:\\windows\\";
    source.FixedLocation = true;
    source.IsLsp = true;
    source.ExtraCount = 4;
    source.ProcessId = 1234;
    source.ModuleBase = 0x10000000;
    source.InModule = true;
    source.ModuleSize = 0x2000;
    source.InShell = true;
    source.ModuleAddress = 0x10001000;

    TFoundTraceMemItem mem;
    // Unlike assigning a trace, assigning another found item also copies the label, disposition
    // and location.
    mem.Assign(source);
    EXPECT_EQ(mem.SpyLabel, u"VT-100");
    EXPECT_EQ(mem.Disposition, 2);
    EXPECT_EQ(mem.Location, u"c:\\windows\\");
    EXPECT_TRUE(mem.IsLsp);
    EXPECT_EQ(mem.ExtraCount, 4);
    EXPECT_EQ(mem.ProcessId, 1234u);
    EXPECT_EQ(mem.ModuleSize, 0x2000u);
    EXPECT_TRUE(mem.InShell);
    EXPECT_EQ(mem.ModuleAddress, 0x10001000u);

    // A file item takes the file part, a registry item only the shared fields.
    TFoundTraceFileItem file;
    file.Assign(source);
    EXPECT_EQ(file.Name, u"velvet.dll");
    EXPECT_TRUE(file.FixedLocation);
    TFoundTraceRegItem reg;
    // Set beforehand to show that Assign leaves the key path as it was when the source has none.
    reg.KeyPath = u"Software";
    reg.Assign(source);
    EXPECT_EQ(reg.TraceId, 7u);
    EXPECT_EQ(reg.KeyPath, u"Software");

    TFoundTraceCookieItem cookie;
    cookie.CookieName = u"a.txt";
    cookie.Location = u"c:\\cookies\\";
    cookie.CacheEntry = u"Cookie:user@velvet";
    TFoundTraceCookieItem copy;
    copy.Assign(cookie);
    EXPECT_EQ(copy.CookieName, u"a.txt");
    EXPECT_EQ(copy.Location, u"c:\\cookies\\");
    EXPECT_EQ(copy.CacheEntry, u"Cookie:user@velvet");
}

TEST(FoundTraceItem, ExtraCountOfAFoundFolder) {
    test::ScratchDir dir;
    // Two files and a subfolder of three: 2 + (1 + 3). Folders named with a dot are
    // skipped with what they hold; files are not.
    for (const char* f : {"spy/a.dll", "spy/.hidden", "spy/sub/1", "spy/sub/2", "spy/sub/3",
                          "spy/.cache/x", "spy/.cache/y"})
        test::WriteFile(dir / f, "x");
    struct Case {
        const char* name;
        std::string path;
        bool fixed;
        int expected;
    };
    const Case cases[] = {
        {"folder", dir / "spy", true, 6},     {"with a backslash", dir / "spy/", true, 6},
        {"not fixed", dir / "spy", false, 0}, {"a file", dir / "spy/a.dll", true, 0},
        {"missing", dir / "none", true, 0},   {"empty name", "", true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TFoundTraceFileItem item;
        // Starts at a nonzero value, so an expected 0 proves that UpdateExtraCount writes the 0
        // and does not merely return early.
        item.ExtraCount = 99;
        item.Name = FromUtf8(c.path);
        item.FixedLocation = c.fixed;
        item.UpdateExtraCount();
        EXPECT_EQ(item.ExtraCount, c.expected);
    }

    TFoundTraceFileList list;
    auto item = std::make_unique<TFoundTraceFileItem>();
    item->Name = FromUtf8(dir / "spy");
    item->FixedLocation = true;
    // Has to run before the item is moved into the list, since the local pointer is null
    // afterwards.
    item->UpdateExtraCount();
    // Add returns the new number of items, not the index of the added one.
    EXPECT_EQ(list.Add(std::move(item)), 1);
    EXPECT_EQ(list.Count(), 1);
    // Each item counts as one plus its extra count: 1 + 6 = 7, while Count stays at 1.
    EXPECT_EQ(list.TotalCount(), 7);
}

TEST(FoundTraceItem, ExtraCountOfAFoundKey) {
    // The target is not handed to the items, so it must stay in scope while they count. In this
    // raw string the doubled backslashes reach the target as written, whereas the KeyPath literals
    // below hold a single one.
    test::SyntheticTarget target({}, R"([Software\\Velvet] 1700000000
"A"="1"
"B"="2"

[Software\\Velvet\\Sub] 1700000000
"C"="3"
)");
    TFoundTraceRegList list;
    auto key = std::make_unique<TFoundTraceRegItem>();
    key->RootKey = HKEY_CURRENT_USER;
    key->KeyPath = u"Software\\Velvet";
    key->UpdateExtraCount();
    EXPECT_EQ(key->ExtraCount, 4); // two values, a subkey and its value
    auto value = std::make_unique<TFoundTraceRegItem>();
    value->RootKey = HKEY_CURRENT_USER;
    value->KeyPath = u"Software\\Velvet";
    value->ValueName = u"A";
    // An item with a value name stands for that one value, so the update must replace this 5 with
    // 0 even though the key has contents.
    value->ExtraCount = 5;
    value->UpdateExtraCount();
    EXPECT_EQ(value->ExtraCount, 0);
    list.Add(std::move(key));
    list.Add(std::move(value));
    // The key gives 1 + 4 and the value 1 + 0, together 6.
    EXPECT_EQ(list.TotalCount(), 6);
}

TEST(FoundTraceList, CountsItemsAndFindsModules) {
    TFoundTraceMemList mem;
    const std::pair<std::uint32_t, const char16_t*> modules[] = {
        {7, u"C:\\Windows\\velvet.dll"}, {8, u"c:\\windows\\velvet.dll"}, {7, u"c:\\other.dll"}};
    for (const auto& [id, name] : modules) {
        auto item = std::make_unique<TFoundTraceMemItem>();
        item->TraceId = id;
        item->Name = name;
        item->ExtraCount = 10; // counts only in the file and registry lists
        mem.Add(std::move(item));
    }
    // The id must match exactly but the path matches in any letter case. Items 0 and 1 have the
    // same path apart from case, so only the id tells them apart.
    EXPECT_EQ(mem.IndexOfModule(8, u"C:\\WINDOWS\\VELVET.DLL"), 1);
    EXPECT_EQ(mem.IndexOfModule(7, u"c:\\windows\\velvet.dll"), 0);
    EXPECT_EQ(mem.IndexOfModule(9, u"c:\\windows\\velvet.dll"), -1);
    // With the extra counts of 10 included this would be 33.
    EXPECT_EQ(mem.TotalCount(), 3);
    EXPECT_EQ(mem.Items(2)->Name, u"c:\\other.dll");
    for (const int bad : {-1, 3})
        EXPECT_THROW(mem.Items(bad), EStringListError);

    // Stages add from several threads; each addition sees its own count.
    TFoundTraceCookieList cookies;
    // Sized before the threads start, so the references they capture stay valid. Each thread
    // writes only to its own inner vector, which leaves the cookie list as the one shared object.
    std::vector<std::vector<int>> counts(4);
    std::vector<std::thread> threads;
    for (auto& seen : counts)
        threads.emplace_back([&cookies, &seen] {
            for (int i = 0; i < 500; ++i)
                seen.push_back(cookies.Add(std::make_unique<TFoundTraceCookieItem>()));
        });
    for (auto& t : threads)
        t.join();
    std::set<int> all;
    for (const auto& seen : counts)
        all.insert(seen.begin(), seen.end());
    // Four threads with 500 additions each. Had two additions returned the same count, the set
    // would hold fewer than 2000 values.
    EXPECT_EQ(all.size(), 2000u);
    EXPECT_EQ(cookies.Count(), 2000);
}

TEST(FoundSpyList, IndexOfSpySortsTheList) {
    TFoundSpyList spies;
    EXPECT_EQ(spies.IndexOfSpy(5), -1);
    for (const std::uint32_t id : {9u, 3u, 5u})
        spies.Add(std::make_unique<TFoundSpyItem>(id, u"spy " + FromUtf8(std::to_string(id))));
    // Spy 5 was added last, at index 2, but the lookup sorts by id to 3, 5, 9 and finds it at 1.
    // Indexes obtained before a lookup may therefore point at other spies after it.
    EXPECT_EQ(spies.IndexOfSpy(5), 1);
    std::vector<std::uint32_t> order;
    for (int i = 0; i < spies.Count(); ++i)
        order.push_back(spies.Items(i)->SpyId);
    EXPECT_EQ(order, (std::vector<std::uint32_t>{3, 5, 9}));
    EXPECT_EQ(spies.Items(2)->SpyLabel, u"spy 9");
    // Added after a lookup: the next one sorts again.
    spies.Add(std::make_unique<TFoundSpyItem>(1, u"spy 1"));
    EXPECT_EQ(spies.IndexOfSpy(1), 0);
    // Sorting in spy 1 moved spy 9 from index 2 to 3.
    EXPECT_EQ(spies.IndexOfSpy(9), 3);
    EXPECT_EQ(spies.IndexOfSpy(4), -1);
    EXPECT_EQ(spies.IndexOfSpy(0xFFFFFFFFu), -1);
    // Still true straight after lookups with no Add in between, so it does not tell whether the
    // list is currently in order.
    EXPECT_TRUE(spies.NeedsSort());
}

TEST(SweepStats, ResetEmptiesEveryListAndCounter) {
    TSweepStats stats;
    stats.FileTraces.Add(std::make_unique<TFoundTraceFileItem>());
    stats.MemoryTraces.Add(std::make_unique<TFoundTraceMemItem>());
    stats.RegistryTraces.Add(std::make_unique<TFoundTraceRegItem>());
    stats.CookieTraces.Add(std::make_unique<TFoundTraceCookieItem>());
    stats.Spies.Add(std::make_unique<TFoundSpyItem>(1, u"a"));
    // Each counter gets a nonzero value, so one that Reset missed would show up in the sum below.
    stats.CookiesExamined = 1;
    stats.FilesExamined = 2;
    stats.RegistryExamined = 3;
    stats.MemoryExamined = 4;
    stats.Reset();
    // Counts cannot be negative, so a sum of 0 means that each of the five lists is empty.
    EXPECT_EQ(stats.FileTraces.Count() + stats.MemoryTraces.Count() + stats.RegistryTraces.Count() +
                  stats.CookieTraces.Count() + stats.Spies.Count(),
              0);
    EXPECT_EQ(stats.CookiesExamined + stats.FilesExamined + stats.RegistryExamined +
                  stats.MemoryExamined,
              0);
}

} // namespace
} // namespace vm
