// The cookie stage against a synthetic target: the key sequence of a cookie name, the
// folder rules (drives, exclusions), matching with the cache entry of the file, removal
// of the cache entries of deleted tracking cookies, refused changes, cancel, Verify.
#include <gtest/gtest.h>

#include <algorithm>

#include "defstore/DefFile.h"
#include "defstore/FoundTraceList.h"
#include "engine/IdentifyCookieObj.h"
#include "engine/KXEngine.h"
#include "platform/IECache.h"
#include "platform/Unicode.h"
#include "tests/engine/EngineTestSupport.h"
#include "tests/support/IndexDat.h"
#include "tests/support/TestTarget.h"

namespace vm {
namespace {

const std::u16string kUser = u"S-1-5-21-0-0-0-1000";
const char* const kFolder = "C:\\users\\root\\Cookies\\";
// The stage gives folders in lower case, whatever the case in the hive, so expected paths are
// built from this form.
const std::u16string kLowerFolder = u"c:\\users\\root\\cookies\\";

// In a raw string the doubled backslashes stay doubled, as the hive text needs them; in kFolder,
// an ordinary literal, each pair is a single backslash.
const char* const kUserHive = R"(
[Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders] 1700000000
"Cookies"="C:\\users\\root\\Cookies"
)";

// Two files whose cookies are in the index, two entries whose files are gone: one of a
// tracking cookie, one of a cookie nobody tracks.
const char* const kIndex = R"({"entries": [
  {"url": "Cookie:user@cdn.ads.example/", "file": "user@cdn.ads.example[1].txt", "flags": 1048577},
  {"url": "Cookie:user@gone.example/", "file": "user@gone.example[1].txt", "flags": 1048577},
  {"url": "Cookie:user@unknown/", "file": "user@unknown[1].txt", "flags": 1048577},
  {"url": "Cookie:user@harmless/", "file": "user@harmless[1].txt", "flags": 1048577}]})";

// Stands in for the receiver of the stage's callbacks and records them for the test. The info is
// copied, but the item is kept as a bare pointer that tests read after Run, so the items must
// outlive the call. The downcast is unchecked and relies on the cookie stage reporting cookie
// items only.
template <class TObj> class Recorded : public TObj {
public:
    void FoundTrace(TFoundTraceItem* item, TFoundInfo* info) override {
        found.push_back({static_cast<TFoundTraceCookieItem*>(item), *info});
    }
    void Status(TStatusInfo* info) override {
        statuses.push_back(std::to_string(info->Position) + " " + U8(info->Text));
    }
    std::vector<std::pair<TFoundTraceCookieItem*, TFoundInfo>> found;
    std::vector<std::string> statuses;
};

// Cancelled once the cache listing has handed over its first entry.
class CancelledInListing : public Recorded<TIdentifyCookieObj> {
public:
    // The current call is counted before the comparison, so the first call answers false and each
    // later one true.
    bool Cancelled() override { return ++calls > 1; }
    int calls = 0;
};

class CookieStage : public ::testing::Test {
protected:
    CookieStage()
        : target_({}, kUserHive,
                  {std::string(kFolder) + "user@cdn.ads.example[1].txt=id",
                   std::string(kFolder) + "user@harmless[1].txt=id"}) {
        test::MakeIndexDat(IndexHost(), kIndex);
        test::Definitions definitions;
        definitions.spies = {{1, u"VM-1"}, {2, u"VM-2"}};
        // The key of cookie 10 fits both cdn.ads.example and gone.example once their names are
        // shortened to ".example.txt". Nothing fits "harmless" or "unknown". Cookie 11 has no file
        // or index entry and serves the Verify test.
        definitions.cookies = {{10, 1, u".example.txt"}, {11, 2, u".other.test.txt"}};
        test::WriteDefinitions(dir_.Path(), definitions);
        engine_.MasterFileName = FromUtf8(dir_ / "masters.mst");
        // The ASSERT macros return from the function, which a constructor does not allow, so a
        // failed load is recorded with EXPECT and the test body still runs.
        EXPECT_EQ(engine_.LoadDefinitions(), 0) << U8(engine_.LoadError);
    }

