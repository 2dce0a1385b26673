// Trace providers and trace items: record storage, field getters and texts, indirect
// paths, the file traces' folder rules and the lookups of the file, cookie and LSP
// providers.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "defstore/DefFile.h"
#include "defstore/DefFileBuilder.h"
#include "defstore/IndexFreeThread.h"
#include "defstore/RecordLayouts.h"
#include "defstore/Trace2700.h"
#include "defstore/TraceCookie.h"
#include "defstore/TraceFile.h"
#include "defstore/TraceLSP.h"
#include "defstore/TraceOffsetMaster.h"
#include "defstore/TraceReg.h"
#include "defstore/TraceSpy.h"
#include "platform/CSIDLs.h"
#include "platform/Exceptions.h"
#include "platform/Unicode.h"
#include "platform/WideCacheStringList.h"
#include "tests/support/TestTarget.h"

namespace vm {
namespace {

using Bytes = std::string;
using Texts = std::vector<std::u16string>;
using Indexes = TTraceIndexArray;

// Prefers the wide text, converted to UTF-8, when the exception is a WideException, and falls back
// to what() for others.
std::string Message(const std::exception& e) {
    if (const auto* wide = dynamic_cast<const WideException*>(&e))
        return U8(wide->Message());
    return e.what();
}

// Accepts any std::exception. A call that raises nothing gives a fixed text, so a missing error
// shows up as a mismatch in the comparison.
template <class F> std::string ErrorOf(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return Message(e);
    }
    return "no exception";
}

// size must be at least 4: it is unsigned, and a smaller value would wrap around in the
// subtraction.
Bytes Rec(std::uint32_t id, std::size_t size, char fill) {
    return TDefFileBuilder::Le32(id) + Bytes(size - 4, fill);
}

using Fields = std::vector<std::pair<std::string, std::uint32_t>>;

// A record of the kind's layout; md5 gives the 16-byte field of a file record.
Bytes Encode(int type, const Fields& fields, const char* md5 = nullptr) {
    // EncodeRecord refuses a set that lacks a field of the layout, so callers have to list them
    // all, even those their test does not look at.
    TRecordValues values;
    for (const auto& [name, value] : fields)
        values.emplace(name, value);
    if (md5 != nullptr)
        values.emplace("md5", ParseFieldBytes(md5));
    return EncodeRecord(RecordLayout(type), values);
}

// A folder table whose paths the test sets, one list per id.
class FakeFolders : public TCSIDLsAbstract {
public:
    TCSIDLList& Acquire() override {
        lock_.lock();
        return table_;
    }
    void Release() override { lock_.unlock(); }
    void Rebuild() override {}
    void Set(int id, const Texts& paths) {
        TWideCacheStringList& list = table_.Folder(id);
        // Replaces the paths of this id instead of adding to them, which lets a test override what
        // the fixture's constructor has set.
        list.Clear();
        for (const auto& p : paths)
            list.Add(p);
    }

private:
    std::recursive_mutex lock_;
    TCSIDLList table_;
};

constexpr int kAppData = 26;      // per user
constexpr int kProgramFiles = 38; // machine-wide

// Definitions written by the test, loaded into a store that resolves folder ids with
// FakeFolders.
class TraceTest : public ::testing::Test {
protected:
    TraceTest() {
        // Three profiles make one record in this folder stand for three paths, while the
        // machine-wide folder gives one. fidNone maps to a single empty path, so a record without
        // a folder resolves to its own path text alone.
        folders_.Set(kAppData,
                     {u"c:\\users\\ann\\application data\\", u"c:\\users\\bob\\application data\\",
                      u"c:\\users\\cid\\application data\\"});
        folders_.Set(kProgramFiles, {u"c:\\program files\\"});
        folders_.Set(fidNone, {u""});
        file_.SetFolderTable(&folders_);
    }

    // Lists every test shares: Phrase 0 velvet.exe, 1 VELVET.EXE, 2 amber.dll, 3 empty;
    // BranchOrPath 0 Velvet, 1 update; IndirectBoP 0 [0], 1 [0, 1], 2 a single unit,
    // 3 empty.
    void Load(const std::function<void(TDefFileBuilder&)>& fill) {
        // The order of the calls fixes the indexes that records refer to. fill runs after the
        // shared strings, so what a test adds to IndirectBoP starts at index 4, and what it adds
        // to an untouched list starts at 0.
        TDefFileBuilder b;
        for (const char16_t* p : {u"velvet.exe", u"VELVET.EXE", u"amber.dll", u""})
            b.AddConstantString(kListPhrase, p);
        b.AddConstantString(kListBranchOrPath, u"Velvet");
        b.AddConstantString(kListBranchOrPath, u"update");
        b.AddConstantString(kListIndirectBoP, std::u16string{0, 0});
        b.AddConstantString(kListIndirectBoP, std::u16string{0, 0, 1, 0});
        b.AddConstantString(kListIndirectBoP, std::u16string{1});
        b.AddConstantString(kListIndirectBoP, u"");
        fill(b);
        b.WriteMasterFile(FromUtf8(dir_ / "masters.mst"));
        b.WriteConstantPart(FromUtf8(dir_ / "masters.const"));
        file_.Open(FromUtf8(dir_ / "masters.mst"), u"unknown");
    }

