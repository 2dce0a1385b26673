// The raw NTFS reader on volumes built byte by byte: the boot-sector checks, fix-ups in
// either sector, run lists with negative deltas and sparse runs, an MFT fragmented
// through an attribute list in record 0, MFT extents that overlap or lie past the end of
// an image cut short, and many streams in one extension record.
#include "diskenum/LogicalNTFSDisk.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/ByteReader.h"
#include "platform/Exceptions.h"
#include "platform/Stream.h"
#include "platform/Unicode.h"
#include "tests/diskenum/NtfsVolumeBuilder.h"

namespace vm {
namespace {

using test::NtfsVolumeBuilder;

// The stream is exactly as long as the image, so a test shortens the volume simply by cutting the
// vector.
std::unique_ptr<TStream> StreamOf(const std::vector<std::uint8_t>& image) {
    auto stream = std::make_unique<TMemoryStream>();
    stream->Write(image.data(), static_cast<std::int64_t>(image.size()));
    return stream;
}

// Turns the outcome of construction into text that a table can compare: the exception's message,
// or "opened" when the constructor returns. Only WideException and types derived from it are
// caught; another exception type escapes and fails the test.
std::string OpenError(const std::vector<std::uint8_t>& image) {
    try {
        TLogicalNTFSDisk disk(u'C', StreamOf(image));
    } catch (const WideException& e) {
        return e.what();
    }
    return "opened";
}

NtfsVolumeBuilder Basic() {
    NtfsVolumeBuilder b;
    b.AddRootAndMft();
    return b;
}

// Each case overwrites one field of an otherwise readable volume, so the expected message shows
// which check refused it. The fields are little-endian: {0x00, 0x10} at offset 11 reads as 0x1000
// = 4096, and the signature 43605 is 0xAA55. In the last case 0x81 is -127 as a signed byte, and a
// negative value means a record of 2^127 bytes, which no integer here can hold.
TEST(LogicalNTFSDiskTest, RefusesVolumesItCannotRead) {
    struct Case {
        const char* what;
        std::size_t offset;
        std::vector<std::uint8_t> bytes;
        const char* message;
    };
    const Case cases[] = {
        {"another file system",
         3,
         {'M', 'S', 'D', 'O', 'S', '5', '.', '0'},
         "TLogicalNTFSDisk.Create: Volume C: has an unexpected format (0)."},
        {"4096-byte sectors",
         11,
         {0x00, 0x10},
         "TLogicalNTFSDisk.Create: Sector size must be 512 bytes, not 4096"},
        {"no boot signature",
         510,
         {0, 0},
         "TLogicalNTFSDisk.Create: Partition signature must be 43605, not 0"},
        {"FAT data under an NTFS name",
         16,
         {2},
         "TLogicalNTFSDisk.Create: Partition was marked as NTFS but contains FAT data"},
        {"sectors per cluster not a power of two",
         13,
         {3},
         "TLogicalNTFSDisk.Create: Sectors per cluster must be a power of two, not 3"},
        {"MFT beyond the volume",
         48,
         {0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0},
         "TLogicalNTFSDisk.Create: The MFT cluster 16777215 lies outside the volume"},
        {"no FILE record at the MFT",
         NtfsVolumeBuilder::kMftCluster * 4096,
         {'X'},
         "TLogicalNTFSDisk.Create: Magic ID \"FILE\" expected but not found"},
        {"a record size of 2^127 bytes",
         64,
         {0x81},
         "TLogicalNTFSDisk.Create: Unsupported MFT record size 0"},
    };
    for (const Case& c : cases) {
        // A fresh volume for each case keeps one patch from hiding the check that the next one
        // aims at.
        NtfsVolumeBuilder b = Basic();
        b.Put(c.offset, c.bytes);
        EXPECT_EQ(OpenError(b.Image()), c.message) << c.what;
    }
    // 100 bytes are less than one sector, so the read itself fails before a field can be checked.
    EXPECT_EQ(OpenError(std::vector<std::uint8_t>(100, 0)),
              "TLogicalNTFSDisk.Create: Cannot read the boot sector of drive C:");
    // The unpatched volume must open, otherwise the refusals above could come from the base image
    // and not from the patches.
    EXPECT_EQ(OpenError(Basic().Image()), "opened");
}

TEST(LogicalNTFSDiskTest, FixupsRestoreEachSectorAndStopAtAMismatch) {
    const NtfsVolumeBuilder b = Basic();
    const std::vector<std::uint8_t> clean = b.RecordBytes(
        30, 1, {NtfsVolumeBuilder::Resident(128, {}, std::vector<std::uint8_t>(900, 0xAB))});
    // The value covers both sector ends, so a restored record shows 0xABAB there.
    auto fixed = clean;
    // On disk the last two bytes of each sector (510-511 and 1022-1023) hold the update sequence
    // number, and the bytes they displaced are kept in the record's header. Applying the fix-ups
    // compares the number and puts the displaced bytes back in place.
    ASSERT_TRUE(TLogicalNTFSDisk::ApplyFixups(fixed, "FILE", 1024));
    EXPECT_EQ(fixed[510], 0xAB);
    EXPECT_EQ(fixed[1023 - 1], 0x00); // past the value: the record's own zero
    // A mismatch in the second sector stops the work but still returns true, while one in the
    // first sector, tested next, returns false. A true result therefore does not prove that the
    // whole record was restored.
    auto second = clean;
    second[1022] ^= 1; // the second sector's end no longer matches
    EXPECT_TRUE(TLogicalNTFSDisk::ApplyFixups(second, "FILE", 1024));
    EXPECT_EQ(second[510], 0xAB) << "the first sector is restored";
    auto first = clean;
    first[510] ^= 1;
    EXPECT_FALSE(TLogicalNTFSDisk::ApplyFixups(first, "FILE", 1024));
    // The update sequence must cover exactly the sectors of the length.
    auto copy = clean;
    // The record's sequence covers two sectors, so a length of 512 asks for too few and 2048 for
    // too many. The same copy passes through three refusals and must still succeed at the end, so
    // a refused call has to leave the sector ends as they were.
    EXPECT_FALSE(TLogicalNTFSDisk::ApplyFixups(copy, "FILE", 512));
    EXPECT_FALSE(TLogicalNTFSDisk::ApplyFixups(copy, "FILE", 2048)) << "longer than the buffer";
    EXPECT_FALSE(TLogicalNTFSDisk::ApplyFixups(copy, "INDX", 1024));
    EXPECT_TRUE(TLogicalNTFSDisk::ApplyFixups(copy, "", 1024));
}

TEST(LogicalNTFSDiskTest, RunListsDecodeDeltasAndEndAtSparseRuns) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> runs;
        std::vector<std::pair<std::int64_t, std::uint64_t>> expected; // (lcn, length)
    };
    // The low half of a run's first byte is the size of its length field, the high half the size
    // of its cluster delta. In {0x11, 4, 100, 0x11, 2, 0xF0} the second delta is -16, giving
    // cluster 100 - 16 = 84; in the next case 0xFF00 is -256, giving 4096 - 256 = 3840. A high
    // half of zero marks a sparse run, and 0x22 promises four more bytes where only one follows.
    const Case cases[] = {
        {"negative one-byte delta", {0x11, 4, 100, 0x11, 2, 0xF0, 0}, {{100, 4}, {84, 2}}},
        {"negative two-byte delta",
         {0x21, 1, 0x00, 0x10, 0x21, 1, 0x00, 0xFF, 0},
         {{4096, 1}, {3840, 1}}},
        {"sparse run ends the list", {0x11, 4, 100, 0x01, 8, 0x11, 2, 10, 0}, {{100, 4}}},
        {"a run cut short ends the list", {0x11, 4, 100, 0x22, 1}, {{100, 4}}},
        {"an empty list", {0}, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::pair<std::int64_t, std::uint64_t>> got;
        std::size_t position = 0;
        std::uint32_t index = 0;
        std::int64_t lcn = 0;
        std::uint64_t length = 0;
        // Deltas are relative to the previous run, so lcn must start at zero and be carried from
        // call to call unchanged. The position moves only by the returned value, and an empty
        // result ends the list.
        while (const auto next =
                   TLogicalNTFSDisk::DecodeRun(c.runs, position, length, index, lcn)) {
            got.emplace_back(lcn, length);
            position = *next;
        }
        EXPECT_EQ(got, c.expected) << c.what;
    }
    // The second run would decode to cluster 5, but the search does not skip ahead to it.
    EXPECT_EQ(TLogicalNTFSDisk::FirstRunLcn(std::vector<std::uint8_t>{0x01, 8, 0x11, 1, 5, 0}),
              std::nullopt)
        << "a sparse first run has no position";
}

TEST(LogicalNTFSDiskTest, MftFragmentedThroughAnAttributeListMapsLaterRecords) {
    // The MFT: clusters 4-5 (records 0-7), then 40-41 (records 8-15), then 20-21
    // (records 16-23: a negative delta), the last two pieces described by record 3.
    NtfsVolumeBuilder b(256, 2);
    using B = NtfsVolumeBuilder;
    // The entries give the attribute type, the record that holds the piece and the piece's first
    // cluster within the MFT. Record 3 lies in cluster 4, inside the first piece, so it can be
    // read before the later pieces are known.
    std::vector<std::uint8_t> list = B::ListEntry(128, 0, 0);
    const auto more = B::ListEntry(128, 3, 2);
    list.insert(list.end(), more.begin(), more.end());
    b.SetRecord(0, 1,
                {B::Resident(32, {}, list), B::FileName(5, u"$MFT", 3, 6),
                 B::NonResident(128, {}, B::Runs({{4, 2}}), 6 * 4096)});
    b.SetRecord(3, 1, {B::NonResident(128, {}, B::Runs({{40, 2}, {20, 2}}), 6 * 4096, 2)}, 0);
    TLogicalNTFSDisk disk(u'C', StreamOf(b.Image()));
    // Six clusters of 4096 bytes hold four 1024-byte records each, which makes 24.
    EXPECT_EQ(disk.RecordCount(), 24u);
    struct Place {
        std::uint64_t record;
        std::uint64_t sector;
        std::uint32_t left;
    };
    // A record takes two sectors and a cluster eight. Record 1 is at sector 4 * 8 + 2 = 34, with
    // 14 of its extent's 16 sectors left. The second argument goes in as the most sectors wanted,
    // here 64, and comes back cut to what is contiguous, because the next extent lies elsewhere on
    // the disk.
    for (const Place p : {Place{1, 4 * 8 + 2, 14}, Place{8, 40 * 8, 16}, Place{15, 40 * 8 + 14, 2},
                          Place{16, 20 * 8, 16}, Place{23, 20 * 8 + 14, 2}}) {
        std::uint32_t max = 64;
        EXPECT_EQ(disk.RecordToSector(p.record, max), p.sector) << p.record;
        EXPECT_EQ(max, p.left) << p.record;
    }
    std::uint32_t max = 0;
    EXPECT_EQ(disk.RecordToSector(24, max), std::nullopt);

    // A piece that does not go on where the last ended is not taken.
    b.SetRecord(3, 1, {B::NonResident(128, {}, B::Runs({{40, 2}}), 6 * 4096, 5)}, 0);
    // The first piece ends at cluster 2 but the other now claims to start at 5. The volume still
    // opens, with only the first piece's 2 * 4 = 8 records.
    EXPECT_EQ(TLogicalNTFSDisk(u'C', StreamOf(b.Image())).RecordCount(), 8u);
}

// An MFT whose extents repeat or overlap would hand out the same records twice: the
// volume is refused as corrupt, whether the extents come from one run list or from the
// pieces of an attribute list.
TEST(LogicalNTFSDiskTest, OverlappingMftExtentsAreRefused) {
    using B = NtfsVolumeBuilder;
    struct Case {
        const char* what;
        // Extents as (start cluster, length): the first list goes into record 0, the second into
        // record 3. A null message means that the volume must open.
        std::vector<std::pair<std::uint64_t, std::uint64_t>> first, second;
        const char* message;
    };
    const char* const twice = "TLogicalNTFSDisk.Create: The MFT of drive C: is corrupt: its "
                              "extent of 8 clusters at cluster 4 overlaps an earlier extent";
    // An extent of 8 clusters at 4 covers 4 to 11. One at cluster 6 falls inside it, and 3
    // clusters from 2 reach up to 4, so both collide. Extents starting at 12 and 14 only touch
    // their neighbours, which is allowed.
    const Case cases[] = {
        {"one extent repeated", {{4, 8}, {4, 8}, {4, 8}}, {}, twice},
        {"a later extent inside the first",
         {{4, 8}, {40, 2}, {6, 1}},
         {},
         "TLogicalNTFSDisk.Create: The MFT of drive C: is corrupt: its extent of 1 clusters at "
         "cluster 6 overlaps an earlier extent"},
        {"a second piece repeating the first", {{4, 8}}, {{4, 8}}, twice},
        {"a second piece reaching into the first",
         {{4, 8}},
         {{40, 2}, {2, 3}},
         "TLogicalNTFSDisk.Create: The MFT of drive C: is corrupt: its extent of 3 clusters at "
         "cluster 2 overlaps an earlier extent"},
        {"extents side by side", {{4, 8}, {12, 2}}, {{14, 2}}, nullptr},
    };
    for (const Case& c : cases) {
        NtfsVolumeBuilder b;
        // The length of the first list is also the cluster at which the second piece must start to
        // count as its continuation.
        std::uint64_t clusters = 0;
        for (const auto& run : c.first)
            clusters += run.second;
        std::uint64_t total = clusters;
        for (const auto& run : c.second)
            total += run.second;
        std::vector<B::Attribute> record0 = {
            B::FileName(5, u"$MFT", 3, 6), B::NonResident(128, {}, B::Runs(c.first), total * 4096)};
        if (!c.second.empty()) {
            std::vector<std::uint8_t> list = B::ListEntry(128, 0, 0);
            const auto more = B::ListEntry(128, 3, clusters);
            list.insert(list.end(), more.begin(), more.end());
            // NTFS orders attributes by type, so the attribute list (32) goes ahead of the file
            // name and the data.
            record0.insert(record0.begin(), B::Resident(32, {}, list));
            b.SetRecord(3, 1, {B::NonResident(128, {}, B::Runs(c.second), total * 4096, clusters)});
        }
        b.SetRecord(0, 1, record0);
        EXPECT_EQ(OpenError(b.Image()), c.message ? c.message : "opened") << c.what;
    }
}

// An image cut short loses the MFT extents past its end; the records the MFT's size
// names there are counted, not silently dropped.
TEST(LogicalNTFSDiskTest, RecordsPastTheEndOfAShortImageAreCounted) {
    using B = NtfsVolumeBuilder;
    NtfsVolumeBuilder b(256, 8);
    b.SetRecord(0, 1,
                {B::FileName(5, u"$MFT", 3, 6),
                 B::NonResident(128, {}, B::Runs({{4, 8}, {100, 4}, {200, 8}}), 20 * 4096)});
    struct Case {
        std::size_t clusters;
        std::uint64_t records, unreachable;
    };
    // The full MFT has (8 + 4 + 8) * 4 = 80 records, and the two counts add up to that in each
    // case. An extent that is only partly cut is lost whole: with 204 clusters the one at 200 to
    // 207 still has its first half, yet all 32 of its records count as unreachable. With 101
    // clusters the extent at 100 goes as well, 16 + 32 = 48.
    for (const Case c : {Case{256, 80, 0}, Case{204, 48, 32}, Case{101, 32, 48}}) {
        std::vector<std::uint8_t> image = b.Image();
        image.resize(c.clusters * 4096);
        TLogicalNTFSDisk disk(u'C', StreamOf(image));
        EXPECT_EQ(disk.RecordCount(), c.records) << c.clusters;
        EXPECT_EQ(disk.UnreachableRecords(), c.unreachable) << c.clusters;
    }
}

// Record 20 keeps one stream itself and, through its attribute list, three in record 21
// and one in record 22: each index names a stream of its own.
TEST(LogicalNTFSDiskTest, StreamsInOneExtensionRecordAreToldApart) {
    NtfsVolumeBuilder b = Basic();
    using B = NtfsVolumeBuilder;
    // A file reference keeps the record number in the low 48 bits and the sequence number above
    // them; the 1 matches the sequence number that record 20 is given below.
    const std::uint64_t of20 = 20 | (std::uint64_t(1) << 48);
    std::vector<std::uint8_t> list;
    // The list names b before a and puts d before c, while record 21 stores a, b, c. Taking
    // streams by their place in the extension record would therefore give a different order from
    // the expected one.
    for (const auto& [record, name] : std::vector<std::pair<std::uint64_t, std::u16string>>{
             {20, u""}, {20, u"own"}, {21, u"b"}, {21, u"a"}, {22, u"d"}, {21, u"c"}}) {
        const auto entry = B::ListEntry(128, record, 0, name);
        list.insert(list.end(), entry.begin(), entry.end());
    }
    b.SetRecord(20, 1,
                {B::Resident(32, {}, list), B::FileName(5, u"f"), B::Resident(128, {}, {1}),
                 B::Resident(128, u"own", {2})});
    b.SetRecord(21, 1,
                {B::Resident(128, u"a", {'a'}), B::Resident(128, u"b", {'b', 'b'}),
                 B::Resident(128, u"c", {'c', 'c', 'c'})},
                of20);
    b.SetRecord(22, 1, {B::Resident(128, u"d", {'d', 'd', 'd', 'd'})}, of20);
    TLogicalNTFSDisk disk(u'C', StreamOf(b.Image()));
    std::vector<std::uint8_t> record(1024);
    ASSERT_TRUE(disk.ReadRecord(20, record));
    std::vector<std::string> got;
    std::vector<std::uint8_t> extension;
    // The limit is above the five named streams, so the loop should end through a failed lookup,
    // yet a lookup that kept succeeding could not hang the test.
    for (std::uint32_t s = 0; s < 10; ++s) {
        std::span<const std::uint8_t> holder = record;
        TNtfsAttribute a;
        if (!disk.FindStream(holder, extension, 20, s, a))
            break;
        // Copied into a string at once, because the attribute reads from the buffers and the next
        // lookup reuses them.
        got.push_back(ToUtf8(a.Name()) + " " + std::to_string(a.Value().size()));
    }
    EXPECT_EQ(got, (std::vector<std::string>{"own 1", "b 2", "a 1", "d 4", "c 3"}));
}

TEST(LogicalNTFSDiskTest, AttributeLookupsStayInsideTheRecord) {
    NtfsVolumeBuilder b = Basic();
    using B = NtfsVolumeBuilder;
    b.SetRecord(20, 1,
                {B::FileName(5, u"f"), B::Resident(128, {}, {1, 2, 3}),
                 B::Resident(128, u"one", {4}), B::Resident(128, u"two", {5, 6})});
    TLogicalNTFSDisk disk(u'C', StreamOf(b.Image()));
    std::vector<std::uint8_t> record(1024);
    ASSERT_TRUE(disk.ReadRecord(20, record));
    std::span<const std::uint8_t> holder = record;
    std::vector<std::uint8_t> extension;
    TNtfsAttribute a;
    // The unnamed data stream is not counted: index 0 is "one", index 1 is "two" and index 2 no
    // longer exists.
    ASSERT_TRUE(disk.FindStream(holder, extension, 20, 1, a));
    EXPECT_EQ(ToUtf8(a.Name()), "two");
    EXPECT_EQ(a.Value().size(), 2u);
    EXPECT_FALSE(disk.FindStream(holder, extension, 20, 2, a));

    // An attribute whose length runs past the record ends the chain there.
    auto broken = record;
    // The first attribute starts at offset 56 and has its length at +4. The two low bytes become
    // 0xFFF0 = 65520, far beyond the 1024-byte record, so the data attributes behind it cannot be
    // reached.
    broken[56 + 4] = 0xF0;
    broken[56 + 5] = 0xFF;
    EXPECT_FALSE(disk.FindAttribute(broken, 128, a));
    // A value offset beyond the attribute is refused when read, not followed.
    auto value = record;
    ASSERT_TRUE(disk.FindAttribute(value, 128, a));
    // Offset 20 of a resident attribute holds where its value starts. 255 is still inside the
    // record but outside this small attribute, so the check has to use the attribute's own length.
    // The change is made after the lookup and still takes effect, since the value is located only
    // when it is asked for.
    value[a.Offset() + 20] = 0xFF;
    EXPECT_THROW(static_cast<void>(a.Value()), EByteReadError);
}

} // namespace
} // namespace vm
