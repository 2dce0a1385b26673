// The registry stage and the registry file-reference stage against a synthetic target:
// key and value patterns, data comparison, whole keys with their subtree, per-user
// records in three logged-on profiles, verification, and both stages in a real sweep.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <tuple>

#include "defstore/DefFile.h"
#include "defstore/FoundTraceList.h"
#include "defstore/TraceItem.h"
#include "engine/Identify2700Obj.h"
#include "engine/IdentifyRegistryObj.h"
#include "engine/KXEngine.h"
#include "platform/BaseRegistry.h"
#include "platform/LockRegistry.h"
#include "platform/Unicode.h"
#include "tests/engine/EngineTestSupport.h"
#include "tests/support/TestTarget.h"

namespace vm {
namespace {

using namespace std::chrono_literals;

const std::u16string kUser = u"S-1-5-21-0-0-0-1000";
const std::u16string kBob = u"S-1-5-21-0-0-0-1001";
const std::u16string kCarol = u"S-1-5-21-0-0-0-1002";

// Three profiles; the target's own user is logged on through its user.reg, the other two
// hives are loaded by the fixture as a logon would have.
const char* const kMachine = R"(
[Software\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\S-1-5-21-0-0-0-1000] 1700000000
"ProfileImagePath"="C:\\users\\root"
[Software\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\S-1-5-21-0-0-0-1001] 1700000000
"ProfileImagePath"="C:\\users\\bob"
[Software\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\S-1-5-21-0-0-0-1002] 1700000000
"ProfileImagePath"="C:\\users\\carol"

[Software\\Fo] 1700000000
[Software\\Foo] 1700000000
"A"="1"
[Software\\FooBar] 1700000000
[Software\\foo2] 1700000000
[Software\\Other\\Foo] 1700000000
[Software\\Kit\\A] 1700000000
[Software\\Kit\\b2\\Deep] 1700000000

[Software\\Run] 1700000000
"Run"="plain.exe"
"RunOnceX"="other.exe"
"Rerun"="x.exe"
"Evil"="\"C:\\Program Files\\EVIL.EXE\" -quiet /s"
"Count"=dword:00000005

[Software\\Whole] 1700000000
"V1"="a"
"V2"="b"
[Software\\Whole\\Sub] 1700000000
"V3"="c"

[Software\\Refs] 1700000000
"DllName"="C:\\windows\\system32\\hook.dll"
"DllPath"="C:\\Program Files\\Spy\\spy.exe"
"DllCount"=dword:00000001
"DllMissing"="C:\\windows\\system32\\gone.dll"
"DllRelative"="hook.dll"
"DllExpand"=str(2):"%SystemRoot%\\system32\\hook.dll"
"DllFolder"="C:\\Program Files\\Spy"
)";

std::string ProfileHive(const std::u16string& sid) {
    return "WINE REGISTRY Version 2\n;; All keys relative to \\\\User\\\\" + U8(sid) +
           "\n\n#arch=win32\n\n" + R"([Software\\Spy] 1700000000
"Mode"="on"
"Ref"="C:\\windows\\system32\\hook.dll"
)";
}

// The profile part of the user's hive; the others come from ProfileHive.
const char* const kUserHive = R"([Software\\Spy] 1700000000
"Mode"="on"
"Ref"="C:\\windows\\system32\\hook.dll"
)";

struct Found {
    std::uint32_t traceId;
    HKEY root;
    std::string key;
    std::string value;
    int extra;
    int disposition;
    bool operator==(const Found&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Found& f) {
    return out << "{" << f.traceId << ", " << std::hex << f.root << std::dec << ", " << f.key
               << ", " << f.value << ", " << f.extra << ", " << f.disposition << "}";
}

// Records what an identify object reports, without a thread.
template <class TObj> class Recorded : public TObj {
public:
    void FoundTrace(TFoundTraceItem* item, TFoundInfo* info) override {
        found.push_back({item, *info});
    }
    void Status(TStatusInfo* info) override {
        statuses.push_back(std::to_string(info->Position) + " " + U8(info->Text));
    }
    std::vector<std::pair<TFoundTraceItem*, TFoundInfo>> found;
    std::vector<std::string> statuses;
};

class RegistryStage : public ::testing::Test {
protected:
    RegistryStage()
        : target_(kMachine, kUserHive,
                  {"C:\\windows\\system32\\hook.dll=MZ", "C:\\Program Files\\Spy\\spy.exe=MZ"}) {
        for (const auto& sid : {kBob, kCarol}) {
            const std::string file = dir_ / (U8(sid) + ".reg");
            test::WriteFile(file, ProfileHive(sid));
            auto registry = CreateLockRegistry();
            registry->SetRootKey(HKEY_USERS);
            EXPECT_EQ(AsLockRegistry(registry.get())->LoadHive(sid, FromUtf8(file)), ERROR_SUCCESS);
        }
    }
    ~RegistryStage() override {
        for (const auto& sid : {kBob, kCarol}) {
            auto registry = CreateLockRegistry();
            registry->SetRootKey(HKEY_USERS);
            AsLockRegistry(registry.get())->UnLoadHive(sid);
        }
    }

