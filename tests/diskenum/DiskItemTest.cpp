// Disk items and their lists: names stored through the compressor and the arena, full
// paths (streams included), the MFT item's abstract setters, the parent slot's record
// number, the owning lists; and the arena's block life cycle.
#include "diskenum/DiskItem.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "diskenum/NameArena.h"
#include "platform/Exceptions.h"
#include "platform/Unicode.h"
#include "platform/WideSysUtils.h"
#include "tests/support/TestTarget.h"

namespace vm {
namespace {

// Counts destructions, to see what an owning list frees.
template <typename Base> class Counted : public Base {
public:
    explicit Counted(int& destroyed) : destroyed_(destroyed) {}
    Counted(int& destroyed, std::uint32_t dataPos) : destroyed_(destroyed) {
        this->DataPos = dataPos;
    }
    ~Counted() override { ++destroyed_; }

private:
    int& destroyed_;
};

class DiskItemTest : public ::testing::Test {
protected:
    test::SyntheticTarget target_;
};

TEST_F(DiskItemTest, NamesAndFullPaths) {
    TFATDirectoryItem root, dir;
    TFATFileItem file;
    root.SetName(u"C:");
    dir.SetName(u"Program Files");
    dir.SetParent(&root);
    file.SetName(u"Отчёт.DOC");
    file.SetParent(&dir);
    EXPECT_EQ(file.GetName(), u"отчёт.doc");
    EXPECT_EQ(file.GetFullPath(), u"c:\\program files\\отчёт.doc");
    EXPECT_EQ(root.GetFullPath(), u"c:");

    // A top-level path longer than any file name comes back whole.
    const std::u16string longTop = u"c:\\" + std::u16string(400, u'd');
    root.SetName(longTop);
    EXPECT_EQ(dir.GetFullPath(), longTop + u"\\program files");

    // Renaming releases the old name; an empty name stores nothing.
    const std::size_t live = NameArena().LiveNames();
    file.SetName(u"");
    EXPECT_EQ(file.CompressedName(), nullptr);
    EXPECT_EQ(file.GetName(), u"");
    EXPECT_EQ(NameArena().LiveNames(), live - 1);
    EXPECT_EQ(file.GetFullPath(), u"c:\\" + std::u16string(400, u'd') + u"\\program files\\");
}

// An enumerator names items while its consumer reads the names of those handed over
// before; decoding may look past a name's end, where the next name is being stored. Each
// item is handed over (acquire) and read once the next one is named, which the consumer
// only glimpses (relaxed), as from a queue that runs ahead. (The thread sanitizer build
// is the one that sees a fault here.)
TEST_F(DiskItemTest, NamesReadWhileMoreAreStored) {
    constexpr int kItems = 2000;
    std::vector<TFATFileItem> items(kItems);
    std::atomic<int> named{0};
    auto nameOf = [](int i) { return u"file " + WideIntToStr(i) + u".txt"; };
    std::thread producer([&] {
        for (int i = 0; i < kItems; ++i) {
            items[static_cast<std::size_t>(i)].SetName(nameOf(i));
            named.store(i + 1, std::memory_order_release);
        }
    });
    int wrong = 0;
    for (int i = 0; i < kItems; ++i) {
        while (named.load(std::memory_order_acquire) <= i) {
        }
        while (i + 1 < kItems && named.load(std::memory_order_relaxed) <= i + 1) {
        }
        wrong += items[static_cast<std::size_t>(i)].GetName() != nameOf(i);
    }
    producer.join();
    EXPECT_EQ(wrong, 0);
}

TEST_F(DiskItemTest, StreamPathsAndMftSlots) {
    TDirectoryItem drive;
    TADSFileItem host;
    TADSItem stream;
    drive.SetName(u"D:");
    host.SetName(u"Data.bin");
    host.SetParent(&drive);
    stream.SetName(u"Zone.Identifier");
    stream.SetParent(&host);
    EXPECT_EQ(stream.GetFullPath(), u"d:\\data.bin:zone.identifier");

    host.SetADSArray({&stream});
    const TMFTItem& asBase = host;
    ASSERT_EQ(asBase.GetADSArray().size(), 1u);
    EXPECT_EQ(&host.GetADSArray(), &host.Streams); // the same array, not a copy
    EXPECT_TRUE(drive.GetADSArray().empty());

    stream.SetFielSize(1234);
    EXPECT_EQ(stream.GetFileSize(), 1234);
    EXPECT_EQ(drive.GetFileSize(), 0);

    struct Case {
        std::function<void()> call;
        const char* message;
    } abstract[] = {
        {[&] { drive.SetADSArray({}); },
         "TMFTItem.SetADSArray: Cannot set value in this abstract class"},
        {[&] { drive.SetFielSize(1); },
         "TMFTItem.SetFielSize: Cannot set value in this abstract class"},
    };
    for (const Case& c : abstract) {
        try {
            c.call();
            ADD_FAILURE() << c.message;
        } catch (const WideException& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }

    // The parent slot holds a record number until the raw walk resolves it.
    TFileItem child;
    child.SetParentRecord(0x0000123456789ABCull);
    EXPECT_EQ(child.GetParentRecord(), 0x0000123456789ABCull);
    child.SetParent(&drive);
    EXPECT_EQ(child.GetParent(), &drive);
}

TEST_F(DiskItemTest, ListsFreeWhatTheyOwn) {
    int destroyed = 0;
    {
        TDiskItemList list;
        for (int i = 0; i < 3; ++i)
            list.Add(std::make_unique<Counted<TFATFileItem>>(destroyed));
        EXPECT_EQ(list.Count(), 3u);
    }
    EXPECT_EQ(destroyed, 3);

    destroyed = 0;
    {
        TMFTItemList list;
        for (std::uint32_t pos : {30u, 10u, 20u, 10u})
            list.Add(std::make_unique<Counted<TFileItem>>(destroyed, pos));
        list.Add(nullptr);
        TMFTItem* firstTen = list[1];
        list.Replace(0, nullptr); // frees the item at 30
        EXPECT_EQ(destroyed, 1);
        list.Replace(4, std::make_unique<Counted<TFileItem>>(destroyed, 5));
        list.SortByDataPos();
        std::vector<std::uint32_t> order;
        for (std::size_t i = 0; i < list.Count(); ++i)
            order.push_back(list[i] ? list[i]->DataPos : 999);
        EXPECT_EQ(order, (std::vector<std::uint32_t>{5, 10, 10, 20, 999}));
        EXPECT_EQ(list[1], firstTen); // equal positions keep their order

        std::unique_ptr<TMFTItem> taken = list.Extract(3);
        EXPECT_EQ(list[3], nullptr);
        list.Pack();
        EXPECT_EQ(list.Count(), 3u);
        EXPECT_EQ(destroyed, 1);
    }
    EXPECT_EQ(destroyed, 5); // the three left in the list and the extracted one
}

TEST_F(DiskItemTest, PooledItemsOfEverySizeKeepTheirOwnSlots) {
    // Mixed sizes, freed in the middle and allocated again: every item must still hold
    // exactly what was written to it.
    std::vector<std::unique_ptr<TDiskItem>> items;
    auto make = [](std::size_t i) -> std::unique_ptr<TDiskItem> {
        const auto value = static_cast<std::int32_t>(i * 7919);
        switch (i % 4) {
        case 0: {
            auto file = std::make_unique<TFATFileItem>();
            file->Size = value;
            return file;
        }
        case 1: {
            auto file = std::make_unique<TFileItem>();
            file->Size = value;
            file->DataPos = static_cast<std::uint32_t>(~value);
            return file;
        }
        case 2: {
            auto ads = std::make_unique<TADSFileItem>();
            ads->Size = value;
            ads->Streams.assign(3, nullptr);
            return ads;
        }
        default:
            return std::make_unique<TFATDirectoryItem>();
        }
    };
    auto check = [](const TDiskItem* item, std::size_t i) {
        const auto value = static_cast<std::int32_t>(i * 7919);
        if (auto* fat = dynamic_cast<const TFATFileItem*>(item))
            return fat->Size == value;
        if (auto* ads = dynamic_cast<const TADSFileItem*>(item))
            return ads->Size == value && ads->Streams.size() == 3;
        if (auto* file = dynamic_cast<const TFileItem*>(item))
            return file->Size == value && file->DataPos == static_cast<std::uint32_t>(~value);
        return dynamic_cast<const TFATDirectoryItem*>(item) != nullptr;
    };
    for (std::size_t i = 0; i < 20000; ++i)
        items.push_back(make(i));
    for (std::size_t i = 0; i < items.size(); i += 3)
        items[i].reset();
    for (std::size_t i = 0; i < items.size(); i += 3)
        items[i] = make(i);
    for (std::size_t i = 0; i < items.size(); ++i)
        ASSERT_TRUE(check(items[i].get(), i)) << i;
}

TEST(NameArenaTest, BlocksGoWithTheLastNameAndComeBackOnTheNextAllocation) {
    TNameArena arena;
    EXPECT_EQ(arena.Allocate(0), nullptr);
    EXPECT_EQ(arena.BlockCount(), 0u);

    std::vector<const std::uint8_t*> names;
    for (int i = 0; i < 3; ++i)
        names.push_back(arena.Allocate(100000)); // the third does not fit the first block
    EXPECT_EQ(arena.BlockCount(), 2u);
    EXPECT_EQ(names[1], names[0] + 100000);
    EXPECT_EQ(arena.Extent(names[0]), 200000u);
    EXPECT_EQ(arena.Extent(names[2]), 100000u);
    names.push_back(arena.Allocate(TNameArena::kBlockSize + 10)); // a block of its own
    EXPECT_EQ(arena.BlockCount(), 3u);
    EXPECT_EQ(arena.Extent(names[3]), TNameArena::kBlockSize + 10);
    const std::uint8_t* next = arena.Allocate(5); // still in the second block
    EXPECT_EQ(next, names[2] + 100000);
    EXPECT_EQ(arena.BlockCount(), 3u);
    names.push_back(next);

    int outside = 0;
    EXPECT_EQ(arena.Extent(reinterpret_cast<const std::uint8_t*>(&outside)), 0u);

    for (std::size_t i = 0; i + 1 < names.size(); ++i)
        arena.Release(names[i]);
    EXPECT_EQ(names[0], nullptr);
    EXPECT_EQ(arena.LiveNames(), 1u);
    EXPECT_EQ(arena.BlockCount(), 3u);
    arena.Release(names.back());
    EXPECT_EQ(arena.LiveNames(), 0u);
    EXPECT_EQ(arena.BlockCount(), 0u);

    const std::uint8_t* fresh = arena.Allocate(1);
    EXPECT_NE(fresh, nullptr);
    EXPECT_EQ(arena.BlockCount(), 1u);
    EXPECT_EQ(arena.Extent(fresh), 1u);
    arena.Release(fresh);
}

} // namespace
} // namespace vm