    static Bytes File(std::uint32_t id, std::uint32_t name, std::uint8_t flags,
                      std::uint32_t path = 1, std::uint8_t folder = kProgramFiles,
                      std::uint32_t quickCrc = 7, std::uint32_t fullCrc = 8,
                      const char* md5 = "00112233445566778899AABBCCDDEEFF") {
        return Encode(ttFile,
                      {{"id", id},
                       {"spyId", 100},
                       {"fileName", name},
                       {"quickCrc", quickCrc},
                       {"fullCrc", fullCrc},
                       {"path", path},
                       {"folderId", folder},
                       {"fileFlags", flags}},
                      md5);
    }
    static Bytes Folder(int type, std::uint32_t fileId, std::uint32_t path, std::uint8_t folder) {
        return Encode(type,
                      {{"fileId", fileId}, {"number", 1}, {"path", path}, {"folderId", folder}});
    }

    test::ScratchDir dir_;
    // Declared ahead of file_ and so destroyed after it, because file_ has been given a pointer to
    // this table.
    FakeFolders folders_;
    TDefFile file_;
};

// ---- storage ---------------------------------------------------------------------------

TEST_F(TraceTest, StorageChecksCountsAndIndexes) {
    TTraceProvider& p = file_.Provider(ttSuspectFolder); // 10-byte records
    int index = -1;
    std::uint8_t buffer[TTraceProvider::kMaxRecordSize];
    EXPECT_FALSE(p.FindByID(0, buffer, index));
    EXPECT_EQ(index, -1);

    TMemoryStream stream;
    // Id 3 is left out on purpose. It is added by hand between two stream reads, which keeps the
    // ids ascending.
    const Bytes three = Rec(1, 10, 'a') + Rec(2, 10, 'b') + Rec(4, 10, 'd');
    stream.WriteBuffer(three.data(), 30);
    stream.SetPosition(0);
    // 25 is no multiple of 10, and the refusal comes before anything is read: the count and the
    // stream position both stay at 0.
    EXPECT_EQ(ErrorOf([&] { p.AddFromStream(stream, 25); }),
              "TTraceBaseProvider.AddFromStream: Stream's size is not an integer multiple of "
              "record size");
    EXPECT_EQ(p.Count(), 0);
    EXPECT_EQ(stream.Position(), 0);
    // Takes two records and leaves the one with id 4 in the stream for the later call.
    p.AddFromStream(stream, 20);
    EXPECT_EQ(p.Count(), 2);
    // Add returns the index of the new record, here 2 after two records.
    EXPECT_EQ(p.Add(Rec(3, 10, 'c').data()), 2);
    // More than the stream holds is cut to what is left.
    p.AddFromStream(stream, 1000);
    ASSERT_EQ(p.Count(), 4);
    EXPECT_EQ(p.Record(3), std::vector<std::uint8_t>(three.end() - 10, three.end()));

    // The nearest invalid indexes on either side: one below the first, and the count itself.
    // Delete and Overwrite raise, while GetRecord answers false.
    for (const int bad : {-1, 4}) {
        EXPECT_EQ(ErrorOf([&] { p.Delete(bad); }),
                  "TTraceBaseProvider.Delete: Invalid index \"" + std::to_string(bad) + "\"");
        EXPECT_EQ(ErrorOf([&] { p.Overwrite(bad, Rec(9, 10, 'z').data()); }),
                  "TTraceBaseProvider.Overwrite: Invalid index \"" + std::to_string(bad) + "\"");
        EXPECT_FALSE(p.GetRecord(bad, buffer));
    }
    EXPECT_EQ(p.Count(), 4);

    // Later records move down by one, so index 0 now holds id 2 and id 3 is found at index 1.
    p.Delete(0);
    p.Overwrite(0, Rec(2, 10, 'B').data());
    const Bytes overwritten = Rec(2, 10, 'B');
    EXPECT_EQ(p.Record(0), std::vector<std::uint8_t>(overwritten.begin(), overwritten.end()));
    ASSERT_TRUE(p.FindByID(3, buffer, index));
    EXPECT_EQ(index, 1);
    EXPECT_EQ(Bytes(reinterpret_cast<char*>(buffer), 10), Rec(3, 10, 'c'));

    const std::u16string saved = FromUtf8(dir_ / "saved.bin");
    // The second argument is the first record to write, so 1 skips the first of the three records
    // and saves ids 3 and 4.
    p.SaveToFile(saved, 1);
    EXPECT_EQ(test::ReadFile(dir_ / "saved.bin"), Rec(3, 10, 'c') + Rec(4, 10, 'd'));
    // Starting at the count is allowed. It writes no records and leaves an empty file in place of
    // the earlier contents.
    p.SaveToFile(saved, 3);
    EXPECT_EQ(test::ReadFile(dir_ / "saved.bin"), "");
    p.Clear();
    EXPECT_EQ(p.Count(), 0);
    test::WriteFile(dir_ / "load.bin", Rec(5, 10, 'e') + Rec(6, 10, 'f'));
    // The provider was cleared before this, so id 6 at index 1 comes from the file alone.
    p.LoadFromFile(FromUtf8(dir_ / "load.bin"));
    EXPECT_TRUE(p.IndexOfID(6, index));
    EXPECT_EQ(index, 1);
}

TEST_F(TraceTest, FindByIdOrdersIdsAsUnsignedNumbers) {
    TTraceProvider& p = file_.Provider(ttCookie);
    // Ascending as unsigned numbers and stored in that order. A signed comparison would put the
    // ids from 0x80000000 up ahead of 1, and a search that relies on the order would miss them.
    const std::vector<std::uint32_t> ids = {1,           5,           0x7FFFFFFFu,
                                            0x80000000u, 0x90000000u, 0xFFFFFFFFu};
    for (const std::uint32_t id : ids)
        p.Add(Rec(id, 12, 'x').data());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        SCOPED_TRACE(ids[i]);
        int index = -1;
        EXPECT_TRUE(p.IndexOfID(ids[i], index));
        EXPECT_EQ(index, static_cast<int>(i));
    }
    // Ids that fall before the first record, into gaps on both sides of 0x80000000, and just below
    // the last record.
    for (const std::uint32_t missing : {0u, 2u, 0x80000001u, 0xFFFFFFFEu}) {
        int index = -1;
        EXPECT_FALSE(p.IndexOfID(missing, index)) << missing;
    }
}