    std::string IndexHost() const { return target_.HostPath(std::string(kFolder) + "index.dat"); }

    // Reads and parses the file anew on each call, so the result shows what the stage left on
    // disk, in the order of the records.
    std::vector<std::string> IndexUrls() const {
        const std::string bytes = test::ReadFile(IndexHost());
        std::vector<std::string> urls;
        for (const auto& r :
             ParseCacheIndex(std::vector<std::uint8_t>(bytes.begin(), bytes.end())).Records)
            urls.push_back(r.Url);
        return urls;
    }

    void Prepare(TIdentifyCookieObj& object) {
        object.UserSid = kUser;
        object.Drives = u"C:\\";
        object.CounterRef = &counter_;
        // An empty string means that nothing stands in the way of changing the index; any other
        // text is the reason for leaving it alone.
        object.CacheWriteBlocker = [] { return std::string(); };
    }

    void Run(TIdentifyCookieObj& object) {
        // The lock is held for the whole call, because Identify reads the definitions through the
        // provider it gives.
        TDefFile::TProviderLock section(engine_.DefFile, ttCookie);
        // No stage counts to -1, so a 0 afterwards shows that the stage itself set the counter.
        counter_ = -1;
        object.Identify(&*section, &engine_.Stats.CookieTraces);
    }

    test::ScratchDir dir_;
    test::SyntheticTarget target_;
    TKXEngine engine_;
    std::int32_t counter_ = 0;
};

TEST(CookieKeys, ShortenAtEachDotButNeverToTxtAlone) {
    const std::vector<std::pair<std::u16string, std::vector<std::u16string>>> cases = {
        {u"user@cdn.ads.example[1].txt",
         {u".cdn.ads.example.txt", u".ads.example.txt", u".example.txt"}},
        {u"user@ads.example[2].txt", {u".ads.example.txt", u".example.txt"}},
        {u"user@example[1].txt", {u".example.txt"}},
        {u"a@b@host.test[1].txt", {u".b@host.test.txt", u".test.txt"}}, // the first "@" only
        {u"index.dat", {u".index.dat", u".dat"}},                       // no "@": the whole name
        {u"user@host[1.txt", {u".host[1.txt"}},                         // no "]": kept
        {u"user@host].a[2].txt", {u".host].a.txt", u".a.txt"}},         // "]" before "["
    };
    for (const auto& [name, keys] : cases)
        EXPECT_EQ(CookieKeys(name), keys) << U8(name);
}

TEST_F(CookieStage, FolderRules) {
    struct Case {
        std::u16string drives;
        bool anyDrive;
        std::u16string exclusions;
        bool found;
    };
    // Drives and exclusions are compared without regard to case: "c:\" admits the folder and
    // "c:\USERS\root" shuts it out. An exclusion also covers the folders below it, and it wins
    // over AnyDriveCookies, as the last row shows.
    const std::vector<Case> cases = {
        {u"C:\\", false, u"", true},
        {u"D:\\", false, u"", false}, // the folder's drive is not swept
        {u"D:\\", true, u"", true},   // unless cookies of any drive are
        {u"D:\\, c:\\", false, u"", true},
        {u"C:\\", false, u"C:\\Windows,c:\\USERS\\root", false},
        {u"C:\\", true, u"c:\\users\\root\\cookies\\", false},
    };
    for (const auto& c : cases) {
        TIdentifyCookieObj object;
        object.UserSid = kUser;
        object.Drives = c.drives;
        object.AnyDriveCookies = c.anyDrive;
        object.Exclusions = c.exclusions;
        const auto folders = object.FindCookieFolders();
        EXPECT_EQ(folders, c.found ? std::vector<std::u16string>{kLowerFolder}
                                   : std::vector<std::u16string>{})
            << U8(c.drives) << " " << c.anyDrive << " " << U8(c.exclusions);
    }
    // An unknown user has no folder.
    TIdentifyCookieObj object;
    object.UserSid = u"S-1-5-21-9";
    object.Drives = u"C:\\";
    EXPECT_TRUE(object.FindCookieFolders().empty());
}

