#include "platform/WideCacheStringList.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/Exceptions.h"
#include "platform/Unicode.h"

namespace vm {
namespace {

using Lines = std::vector<std::u16string>;

Lines Entries(const TWideStrings& list) {
    Lines out;
    for (int i = 0; i < list.Count(); ++i)
        out.push_back(list.Get(i));
    return out;
}

void* Obj(std::uintptr_t n) {
    return reinterpret_cast<void*>(n);
}

std::string ErrorOf(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const EStringListError& e) {
        return e.what();
    }
    return "(no error)";
}

TEST(WideCacheStringList, DeleteInsertAndReplaceKeepTextsAndObjects) {
    TWideCacheStringList list;
    list.AddObject(u"zero", Obj(10));
    list.AddObject(u"one", Obj(11));
    list.AddObject(u"two", Obj(12));
    list.Delete(0);
    EXPECT_EQ(list.Get(0), u"one"); // the former entry 1, not the cached former entry 0
    EXPECT_EQ(list.Objects(0), Obj(11));
    list.InsertObject(1, u"inserted", Obj(20));
    list.Insert(0, u"first");
    EXPECT_EQ(Entries(list), (Lines{u"first", u"one", u"inserted", u"two"}));
    EXPECT_EQ(list.Objects(2), Obj(20));

    // Longer texts move to a new entry, shorter ones are rewritten in place.
    list.Put(1, u"a much longer text than before");
    list.Put(2, u"in");
    list.PutObject(3, Obj(99));
    EXPECT_EQ(Entries(list), (Lines{u"first", u"a much longer text than before", u"in", u"two"}));
    EXPECT_EQ(list.Objects(1), Obj(11));
    EXPECT_EQ(list.Objects(2), Obj(20));
    EXPECT_EQ(list.Objects(3), Obj(99));
    list.Put(1, u"");
    EXPECT_EQ(list.Get(1), u"");
    EXPECT_EQ(list.Get(3), u"two");
    // Objects keep all their bits on this host.
    void* wide = Obj(~std::uintptr_t{0} - 5);
    list.PutObject(0, wide);
    EXPECT_EQ(list.Get(1), u"");
    EXPECT_EQ(list.Objects(0), wide);

    EXPECT_EQ(ErrorOf([&] { list.Get(4); }), "List index out of bounds (4)");
    EXPECT_EQ(ErrorOf([&] { list.Get(-1); }), "List index out of bounds (-1)");
    EXPECT_EQ(ErrorOf([&] { list.Delete(4); }), "List index out of bounds (4)");
    EXPECT_EQ(ErrorOf([&] { list.Insert(5, u"x"); }), "List index out of bounds (5)");
    EXPECT_EQ(ErrorOf([&] { list.Exchange(0, 4); }), "List index out of bounds (4)");
    list.Insert(4, u"end"); // one past the last is where an insert may go
    EXPECT_EQ(list.Count(), 5);

    list.Clear();
    EXPECT_EQ(list.Count(), 0);
    list.Add(u"after clear");
    EXPECT_EQ(Entries(list), (Lines{u"after clear"}));
}

TEST(WideCacheStringList, SortedAddFollowsTheDuplicatesMode) {
    struct Case {
        TDuplicates mode;
        int index; // of the added "B"
        Lines after;
    };
    const Case cases[] = {
        {dupIgnore, 1, {u"a", u"b", u"c"}},
        {dupAccept, 1, {u"a", u"B", u"b", u"c"}},
        {dupError, -1, {u"a", u"b", u"c"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        TWideCacheStringList list;
        list.SetSorted(true);
        list.SetDuplicates(c.mode);
        for (const char16_t* s : {u"c", u"a", u"b"})
            list.Add(s);
        if (c.mode == dupError)
            EXPECT_EQ(ErrorOf([&] { list.Add(u"B"); }), "String list does not allow duplicates");
        else
            EXPECT_EQ(list.Add(u"B"), c.index);
        EXPECT_EQ(Entries(list), c.after);
        int index = -1;
        EXPECT_TRUE(list.Find(u"B", index));
        EXPECT_EQ(index, 1);
        EXPECT_FALSE(list.Find(u"bb", index));
        EXPECT_EQ(index, list.Count() - 1);
        EXPECT_FALSE(list.Find(u"0", index));
        EXPECT_EQ(index, 0);
        EXPECT_EQ(list.IndexOf(u"C"), list.Count() - 1);
        EXPECT_EQ(list.IndexOf(u"d"), -1);
        EXPECT_EQ(ErrorOf([&] { list.Put(0, u"x"); }), "Operation not allowed on sorted list");
        EXPECT_EQ(ErrorOf([&] { list.Insert(0, u"x"); }), "Operation not allowed on sorted list");
    }
}

TEST(WideCacheStringList, ExchangeSortAndCaseSensitivity) {
    TWideCacheStringList list;
    list.AddObject(u"b", Obj(2));
    list.AddObject(u"C", Obj(3));
    list.AddObject(u"a", Obj(1));
    list.Exchange(0, 2);
    EXPECT_EQ(Entries(list), (Lines{u"a", u"C", u"b"}));
    EXPECT_EQ(list.Objects(0), Obj(1));
    EXPECT_EQ(list.IndexOf(u"B"), 2); // unsorted: entry by entry, case ignored

    list.Sort();
    EXPECT_EQ(Entries(list), (Lines{u"a", u"b", u"C"}));
    EXPECT_EQ(list.Objects(2), Obj(3)); // objects travel with their texts

    list.SetCaseSensitive(true); // an unsorted list stays as it is
    EXPECT_EQ(Entries(list), (Lines{u"a", u"b", u"C"}));
    EXPECT_EQ(list.IndexOf(u"B"), -1);
    list.SetSorted(true); // ordinal order: upper case first
    EXPECT_EQ(Entries(list), (Lines{u"C", u"a", u"b"}));
    list.SetCaseSensitive(false); // a sorted list is sorted again
    EXPECT_EQ(Entries(list), (Lines{u"a", u"b", u"C"}));
    EXPECT_EQ(list.Objects(0), Obj(1));
}

TEST(WideCacheStringList, NotifiesChangesOutsideUpdates) {
    TWideCacheStringList list;
    int changing = 0;
    int changed = 0;
    list.OnChanging = [&](TWideStrings&) { ++changing; };
    list.OnChange = [&](TWideStrings&) { ++changed; };
    list.Clear(); // nothing to clear: no change
    list.Add(u"a");
    list.Delete(0);
    EXPECT_EQ(changing, 2);
    EXPECT_EQ(changed, 2);
    list.BeginUpdate();
    list.SetText(u"x\r\ny\nz");
    list.Exchange(0, 2);
    list.EndUpdate();
    EXPECT_EQ(changing, 3); // one pair for the whole update
    EXPECT_EQ(changed, 3);
    EXPECT_EQ(list.Text(), u"z\r\ny\r\nx\r\n");
}

// The same random operations on the disk-backed list and on the in-memory one give the
// same texts and objects: the one-entry cache never serves a stale entry.
TEST(WideCacheStringList, BehavesLikeTheInMemoryList) {
    std::mt19937 random(12345);
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    TWideCacheStringList cached;
    TWideStringList memory;
    for (int step = 0; step < 3000; ++step) {
        const int n = memory.Count();
        const std::u16string text(static_cast<std::size_t>(pick(12)),
                                  static_cast<char16_t>(u'a' + pick(26)));
        void* object = Obj(static_cast<std::uintptr_t>(pick(1000)));
        const int op = pick(n == 0 ? 2 : 9);
        const int i = n == 0 ? 0 : pick(n);
        const int j = n == 0 ? 0 : pick(n);
        switch (op) {
        case 0:
            ASSERT_EQ(cached.AddObject(text, object), memory.AddObject(text, object));
            break;
        case 1: {
            const int at = pick(n + 1);
            cached.InsertObject(at, text, object);
            memory.InsertObject(at, text, object);
            break;
        }
        case 2:
            cached.Delete(i);
            memory.Delete(i);
            break;
        case 3:
            cached.Put(i, text);
            memory.Put(i, text);
            break;
        case 4:
            cached.PutObject(i, object);
            memory.PutObject(i, object);
            break;
        case 5:
            cached.Exchange(i, j);
            memory.Exchange(i, j);
            break;
        case 6:
            ASSERT_EQ(cached.Get(i), memory.Get(i));
            ASSERT_EQ(cached.IndexOf(memory.Get(j)), memory.IndexOf(memory.Get(j)));
            break;
        case 7:
            ASSERT_EQ(cached.Objects(i), memory.Objects(i));
            break;
        default:
            if (pick(20) == 0) {
                cached.Clear();
                memory.Clear();
            }
            break;
        }
        ASSERT_EQ(cached.Count(), memory.Count()) << "step " << step;
    }
    ASSERT_EQ(Entries(cached), Entries(memory));
    for (int i = 0; i < memory.Count(); ++i)
        ASSERT_EQ(cached.Objects(i), memory.Objects(i));
}

} // namespace
// Lookups read entries where they lie in a mapping of the list's file that grows in
// steps of 1 MiB; AssignSorted writes the whole list at once. Entries on both sides of
// a step, entries written after the mapping was made and a changed object must all read
// back as the in-memory list has them, in the in-memory list's order.
TEST(WideCacheStringList, BulkSortedListReadsBackAcrossTheMappingAndAfterWrites) {
    TWideStringList reference;
    std::vector<TWideCacheStringList::TEntry> entries;
    std::mt19937 rng(3);
    for (std::uintptr_t i = 0; i < 30000; ++i) {
        // Case variants of the same key keep their order (a stable sort).
        std::u16string text = FromUtf8("Key " + std::to_string(rng() % 20000) + " of a long list");
        if (i % 3 == 0)
            text = UpperText(text);
        entries.push_back({text, Obj(i)});
        reference.AddObject(text, Obj(i));
    }
    reference.Sort();
    TWideCacheStringList list;
    list.AssignSorted(entries);
    ASSERT_TRUE(list.Sorted());
    ASSERT_EQ(list.Count(), reference.Count());
    for (int i = 0; i < list.Count(); ++i) {
        ASSERT_EQ(list.Get(i), reference.Get(i)) << i;
        ASSERT_EQ(list.GetObject(i), reference.GetObject(i)) << i;
        int at = -1;
        ASSERT_TRUE(list.Find(LowerText(reference.Get(i)), at));
        int expected = -1;
        reference.Find(reference.Get(i), expected);
        ASSERT_EQ(at, expected) << i;
    }
    // More than a mapping step of entries, then more after the lookups above.
    list.SetSorted(false);
    for (int i = 0; i < 20000; ++i)
        list.AddObject(u"appended " + FromUtf8(std::to_string(i)), Obj(100000 + i));
    EXPECT_EQ(list.Get(list.Count() - 1), u"appended 19999");
    list.PutObject(list.Count() - 1, Obj(7));
    EXPECT_EQ(list.GetObject(list.Count() - 1), Obj(7));
    list.SetSorted(true);
    int at = -1;
    EXPECT_TRUE(list.Find(u"APPENDED 19999", at));
    EXPECT_EQ(list.GetObject(at), Obj(7));
    EXPECT_EQ(list.CompareAt(at, u"Appended 19999"), 0);
    EXPECT_FALSE(list.Find(u"appended 20000", at));
}

} // namespace vm
