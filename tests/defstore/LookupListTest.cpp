/*
 * Tests lists of UTF-16 texts held as length-prefixed entries, together with the CRC-32 functions,
 * a read-only stream over memory and a thread that runs a callback when signalled. For plain lists
 * the input bytes are built by Entries, wrapped by StreamOf, loaded, and read back through
 * Contents, so the byte layout is fixed here apart from the code that saves it. Encoded lists are
 * fed blocks that another list has saved. The stream tests check positions as well as data, since
 * callers continue reading where a call leaves off.
 */
#include "defstore/DefLookupList.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "defstore/CRC32.h"
#include "defstore/DefFileRefreshThread.h"
#include "defstore/MapStream.h"
#include "platform/Exceptions.h"
#include "platform/Unicode.h"
#include "platform/WideClasses.h"
#include "tests/support/TestTarget.h"

namespace vm {
namespace {

// Entries in the list format: 16-bit length, then the UTF-16 code units.
std::string Entries(const std::vector<std::u16string>& texts) {
    // Lengths and code units are both written low byte first: "ab" becomes 02 00 61 00 62 00. The
    // length counts code units, not bytes, and has to fit 16 bits.
    std::string bytes;
    for (const auto& text : texts) {
        bytes += static_cast<char>(text.size() & 0xFF);
        bytes += static_cast<char>(text.size() >> 8);
        for (const char16_t c : text) {
            bytes += static_cast<char>(c & 0xFF);
            bytes += static_cast<char>(c >> 8);
        }
    }
    return bytes;
}

// Writes at the current position and leaves the stream behind the bytes, so calls can be chained
// to append.
void Put(TStream& stream, const std::string& bytes) {
    stream.WriteBuffer(bytes.data(), static_cast<std::int64_t>(bytes.size()));
}

TMemoryStream StreamOf(const std::string& bytes) {
    TMemoryStream stream;
    Put(stream, bytes);
    // Rewound so that a load finds the first entry; a test that wants to start elsewhere moves the
    // position itself.
    stream.SetPosition(0);
    return stream;
}

// Reads through Count and Get, so it shows loaded and added entries alike, in index order.
std::vector<std::u16string> Contents(TDefLookupList& list) {
    std::vector<std::u16string> out;
    for (int i = 0; i < list.Count(); ++i)
        out.push_back(list.Get(i));
    return out;
}

using Texts = std::vector<std::u16string>;

// ---- lookup lists ------------------------------------------------------------------

TEST(DefLookupList, LoadingKeepsDuplicatesAndAddFindsTheFirst) {
    TDefLookupList list(u"Phrase");
    TMemoryStream constant = StreamOf(Entries({u"ab", u"c"}));
    // A count of -1 loads to the end of the stream, while the second load below states its size in
    // bytes.
    list.LoadFromStream(constant, -1);
    EXPECT_EQ(list.LoadedCount(), 2);
    TMemoryStream section = StreamOf(Entries({u"ab"}));
    list.LoadFromStream(section, static_cast<std::int64_t>(section.Size()));
    EXPECT_EQ(Contents(list), (Texts{u"ab", u"c", u"ab"}));
    EXPECT_EQ(list.LoadedCount(), 3);

    // Loading has kept "ab" at 0 and at 2, and Add returns the first of them instead of appending
    // a third. A new text goes to the end, at 3, and adding it again gives the same index.
    EXPECT_EQ(list.Add(u"ab"), 0);
    EXPECT_EQ(list.Add(u"d"), 3);
    EXPECT_EQ(list.Add(u"d"), 3);
    EXPECT_EQ(list.Count(), 4);
    // Entries appended by Add follow the loaded ones and a later load continues after them.
    TMemoryStream more = StreamOf(Entries({u"e"}));
    list.LoadFromStream(more, -1);
    EXPECT_EQ(Contents(list), (Texts{u"ab", u"c", u"ab", u"d", u"e"}));
}

TEST(DefLookupList, FindIsCaseSensitiveAndGivesZeroWhenAbsent) {
    TDefLookupList list(u"SpyName");
    list.Add(u"x");
    list.Add(u"ab");
    // Runs the same checks without and with the quick index, since the switch may change the speed
    // of Find but not its answers.
    for (const int quick : {0, 1}) {
        SCOPED_TRACE(quick);
        list.SetQuickLookup(quick);
        // Starts at a value that Find does not give, so the 0 expected below for an absent text
        // proves that the index was written.
        int index = -1;
        EXPECT_TRUE(list.Find(u"ab", index));
        EXPECT_EQ(index, 1);
        index = -1;
        EXPECT_FALSE(list.Find(u"AB", index));
        // 0 is also the index of the first entry, so a caller must go by the returned bool and not
        // by the index.
        EXPECT_EQ(index, 0);
        // Neither a prefix of an entry nor an extension of it counts as a match.
        EXPECT_FALSE(list.Find(u"a", index));
        EXPECT_FALSE(list.Find(u"abc", index));
    }
}

TEST(DefLookupList, QuickIndexCoversEntriesAddedBeforeAndAfterAndClearTurnsItOff) {
    TDefLookupList list(u"URL");
    TMemoryStream constant = StreamOf(Entries({u"b", u"a", u"b"}));
    list.LoadFromStream(constant, -1);
    // Switched on between two loads: the index has to take in the three entries already there and
    // then follow the later load and Add.
    list.SetQuickLookup(1);
    TMemoryStream section = StreamOf(Entries({u"B", u"a"}));
    list.LoadFromStream(section, -1);
    int index = -1;
    EXPECT_TRUE(list.Find(u"b", index));
    EXPECT_EQ(index, 0); // the first of the equal entries
    EXPECT_TRUE(list.Find(u"a", index));
    EXPECT_EQ(index, 1);
    // "B" stands at 3, behind b, a, b. Had case been ignored, the search would have given 0.
    EXPECT_TRUE(list.Find(u"B", index));
    EXPECT_EQ(index, 3);
    EXPECT_EQ(list.Add(u"c"), 5);
    EXPECT_TRUE(list.Find(u"c", index));
    EXPECT_EQ(index, 5);

    // Clear also resets the quick lookup and the loaded count, so a caller that wants the index
    // again has to switch it on anew. Indexes start from 0 afterwards.
    list.Clear();
    EXPECT_EQ(list.QuickLookup(), 0);
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(list.LoadedCount(), 0);
    EXPECT_FALSE(list.Find(u"c", index));
    EXPECT_EQ(list.Add(u"c"), 0);
}

TEST(DefLookupList, QuickLookupListOrdersByCodeUnit) {
    struct Case {
        std::u16string a, b;
        int sign;
    };
    const Case cases[] = {
        {u"B", u"a", -1},                        // upper case before lower case
        {u"a", u"ab", -1},                       // a prefix first
        {u"ab", u"ab", 0}, {u"\u00e9", u"z", 1}, // by code unit, not alphabet
        {u"", u"a", -1},
    };
    const TQuickLookupList list;
    for (const auto& c : cases) {
        SCOPED_TRACE(U8(c.a) + " / " + U8(c.b));
        // Only the sign of the result is compared, as its size is not promised. Swapping the
        // arguments must reverse the sign, or a sorted search would depend on which side the
        // sought text is passed.
        const int r = list.CompareStrings(c.a, c.b);
        EXPECT_EQ((r > 0) - (r < 0), c.sign);
        const int back = list.CompareStrings(c.b, c.a);
        EXPECT_EQ((back > 0) - (back < 0), -c.sign);
    }
}

TEST(DefLookupList, EmptyInputAddsNothing) {
    TDefLookupList list(u"Category");
    list.Add(u"kept");
    TMemoryStream empty;
    list.LoadFromStream(empty, 0);
    list.LoadFromStream(empty, -1);
    list.SetEncoded(true); // a zero-length constant-part block is not decoded at all
    TMemoryStream other = StreamOf("xyz");
    // At the end of the stream a count of 100 is cut to nothing. The bytes are no valid encoded
    // block, so an attempt to decode them would raise.
    other.SetPosition(3);
    list.LoadFromStream(other, 100);
    // Now there are bytes to read but the count is 0, which must not be taken for "to the end" as
    // -1 is.
    other.SetPosition(0);
    list.LoadFromStream(other, 0);
    EXPECT_EQ(Contents(list), (Texts{u"kept"}));
    // The loaded count takes in "kept", although that entry came through Add and the loads brought
    // nothing.
    EXPECT_EQ(list.LoadedCount(), 1);
}

TEST(DefLookupList, CountIsCutToTheRestOfTheStream) {
    TDefLookupList list(u"Phrase");
    TMemoryStream stream = StreamOf("junk" + Entries({u"one", u"two"}));
    // Entries begin behind the four bytes of "junk", so the load must start at the current
    // position and not at the start of the stream.
    stream.SetPosition(4);
    list.LoadFromStream(stream, 1000);
    EXPECT_EQ(Contents(list), (Texts{u"one", u"two"}));
    EXPECT_EQ(stream.Position(), stream.Size());
}

TEST(DefLookupList, GetOutsideTheListGivesEmptyText) {
    TDefLookupList list(u"Offset");
    list.Add(u"only");
    for (const int index : {-1, 1, 1000, 0x7FFFFFFF}) {
        // The old text must be replaced by an empty one, because a caller reusing its variable
        // would otherwise take the previous entry for this one.
        std::u16string text = u"stale";
        list.Get(index, text);
        EXPECT_EQ(text, u"") << index;
    }
    EXPECT_EQ(list.Get(0), u"only");
}

TEST(DefLookupList, EntriesKeepEveryCodeUnit) {
    TDefLookupList list(u"BranchOrPath");
    // Indirect paths store 32-bit numbers as pairs of code units, zeros and lone
    // surrogates included.
    const std::u16string binary{u'\0', u'\xD800', u'\xFFFF', u'\x0100', u'\0'};
    // The longest entry still accepted. One unit more is refused by Add below, and the count of 3
    // shows that nothing of it was stored.
    const std::u16string longest(TDefLookupList::kMaxEntryLength, u'\x4E2D');
    TMemoryStream stream = StreamOf(Entries({binary, u"", longest}));
    list.LoadFromStream(stream, -1);
    EXPECT_EQ(Contents(list), (Texts{binary, u"", longest}));
    EXPECT_THROW(list.Add(longest + u"x"), WideException);
    EXPECT_EQ(list.Count(), 3);
}

TEST(DefLookupList, CutOffEntryRaisesAndKeepsTheWholeEntries) {
    // The first tail is half of a length field. The second announces 5 code units and holds one;
    // its size of 4 is given explicitly because the literal contains zero bytes.
    for (const std::string& tail : {std::string("\x01"), std::string("\x05\x00z\x00", 4)}) {
        SCOPED_TRACE(tail.size());
        TDefLookupList list(u"Phrase");
        TMemoryStream stream = StreamOf(Entries({u"a", u"bc"}) + tail);
        EXPECT_THROW(list.LoadFromStream(stream, -1), WideException);
        EXPECT_EQ(Contents(list), (Texts{u"a", u"bc"}));
        // Later entries land where their offsets say.
        EXPECT_EQ(list.Add(u"d"), 2);
        EXPECT_EQ(list.Get(2), u"d");
    }
}

TEST(DefLookupList, EncodedRoundTripThroughTheThreeLayers) {
    TDefLookupList source(u"Description");
    for (int i = 0; i < 300; ++i)
        source.Add(u"entry number " + FromUtf8(std::to_string(i)));
    source.SetEncoded(true);

    TMemoryStream all;
    // The second argument is the index of the first entry to save: 0 saves all 300, 298 the last
    // two. With 300 there is nothing left, and the stream stays empty instead of receiving an
    // encoded block of no entries.
    source.SaveToStream(all, 0);
    TMemoryStream tail;
    source.SaveToStream(tail, 298);
    TMemoryStream none;
    source.SaveToStream(none, 300);
    EXPECT_EQ(none.Size(), 0);
    // The block is enciphered: no entry text shows through.
    const std::string encoded(reinterpret_cast<const char*>(all.Memory()),
                              static_cast<std::size_t>(all.Size()));
    // Looks for "entry" as UTF-16, nine bytes with zeros between the letters. The length is passed
    // because the zeros would otherwise end the pattern after its first letter.
    EXPECT_EQ(encoded.find("e\0n\0t\0r\0y", 0, 9), std::string::npos);

    TDefLookupList target(u"Description");
    target.Add(u"before");
    target.SetEncoded(true);
    // The whole stream is one block (decoded in place) ...
    all.SetPosition(0);
    target.LoadFromStream(all, all.Size());
    // ... or a block followed by other data (decoded from a copy of the block).
    TMemoryStream framed;
    // A count of 0 copies the whole source from its start, although saving has left the position
    // of tail at its end.
    framed.CopyFrom(tail, 0);
    Put(framed, "trailing bytes");
    framed.SetPosition(0);
    // The exact block size keeps the load away from the trailing bytes, and the position must then
    // be right behind the block.
    target.LoadFromStream(framed, tail.Size());
    EXPECT_EQ(framed.Position(), tail.Size());

    // One entry added first, 300 from the full block and 2 from the tail block. ASSERT stops here
    // on a mismatch, as the indexes below rest on this count.
    ASSERT_EQ(target.Count(), 1 + 300 + 2);
    EXPECT_EQ(target.Get(0), u"before");
    for (int i = 0; i < 300; ++i)
        EXPECT_EQ(target.Get(1 + i), source.Get(i));
    EXPECT_EQ(target.Get(301), u"entry number 298");
    EXPECT_EQ(target.Get(302), u"entry number 299");
}

TEST(DefLookupList, DamagedEncodedBlockRaisesAndKeepsEarlierEntries) {
    TDefLookupList source(u"Severity");
    source.Add(u"high");
    source.SetEncoded(true);
    TMemoryStream block;
    source.SaveToStream(block, 0);

    struct Case {
        const char* name;
        std::int64_t offset; // byte to flip, or -1 to cut the block short
    };
    // Byte 5 lies in the leading AES block, which carries the length; the last byte belongs to the
    // data; and the shortened block lacks its final 7 bytes.
    for (const Case c :
         {Case{"length", 5}, Case{"data", block.Size() - 1}, Case{"truncated", -1}}) {
        SCOPED_TRACE(c.name);
        // A new copy for each case, so that one kind of damage does not carry over into the next.
        std::string bytes(reinterpret_cast<const char*>(block.Memory()),
                          static_cast<std::size_t>(block.Size()));
        if (c.offset < 0)
            bytes.resize(bytes.size() - 7);
        else
            bytes[static_cast<std::size_t>(c.offset)] ^= 0x5A;
        TDefLookupList target(u"Severity");
        target.Add(u"kept");
        target.SetEncoded(true);
        TMemoryStream damaged = StreamOf(bytes);
        EXPECT_THROW(target.LoadFromStream(damaged, damaged.Size()), WideException);
        EXPECT_EQ(Contents(target), (Texts{u"kept"}));
        // With encoding off again the list must work as before. The next entry gets index 1 and
        // reads back correctly, so the failed load has left no partial entries or stray text
        // behind.
        target.SetEncoded(false);
        EXPECT_EQ(target.Add(u"next"), 1);
        EXPECT_EQ(target.Get(1), u"next");
    }
}

TEST(DefLookupList, PlainFilesRoundTrip) {
    test::ScratchDir dir;
    const std::u16string path = FromUtf8(dir / "list.bin");
    TDefLookupList source(u"Version");
    source.Add(u"1.0");
    source.Add(u"2.0");
    source.Add(u"3.0");
    // Saves from index 1, so "1.0" is left out. The file must hold the bare entries, with nothing
    // before or after them.
    source.SaveToFile(path, 1);
    EXPECT_EQ(test::ReadFile(dir / "list.bin"), Entries({u"2.0", u"3.0"}));
    TDefLookupList target(u"Version");
    target.LoadFromFile(path);
    EXPECT_EQ(Contents(target), (Texts{u"2.0", u"3.0"}));
}

// ---- CRC-32 --------------------------------------------------------------------------

TEST(Crc32, CheckValueAndTheUninvertedStep) {
    const std::string digits = "123456789";
    // The standard check value of CRC-32 for these nine digits. Crc32 complements its result,
    // while CrcUpdate returns the bare register.
    EXPECT_EQ(Crc32(0xFFFFFFFFu, digits.data(), digits.size()), 0xCBF43926u);
    // The step carries the register between pieces; only the end is complemented.
    std::uint32_t reg = CrcUpdate(0xFFFFFFFFu, digits.data(), 4);
    // Continues with the register from the first four digits. If the value were complemented
    // between the pieces, the result would be wrong.
    reg = CrcUpdate(reg, digits.data() + 4, 5);
    EXPECT_EQ(~reg, 0xCBF43926u);
    // No data must leave the register as it was.
    EXPECT_EQ(CrcUpdate(0x12345678u, digits.data(), 0), 0x12345678u);
    // One step by hand: crc = (crc >> 8) ^ table[(crc ^ byte) & 0xFF], table[0x31 ^ 0] for
    // crc 0 and byte '1'.
    std::uint32_t entry = 0x31;
    // Builds the table entry for 0x31 bit by bit: shift right, and fold in the reflected
    // polynomial when the bit shifted out is 1. With a register of 0 the step gives exactly this
    // entry.
    for (int bit = 0; bit < 8; ++bit)
        entry = (entry & 1) ? (entry >> 1) ^ 0xEDB88320u : entry >> 1;
    EXPECT_EQ(CrcUpdate(0, "1", 1), entry);
}

TEST(Crc32, StreamCrcKeepsThePositionForEveryKindOfStream) {
    test::ScratchDir dir;
    std::string data(10000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7 + 3);
    // Puts the nine digits at a known offset, so a CRC from the middle of the stream can be
    // compared with the standard check value.
    data.replace(100, 9, "123456789");
    test::WriteFile(dir / "data.bin", data);

    TMemoryStream memory = StreamOf(data);
    TWideFileStream file(FromUtf8(dir / "data.bin"), fmOpenRead | fmShareDenyNone);
    TMapStream mapped(data.data(), static_cast<std::int64_t>(data.size()));
    // The same checks run through the base class, as the function may use only what each of the
    // three kinds of stream offers.
    TStream* const streams[] = {&memory, &file, &mapped};
    for (TStream* stream : streams) {
        stream->SetPosition(100);
        EXPECT_EQ(StreamCrc32(*stream, 9, 0xFFFFFFFFu), 0xCBF43926u);
        EXPECT_EQ(stream->Position(), 100);
        // -1 runs to the end, across several 4096-byte pieces.
        stream->SetPosition(1);
        EXPECT_EQ(StreamCrc32(*stream, -1, 0xFFFFFFFFu),
                  Crc32(0xFFFFFFFFu, data.data() + 1, data.size() - 1));
        EXPECT_EQ(stream->Position(), 1);
        // Asking for more than is there raises, and still restores the position.
        stream->SetPosition(9000);
        try {
            // From 9000 to the end there are 1000 bytes, so this asks for one too many.
            StreamCrc32(*stream, 1001, 0xFFFFFFFFu);
            ADD_FAILURE() << "no exception";
        } catch (const WideException& e) {
            EXPECT_EQ(U8(e.Message()), "Stream read error");
        }
        EXPECT_EQ(stream->Position(), 9000);
        // A count of 0 reads nothing and gives the complement of the start value.
        EXPECT_EQ(StreamCrc32(*stream, 0, 0x1234u), ~0x1234u);
    }
}

TEST(Crc32, FileCrcReadsTheWholeFile) {
    test::ScratchDir dir;
    test::WriteFile(dir / "digits.txt", "123456789");
    EXPECT_EQ(FileCrc32(FromUtf8(dir / "digits.txt"), 0xFFFFFFFFu), 0xCBF43926u);
    // Read in several blocks, the CRC is that of the bytes in one piece.
    std::string large(3 * 1024 * 1024 + 17, '\0');
    // The 17 bytes past 3 MiB keep the size off a round block border, so a short last block has to
    // be handled as well.
    for (std::size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<char>(i ^ (i >> 9));
    test::WriteFile(dir / "large.bin", large);
    EXPECT_EQ(FileCrc32(FromUtf8(dir / "large.bin"), 0x12345678u),
              Crc32(0x12345678u, large.data(), large.size()));

    // An empty file has nothing to read, a missing one cannot be opened: both are system
    // errors.
    test::WriteFile(dir / "empty.txt", "");
    for (const char* name : {"empty.txt", "missing.txt"}) {
        SCOPED_TRACE(name);
        try {
            FileCrc32(FromUtf8(dir / name), 0xFFFFFFFFu);
            ADD_FAILURE() << "no exception";
        } catch (const EWideOSError& e) {
            // Both names must give a system error with a real code, and the message must begin
            // with the fixed text; rfind with position 0 matches at the start only.
            EXPECT_NE(e.ErrorCode(), 0u);
            EXPECT_EQ(U8(e.Message()).rfind("System Error.  Code: ", 0), 0u) << e.what();
        }
    }
}

TEST(MapStream, ReadsAndSeeksButNeverWrites) {
    const char bytes[] = "abcdef";
    // The size is 6 and leaves out the terminating zero of the array, which must not show up as
    // data.
    TMapStream stream(bytes, 6);
    char out[8] = {};
    EXPECT_EQ(stream.Seek(-2, SeekOrigin::End), 4);
    EXPECT_EQ(stream.Read(out, 8), 2);
    EXPECT_EQ(std::string(out, 2), "ef");
    EXPECT_EQ(stream.Read(out, 8), 0);
    // A move to before the start gives -1 and leaves the position where it was, at 6.
    EXPECT_EQ(stream.Seek(-1, SeekOrigin::Begin), -1);
    EXPECT_EQ(stream.Position(), 6);
    // Write reports 0 bytes written instead of raising, while SetSize raises. Code that must
    // notice a refused write has to look at the count.
    EXPECT_EQ(stream.Write("x", 1), 0);
    EXPECT_THROW(stream.SetSize(1), WideException);
    EXPECT_EQ(stream.Size(), 6);
}

// ---- refresh thread --------------------------------------------------------------------

TEST(DefFileRefreshThread, EachSignalRefreshesOnTheThreadAndExceptionsDoNotEndIt) {
    // The lock, the condition and the counters are declared before the thread, so they are
    // destroyed after it and outlive any callback still running.
    std::mutex lock;
    std::condition_variable done;
    int calls = 0;
    std::thread::id caller;
    TDefFileRefreshThread thread([&](TDefFileRefreshThread&) {
        std::lock_guard<std::mutex> guard(lock);
        caller = std::this_thread::get_id();
        // Counted and announced before the exception, so the waiting test sees the first call
        // although it fails. The guard releases the lock as the exception leaves the callback.
        ++calls;
        done.notify_all();
        if (calls == 1)
            throw std::runtime_error("refresh failed");
    });
    auto waitFor = [&](int n) {
        std::unique_lock<std::mutex> guard(lock);
        // The predicate covers a call that finished before the wait began, and the time limit
        // turns a thread that has died into a failed test instead of a hang.
        return done.wait_for(guard, std::chrono::seconds(10), [&] { return calls >= n; });
    };
    thread.Signal();
    ASSERT_TRUE(waitFor(1));
    // Sent only after the first refresh was seen, so that each signal can be matched to a call of
    // its own. That the second call comes at all shows that the thread outlived the exception.
    thread.Signal();
    ASSERT_TRUE(waitFor(2));
    EXPECT_NE(caller, std::this_thread::get_id());
    EXPECT_FALSE(thread.Terminated());
    thread.Stop();
    EXPECT_TRUE(thread.Terminated());
}

TEST(DefFileRefreshThread, StopEndsTheThreadWithoutARefresh) {
    // Atomic because the callback would run on the other thread, and no lock is used here.
    std::atomic<int> calls{0};
    const auto started = std::chrono::steady_clock::now();
    {
        // Destroyed at once and without a signal. The destructor has to wake the idle thread and
        // end it, and the time check below fails if it sits out a long wait instead.
        TDefFileRefreshThread thread([&](TDefFileRefreshThread&) { ++calls; });
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(calls.load(), 0);
}

} // namespace
} // namespace vm