TEST_F(CookieStage, MatchesByShortenedKeyAndCleansTheCache) {
    Recorded<TIdentifyCookieObj> object;
    Prepare(object);
    Run(object);
    EXPECT_EQ(object.statuses,
              (std::vector<std::string>{"1 c:\\users\\root\\cookies\\index.dat",
                                        "2 c:\\users\\root\\cookies\\user@cdn.ads.example[1].txt",
                                        "3 c:\\users\\root\\cookies\\user@harmless[1].txt"}));
    // The positions count every file in the folder, not only cookies. index.dat takes 1 although
    // no definition fits it, so the tracked cookie is found at position 2 and the counter ends at
    // 3.
    EXPECT_EQ(counter_, 3);
    ASSERT_EQ(object.found.size(), 1u);
    const auto& [item, info] = object.found[0];
    EXPECT_EQ(info.Position, 2);
    EXPECT_EQ(info.FoundCount, 1);
    EXPECT_EQ(U8(item->CookieName), "user@cdn.ads.example[1].txt");
    EXPECT_EQ(item->Location, kLowerFolder);
    EXPECT_EQ(U8(item->CacheEntry), "Cookie:user@cdn.ads.example/");
    EXPECT_EQ(item->SpyId, 1u);
    EXPECT_EQ(item->TraceId, 10u);
    EXPECT_EQ(U8(item->SpyLabel), "VM-1");
    EXPECT_EQ(item->Disposition, 0);
    // The entry of the deleted tracking cookie is gone; the matched one, the one nobody
    // tracks and the one whose file exists stay.
    EXPECT_EQ(IndexUrls(),
              (std::vector<std::string>{"Cookie:user@cdn.ads.example/", "Cookie:user@unknown/",
                                        "Cookie:user@harmless/"}));
}

TEST_F(CookieStage, CleansOnlyEntriesOfFilesInTheCookieFolder) {
    // Entries that name a tracked cookie's file outside the cookie folder are no orphans
    // of it, whether or not that file exists.
    test::MakeIndexDat(IndexHost(), R"({"entries": [
  {"url": "Cookie:user@gone.example/", "file": "user@gone.example[1].txt", "flags": 1048577},
  {"url": "Cookie:a@up/", "file": "..\\..\\..\\etc\\user@gone.example[1].txt", "flags": 1048577},
  {"url": "Cookie:b@slash/", "file": "../user@gone.example[1].txt", "flags": 1048577},
  {"url": "Cookie:c@sub/", "file": "sub\\user@gone.example[1].txt", "flags": 1048577},
  {"url": "Cookie:d@drive/", "file": "D:user@gone.example[1].txt", "flags": 1048577}]})");
    Recorded<TIdentifyCookieObj> object;
    Prepare(object);
    Run(object);
    // Only the first entry, a bare file name with no file behind it, is removed. The other four
    // end in the same name but carry a parent step, a slash, a subfolder or a drive, and each of
    // these must be enough to keep the entry.
    EXPECT_EQ(IndexUrls(), (std::vector<std::string>{"Cookie:a@up/", "Cookie:b@slash/",
                                                     "Cookie:c@sub/", "Cookie:d@drive/"}));
    const std::u16string index = kLowerFolder + u"index.dat";
    // The name comes back only for a path directly in the folder of the index, compared without
    // regard to case. Another folder gives an empty string, and so does the folder itself, which
    // has no name after its last backslash.
    EXPECT_EQ(CookieFolderFileName(kLowerFolder + u"a@b.txt", index), u"a@b.txt");
    EXPECT_EQ(CookieFolderFileName(u"C:\\Users\\Root\\Cookies\\a@b.txt", index), u"a@b.txt");
    EXPECT_EQ(CookieFolderFileName(u"c:\\users\\root\\a@b.txt", index), u"");
    EXPECT_EQ(CookieFolderFileName(kLowerFolder, index), u"");
}