TEST_F(TraceTest, ChangesMarkTheIndexesStale) {
    Load([](TDefFileBuilder& b) { b.AddRecords(ttCookie, 12, {Rec(1, 12, '\0')}); });
    TTraceCookieProvider& cookies = file_.CookieProvider();
    // Loading builds no index. The first lookup does, which is why the state turns valid after
    // FindByName.
    EXPECT_FALSE(cookies.IndexesValid());
    EXPECT_EQ(cookies.FindByName(u"velvet.exe"), 0);
    EXPECT_TRUE(cookies.IndexesValid());
    // The order matters: Add creates the second record that Delete(1) removes, and Clear comes
    // last because it leaves nothing to change.
    const std::vector<std::function<void()>> changes = {
        [&] { cookies.Add(Rec(2, 12, '\0').data()); },
        [&] { cookies.Overwrite(0, Rec(1, 12, '\0').data()); },
        [&] { cookies.Delete(1); },
        [&] { cookies.Clear(); },
    };
    for (const auto& change : changes) {
        // Even a lookup that finds nothing builds the index again, so each change starts from a
        // valid one and is itself what makes it stale.
        cookies.FindByName(u"x");
        ASSERT_TRUE(cookies.IndexesValid());
        change();
        EXPECT_FALSE(cookies.IndexesValid());
    }
}

// ---- items -----------------------------------------------------------------------------