    void Load(const test::Definitions& definitions) {
        test::WriteDefinitions(dir_.Path(), definitions);
        engine_.MasterFileName = FromUtf8(dir_ / "masters.mst");
        ASSERT_EQ(engine_.LoadDefinitions(), 0) << U8(engine_.LoadError);
    }

    // Runs the registry stage; the found items as a map by trace id.
    std::multimap<std::uint32_t, Found> RunRegistry(Recorded<TIdentifyRegistryObj>& object) {
        TDefFile::TProviderLock section(engine_.DefFile, ttRegistry);
        counter_ = -1;
        object.CounterRef = &counter_;
        object.Identify(&*section, &engine_.Stats.RegistryTraces);
        std::multimap<std::uint32_t, Found> out;
        for (const auto& [item, info] : object.found) {
            const auto* r = static_cast<TFoundTraceRegItem*>(item);
            out.insert({r->TraceId,
                        {r->TraceId, r->RootKey, U8(r->KeyPath), U8(r->ValueName), r->ExtraCount,
                         r->Disposition}});
        }
        return out;
    }

    static std::vector<Found> Of(const std::multimap<std::uint32_t, Found>& all, std::uint32_t id) {
        std::vector<Found> out;
        for (auto [it, end] = all.equal_range(id); it != end; ++it)
            out.push_back(it->second);
        return out;
    }

