/*
 * Exercises the in-memory string list, its file and stream loading, and the stream classes beneath
 * it through their public calls. Most list tests fill a list, run an operation, then compare its
 * entries as one vector, so that order, count and text are checked together. File tests work in a
 * scratch folder, and write or read raw bytes beside the code under test so that encoding errors
 * can't cancel out. The last two tests build a synthetic target first, because code page and
 * Windows path handling depend on it. Expected failures are checked by exception type and, in most
 * cases, by message.
 */
#include "platform/WideClasses.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/ADSEnumerator.h"
#include "platform/BaseFileSystem.h"
#include "platform/CacheStream.h"
#include "platform/Exceptions.h"
#include "platform/Unicode.h"
#include "platform/host/Host.h"
#include "tests/support/TestTarget.h"

namespace vm {
namespace {

// Reads through the TWideStrings base, so any list derived from it can be passed. The result is a
// copy, which stays as it was when the list changes later.
std::vector<std::u16string> Entries(const TWideStrings& list) {
    std::vector<std::u16string> out;
    for (int i = 0; i < list.Count(); ++i)
        out.push_back(list.Get(i));
    return out;
}

using Lines = std::vector<std::u16string>;

// The list accepts duplicates while it is filled, because dupIgnore would drop equal items and
// dupError would throw on them. The mode under test is set last, when no more items are added, so
// the same entries exist in all modes.
TWideStringList Sorted(std::initializer_list<const char16_t*> items, TDuplicates mode) {
    TWideStringList list;
    list.SetDuplicates(dupAccept);
    list.SetSorted(true);
    for (const auto* item : items)
        list.Add(item);
    list.SetDuplicates(mode);
    return list;
}

TEST(WideStringList, FindGivesTheFirstEqualEntryAndTheInsertionPoint) {
    for (const TDuplicates mode : {dupIgnore, dupAccept, dupError}) {
        SCOPED_TRACE(static_cast<int>(mode));
        // Gives a at 0, four entries equal to b ignoring case at 1 to 4, c at 5 and e at 6. A
        // search for B must therefore report 1 and not whichever equal entry a binary search
        // happens to hit.
        const TWideStringList list = Sorted({u"a", u"b", u"B", u"b", u"b", u"c", u"e"}, mode);
        int index = -1;
        EXPECT_TRUE(list.Find(u"B", index));
        EXPECT_EQ(index, 1);
        EXPECT_TRUE(list.Find(u"e", index));
        EXPECT_EQ(index, 6);
        // A failed search still sets the index to where the text would have to go: d belongs
        // before e, at 6, while f belongs after the last entry, at 7, which equals Count.
        EXPECT_FALSE(list.Find(u"d", index));
        EXPECT_EQ(index, 6);
        EXPECT_FALSE(list.Find(u"0", index));
        EXPECT_EQ(index, 0);
        EXPECT_FALSE(list.Find(u"f", index));
        EXPECT_EQ(index, 7);
    }
    int index = -1;
    // An empty list must also write the index: it starts at -1 here and has to become 0, the one
    // place an insert could go.
    EXPECT_FALSE(TWideStringList().Find(u"x", index));
    EXPECT_EQ(index, 0);
}

TEST(WideStringList, SortedAddFollowsTheDuplicatesMode) {
    {
        TWideStringList list = Sorted({u"b", u"d"}, dupIgnore);
        EXPECT_EQ(list.Add(u"c"), 1);
        EXPECT_EQ(list.Add(u"D"), 2); // the existing entry's index; nothing added
        EXPECT_EQ(Entries(list), (Lines{u"b", u"c", u"d"}));
    }
    {
        TWideStringList list = Sorted({u"b", u"d"}, dupAccept);
        // With duplicates accepted, the new entry goes to the index of the first equal one, so D
        // lands in front of d.
        EXPECT_EQ(list.Add(u"D"), 1);
        EXPECT_EQ(Entries(list), (Lines{u"b", u"D", u"d"}));
    }
    {
        TWideStringList list = Sorted({u"b", u"d"}, dupError);
        try {
            list.Add(u"B");
            // Reached just when Add returns normally; without it a missing exception would pass
            // unnoticed.
            FAIL() << "no exception";
        } catch (const EStringListError& e) {
            EXPECT_EQ(U8(e.Message()), "String list does not allow duplicates");
        }
        // The refused Add must leave the list as it was, with both entries still found by a search
        // that ignores case.
        EXPECT_EQ(list.Count(), 2);
        EXPECT_EQ(list.IndexOf(u"D"), 1);
        EXPECT_EQ(list.IndexOf(u"c"), -1);
    }
    // Unsorted lists append anything, and find case-insensitively from the start.
    TWideStringList plain;
    plain.Add(u"x");
    plain.Add(u"X");
    EXPECT_EQ(plain.Count(), 2);
    EXPECT_EQ(plain.IndexOf(u"X"), 0);
}

TEST(WideStringList, IndexErrors) {
    TWideStringList list;
    list.Add(u"a");
    list.Add(u"b");
    // Turns the outcome of a call into a string. A call that doesn't throw gives a text that
    // matches no expected message, so the check fails; an exception of another type escapes and
    // fails the test.
    auto message = [](auto&& call) {
        try {
            call();
        } catch (const EStringListError& e) {
            return U8(e.Message());
        }
        return std::string("no exception");
    };
    EXPECT_EQ(message([&] { list.Get(2); }), "List index out of bounds (2)");
    EXPECT_EQ(message([&] { list.Get(-1); }), "List index out of bounds (-1)");
    EXPECT_EQ(message([&] { list.Put(5, u"x"); }), "List index out of bounds (5)");
    EXPECT_EQ(message([&] { list.Delete(2); }), "List index out of bounds (2)");
    EXPECT_EQ(message([&] { list.Insert(3, u"x"); }), "List index out of bounds (3)");
    EXPECT_EQ(message([&] { list.Exchange(0, 7); }), "List index out of bounds (7)");
    EXPECT_EQ(message([&] { list.GetObject(9); }), "List index out of bounds (9)");
    list.Insert(2, u"c"); // the end is a valid insertion point
    EXPECT_EQ(Entries(list), (Lines{u"a", u"b", u"c"}));
    // Index 0 is valid in both calls that follow, so the error can come just from the list being
    // sorted, where a caller may not choose an entry's place.
    list.SetSorted(true);
    EXPECT_EQ(message([&] { list.Put(0, u"z"); }), "Operation not allowed on sorted list");
    EXPECT_EQ(message([&] { list.Insert(0, u"z"); }), "Operation not allowed on sorted list");
}

// CR LF counts as one ending, but LF CR as two, which puts an empty entry between a and b. An
// ending closes its line and opens no further one, so a lone LF gives one empty entry and an empty
// text gives none. Spaces and tabs stay.
TEST(WideStringList, TextSplitsAtEveryLineEnding) {
    const std::pair<const char16_t*, Lines> cases[] = {
        {u"", {}},
        {u"a", {u"a"}},
        {u"a\r\nb", {u"a", u"b"}},
        {u"a\rb\nc\r\n", {u"a", u"b", u"c"}},
        {u"a\n\rb", {u"a", u"", u"b"}},
        {u"\r\n\r\n", {u"", u""}},
        {u"\n", {u""}},
        {u" x \r\n\ty", {u" x ", u"\ty"}},
    };
    for (const auto& [text, lines] : cases) {
        TWideStringList list;
        // An entry from before SetText must be gone afterwards, also when the new text is empty.
        list.Add(u"old");
        list.SetText(text);
        EXPECT_EQ(Entries(list), lines) << U8(text);
    }
    TWideStringList list;
    list.SetText(u"a\nb\r\n\rc");
    // Text writes CR LF after each entry, the last included, whatever endings came in. The four
    // entries a, b, empty and c thus come back with uniform endings.
    EXPECT_EQ(list.Text(), u"a\r\nb\r\n\r\nc\r\n");
}

TEST(WideStringList, CaseSensitiveChangeSortsASortedListAgain) {
    TWideStringList list;
    for (const auto* s : {u"b", u"A", u"a", u"B", u"c"})
        list.Add(s);
    list.SetDuplicates(dupAccept);
    list.SetSorted(true);
    // Case-insensitive and stable: equal entries keep their order.
    EXPECT_EQ(Entries(list), (Lines{u"A", u"a", u"b", u"B", u"c"}));
    // Case-sensitive order goes by code unit, so A and B (65, 66) come before a and b (97, 98).
    // The list must be sorted again at once, since a search that relies on order would miss
    // entries left in the old one.
    list.SetCaseSensitive(true);
    EXPECT_EQ(Entries(list), (Lines{u"A", u"B", u"a", u"b", u"c"}));
    EXPECT_EQ(list.IndexOf(u"b"), 3);
    EXPECT_EQ(list.IndexOf(u"C"), -1);
    list.SetCaseSensitive(false);
    EXPECT_EQ(list.IndexOf(u"C"), 4);
}

TEST(WideStringList, CustomSortSortsByIndexComparison) {
    TWideStringList list;
    for (const auto* s : {u"ccc", u"a", u"bb", u"dddd", u"e"})
        list.Add(s);
    // The comparison gets two indices and no texts, so it has to read the entries from the list it
    // is handed. A negative result puts the first index in front; a and e both have length 1 and
    // keep their order.
    list.CustomSort([](TWideStringList& l, int i, int j) {
        return static_cast<int>(l.Get(i).size()) - static_cast<int>(l.Get(j).size());
    });
    EXPECT_EQ(Entries(list), (Lines{u"a", u"e", u"bb", u"ccc", u"dddd"}));
    // A comparison that is no order must not break the list.
    list.CustomSort([](TWideStringList&, int, int) { return -1; });
    // No particular order can be expected from such a comparison, so the check is that no entry
    // was lost or added.
    EXPECT_EQ(list.Count(), 5);
}

TEST(WideStringList, ValuesNamesObjectsAndMoves) {
    TWideStringList list;
    int one = 1;
    int two = 2;
    list.AddObject(u"Name=Value", &one);
    list.AddObject(u"plain", &two);
    list.Add(u"Key=a=b");
    // Names match without regard to case, and the name ends at the first equals sign, so Key=a=b
    // has the value a=b. An entry without an equals sign has neither a name nor a value.
    EXPECT_EQ(list.Values(u"name"), u"Value");
    EXPECT_EQ(list.Values(u"key"), u"a=b");
    EXPECT_EQ(list.Values(u"plain"), u"");
    EXPECT_EQ(list.Names(0), u"Name");
    EXPECT_EQ(list.Names(1), u"");
    // The whole entry is rewritten with the name as the caller spells it, so Key becomes key. An
    // unknown name is appended as a new entry, and an empty value removes the entry, as the NAME
    // call shows.
    list.SetValue(u"key", u"c");
    EXPECT_EQ(list.Get(2), u"key=c");
    list.SetValue(u"New", u"v");
    EXPECT_EQ(list.Get(3), u"New=v");
    list.SetValue(u"NAME", u"");
    EXPECT_EQ(Entries(list), (Lines{u"plain", u"key=c", u"New=v"}));

    // The entry that carried the other object has just been removed, which moves this one from
    // index 1 to 0. Objects are plain pointers here, compared by address.
    EXPECT_EQ(list.IndexOfObject(&two), 0);
    // Move takes the entry out and puts it back so that it ends at index 2; the two others shift
    // down by one. Exchange would leave the middle entry where it is.
    list.Move(0, 2);
    EXPECT_EQ(Entries(list), (Lines{u"key=c", u"New=v", u"plain"}));
    EXPECT_EQ(list.GetObject(2), &two);
    list.Exchange(0, 2);
    EXPECT_EQ(Entries(list), (Lines{u"plain", u"New=v", u"key=c"}));
    EXPECT_EQ(list.GetObject(0), &two);

    TWideStringList copy;
    copy.Assign(list);
    EXPECT_TRUE(copy.Equals(list));
    EXPECT_EQ(copy.GetObject(0), &two);
    copy.Put(1, u"new=v");
    EXPECT_FALSE(copy.Equals(list)); // texts compare exactly
    // The list is its own source here, so a loop that ran up to the growing count would never end.
    // The three entries must be added once, giving six.
    copy.AddStrings(copy);
    EXPECT_EQ(copy.Count(), 6);
}

TEST(WideStringList, ChangeEventsFireOnceAroundAnUpdate) {
    TWideStringList list;
    std::vector<std::string> events;
    // The count stored with each event shows when it fired: OnChanging must still see the old
    // number of entries, OnChange the new one.
    list.OnChanging = [&](TWideStrings& sender) {
        EXPECT_EQ(&sender, &list);
        events.push_back("changing:" + std::to_string(sender.Count()));
    };
    list.OnChange = [&](TWideStrings& sender) {
        events.push_back("changed:" + std::to_string(sender.Count()));
    };
    list.Add(u"a");
    EXPECT_EQ(events, (std::vector<std::string>{"changing:0", "changed:1"}));
    events.clear();
    list.BeginUpdate();
    list.BeginUpdate();
    list.SetText(u"x\ny\nz");
    // This ends just the inner of two nested updates, so OnChange must still wait. SetText itself
    // fires nothing, because the outer BeginUpdate has already announced the change.
    list.EndUpdate();
    EXPECT_EQ(events, (std::vector<std::string>{"changing:1"}));
    list.EndUpdate();
    EXPECT_EQ(events, (std::vector<std::string>{"changing:1", "changed:3"}));
    events.clear();
    list.EndUpdate(); // unbalanced: ignored
    list.Clear();
    list.Clear(); // already empty: no change
    // The pair from the first Clear also shows that the surplus EndUpdate did not upset the
    // nesting count, since later changes are still reported.
    EXPECT_EQ(events, (std::vector<std::string>{"changing:3", "changed:0"}));
}

// A private host folder for file tests.
class WideFiles : public ::testing::Test {
protected:
    std::u16string Path(const std::string& name) const { return FromUtf8(dir_ / name); }
    std::string Bytes(const std::string& name) const { return test::ReadFile(dir_ / name); }
    void Write(const std::string& name, const std::string& bytes) const {
        test::WriteFile(dir_ / name, bytes);
    }