TEST_F(TraceTest, ItemsReadFieldsAndKeepTheirTexts) {
    Load([](TDefFileBuilder& b) {
        b.AddConstantString(kListSerialId, u"VT-100");
        b.AddConstantString(kListSpyName, u"Velvet Tracker");
        b.AddConstantString(kListVersion, u"1.0");
        b.AddConstantString(kListVersion, u"2.1");
        b.AddConstantString(kListSeverity, u"High");
        b.AddConstantString(kListCategory, u"Adware");
        b.AddRecords(ttSpy, 23,
                     {Encode(ttSpy, {{"id", 0xFFFFFFF0u},
                                     {"serialId", 0},
                                     {"spyName", 0},
                                     {"description", 5}, // past the list
                                     {"version", 1},
                                     {"severity", 0},
                                     {"byte18", 0xAB},
                                     {"category", 0},
                                     {"typeCode", stSpyware},
                                     {"sideEffectWarning", 200},
                                     {"byte22", 0}})});
    });
    TDefFile::TProviderLock lock(file_, ttSpy);
    const auto spy = file_.SpyProvider().SpyItem(0);
    EXPECT_EQ(spy->Kind(), kItemKindNone);
    EXPECT_EQ(spy->Id(), 0xFFFFFFF0u);
    namespace Spy = fields::Spy;
    // The same four bytes read as signed: 0xFFFFFFF0 is -16 here, while Id and Text treat them as
    // 4294967280.
    EXPECT_EQ(spy->GetInteger(Spy::Id), -16);
    EXPECT_EQ(spy->GetByte(Spy::Byte18), 0xAB);
    EXPECT_EQ(spy->GetByte(Spy::TypeCode), stSpyware);
    // A field with a list gives the list's string and one without gives its number in decimal, so
    // byte18 with 0xAB reads "171".
    const std::vector<std::pair<int, std::u16string>> texts = {
        {Spy::SerialId, u"VT-100"},    {Spy::SpyName, u"Velvet Tracker"},
        {Spy::Description, u""},       {Spy::Version, u"2.1"},
        {Spy::Severity, u"High"},      {Spy::Category, u"Adware"},
        {Spy::SideEffectWarning, u""}, {Spy::Id, u"4294967280"},
        {Spy::Byte18, u"171"},
    };
    for (const auto& [field, text] : texts)
        EXPECT_EQ(spy->Text(field), text) << "field " << field;
    std::string ansi;
    spy->GetAnsiText(Spy::SpyName, ansi);
    EXPECT_EQ(ansi, "Velvet Tracker");

    // A snapshot: texts once resolved do not follow the lists.
    file_.LookupList(kListSpyName).Clear();
    EXPECT_EQ(spy->Text(Spy::SpyName), u"Velvet Tracker");
    EXPECT_EQ(file_.SpyProvider().SpyItem(0)->Text(Spy::SpyName), u"");

    // A spy record has 11 fields, numbered 0 to 10, so these are the nearest numbers outside the
    // range.
    for (const int bad : {-1, 11}) {
        EXPECT_EQ(ErrorOf([&] { spy->GetCardinal(bad); }),
                  "TTraceSpyItem.GetCardinal: invalid field " + std::to_string(bad));
        EXPECT_EQ(ErrorOf([&] { spy->Text(bad); }),
                  "TTraceSpyItem.GetText: invalid field " + std::to_string(bad));
    }
    EXPECT_EQ(ErrorOf([&] { file_.CookieProvider().CreateItem(0); }),
              "TTraceCookieItem.Create: Failed to get data. Record 0 probably does not exist "
              "(Count: 0).");
    // The index is printed as an unsigned 32-bit number, so -1 appears as 4294967295.
    EXPECT_EQ(ErrorOf([&] { file_.SpyProvider().SpyItem(-1); }),
              "TTraceSpyItem.Create: Failed to get data. Record 4294967295 probably does not "
              "exist (Count: 1).");
}

TEST_F(TraceTest, IndirectPathsJoinTheirComponents) {
    std::u16string longEntry;
    for (int i = 0; i < 400; ++i)
        longEntry += std::u16string{0, 0}; // "Velvet\" 400 times: 2800 units
    Load([&](TDefFileBuilder& b) {
        // Component 9 does not exist in BranchOrPath. It adds no text but still its separator, so
        // the result is "Velvet\" followed by a second backslash.
        b.AddConstantString(kListIndirectBoP, std::u16string{0, 0, 9, 0}); // 4: a bad component
        b.AddConstantString(kListIndirectBoP, std::u16string{1, 0, 0});    // 5: three units
        b.AddConstantString(kListIndirectBoP, longEntry);                  // 6
        std::vector<Bytes> records;
        // The values are list indexes, and their position here is the record number the cases use:
        // the entry 77, past the end of the list, is record 7.
        for (std::uint32_t path : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 77u})
            records.push_back(Encode(
                ttSuspectFolder, {{"id", path}, {"path", path}, {"folderId", 0}, {"flags", 0}}));
        b.AddRecords(ttSuspectFolder, 10, records);
    });
    struct Case {
        int record;
        std::u16string text;
    };
    // Built from whole components of 7 units as long as the next one still fits. An overlong path
    // is thus expected to end at a component boundary and not in the middle of a name.
    const std::u16string longText = [] {
        std::u16string t;
        while (t.size() + 7 <= kMaxIndirectPathLength)
            t += u"Velvet\\";
        return t;
    }();
    const Case cases[] = {
        {0, u"Velvet\\"},   {1, u"Velvet\\update\\"},
        {2, u""},                             // one code unit
        {3, u""},                             // empty
        {4, u"Velvet\\\\"}, {5, u"update\\"}, // the odd last unit is no index
        {6, longText},      {7, u""},         // past "IndirectBoP"
    };
    TDefFile::TProviderLock lock(file_, ttSuspectFolder);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.record);
        EXPECT_EQ(lock->CreateItem(c.record)->Text(fields::SuspectFolder::Path), c.text);
    }
    // These two pin the expectation itself: the text is within the limit, and one more component
    // would exceed it.
    EXPECT_LE(longText.size(), kMaxIndirectPathLength);
    EXPECT_GT(longText.size() + 7, kMaxIndirectPathLength);
}