    test::ScratchDir dir_;
    test::SyntheticTarget target_;
    TKXEngine engine_;
    std::int32_t counter_ = 0;
};

constexpr HKEY kLM = HKEY_LOCAL_MACHINE;

TEST_F(RegistryStage, RecordsMatchByTheirFlags) {
    struct Case {
        test::RegistryDef record;
        std::vector<Found> expected;
    };
    // Definitions keep key paths with a closing backslash, as the record writer gives them.
    const std::vector<Case> cases = {
        // Without the exact-key flag the closing backslash leaves an empty last component:
        // every subkey of the key, each a whole key with what lies below it.
        {{10, 1, 2, u"Software\\Kit", u"", u"", 0x08},
         {{10, kLM, "Software\\Kit\\A", "", 0, 1}, {10, kLM, "Software\\Kit\\b2", "", 1, 1}}},
        // Exact key: only Foo, named as the record names it.
        {{11, 1, 2, u"Software\\Foo", u"", u"", 0x0C}, {{11, kLM, "Software\\Foo\\", "", 1, 1}}},
        // Value prefix: Run and RunOnceX, not Rerun.
        {{12, 1, 2, u"Software\\Run", u"run", u"", 0x04},
         {{12, kLM, "Software\\Run\\", "Run", 0, 1},
          {12, kLM, "Software\\Run\\", "RunOnceX", 0, 1}}},
        // An empty value pattern tests nothing.
        {{13, 1, 2, u"Software\\Run", u"", u"", 0x04}, {}},
        // Data contained, letter case ignored, arguments around it.
        {{14, 1, 2, u"Software\\Run", u"Evil", u"evil.exe", 0x0C},
         {{14, kLM, "Software\\Run\\", "Evil", 0, 1}}},
        // Exact data: the whole text must be equal.
        {{15, 1, 2, u"Software\\Run", u"Evil", u"evil.exe", 0x1C}, {}},
        {{16, 1, 2, u"Software\\Run", u"Run", u"PLAIN.EXE", 0x1C},
         {{16, kLM, "Software\\Run\\", "Run", 0, 2}}},
        // A DWORD is not text.
        {{17, 1, 2, u"Software\\Run", u"Count", u"5", 0x1C}, {}},
        // A whole key: two values, one subkey holding one value.
        {{18, 1, 2, u"Software\\Whole", u"", u"", 0x1C},
         {{18, kLM, "Software\\Whole\\", "", 4, 2}}},
        // Missing keys, exact and as a pattern; a missing value.
        {{19, 1, 2, u"Software\\Missing", u"", u"", 0x1C}, {}},
        {{20, 1, 2, u"Software\\Missing\\Foo", u"", u"", 0x08}, {}},
        {{21, 1, 2, u"Software\\Run", u"Absent", u"", 0x0C}, {}},
        // Per-user: once in each of the three profiles, found under HKEY_USERS.
        {{22, 1, 1, u"Software\\Spy", u"Mode", u"ON", 0x1C},
         {{22, HKEY_USERS, "S-1-5-21-0-0-0-1000\\Software\\Spy\\", "Mode", 0, 2},
          {22, HKEY_USERS, "S-1-5-21-0-0-0-1001\\Software\\Spy\\", "Mode", 0, 2},
          {22, HKEY_USERS, "S-1-5-21-0-0-0-1002\\Software\\Spy\\", "Mode", 0, 2}}},
    };
    test::Definitions defs{{{1, u"SER-1"}}};
    for (const auto& c : cases)
        defs.registry.push_back(c.record);
    Load(defs);
    Recorded<TIdentifyRegistryObj> object;
    const auto found = RunRegistry(object);
    for (const auto& c : cases) {
        SCOPED_TRACE("record " + std::to_string(c.record.id));
        auto got = Of(found, c.record.id);
        // Profiles come in the collection's order; compare as sets.
        std::sort(got.begin(), got.end(), [](const Found& a, const Found& b) {
            return std::tie(a.key, a.value) < std::tie(b.key, b.value);
        });
        EXPECT_EQ(got, c.expected);
    }
    // One item per (key, value name) pair tested: 2+1+2+0+1+1+1+1+1+1+0+1+3.
    EXPECT_EQ(counter_, 15);
    ASSERT_EQ(object.statuses.size(), 15u);
    EXPECT_EQ(object.statuses.front(), "1 Software\\Kit\\");
    EXPECT_EQ(object.statuses.back(), "15 Software\\Spy\\Mode");

    // Each report: the record's index and the list's whole count after the addition.
    std::int64_t total = 0;
    for (const auto& [item, info] : object.found) {
        total += 1 + static_cast<TFoundTraceRegItem*>(item)->ExtraCount;
        EXPECT_EQ(info.FoundCount, total);
        EXPECT_EQ(static_cast<std::uint32_t>(info.Position), item->TraceId - 10);
        EXPECT_EQ(item->SpyLabel, u"SER-1");
    }
    EXPECT_EQ(engine_.Stats.RegistryTraces.TotalCount(), total);
}

TEST_F(RegistryStage, KeyPatternsSplitAtTheLastBackslash) {
    const struct {
        std::u16string pattern;
        std::vector<std::string> keys;
    } cases[] = {
        // No closing backslash: the last component is a prefix among the key's siblings.
        {u"Software\\Foo", {"Software\\Foo", "Software\\FooBar", "Software\\foo2"}},
        // A closing backslash, as stored paths have: every subkey of the key.
        {u"Software\\Kit\\", {"Software\\Kit\\A", "Software\\Kit\\b2"}},
        {u"Software\\Foo\\", {}},
        {u"Software\\Missing\\", {}},
        {u"", {}},
    };
    for (const auto& c : cases) {
        for (const bool cached : {false, true}) {
            SCOPED_TRACE(U8(c.pattern) + (cached ? " (listings)" : ""));
            TRegistryListings listings;
            std::vector<std::u16string> out;
            ExpandKeyPattern(kLM, c.pattern, out, cached ? &listings : nullptr);
            std::vector<std::string> keys;
            for (const auto& key : out)
                keys.push_back(U8(key));
            std::sort(keys.begin(), keys.end());
            EXPECT_EQ(keys, c.keys);
        }
    }
}

TEST_F(RegistryStage, FoundItemsCarryTheRecordsTextsAndFlag) {
    Load({{{1, u"SER-1"}},
          {},
          {{5, 1, 2, u"Software\\Run", u"Evil", u"evil.exe", 0x0E, u"aux text"},
           {6, 1, 2, u"Software\\Run", u"Evil", u"evil.exe", 0x0C, u""}}});
    Recorded<TIdentifyRegistryObj> object;
    RunRegistry(object);
    ASSERT_EQ(object.found.size(), 2u);
    const auto* first = static_cast<TFoundTraceRegItem*>(object.found[0].first);
    EXPECT_TRUE(first->FlagBit1);
    EXPECT_EQ(first->AuxText, u"aux text");
    EXPECT_EQ(first->ValueData, u"evil.exe"); // the record's text, not the value's
    EXPECT_EQ(first->Kind, kItemKindRegistry);
    EXPECT_EQ(first->SpyId, 1u);
    EXPECT_FALSE(static_cast<TFoundTraceRegItem*>(object.found[1].first)->FlagBit1);
}

TEST_F(RegistryStage, VerifyFindsTheRecordOfAnItem) {
    Load({{{1, u"SER-1"}, {2, u"SER-2"}},
          {},
          {{30, 1, 2, u"Software\\Whole", u"", u"", 0x1C},
           {31, 2, 2, u"Software\\Run", u"Evil", u"evil.exe", 0x0C},
           {32, 2, 1, u"Software\\Spy", u"Mode", u"on", 0x1C}}});
    TDefFile::TProviderLock section(engine_.DefFile, ttRegistry);
    struct Case {
        const char* what;
        HKEY root;
        std::u16string key, value, data;
        bool allUsers;
        std::uint32_t traceId; // 0: no record
    };
    const Case cases[] = {
        {"whole key, any case", kLM, u"SOFTWARE\\whole", u"", u"", false, 30},
        {"a found key with its closing backslash", kLM, u"Software\\Whole\\", u"", u"", false, 30},
        {"a key record takes any value", kLM, u"Software\\Whole", u"V1", u"x", false, 30},
        {"value with its data", kLM, u"Software\\Run", u"evil", u"EVIL.EXE", false, 31},
        {"other data", kLM, u"Software\\Run", u"Evil", u"good.exe", false, 0},
        {"other root", HKEY_CURRENT_USER, u"Software\\Run", u"Evil", u"evil.exe", false, 0},
        {"per-user item, every profile", HKEY_USERS, kBob + u"\\Software\\Spy", u"Mode", u"on",
         true, 32},
        {"per-user item, logged-on profiles", HKEY_USERS, kBob + u"\\Software\\Spy", u"Mode", u"on",
         false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TIdentifyRegistryObj object;
        object.AllUserProfiles = c.allUsers;
        TFoundTraceRegItem item;
        item.RootKey = c.root;
        item.KeyPath = c.key;
        item.ValueName = c.value;
        item.ValueData = c.data;
        item.SpyId = 99;
        item.TraceId = 99;
        EXPECT_EQ(object.Verify(&item, &*section), c.traceId != 0);
        EXPECT_EQ(item.TraceId, c.traceId);
        EXPECT_EQ(item.SpyId, c.traceId == 0 ? 0u : (c.traceId == 30 ? 1u : 2u));
        EXPECT_EQ(item.Kind, kItemKindRegistry);
    }
    TIdentifyRegistryObj object;
    TFoundTraceFileItem file;
    EXPECT_FALSE(object.Verify(&file, &*section));
}

TEST_F(RegistryStage, FileReferencesGiveAValueAndAFileEach) {
    Load({{{1, u"SER-1"}},
          {},
          {},
          {// Two values of the pattern name existing files; the others name nothing.
           {40, 1, 2, u"Software\\Refs", u"Dll", 0x01},
           // Per-user: once per profile.
           {41, 1, 1, u"Software\\Spy", u"Ref", 0x03},
           // Exact names that give nothing: a DWORD, a missing file, a relative path, an
           // unexpanded variable, a folder, a missing value and key.
           {42, 1, 2, u"Software\\Refs", u"DllCount", 0x03},
           {43, 1, 2, u"Software\\Refs", u"DllMissing", 0x03},
           {44, 1, 2, u"Software\\Refs", u"DllRelative", 0x03},
           {45, 1, 2, u"Software\\Refs", u"DllExpand", 0x03},
           {46, 1, 2, u"Software\\Refs", u"DllFolder", 0x03},
           {47, 1, 2, u"Software\\Refs", u"Absent", 0x03},
           {48, 1, 2, u"Software\\Nowhere", u"DllName", 0x03}}});
    TDefFile::TProviderLock section(engine_.DefFile, tt2700);
    Recorded<TIdentify2700Obj> object;
    object.RegFoundList = &engine_.Stats.RegistryTraces;
    std::int32_t counter = -1;
    object.CounterRef = &counter;
    object.Identify(&*section, &engine_.Stats.FileTraces);

    std::vector<std::string> got;
    for (const auto& [item, info] : object.found) {
        std::string line = std::to_string(item->TraceId) + " pos " + std::to_string(info.Position) +
                           " n " + std::to_string(info.FoundCount) + " ";
        if (const auto* r = dynamic_cast<TFoundTraceRegItem*>(item)) {
            EXPECT_EQ(r->Disposition, 2);
            line += "reg " + std::to_string(r->RootKey - HKEY_CLASSES_ROOT) + " " + U8(r->KeyPath) +
                    " [" + U8(r->ValueName) + "]";
        } else {
            const auto* f = static_cast<TFoundTraceFileItem*>(item);
            EXPECT_EQ(f->Disposition, 0);
            EXPECT_FALSE(f->FixedLocation);
            line += "file " + U8(f->Location) + " " + U8(f->Name);
        }
        EXPECT_EQ(item->SpyLabel, u"SER-1");
        got.push_back(line);
    }
    const std::vector<std::string> expected = {
        // The registry items carry the record's pattern as their value name.
        "40 pos 0 n 1 reg 2 Software\\Refs\\ [Dll]",
        "40 pos 0 n 1 file C:\\windows\\system32\\ hook.dll",
        "40 pos 0 n 2 reg 2 Software\\Refs\\ [Dll]",
        "40 pos 0 n 2 file C:\\Program Files\\Spy\\ spy.exe",
        // Profiles in the collection's order: logged-on ones from the last profile key.
        "41 pos 1 n 3 reg 3 S-1-5-21-0-0-0-1002\\Software\\Spy\\ [Ref]",
        "41 pos 1 n 3 file C:\\windows\\system32\\ hook.dll",
        "41 pos 1 n 4 reg 3 S-1-5-21-0-0-0-1001\\Software\\Spy\\ [Ref]",
        "41 pos 1 n 4 file C:\\windows\\system32\\ hook.dll",
        "41 pos 1 n 5 reg 3 S-1-5-21-0-0-0-1000\\Software\\Spy\\ [Ref]",
        "41 pos 1 n 5 file C:\\windows\\system32\\ hook.dll",
    };
    EXPECT_EQ(got, expected);
    // Every value of the pattern "Dll" (7), the per-user value once per profile (3), and
    // each exact name (7, the one in a missing key too).
    EXPECT_EQ(object.statuses.size(), 7u + 3u + 7u);
    EXPECT_EQ(counter, -1); // this stage keeps no count
    EXPECT_EQ(engine_.Stats.FileTraces.Count(), 5);
    EXPECT_EQ(engine_.Stats.RegistryTraces.Count(), 5);
}

TEST_F(RegistryStage, BothStagesRunInASweep) {
    Load({{{1, u"SER-1"}},
          {},
          {{50, 1, 2, u"Software\\Whole", u"", u"", 0x1C},
           {51, 1, 2, u"Software\\Absent", u"", u"", 0x1C}},
          {{60, 1, 2, u"Software\\Refs", u"DllName", 0x03}}});
    test::EventLog log;
    engine_.OnStageComplete = [&log](TSweepKind kind, std::int32_t* count) {
        log.Add("count " + std::to_string(kind) + " " + std::to_string(*count));
    };
    engine_.OnFoundTrace = [&log](TSweepKind kind, TFoundTraceItem* item, TFoundInfo* info) {
        log.Add("found " + std::to_string(kind) + " " + std::to_string(item->TraceId) + " " +
                std::to_string(info->FoundCount));
    };
    engine_.OnSweepComplete = [&log](void*) { log.Add("complete"); };
    engine_.Options.SweepFiles = engine_.Options.SweepMemory = engine_.Options.SweepCookies = false;
    engine_.Options.SweepRegistry = true;
    engine_.StartSweep();
    ASSERT_TRUE(log.WaitFor("complete", 30s));
    engine_.WaitForSweep();
    // The file-reference stage runs first and reports no count; the registry value it
    // found comes first in the registry list, the whole key then counts 1 + 1 + 4.
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"found 3 60 1", "found 0 60 1", "found 3 50 6",
                                                     "count 3 2", "complete"}));
    EXPECT_EQ(engine_.Stats.RegistryExamined.load(), 2);
    EXPECT_EQ(engine_.Stats.Spies.Count(), 1);
}

} // namespace
} // namespace vm