    test::ScratchDir dir_;
    // Refers to the path held by dir_, so it has to be declared after it: members are initialised
    // in the order of their declaration.
    const std::string& root_ = dir_.Path();
};

TEST_F(WideFiles, SaveAndLoadRoundTripAsUtf16WithoutMark) {
    TWideStringList list;
    list.Add(u"caf\u00e9");
    list.Add(u"");
    list.Add(u"\u65e5\u672c \U0001F600");
    list.SaveToFile(Path("list.txt"));
    const std::string bytes = Bytes("list.txt");
    ASSERT_GE(bytes.size(), 4u);
    EXPECT_EQ(bytes.substr(0, 4), std::string("c\0a\0", 4)); // little-endian, no mark
    // Sizes are in code units, and the character beyond U+FFFF takes two. With a CR LF after each
    // entry the text has 6 + 2 + 7 = 15 units, so the file has 30 bytes.
    EXPECT_EQ(bytes.size(), 2 * list.Text().size());

    TWideStringList loaded;
    loaded.Add(u"stale");
    loaded.LoadFromFile(Path("list.txt"));
    EXPECT_TRUE(loaded.Equals(list));
}

TEST_F(WideFiles, AByteOrderMarkStaysInTheFirstEntry) {
    // The literal is split because a hex escape takes in all hex digits that follow, so the letter
    // a would become part of the second one. The length is given since the text holds zero bytes.
    Write("bom.txt", std::string("\xFF\xFE"
                                 "a\0\r\0\n\0b\0",
                                 10));
    TWideStringList list;
    list.LoadFromFile(Path("bom.txt"));
    EXPECT_EQ(Entries(list), (Lines{u"\uFEFFa", u"b"}));
    // An odd final byte is no code unit.
    Write("odd.txt", std::string("x\0y", 3));
    list.LoadFromFile(Path("odd.txt"));
    EXPECT_EQ(Entries(list), (Lines{u"x"}));
}

TEST_F(WideFiles, LoadFromStreamReadsFromThePosition) {
    TMemoryStream stream;
    stream.WriteBuffer("s\0k\0i\0p\0a\0\n\0b\0", 14);
    // Skips the first four UTF-16 units, 8 bytes, so that loading starts at the letter a.
    stream.SetPosition(8);
    TWideStringList list;
    list.LoadFromStream(stream);
    EXPECT_EQ(Entries(list), (Lines{u"a", u"b"}));
}

TEST_F(WideFiles, FileStreamModes) {
    Write("data", "0123456789");
    {
        TWideFileStream stream(Path("data"), fmOpenRead | fmShareDenyNone);
        EXPECT_EQ(stream.Size(), 10);
        char buffer[4] = {};
        stream.SetPosition(6);
        stream.ReadBuffer(buffer, 4);
        EXPECT_EQ(std::string(buffer, 4), "6789");
        // All 10 bytes have been read by now. ReadBuffer must deliver the full number asked for or
        // throw, while Read may return fewer.
        EXPECT_THROW(stream.ReadBuffer(buffer, 1), WideException);
    }
    {
        TWideFileStream stream(Path("data"), fmOpenReadWrite);
        stream.Seek(0, SeekOrigin::End);
        stream.WriteBuffer("ab", 2);
        // The file has grown to 12 bytes; setting a smaller size cuts it. The block then closes
        // the stream before the file's bytes are checked from outside.
        stream.SetSize(4);
        EXPECT_EQ(stream.Size(), 4);
    }
    EXPECT_EQ(Bytes("data"), "0123");
    {
        TWideFileStream stream(Path("new"), fmCreate);
        stream.WriteBuffer("xyz", 3);
    }
    EXPECT_EQ(Bytes("new"), "xyz");

    auto openError = [&](const std::u16string& name, WORD mode) {
        try {
            TWideFileStream stream(name, mode);
        } catch (const EFOpenError& e) {
            return U8(e.Message());
        }
        return std::string("no open error");
    };
    const std::string quoted = "Cannot open file \"" + root_ + "/data\". ";
    // Access 3 and sharing above 4 are refused before the file is touched.
    EXPECT_EQ(openError(Path("data"), 3).rfind(quoted, 0), 0u);
    EXPECT_EQ(openError(Path("data"), fmOpenRead | 0x50).rfind(quoted, 0), 0u);
    const std::string missing = openError(Path("missing"), fmOpenRead);
    EXPECT_EQ(missing, "Cannot open file \"" + root_ + "/missing\". " +
                           U8(WideSysErrorMessage(ERROR_FILE_NOT_FOUND)));
    try {
        TWideFileStream stream(Path("no/such/folder"), fmCreate);
        FAIL() << "no exception";
    } catch (const EFCreateError& e) {
        EXPECT_EQ(U8(e.Message()).rfind("Cannot create file \"" + root_ + "/no/such/folder\". ", 0),
                  0u);
    }
}

TEST(Streams, MemoryStreamAndCopy) {
    TMemoryStream source;
    source.WriteBuffer("hello world", 11);
    EXPECT_EQ(source.Size(), 11);
    EXPECT_EQ(source.Position(), 11);
    // Five back from the end of 11 bytes is position 6, where the word begins.
    EXPECT_EQ(source.Seek(-5, SeekOrigin::End), 6);
    char word[5] = {};
    // Read copies no more than what is left, 5 bytes, so the five-byte array is enough although
    // 100 are asked for.
    EXPECT_EQ(source.Read(word, 100), 5);
    EXPECT_EQ(std::string(word, 5), "world");
    EXPECT_EQ(source.Read(word, 1), 0);
    // A position before the start is returned as it is and not moved to 0; the failure comes with
    // the next ReadBuffer.
    EXPECT_EQ(source.Seek(-1, SeekOrigin::Begin), -1);
    try {
        source.ReadBuffer(word, 1);
        FAIL() << "no exception";
    } catch (const WideException& e) {
        EXPECT_EQ(U8(e.Message()), "Stream read error");
    }

    TMemoryStream copy;
    // A count of 0 rewinds the source first, which matters here because its position is still -1.
    EXPECT_EQ(copy.CopyFrom(source, 0), 11); // all of it, from the start
    EXPECT_EQ(std::string(copy.Bytes().begin(), copy.Bytes().end()), "hello world");
    source.SetPosition(6);
    TMemoryStream part;
    EXPECT_EQ(part.CopyFrom(source, 3), 3);
    EXPECT_EQ(std::string(part.Bytes().begin(), part.Bytes().end()), "wor");
    // The copy above left the source at 9, so 2 bytes remain where 10 are asked for; a short copy
    // is an error.
    EXPECT_THROW(part.CopyFrom(source, 10), WideException);

    // Writing past the end fills the gap with zeros; shrinking pulls the position back.
    TMemoryStream gap;
    gap.SetPosition(3);
    gap.WriteBuffer("z", 1);
    EXPECT_EQ(std::string(gap.Bytes().begin(), gap.Bytes().end()), std::string("\0\0\0z", 4));
    gap.SetSize(2);
    EXPECT_EQ(gap.Position(), 2);
}

TEST(Streams, CacheStreamIsGoneFromItsFolderButKeepsItsData) {
    std::u16string temp;
    ASSERT_TRUE(BaseFileSystem().GetTempPath(temp));
    const std::string folder = U8(WideExcludeTrailingBackslash(temp));
    const std::string prefix =
        "CS" +
        U8(LowerAscii(WideIntToHex(static_cast<std::int32_t>(host::GetCurrentProcessId()), 0)));
    // Counts names that begin with CS and this process's id in lower-case hex, the prefix to look
    // for in the temporary folder. Both streams are open when it is called, so a count of 0 means
    // their files have no name there even while in use.
    auto cacheFiles = [&] {
        int n = 0;
        for (const auto& e : std::filesystem::directory_iterator(folder))
            if (e.path().filename().string().rfind(prefix, 0) == 0)
                ++n;
        return n;
    };
    TCacheStream first;
    TCacheStream second;
    EXPECT_NE(first.Handle(), second.Handle());
    EXPECT_EQ(cacheFiles(), 0);
    std::vector<char> block(100000);
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<char>(i * 7);
    first.WriteBuffer(block.data(), static_cast<std::int64_t>(block.size()));
    // Written between the first stream's write and its read, so data shared by the two would show
    // up in the comparison below.
    second.WriteBuffer("other", 5);
    EXPECT_EQ(first.Size(), 100000);
    first.SetPosition(0);
    std::vector<char> back(block.size());
    first.ReadBuffer(back.data(), static_cast<std::int64_t>(back.size()));
    EXPECT_EQ(back, block);
    EXPECT_EQ(second.Size(), 5);
}

TEST_F(WideFiles, ADSEnumeratorOfAPlainFile) {
    Write("plain", "x");
    const TADSEnumerator ads(Path("plain"));
    EXPECT_EQ(ads.FileName(), Path("plain"));
    // Without a stream-aware file system only the main stream exists (or, outside the
    // NT family, nothing at all).
    EXPECT_LE(ads.Streams().Count(), 1);
    // An empty list is allowed too, and Get(0) on it would raise an index error.
    if (ads.Streams().Count() == 1) {
        EXPECT_EQ(ads.Streams().Get(0), u"::$DATA");
    }
    EXPECT_EQ(TADSEnumerator(Path("missing")).Streams().Count(), 0);
}

TEST(WideStringListOnTarget, AnsiListsUseTheTargetsCodePage) {
    // Nothing below refers to this object; it has to be built before the conversions because its
    // existence sets the code page they use.
    test::SyntheticTarget t; // code page 1252
    TWideStringList list;
    list.Add(u"stale");
    list.Assign(std::vector<std::string>{"caf\xE9", "\x80uro"});
    EXPECT_EQ(Entries(list), (Lines{u"caf\u00E9", u"\u20ACuro"}));
    // Greek capital omega has no place in code page 1252, so AssignTo gives a question mark for
    // it, while 0xE9 and 0x80 come back as the same bytes.
    list.Add(u"\u03A9");
    std::vector<std::string> ansi;
    list.AssignTo(ansi);
    EXPECT_EQ(ansi, (std::vector<std::string>{"caf\xE9", "\x80uro", "?"}));
}

TEST(WideFileStreamOnTarget, OpensWindowsPathsAndReportsTheFullPath) {
    test::SyntheticTarget t({}, {}, {"C:\\dir\\"});
    TWideStringList list;
    test::WriteFile(t.HostPath("C:\\dir\\file.txt"), std::string("a\0\n\0b\0", 6));
    // The file was written under its host path and is opened here with other letter case, so the
    // lookup must ignore case. The error message below names the Windows path, not the host one.
    list.LoadFromFile(u"c:\\DIR\\file.txt");
    EXPECT_EQ(Entries(list), (Lines{u"a", u"b"}));
    try {
        TWideFileStream stream(u"C:\\dir\\missing.txt", fmOpenRead);
        FAIL() << "no exception";
    } catch (const EFOpenError& e) {
        EXPECT_EQ(e.Message(), u"Cannot open file \"C:\\dir\\missing.txt\". " +
                                   WideSysErrorMessage(ERROR_FILE_NOT_FOUND));
    }
}

} // namespace
} // namespace vm