TEST_F(TraceTest, KindSpecificMembers) {
    // Added to an empty list, so these are offset patterns 0 to 3, in the order in which the match
    // records refer to them.
    Load([](TDefFileBuilder& b) {
        for (const char16_t* p : {u"CDB5964F4D5A", u"cd4Z12", u"ABC", u""})
            b.AddConstantString(kListOffset, p);
        b.AddRecords(ttRegistry, 26,
                     {Encode(ttRegistry, {{"id", 1},
                                          {"spyId", 100},
                                          {"keyPath", 1},
                                          {"valueName", 0},
                                          {"valueData", 2},
                                          {"text", 3},
                                          {"rootKey", 2},
                                          {"regFlags", 0x02}})});
        b.AddRecords(tt2700, 22,
                     {Encode(tt2700, {{"id", 1},
                                      {"spyId", 100},
                                      {"keyPath", 0},
                                      {"valueName", 0},
                                      {"text", 0},
                                      {"rootKey", 1},
                                      {"valueFlags", 0}})});
        b.AddRecords(ttOffsetDetail, 10, {Rec(7, 10, '\0'), Rec(8, 10, '\0'), Rec(9, 10, '\0')});
        std::vector<Bytes> matches;
        // Matches 20, 22 and 23 belong to detail 8 and match 21 to detail 7. Detail 9 is left
        // without any.
        const std::uint32_t details[] = {8, 7, 8, 8};
        for (std::uint32_t i = 0; i < 4; ++i)
            matches.push_back(Encode(ttOffsetMatch, {{"id", 20 + i},
                                                     {"detailId", details[i]},
                                                     {"offset", 1024},
                                                     {"pattern", i},
                                                     {"mode", 3},
                                                     {"byte17", 1},
                                                     {"number", 0}}));
        b.AddRecords(ttOffsetMatch, 22, matches);
    });
    TDefFile::TProviderLock lock(file_, ttRegistry);
    // The cast to a reference throws std::bad_cast if the store has another provider class under
    // this type, so the test fails here and not at a later call.
    const auto reg = dynamic_cast<TTraceRegProvider&>(file_.Provider(ttRegistry)).NewItem(0);
    EXPECT_EQ(reg->Kind(), kItemKindRegistry);
    // The record stores a small code and not the handle: 2 stands for the local machine, and for
    // the 2700 record below 1 stands for the current user.
    EXPECT_EQ(reg->RootKey(), HKEY_LOCAL_MACHINE);
    EXPECT_EQ(reg->Text(fields::Registry::KeyPath), u"Velvet\\update\\");
    const auto trace2700 = dynamic_cast<TTrace2700Provider&>(file_.Provider(tt2700)).NewItem(0);
    EXPECT_EQ(trace2700->Kind(), kItemKind2700);
    EXPECT_EQ(trace2700->RootKey(), HKEY_CURRENT_USER);

    auto& masters = dynamic_cast<TTraceOffsetMasterProvider&>(file_.Provider(ttOffsetDetail));
    // Index 1 is the detail with id 8, the one that has three matches.
    const auto detail8 = masters.NewItem(1);
    TTraceOffsetMatchList& matches = detail8->Matches();
    ASSERT_EQ(matches.size(), 3u);
    // A second call returns the very same list, so the item gathers its matches once and keeps
    // them.
    EXPECT_EQ(&detail8->Matches(), &matches);
    EXPECT_EQ(matches[0]->Id(), 20u);
    EXPECT_EQ(matches[1]->Id(), 22u);
    EXPECT_EQ(matches[2]->Id(), 23u);
    EXPECT_EQ(matches[0]->Kind(), kItemKindOffsetMatch);
    EXPECT_EQ(matches[0]->Mode(), 3);
    EXPECT_EQ(matches[0]->Flag5(), 1);
    // The pattern text is read as pairs of hex digits, so twelve digits give six bytes.
    EXPECT_EQ(matches[0]->Pattern(),
              (std::vector<std::uint8_t>{0xCD, 0xB5, 0x96, 0x4F, 0x4D, 0x5A}));
    EXPECT_EQ(matches[1]->Pattern(), (std::vector<std::uint8_t>{0xAB})); // the lone C dropped
    EXPECT_TRUE(matches[2]->Pattern().empty());
    const auto other = dynamic_cast<TTraceOffsetMatchProvider&>(file_.Provider(ttOffsetMatch))
                           .NewItem(1); // "cd4Z12": stops at the bad pair
    EXPECT_EQ(other->Pattern(), (std::vector<std::uint8_t>{0xCD}));
    // Index 2 is detail 9. Having no matches gives an empty list and not an error.
    EXPECT_TRUE(masters.NewItem(2)->Matches().empty());
}

// ---- file traces -----------------------------------------------------------------------

