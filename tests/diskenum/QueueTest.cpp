// The buckets and queues between an enumerator and its consumer: order, timeouts, the
// null end marker, the capacity bound, what is freed at destruction, and the queue entry.
#include "diskenum/DiskQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "diskenum/DiskItem.h"
#include "platform/Exceptions.h"

namespace vm {
namespace {

using namespace std::chrono_literals;

// An item with a number by which a test can tell which one came out. It can also count its own
// destruction in a variable of the test.
class Numbered : public TBucketObject {
public:
    explicit Numbered(int number, int* destroyed = nullptr)
        : number_(number), destroyed_(destroyed) {}
    ~Numbered() override {
        if (destroyed_)
            ++*destroyed_;
    }
    int Number() const { return number_; }

private:
    int number_;
    // Null when destructions are not counted; otherwise the counter must outlive the item, since
    // the destructor writes through this pointer.
    int* destroyed_;
};

// Gives -1 for whatever is not a Numbered, including null, for which dynamic_cast yields null too.
// The tests number their items from 0, so -1 cannot be mistaken for one.
int NumberOf(const std::unique_ptr<TBucketObject>& item) {
    const auto* numbered = dynamic_cast<const Numbered*>(item.get());
    return numbered ? numbered->Number() : -1;
}

TEST(BucketTest, QueueIsFirstInFirstOutAndPlainBucketLastInFirstOut) {
    TQueue queue(8);
    TCustomBucket bucket(8);
    struct Case {
        TCustomBucket& bucket;
        std::vector<int> expected;
    } cases[] = {{queue, {1, 2, 3}}, {bucket, {3, 2, 1}}};
    for (Case& c : cases) {
        for (int n = 1; n <= 3; ++n)
            ASSERT_TRUE(c.bucket.Add(std::make_unique<Numbered>(n), 0));
        EXPECT_EQ(c.bucket.Count(), 3);
        std::vector<int> taken;
        // Asking IsEmpty first means that Take(0) has an item to return, so no timeout marker ends
        // up in the list as -1.
        while (!c.bucket.IsEmpty())
            taken.push_back(NumberOf(c.bucket.Take(0)));
        EXPECT_EQ(taken, c.expected);
    }
}

TEST(BucketTest, TakeTimesOutWithAMarkerAndNullIsAnItem) {
    TDiskQueue queue(4);
    queue.SetOwnsItems(true);
    const auto start = std::chrono::steady_clock::now();
    std::unique_ptr<TBucketObject> item = queue.Take(50);
    EXPECT_TRUE(IsTimeoutItem(item.get()));
    // Accepts a wait up to 5 ms short of the 50 ms asked for. There is no upper bound, so a late
    // wake-up on a loaded machine does not fail the test.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 45ms);

    queue.Add(nullptr); // the end marker
    item = queue.Take(0);
    EXPECT_EQ(item, nullptr);
    EXPECT_TRUE(queue.IsEmpty());
}

TEST(BucketTest, FullQueueHoldsTheProducerUntilATake) {
    TDiskQueue queue(4096);
    queue.SetOwnsItems(true);
    for (int n = 0; n < 4096; ++n)
        ASSERT_TRUE(queue.Add(std::make_unique<Numbered>(n), 0));

    // A timed Add gives up and leaves the item with the caller.
    std::unique_ptr<TBucketObject> extra = std::make_unique<Numbered>(4096);
    // std::move is only a cast: extra keeps its item because a timed-out Add does not move from
    // it. The producer thread below adds that same item.
    EXPECT_FALSE(queue.Add(std::move(extra), 20));
    ASSERT_NE(extra, nullptr);

    std::atomic<bool> added{false};
    std::thread producer([&] {
        queue.Add(std::move(extra));
        added = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(added);
    // Item 0 leaves and frees the one slot the blocked Add needs. After the join the count is 4096
    // - 1 + 1, full again.
    EXPECT_EQ(NumberOf(queue.Take(kWaitInfinite)), 0);
    producer.join();
    EXPECT_TRUE(added);
    EXPECT_EQ(queue.Count(), 4096);
}

// A producer blocked on a full queue is woken in batches, not per freed slot: whatever
// the capacity, every item still gets through, in order, with no wake-up lost.
TEST(BucketTest, ProducerAndConsumerHandOverEverythingInOrder) {
    // With capacity 1 at most one item can wait in the queue; with 4096 the 20000 items still
    // exceed the bound, so the producer can be made to wait there too.
    for (const std::int32_t capacity : {1, 7, 4096}) {
        SCOPED_TRACE(capacity);
        TDiskQueue queue(capacity);
        queue.SetOwnsItems(true);
        constexpr int kItems = 20000;
        std::thread producer([&] {
            for (int n = 0; n < kItems; ++n)
                queue.Add(std::make_unique<Numbered>(n));
            queue.Add(nullptr);
        });
        int expected = 0;
        for (;;) {
            const std::unique_ptr<TBucketObject> item = queue.Take(5000);
            ASSERT_FALSE(IsTimeoutItem(item.get())) << "stalled after " << expected;
            if (item == nullptr)
                break;
            ASSERT_EQ(NumberOf(item), expected++);
            // A slow consumer now and then, so that the producer fills the queue and waits.
            if (expected % 5000 == 0)
                std::this_thread::sleep_for(5ms);
        }
        producer.join();
        EXPECT_EQ(expected, kItems);
        EXPECT_TRUE(queue.IsEmpty());
    }
}

TEST(BucketTest, DestructionFreesItemsOnlyWhenOwning) {
    for (bool owns : {true, false}) {
        int destroyed = 0;
        std::vector<std::unique_ptr<Numbered>> kept;
        {
            TQueue queue(8);
            queue.SetOwnsItems(owns);
            for (int n = 0; n < 3; ++n) {
                kept.push_back(std::make_unique<Numbered>(n, &destroyed));
                // When the queue owns, the kept pointer is released and the queue holds the only
                // one. When it does not, two unique_ptrs hold the same address, which works only
                // because such a queue lets its items go without deleting them.
                queue.Add(std::unique_ptr<TBucketObject>(owns ? kept.back().release()
                                                              : kept.back().get()),
                          0);
            }
            queue.Add(nullptr, 0);
        }
        EXPECT_EQ(destroyed, owns ? 3 : 0) << owns;
        kept.clear();
        // Three either way: an owning queue has left only nulls in kept, so clearing adds nothing,
        // while otherwise clearing takes the count from 0 to 3.
        EXPECT_EQ(destroyed, 3);
    }
}

TEST(BucketTest, CapacityMustBePositive) {
    for (int capacity : {0, -1}) {
        try {
            TCustomBucket bucket(capacity);
            ADD_FAILURE() << capacity;
        } catch (const WideException& e) {
            // rfind with position 0 can match only at the start, so this compares the prefix and
            // leaves the text after it open.
            EXPECT_EQ(std::string(e.what()).rfind("Failed to create max item count semaphore. "
                                                  "Error: ",
                                                  0),
                      0u);
        }
    }
}

TEST(DiskQueueItemTest, KeepsItsOwnCopyOfTheData) {
    TFATFileItem file;
    // The zero byte is the fourth of the six bytes copied, so a copy that stopped at a terminator
    // would lose the "he" after it.
    char head[] = "MZ\x90\x00header";
    TDiskQueueItem entry(&file, head, 6);
    head[0] = 'X';
    EXPECT_EQ(entry.Item(), &file);
    ASSERT_EQ(entry.Length(), 6);
    EXPECT_EQ(std::memcmp(entry.Data(), "MZ\x90\x00he", 6), 0);

    entry.SetData("ab", 2);
    EXPECT_EQ(entry.Length(), 2);
    EXPECT_EQ(std::memcmp(entry.Data(), "ab", 2), 0);
    entry.SetData(nullptr, 0);
    EXPECT_EQ(entry.Data(), nullptr);
    EXPECT_EQ(entry.Length(), 0);

    // Null is valid only with length 0, as above, where it empties the entry; a negative length is
    // refused even with data.
    EXPECT_THROW(entry.SetData("x", -1), WideException);
    EXPECT_THROW(entry.SetData(nullptr, 5), WideException);
    EXPECT_EQ(TDiskQueueItem().Item(), nullptr);
}

} // namespace
} // namespace vm