TEST_F(CookieStage, RefusedOrDamagedIndexIsLeftAsItIs) {
    const std::string before = test::ReadFile(IndexHost());
    {
        Recorded<TIdentifyCookieObj> object;
        Prepare(object);
        object.CacheWriteBlocker = [] { return std::string("the prefix is in use"); };
        Run(object);
        // The refusal stops only the cleaning: the match is still reported, and the index stays
        // the same byte for byte.
        EXPECT_EQ(object.found.size(), 1u);
        EXPECT_EQ(test::ReadFile(IndexHost()), before);
    }
    // A looping hash chain: the entries are still read (the match keeps its cache
    // entry), nothing is removed.
    std::string looping = kIndex;
    // The text ends in "}]}", so the last brace closes the outermost object and "damage" becomes a
    // key beside "entries".
    looping.insert(looping.rfind('}'), ", \"damage\": {\"loop\": true}");
    test::MakeIndexDat(IndexHost(), looping);
    // MakeIndexDat has just replaced the file, so the comparison needs a new reading; the bytes in
    // before belong to the earlier index.
    const std::string damaged = test::ReadFile(IndexHost());
    Recorded<TIdentifyCookieObj> object;
    Prepare(object);
    Run(object);
    // Counts this object's own callbacks, so the match of the first run is not included, although
    // both runs pass the same trace list of the engine.
    ASSERT_EQ(object.found.size(), 1u);
    EXPECT_EQ(U8(object.found[0].first->CacheEntry), "Cookie:user@cdn.ads.example/");
    EXPECT_EQ(test::ReadFile(IndexHost()), damaged);
}

TEST_F(CookieStage, CancelDuringTheListingStopsTheStage) {
    const std::string before = test::ReadFile(IndexHost());
    CancelledInListing object;
    Prepare(object);
    Run(object);
    // The cancellation takes effect before any file is reported. The counter goes from the -1 set
    // by Run to 0, and the unchanged index shows that no cleaning follows a cancelled listing.
    EXPECT_TRUE(object.statuses.empty());
    EXPECT_TRUE(object.found.empty());
    EXPECT_EQ(counter_, 0);
    EXPECT_EQ(test::ReadFile(IndexHost()), before);
}

TEST_F(CookieStage, Verify) {
    TDefFile::TProviderLock section(engine_.DefFile, ttCookie);
    struct Case {
        std::u16string name;
        bool known;
        std::string cacheEntry;
    };
    // Being known and having a cache entry are separate answers. The second name matches through
    // ".other.test.txt" but is not in the index, so its entry stays empty. The third is in the
    // index but matches no definition, and its entry is not filled in either.
    const std::vector<Case> cases = {
        {u"user@cdn.ads.example[1].txt", true, "Cookie:user@cdn.ads.example/"},
        {u"user@www.other.test[3].txt", true, ""},
        {u"user@harmless[1].txt", false, ""},
    };
    for (const auto& c : cases) {
        // Verify needs no earlier Identify and no user, drives or counter: the item's name and
        // location and the provider are enough.
        TIdentifyCookieObj object;
        object.CacheWriteBlocker = [] { return std::string(); };
        TFoundTraceCookieItem item;
        item.CookieName = c.name;
        item.Location = FromUtf8(kFolder);
        EXPECT_EQ(object.Verify(&item, &*section), c.known) << U8(c.name);
        EXPECT_EQ(U8(item.CacheEntry), c.cacheEntry) << U8(c.name);
    }
    // An item of another kind must be answered with false, not read as a cookie item.
    TFoundTraceRegItem other;
    TIdentifyCookieObj object;
    EXPECT_FALSE(object.Verify(&other, &*section));
}

} // namespace
} // namespace vm