TEST_F(TraceTest, FileTextsAndFolderRules) {
    Load([](TDefFileBuilder& b) {
        // Files 1 and 2 have no folder records, so they show what the flag means alone. The file
        // ids are the keys that the folder records below refer to, while the cases further down
        // use record numbers, which are one lower.
        b.AddRecords(ttFile, 42,
                     {File(1, 0, 0, 1, kProgramFiles, 0xFFFFFFFFu, 0x80000000u,
                           "0123456789abcdefFEDCBA9876543210"),
                      File(2, 0, ffBadFolders), File(3, 0, 0), File(4, 0, ffBadFolders),
                      File(5, 0, 0)});
        // File 3: a good folder in a per-user folder of three profiles; file 4: a bad
        // one; file 5: a good folder whose id the table does not know.
        b.AddRecords(ttGoodFolder, 13,
                     {Folder(ttGoodFolder, 3, 0, kAppData), Folder(ttGoodFolder, 5, 0, 99)});
        b.AddRecords(
            ttBadFolder, 13,
            {Folder(ttBadFolder, 4, 1, kProgramFiles), Folder(ttBadFolder, 6, 0, kProgramFiles)});
    });
    TDefFile::TProviderLock lock(file_, ttFile);
    TTraceFileProvider& files = file_.FileProvider();

    const auto first = files.NewItem(0);
    // Checksums with the top bit set must print as unsigned numbers, since 0xFFFFFFFF would
    // otherwise read "-1".
    EXPECT_EQ(first->QuickCrcText(), u"4294967295");
    EXPECT_EQ(first->FullCrcText(), u"2147483648");
    EXPECT_EQ(first->DigestText(), u"0123456789ABCDEFFEDCBA9876543210");

    const auto profiles = files.NewItem(2);
    // One folder record gives a path for each profile, the folder followed by the joined
    // components, and each line ends with a carriage return and line feed.
    EXPECT_EQ(profiles->GoodFolderList().Text(), u"c:\\users\\ann\\application data\\Velvet\\\r\n"
                                                 u"c:\\users\\bob\\application data\\Velvet\\\r\n"
                                                 u"c:\\users\\cid\\application data\\Velvet\\\r\n");
    EXPECT_EQ(files.NewItem(3)->BadFolderList().Text(), u"c:\\program files\\Velvet\\update\\\r\n");
    // Folder id 99 is not in the table, so the record gives no path at all. The file then counts
    // as having no good folders, and the last case below expects it to be allowed anywhere.
    EXPECT_EQ(files.NewItem(4)->GoodFolderList().Count(), 0);

    struct Case {
        int record;
        const char16_t* path;
        bool allowed;
    };
    // Without ffBadFolders a file is allowed except in its good folders; with it, in its bad
    // folders alone. The folder has to match as a whole: for record 2 both the parent of the good
    // folder and a subfolder of it are allowed.
    const Case cases[] = {
        // Without 0x08 and without good folders: everywhere; with it and without bad
        // folders: nowhere.
        {0, u"C:\\anywhere\\velvet.exe", true},
        {0, u"velvet.exe", true},
        {1, u"C:\\anywhere\\velvet.exe", false},
        {1, u"C:\\program files\\Velvet\\velvet.exe", false},
        // Good folders, compared without regard to letter case.
        {2, u"C:\\Users\\Bob\\Application Data\\VELVET\\velvet.exe", false},
        {2, u"c:\\users\\cid\\application data\\velvet\\velvet.exe", false},
        {2, u"C:\\Users\\Bob\\Application Data\\velvet.exe", true},
        {2, u"C:\\Users\\Bob\\Application Data\\Velvet\\sub\\velvet.exe", true},
        {3, u"C:\\Program Files\\Velvet\\Update\\velvet.exe", true},
        {3, u"C:\\Program Files\\Velvet\\velvet.exe", false},
        {4, u"C:\\anywhere\\velvet.exe", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(U8(c.path));
        EXPECT_EQ(files.NewItem(c.record)->InAllowedFolder(c.path), c.allowed);
    }
}

TEST_F(TraceTest, FileIndexesAndFindAll) {
    // Each record lacks some index flag, so a lookup that ignored the flags would return too many.
    // Record 3 has quick CRC 111 without the flag for that index, for example, and record 4 is the
    // same with 222.
    Load([](TDefFileBuilder& b) {
        b.AddRecords(ttFile, 42,
                     {
                         File(10, 0, ffQuickCrcIndex | ffNameOnlyIndex, 0, kAppData, 111),
                         File(11, 1, ffQuickCrcIndex, 1, kProgramFiles, 111),
                         File(12, 3, ffNameOnlyIndex | ffFullPathIndex, 3, fidNone),
                         File(13, 2, ffFullPathIndex, 0, kProgramFiles, 111),
                         File(14, 0, ffFullPathIndex, 1, kProgramFiles, 222),
                     });
    });
    TDefFile::TProviderLock lock(file_, ttFile);
    TTraceFileProvider& files = file_.FileProvider();
    struct Case {
        int kind;
        const char16_t* key;
        Indexes found; // empty: not found
    };
    // The name index lists records whatever their flags, the other three ask for their own flag.
    // Full path keys are folder plus path without the file name. An empty name is left out of the
    // name index but is a valid key in the name-only one, where record 2 is found.
    const Case cases[] = {
        {fiName, u"Velvet.EXE", {0, 1, 4}},
        {fiName, u"amber.dll", {3}},
        {fiName, u"", {}}, // empty names are not listed
        {fiNameOnly, u"velvet.exe", {0}},
        {fiNameOnly, u"", {2}},
        {fiQuickCrc, u"111", {0, 1}},
        {fiQuickCrc, u"222", {}},
        {fiFullPath, u"C:\\Program Files\\Velvet\\", {3}},
        {fiFullPath, u"c:\\program files\\velvet\\update\\", {4}},
        {fiFullPath, u"c:\\users\\bob\\application data\\velvet\\", {}},
        {fiFullPath, u"", {}}, // a blank folder + path is not listed
        {4, u"velvet.exe", {}},
        {-1, u"velvet.exe", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.kind) + " " + U8(c.key));
        // A marker value: a lookup that finds nothing must leave the caller's array as it was, so
        // 99 has to survive.
        Indexes found = {99};
        EXPECT_EQ(files.FindAll(c.kind, c.key, found), !c.found.empty());
        EXPECT_EQ(found, c.found.empty() ? Indexes{99} : c.found);
        const auto first = files.FindFirst(c.kind, c.key);
        // Ends the case when the two lookups disagree, before the front of the expected list is
        // used.
        ASSERT_EQ(first != nullptr, !c.found.empty());
        if (first) {
            EXPECT_EQ(first->Index(), static_cast<int>(c.found.front()));
        }
    }
    // Three records carry the full path flag, but record 2 has neither folder nor path and is not
    // listed.
    EXPECT_EQ(files.GetIndex(fiFullPath)->Count(), 2);
    EXPECT_EQ(files.GetIndex(4), nullptr);

    // After a change the next lookup builds again.
    files.Add(File(15, 2, ffQuickCrcIndex, 0, kProgramFiles, 222).data());
    Indexes found;
    // The same key found nothing above, so the new record at index 5 shows that the index was
    // built again.
    EXPECT_TRUE(files.FindAll(fiQuickCrc, u"222", found));
    EXPECT_EQ(found, (Indexes{5}));
}

