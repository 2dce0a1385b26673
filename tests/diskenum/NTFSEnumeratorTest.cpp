// The raw MFT walk over volumes built byte by byte: what it hands over and in which
// order (directories, then heads in disk order), resident, non-resident and stored
// (sparse, compressed) heads, streams, hard links (also those kept in extension records)
// and DOS names, the broken-tree rules with their log lines, exclusions and partial
// sweeps, a table too small to trust, records and attribute lists that cannot be read (an
// image cut short, failing sectors), and a sweep of damaged copies of a volume.
#include "diskenum/NTFSFileEnumerator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "platform/Errors.h"
#include "platform/Exceptions.h"
#include "platform/Stream.h"
#include "platform/Unicode.h"
#include "tests/diskenum/NtfsVolumeBuilder.h"
#include "tests/support/TestTarget.h"

namespace vm {
namespace {

using B = test::NtfsVolumeBuilder;

// An image whose bytes from bad on (up to badEnd) cannot be read, as on failing sectors.
class TFailingStream : public TMemoryStream {
public:
    // With the default range 0 to 0 no read can fail, since no position lies below 0, so one class
    // serves sound and failing images alike.
    TFailingStream(std::int64_t bad, std::int64_t badEnd) : bad_(bad), badEnd_(badEnd) {}
    // Refuses a request as a whole when its span overlaps the bad range; there is no short read up
    // to the first bad byte. Both ranges are half open, so a read that stops exactly at bad_ or
    // starts at badEnd_ succeeds. A 4096-byte read at 614400 with bad bytes 614912 to 615424
    // returns -1, although its first 512 bytes are readable.
    std::int64_t Read(void* buffer, std::int64_t count) override {
        const std::int64_t at = Position();
        if (at < badEnd_ && at + count > bad_)
            return -1;
        return TMemoryStream::Read(buffer, count);
    }

private:
    std::int64_t bad_, badEnd_;
};

// The disk takes ownership of the stream. The image goes in through Write, which the failing range
// does not affect, so a test can place bytes there and still see the reads of them fail.
std::unique_ptr<TLogicalNTFSDisk> DiskOf(const std::vector<std::uint8_t>& image,
                                         std::int64_t bad = 0, std::int64_t badEnd = 0) {
    auto stream = std::make_unique<TFailingStream>(bad, badEnd);
    stream->Write(image.data(), static_cast<std::int64_t>(image.size()));
    return std::make_unique<TLogicalNTFSDisk>(u'C', std::move(stream));
}

struct Listing {
    bool ended = false;
    // "dir PATH" or "file PATH SIZE HEAD", in the order handed over.
    std::vector<std::string> entries;
    std::vector<std::string> warnings;
    // Also receives elError messages, because the recorder sets apart elWarning and nothing else.
    // A test that expects an error line therefore has to look here.
    std::vector<std::string> debug;
    std::int32_t unread = 0;
    bool incomplete = false;
};

// By default the whole drive is swept. The bool beside a path asks for its subdirectories too.
struct Options {
    std::vector<std::pair<std::u16string, bool>> directories = {{u"C:", true}};
    std::vector<std::u16string> exclusions;
};

// Runs one sweep over an image and gathers what the callbacks and the error channel deliver. The
// recorder has to be subscribed and debug logging switched on before the disk is built, or lines
// logged while the volume is opened would be lost to the test.
Listing RunRaw(const std::vector<std::uint8_t>& image, const Options& options = {},
               std::pair<std::int64_t, std::int64_t> bad = {}) {
    Listing listing;
    std::mutex lock;
    static const char tag = 0;
    const ErrorCallback recorder(
        &tag, [&](ErrorLevel level, const std::u16string&, const std::u16string& m) {
            // One lock covers both vectors, so messages logged from different threads cannot
            // corrupt them.
            std::lock_guard guard(lock);
            (level == elWarning ? listing.warnings : listing.debug).push_back(U8(m));
        });
    GeneralError().Subscribe(recorder, MakeLevelSet({elWarning, elError, elDebug}));
    GeneralError().DefaultHandler().SetDebugLogging(1);
    {
        auto enumerator =
            std::make_shared<TNTFSFileEnumerator>(u'C', DiskOf(image, bad.first, bad.second));
        enumerator->StuckTimeoutMs = 20000;
        enumerator->OnDirectoryFound = [&](TCustomFileEnumerator&, TDiskItem* item) {
            listing.entries.push_back("dir " + U8(item->GetFullPath()));
        };
        enumerator->OnFileFound = [&](TCustomFileEnumerator&, TDiskItem* item, const void* data,
                                      std::int32_t length) {
            // ASSERT_NE returns from this callback alone, so an item of another type marks the
            // test as failed and leaves no entry, while the sweep carries on.
            const auto* file = dynamic_cast<TFileItem*>(item);
            ASSERT_NE(file, nullptr);
            // The head is built from pointer and length because it is raw file content: it has no
            // terminator and may hold zero bytes.
            listing.entries.push_back("file " + U8(item->GetFullPath()) + " " +
                                      std::to_string(file->Size) + " " +
                                      std::string(static_cast<const char*>(data), length));
        };
        for (const auto& [path, recursive] : options.directories)
            enumerator->AddDirectory(path, recursive);
        for (const auto& path : options.exclusions)
            enumerator->AddExclusion(path);
        // The results are copied out inside the block, as the enumerator is released at its end.
        listing.ended = enumerator->Run();
        listing.unread = enumerator->UnreadCount;
        listing.incomplete = enumerator->Incomplete;
    }
    GeneralError().DefaultHandler().SetDebugLogging(0);
    GeneralError().Unsubscribe(recorder);
    return listing;
}

// Compares whole lines. Messages with a variable tail need the prefix searches the tests write out
// themselves.
bool Has(const std::vector<std::string>& lines, const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

// The default sizes give an MFT of 32 records, 0 to 31, at clusters 4 to 11. Records other than 0
// and 5 stay zero bytes until a test writes them, so they do not count as files.
B Volume() {
    B b;
    b.AddRootAndMft();
    return b;
}

// The expected order puts heads stored in clusters first, by cluster (90, 100, 110), then resident
// heads by record number. Paths come back in lower case whatever the records hold.
TEST(NTFSEnumerator, HandsOverDirectoriesThenHeadsInDiskOrder) {
    // The text after the equals sign is what a read of sparse.bin through the file system yields.
    // It differs from the bytes on the volume, so the entry shows which way the head was read.
    test::SyntheticTarget target("", "", {"C:\\sparse.bin=via the file system"});
    B b = Volume();
    // 5000 bytes fill clusters 100 and 101. The head handed over is the first 500 bytes, 300 of
    // 'a' and 200 of 'b', while the reported size stays 5000.
    const std::string big = std::string(300, 'a') + std::string(4700, 'b');
    b.AddDirectory(20, 5, u"Docs");
    b.AddFile(21, 20, u"Small.txt", std::string(200, 's'));
    b.AddFile(22, 20, u"empty.txt", "");
    b.AddFile(23, 20, u"big.bin", big, 100);
    b.AddFile(19, 5, u"early.bin", "on cluster 90", 90);
    // An unnamed and a named data stream in one record give two entries, each with its own size
    // and head; the named one has ":ads" added to the path.
    b.SetRecord(24, 1,
                {B::FileName(5, u"host.txt"), B::Resident(128, {}, {'m'}),
                 B::Resident(128, u"ads", {'s', 't'})});
    // One file under two names plus the DOS alias of the first.
    b.SetRecord(25, 1,
                {B::FileName(5, u"ONE~1.TXT", 2), B::FileName(5, u"one long.txt", 1),
                 B::FileName(20, u"two.txt", 0), B::Resident(128, {}, {'1'})},
                0, 3);
    // With no other name in the record, the DOS name is the one listed.
    b.SetRecord(26, 1, {B::FileName(5, u"DOSONLY.TXT", 2), B::Resident(128, {}, {'d'})});
    // Flags 0 mean the record is not in use, so its intact name and data must not be listed.
    b.SetRecord(27, 0, {B::FileName(5, u"deleted.txt"), B::Resident(128, {}, {'x'})});
    // A non-zero base record makes this an extension of record 24. It gives no entry of its own,
    // and host.txt gains no further name since record 24 has no attribute list pointing here.
    b.SetRecord(28, 1, {B::FileName(5, u"extension.txt"), B::Resident(128, {}, {'x'})}, 24);
    // Cluster 110 really holds "RAW", yet the sparse flag 0x8000 must keep the reader from using
    // it as the head. The size 3 still comes from the record.
    b.Put(110 * 4096, {'R', 'A', 'W'});
    b.SetRecord(29, 1,
                {B::FileName(5, u"sparse.bin"),
                 B::NonResident(128, {}, B::Runs({{110, 1}}), 3, 0, 0x8000)});
    const Listing l = RunRaw(b.Image());
    const std::vector<std::string> expected = {
        "dir c:",
        "dir c:\\docs",
        "file c:\\early.bin 13 on cluster 90",
        "file c:\\docs\\big.bin 5000 " + big.substr(0, 500),
        "file c:\\sparse.bin 3 via the file system",
        "file c:\\docs\\small.txt 200 " + std::string(200, 's'),
        "file c:\\docs\\empty.txt 0 ",
        "file c:\\host.txt 1 m",
        "file c:\\host.txt:ads 2 st",
        "file c:\\one long.txt 1 1",
        "file c:\\docs\\two.txt 1 1",
        "file c:\\dosonly.txt 1 d",
    };
    EXPECT_TRUE(l.ended);
    EXPECT_EQ(l.entries, expected);
    EXPECT_EQ(l.unread, 1) << "the sparse file is read through the file system";
    EXPECT_TRUE(l.warnings.empty());
    // These lines are matched by their beginning; rfind with position 0 tests the start of the
    // string alone.
    for (const char* line : {"ProcessMFT:", "Removing suspicious entries lasted", "Perf total:"})
        EXPECT_TRUE(std::any_of(l.debug.begin(), l.debug.end(), [&](const std::string& d) {
            return d.rfind(line, 0) == 0;
        })) << line;
}

// Record 20 keeps one name itself and the rest in extension records its attribute list
// names; the list also points at records that are no extension of it, which give no
// names and a line each, while the good names stay.
TEST(NTFSEnumerator, NamesInExtensionRecordsAreFurtherLinks) {
    test::SyntheticTarget target;
    B b = Volume();
    // A file reference: the record number in the low 48 bits and sequence number 1 above them, the
    // sequence RecordBytes gives its records.
    const std::uint64_t of20 = 20 | (std::uint64_t(1) << 48);
    b.AddDirectory(19, 5, u"links");
    std::vector<std::uint8_t> list;
    // Record 20 is the base itself and 22 comes twice; both pass silently. Of the others, 0 and
    // 999 are no usable records, 23 belongs to 24, 25 is a base record, 26 is not in use, 27 loses
    // its signature and 28 has a cut-off name: seven log lines.
    for (const std::uint64_t record : {20, 21, 22, 22, 0, 999, 23, 25, 26, 27, 28}) {
        const auto entry = B::ListEntry(48, record);
        list.insert(list.end(), entry.begin(), entry.end());
    }
    // The unnamed data stream is listed as staying in record 20. At 32 bytes an entry the list
    // comes to 12 * 32 = 384 bytes, small enough to be kept resident beside the name and the data.
    const auto data = B::ListEntry(128, 20);
    list.insert(list.end(), data.begin(), data.end());
    b.SetRecord(
        20, 1,
        {B::Resident(32, {}, list), B::FileName(5, u"base.txt"), B::Resident(128, {}, {'x'})}, 0,
        5);
    b.SetRecord(21, 1, {B::FileName(19, u"ext1.txt")}, of20);
    b.SetRecord(22, 1, {B::FileName(5, u"ext2a.txt"), B::FileName(5, u"ext2b.txt", 0)}, of20);
    b.SetRecord(23, 1, {B::FileName(5, u"stray.txt")}, 24 | (std::uint64_t(1) << 48));
    b.AddFile(24, 5, u"owner.txt", "o");
    b.AddFile(25, 5, u"other.txt", "t");
    b.SetRecord(26, 0, {B::FileName(5, u"freed.txt")}, of20);
    b.SetRecord(27, 1, {B::FileName(5, u"bad.txt")}, of20);
    // Overwrites the "FILE" signature at byte 16384 + 27 * 1024 = 44032. It has to follow
    // SetRecord, which would write the signature back.
    b.Put(B::kMftCluster * B::kCluster + 27 * B::kRecord, {'B', 'A', 'A', 'D'});
    // Ten bytes are shorter than the 66 fixed bytes of a file name attribute, so the name cannot
    // be read although the record itself is in order.
    b.SetRecord(28, 1, {B::Resident(48, {}, std::vector<std::uint8_t>(10, 0))}, of20);
    // A file whose only name lies in an extension record.
    std::vector<std::uint8_t> only = B::ListEntry(48, 30);
    // Record 29 holds data but no name, so without following the list to record 30 the file could
    // not be listed at all.
    b.SetRecord(29, 1, {B::Resident(32, {}, only), B::Resident(128, {}, {'y'})});
    b.SetRecord(30, 1, {B::FileName(5, u"only-ext.txt")}, 29 | (std::uint64_t(1) << 48));
    const Listing l = RunRaw(b.Image());
    // Sorted because this test is about which names appear, not their order.
    std::vector<std::string> got = l.entries;
    std::sort(got.begin(), got.end());
    const std::vector<std::string> expected = {
        "dir c:",
        "dir c:\\links",
        "file c:\\base.txt 1 x",
        "file c:\\ext2a.txt 1 x",
        "file c:\\ext2b.txt 1 x",
        "file c:\\links\\ext1.txt 1 x",
        "file c:\\only-ext.txt 1 y",
        "file c:\\other.txt 1 t",
        "file c:\\owner.txt 1 o",
    };
    EXPECT_TRUE(l.ended);
    EXPECT_EQ(got, expected);
    const std::string skipped = "TNTFSFileEnumerator.ParseRecord: extension record ";
    for (const char* line : {"0 of MFT record 20 skipped: no such record",
                             "999 of MFT record 20 skipped: no such record",
                             "23 of MFT record 20 skipped: it is not an extension of this record",
                             "25 of MFT record 20 skipped: it is not an extension of this record",
                             "26 of MFT record 20 skipped: it is not an extension of this record",
                             "27 of MFT record 20 skipped: not a readable file record",
                             "28 of MFT record 20 skipped: "})
        EXPECT_TRUE(std::any_of(l.debug.begin(), l.debug.end(), [&](const std::string& d) {
            return d.rfind(skipped + line, 0) == 0;
        })) << line;
    // The exact count catches surplus lines, which the searches above would let through.
    EXPECT_EQ(std::count_if(l.debug.begin(), l.debug.end(),
                            [&](const std::string& d) { return d.rfind(skipped, 0) == 0; }),
              7)
        << "record 20 itself and record 22 twice are no damage";
}

TEST(NTFSEnumerator, BrokenTreesLoseTheUntrustedBranchesOnly) {
    // Each case adds its damage to a volume that already has kept.txt in record 30, so build must
    // leave that record alone. gone lists path components that must not show up; a null log means
    // that no message is checked.
    struct Case {
        const char* what;
        void (*build)(B&);
        std::vector<std::string> gone;
        const char* log;
    };
    const Case cases[] = {
        {"circular parents",
         [](B& b) {
             // Records 20 and 21 name each other as parent, so neither chain reaches the root at
             // record 5, and the file below them is lost too.
             b.AddDirectory(20, 21, u"a");
             b.AddDirectory(21, 20, u"b");
             b.AddFile(22, 21, u"in.txt", "x");
         },
         {"a", "b", "in.txt"},
         "MFT entry 20 causes a circular reference"},
        {"a parent beyond the table",
         [](B& b) { b.AddFile(20, 999, u"far.txt", "x"); },
         {"far.txt"},
         "MFT entry 20's parent index is 999. The number of entries in the MFT is only 32"},
        {"a missing parent",
         [](B& b) {
             // Record 25 is not written and holds zero bytes, so the parent index is within the
             // table but leads to no directory. Its loss takes the subdirectory and the file below
             // it along.
             b.AddDirectory(20, 25, u"lost");
             b.AddFile(21, 20, u"in.txt", "x");
         },
         {"lost", "in.txt"},
         nullptr},
        {"a file as parent",
         [](B& b) {
             // The would-be parent is lost together with its child: plain.txt is missing from the
             // listing as well.
             b.AddFile(20, 5, u"plain.txt", "x");
             b.AddFile(21, 20, u"in.txt", "x");
         },
         {"plain.txt", "in.txt"},
         nullptr},
        {"a parent directory with a data stream",
         [](B& b) {
             // Flags 3 mark a directory in use, and the named stream "s" makes it untrusted. The
             // file in it goes with it.
             b.SetRecord(
                 20, 3, {B::FileName(5, u"dir", 1, 0x10000010, 2), B::Resident(128, u"s", {1, 2})});
             b.AddFile(21, 20, u"in.txt", "x");
         },
         {"dir", "in.txt"},
         "This directory has a data stream. MFT Num: 20"},
        {"under a metadata record",
         [](B& b) { b.AddFile(20, 11, u"meta.txt", "x"); },
         {"meta.txt"},
         nullptr},
    };
    for (const Case& c : cases) {
        // Target and volume are made anew for each case, so the damage of one cannot reach the
        // next.
        test::SyntheticTarget target;
        B b = Volume();
        b.AddFile(30, 5, u"kept.txt", "k");
        c.build(b);
        const Listing l = RunRaw(b.Image());
        EXPECT_TRUE(Has(l.entries, "file c:\\kept.txt 1 k")) << c.what;
        // The leading backslash ties the match to the start of a path component. It is still a
        // prefix match: "a" would also hit a component "apple", so the names in gone must not
        // begin the name of an entry that is meant to stay.
        for (const std::string& name : c.gone)
            EXPECT_FALSE(std::any_of(
                l.entries.begin(), l.entries.end(),
                [&](const std::string& e) { return e.find("\\" + name) != std::string::npos; }))
                << c.what << ": " << name;
        if (c.log) {
            EXPECT_TRUE(Has(l.debug, c.log)) << c.what;
        }
    }
}

TEST(NTFSEnumerator, ExclusionsAndPartialSweeps) {
    test::SyntheticTarget target("", "", {"C:\\tree\\keep\\", "C:\\tree\\skip\\"});
    B b = Volume();
    b.AddDirectory(20, 5, u"tree");
    b.AddDirectory(21, 20, u"keep");
    b.AddDirectory(22, 20, u"skip");
    b.AddFile(23, 20, u"top.txt", "t");
    b.AddFile(24, 21, u"inner.txt", "i");
    b.AddFile(25, 22, u"hidden.txt", "h");
    b.AddFile(26, 5, u"other.txt", "o");
    // The cases share one volume because a sweep does not change the image. Their paths differ
    // from the stored names in case and in a trailing backslash, and must match all the same.
    struct Case {
        const char* what;
        Options options;
        std::vector<std::string> expected;
    };
    // A sweep that is not recursive lists the directory and its direct files, leaving out the
    // subdirectories themselves. An exclusion removes the named directory as well as what lies
    // below it, so "whole drive" keeps just the root and other.txt.
    const Case cases[] = {
        {"not recursive",
         {{{u"C:\\TREE", false}}, {}},
         {"dir c:\\tree", "file c:\\tree\\top.txt 1 t"}},
        {"recursive with an excluded subtree",
         {{{u"C:\\tree", true}}, {u"C:\\Tree\\SKIP\\"}},
         {"dir c:\\tree", "dir c:\\tree\\keep", "file c:\\tree\\top.txt 1 t",
          "file c:\\tree\\keep\\inner.txt 1 i"}},
        {"whole drive with an exclusion",
         {{{u"C:", true}}, {u"C:\\tree"}},
         {"dir c:", "file c:\\other.txt 1 o"}},
    };
    for (const Case& c : cases) {
        const Listing l = RunRaw(b.Image(), c.options);
        EXPECT_EQ(l.entries, c.expected) << c.what;
    }
}

TEST(NTFSEnumerator, ATableOfSixteenRecordsIsNotTrusted) {
    test::SyntheticTarget target;
    // 4 MFT clusters hold 16 records, 0 to 15, one short of the 17 required. The file sits in the
    // last of them and is well formed, so the size of the table alone causes the empty listing, in
    // which even the root is missing.
    B b(256, 4);
    b.AddRootAndMft();
    b.AddFile(15, 5, u"f.txt", "x");
    const Listing l = RunRaw(b.Image());
    EXPECT_TRUE(l.ended);
    EXPECT_TRUE(l.entries.empty());
    EXPECT_TRUE(Has(l.warnings, "Fewer than 17 MFT entries were found"));
}

// What cannot be read is counted and said once at the end, and the walk is marked
// incomplete: MFT extents past the end of an image cut short, an attribute list on
// clusters past that end or on failing sectors, and an MFT whose first read fails.
TEST(NTFSEnumerator, UnreadablePartsAreCountedAndSaid) {
    test::SyntheticTarget target;
    // The MFT: 32 records at cluster 4, 16 more at cluster 100. Record 20 keeps one name
    // itself and another in record 21, which its non-resident attribute list at cluster
    // 150 names.
    B b;
    // Record 0 is written by hand because AddRootAndMft describes a single extent. 12 clusters of
    // 4 records make 48 records: 0 to 31 in the first extent, 32 to 47 in the second.
    b.SetRecord(0, 1,
                {B::FileName(5, u"$MFT", 3, 6),
                 B::NonResident(128, {}, B::Runs({{4, 8}, {100, 4}}), 12 * 4096)});
    b.SetRecord(5, 3, {B::FileName(5, u".", 3, 0x10000006)});
    std::vector<std::uint8_t> list = B::ListEntry(48, 20);
    for (const auto& more : {B::ListEntry(48, 21), B::ListEntry(128, 20)})
        list.insert(list.end(), more.begin(), more.end());
    // Three entries of 32 bytes put 96 bytes at the start of cluster 150.
    b.Put(150 * 4096, list);
    b.SetRecord(20, 1,
                {B::NonResident(32, {}, B::Runs({{150, 1}}), list.size()),
                 B::FileName(5, u"base.txt"), B::Resident(128, {}, {'x'})},
                0, 2);
    b.SetRecord(21, 1, {B::FileName(5, u"other.txt")}, 20 | (std::uint64_t(1) << 48));
    b.AddFile(22, 5, u"plain.txt", "p");
    // Records 32 and up lie at cluster 100.
    b.Put(100 * 4096 + 8 * 1024,
          b.RecordBytes(40, 1, {B::FileName(5, u"far.txt"), B::Resident(128, {}, {'f'})}));
    const std::string lists =
        "The attribute lists of 1 MFT records could not be read: their further names and "
        "streams are not listed";
    const std::string records = "16 MFT records could not be read: the MFT's extents end "
                                "before its size (an image cut short or a damaged run list)";
    // clusters is the length the image is cut to and bad the byte range that fails. error is a
    // message expected when the MFT itself cannot be read, or null.
    struct Case {
        const char* what;
        std::size_t clusters;
        std::pair<std::int64_t, std::int64_t> bad;
        std::vector<std::string> entries, warnings;
        const char* error;
    };
    // Kept in sorted order, as the entries are sorted before the comparison.
    const std::vector<std::string> all = {"dir c:", "file c:\\base.txt 1 x", "file c:\\far.txt 1 f",
                                          "file c:\\other.txt 1 x", "file c:\\plain.txt 1 p"};
    // Cut to 150 clusters, the image ends just before the list's cluster, which costs other.txt,
    // the name kept in record 21. Cut to 100 it also loses the second extent: 4 clusters, 16
    // records, and far.txt with them. In the last case the bad bytes are those of record 8, but
    // the failing stream refuses the whole request that starts at record 0, so none of the 48
    // records is read.
    const Case cases[] = {
        {"a sound volume", 256, {}, all, {}, nullptr},
        {"cut short inside the list's cluster",
         150,
         {},
         {"dir c:", "file c:\\base.txt 1 x", "file c:\\far.txt 1 f", "file c:\\plain.txt 1 p"},
         {lists},
         nullptr},
        {"cut short before the MFT's second extent",
         100,
         {},
         {"dir c:", "file c:\\base.txt 1 x", "file c:\\plain.txt 1 p"},
         {records, lists},
         nullptr},
        {"the list's cluster fails",
         256,
         {150 * 4096 + 512, 150 * 4096 + 1024},
         {"dir c:", "file c:\\base.txt 1 x", "file c:\\far.txt 1 f", "file c:\\plain.txt 1 p"},
         {lists},
         nullptr},
        {"the MFT's first read fails",
         256,
         {4 * 4096 + 8 * 1024, 4 * 4096 + 9 * 1024},
         {},
         {},
         "TNTFSFileEnumerator.ProcessMFT: cannot read MFT record 0: "},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> image = b.Image();
        image.resize(c.clusters * 4096);
        const Listing l = RunRaw(image, {}, c.bad);
        std::vector<std::string> got = l.entries;
        std::sort(got.begin(), got.end());
        EXPECT_TRUE(l.ended) << c.what;
        EXPECT_EQ(got, c.entries) << c.what;
        // Each failed read has its own line besides.
        std::vector<std::string> warnings;
        // Lines for single reads are left out, since their number depends on how the reader splits
        // its requests; the closing summaries are compared exactly, in order.
        for (const std::string& w : l.warnings)
            if (w.rfind("Failed to read from disk: ", 0) != 0)
                warnings.push_back(w);
        EXPECT_EQ(warnings, c.warnings) << c.what;
        // The mark must be set exactly when something was lost, so the sound volume also proves
        // that it is not set without cause.
        EXPECT_EQ(l.incomplete, c.error != nullptr || !c.warnings.empty()) << c.what;
        if (c.error) {
            EXPECT_TRUE(std::any_of(l.debug.begin(), l.debug.end(), [&](const std::string& d) {
                return d.find(c.error) != std::string::npos &&
                       d.find("(48 of 48 MFT records not read)") != std::string::npos;
            })) << c.what;
        }
    }
}

// Damaged copies of a small volume: bytes flipped at fixed-seed places of the boot
// sector and the MFT. Each copy is refused or enumerated; none may crash or hang.
TEST(NTFSEnumerator, DamagedVolumesNeverCrashOrHang) {
    test::SyntheticTarget target;
    B b = Volume();
    using A = B;
    // Record 0 gets an attribute list that names its own data attribute, so damage can also strike
    // the lookup of the MFT's own extents.
    std::vector<std::uint8_t> list = A::ListEntry(128, 0, 0);
    b.SetRecord(0, 1,
                {A::Resident(32, {}, list), A::FileName(5, u"$MFT", 3, 6),
                 A::NonResident(128, {}, A::Runs({{4, 8}}), 8 * 4096)});
    b.AddDirectory(20, 5, u"d");
    // Varied records give the damage more paths to hit: numbers divisible by 3 sit in the root and
    // the others in directory 20, odd ones have resident data and even ones two extents. For
    // record 22 the extents start at 122 and 90, which needs a negative run offset; their 3
    // clusters hold the 9000 bytes.
    for (std::uint32_t n = 21; n < 32; ++n)
        b.SetRecord(n, 1,
                    {A::FileName(n % 3 ? 20 : 5, u"f" + FromUtf8(std::to_string(n))),
                     A::Resident(128, u"s", {1}),
                     n % 2 ? A::Resident(128, {}, {'r'})
                           : A::NonResident(128, {}, A::Runs({{100 + n, 1}, {90, 2}}), 9000)});
    const std::vector<std::uint8_t> clean = b.Image();
    // A fixed seed makes the same bytes change on each run, so a failing round number can be
    // reproduced.
    std::mt19937 random(20261215);
    const std::size_t mftStart = B::kMftCluster * B::kCluster;
    int refused = 0, listed = 0;
    for (int round = 0; round < 150; ++round) {
        std::vector<std::uint8_t> image = clean;
        const int flips = 1 + static_cast<int>(random() % 8);
        for (int f = 0; f < flips; ++f) {
            // Rounds 0, 10, 20 and so on damage the boot sector, 15 of the 150; the others hit the
            // 32 KiB of the MFT from byte 16384 on.
            const std::size_t at =
                round % 10 == 0 ? random() % 512 : mftStart + random() % (32 * B::kRecord);
            image[at] = static_cast<std::uint8_t>(random());
        }
        // A WideException counts as a refusal of the volume. Another kind of exception is not
        // caught here and fails the test.
        try {
            const Listing l = RunRaw(image);
            EXPECT_TRUE(l.ended) << "round " << round;
            ++listed;
        } catch (const WideException&) {
            ++refused;
        }
    }
    // Keeps the test from passing when nearly all copies are refused, as the walk itself would
    // then hardly be exercised.
    EXPECT_GT(listed, 100);
    EXPECT_EQ(listed + refused, 150);
}

} // namespace
} // namespace vm