TEST_F(TraceTest, FindAllGivesARecordSharedByEveryEntryOnce) {
    // Every record under one key, in three profiles each: each record comes back once.
    folders_.Set(kAppData, {u"c:\\same\\", u"C:\\SAME\\", u"c:\\same\\"});
    Load([](TDefFileBuilder& b) {
        std::vector<Bytes> records;
        // The names alternate between "VELVET.EXE" and "velvet.exe", and the three folders differ
        // at most in letter case, so everything meets under one key. In the full path index that
        // makes 6 * 3 = 18 places for 6 records, and the result must still name each record once,
        // in ascending order.
        for (std::uint32_t id = 1; id <= 6; ++id)
            records.push_back(File(id, id % 2, 0xFF & ~ffBadFolders, 0, kAppData, 5));
        b.AddRecords(ttFile, 42, records);
    });
    TDefFile::TProviderLock lock(file_, ttFile);
    for (const auto& [kind, key] : std::vector<std::pair<int, std::u16string>>{
             {fiName, u"velvet.exe"}, {fiQuickCrc, u"5"}, {fiFullPath, u"c:\\same\\velvet\\"}}) {
        SCOPED_TRACE(kind);
        Indexes found;
        ASSERT_TRUE(file_.FileProvider().FindAll(kind, key, found));
        EXPECT_EQ(found, (Indexes{0, 1, 2, 3, 4, 5}));
    }
}

TEST_F(TraceTest, MatchTestsCandidatesInOrder) {
    const char* md5 = "00112233445566778899AABBCCDDEEFF";
    // A record is tested for what its flags ask and nothing more. Record 0 needs the full CRC,
    // record 1 the digest, record 2 both and its bad folder, while record 3 has no flags and
    // passes with any input.
    Load([&](TDefFileBuilder& b) {
        b.AddRecords(
            ttFile, 42,
            {
                File(1, 0, ffFullCrc, 1, kProgramFiles, 7, 500, md5),
                File(2, 0, ffDigest, 1, kProgramFiles, 7, 500, md5),
                File(3, 0, ffFullCrc | ffDigest | ffBadFolders, 1, kProgramFiles, 7, 600, md5),
                File(4, 0, 0),
            });
        b.AddRecords(ttBadFolder, 13, {Folder(ttBadFolder, 3, 0, kProgramFiles)});
    });
    TDefFile::TProviderLock lock(file_, ttFile);
    TTraceFileProvider& files = file_.FileProvider();
    const std::u16string inBad = u"c:\\program files\\velvet\\velvet.exe";
    const std::u16string digest = u"00112233445566778899aabbccddeeff";
    struct Case {
        const char* name;
        std::u16string path, fullCrc, digest;
        // Without a value Match gets a null pointer and goes through all records. An empty array
        // is different: it offers no candidates, so nothing can match.
        std::optional<Indexes> candidates;
        int expected; // record index, -1 for none
    };
    // The CRC is compared as text, so "0500" is not "500". Candidates are tried in the order given
    // and not by record number, so {3, 2} yields 3 although 2 would pass too. Indexes beyond the
    // last record are skipped. Over all records with "600", record 0 fails because its CRC is 500
    // and record 1 passes on its digest.
    const Case cases[] = {
        {"full CRC equal", u"c:\\x\\v.exe", u"500", u"", Indexes{0}, 0},
        {"full CRC differs", u"c:\\x\\v.exe", u"0500", u"", Indexes{0}, -1},
        {"digest in any case", u"c:\\x\\v.exe", u"", digest, Indexes{1}, 1},
        {"digest differs", u"c:\\x\\v.exe", u"", u"00", Indexes{1}, -1},
        {"everything and a bad folder", inBad, u"600", digest, Indexes{2}, 2},
        {"everything but the folder", u"c:\\x\\v.exe", u"600", digest, Indexes{2}, -1},
        {"first passing candidate", inBad, u"600", digest, Indexes{3, 2}, 3},
        {"candidates past the end", u"c:\\x\\v.exe", u"", u"", Indexes{9, 4000000000u, 3}, 3},
        {"no candidates", u"c:\\x\\v.exe", u"", u"", Indexes{}, -1},
        {"all records", inBad, u"600", digest, std::nullopt, 1},
        {"all records, the last passing", inBad, u"1", u"", std::nullopt, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto item =
            files.Match(c.path, c.fullCrc, c.candidates ? &*c.candidates : nullptr, c.digest);
        // Match returns a null item when nothing passes, which is mapped to -1 before the index is
        // read.
        EXPECT_EQ(item ? item->Index() : -1, c.expected);
    }
}

// ---- cookies and LSPs ------------------------------------------------------------------

TEST_F(TraceTest, FindByNameIgnoresLetterCase) {
    Load([](TDefFileBuilder& b) {
        // Builds the 12-byte record shared by cookies and LSPs directly: id, the value 100 and the
        // Phrase index of the name.
        auto named = [](std::uint32_t id, std::uint32_t name) {
            return TDefFileBuilder::Le32(id) + TDefFileBuilder::Le32(100) +
                   TDefFileBuilder::Le32(name);
        };
        // Records 1 and 2 have names that differ in letter case alone, so a lookup must settle on
        // the lower index.
        b.AddRecords(ttCookie, 12, {named(1, 2), named(2, 1), named(3, 0)});
        b.AddRecords(ttLSP, 12, {named(1, 2), named(2, 2)});
    });
    TDefFile::TProviderLock lock(file_, ttCookie);
    struct Case {
        TTraceNamedProvider& provider;
        const char16_t* name;
        int expected;
    };
    // The whole name has to match, so "velvet" finds nothing. The last row shows that the
    // providers are searched apart: that name exists among the cookies but not among the LSPs.
    const Case cases[] = {
        {file_.CookieProvider(), u"AMBER.DLL", 0},
        {file_.CookieProvider(), u"Velvet.exe", 1}, // the first of two
        {file_.CookieProvider(), u"velvet", -1},
        {file_.LSPProvider(), u"amber.dll", 0},
        {file_.LSPProvider(), u"velvet.exe", -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.provider.FindByName(c.name), c.expected) << U8(c.name);
    EXPECT_EQ(file_.LSPProvider().CreateItem(0)->Kind(), kItemKindLSP);
    EXPECT_EQ(file_.CookieProvider().CreateItem(0)->Kind(), kItemKindCookie);
}

// ---- freeing indexes -------------------------------------------------------------------

TEST(IndexFreeThread, FreesItsObjectsOnItsOwnThread) {
    // Counts its destructions in a counter that outlives it. The counter is atomic because the
    // destructor may run on another thread than the checks.
    struct Flagged {
        explicit Flagged(std::atomic<int>& count) : freed(count) {}
        ~Flagged() { ++freed; }
        std::atomic<int>& freed;
    };
    std::atomic<int> freed{0};
    auto thread = std::make_unique<TIndexFreeThread>();
    for (int i = 0; i < 3; ++i)
        thread->Add(std::make_unique<Flagged>(freed));
    // A null pointer is accepted and not counted, so the count stays at 3.
    thread->Add(std::unique_ptr<Flagged>());
    EXPECT_EQ(thread->Count(), 3u);
    // Adding hands over ownership but destroys nothing yet. That begins with Start, which takes
    // over the thread object as well.
    EXPECT_EQ(freed.load(), 0);
    TIndexFreeThread::Start(std::move(thread));
    // Has to come before the last check, which could otherwise run too early. It also keeps the
    // local counter alive until the last object is gone.
    TIndexFreeThread::WaitForAll();
    EXPECT_EQ(freed.load(), 3);
}

} // namespace
} // namespace vm
