// The /proc text readers: names and paths that hold blanks and parentheses, escaped mount
// points, and damaged lines, which are skipped rather than thrown on.
#include <gtest/gtest.h>

#include <string>

#include "platform/host/ProcText.h"

namespace vm::host {
namespace {

// The name may itself hold ")", so the fields count from the last one: in "17 (a) b) S 42 17" the
// state S and then the parent 42 follow it. A missing or negative parent gives no value.
TEST(ProcText, StatParentIdReadsPastAnyProcessName) {
    struct Case {
        const char* stat;
        std::optional<std::uint32_t> parent;
    } cases[] = {
        {"17 (bash) S 1 17 17 0", 1},     {"17 (a) b) S 42 17", 42},  // the name holds ") "
        {"17 (x (y)) R 7 1", 7},          {"17 (cut)", std::nullopt}, // nothing after the name
        {"17 (cut) S", std::nullopt},     {"17 (bad) S -3 1", std::nullopt},
        {"no parenthesis", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(StatParentId(c.stat), c.parent) << c.stat;
}

TEST(ProcText, MappedFilesJoinMappingsAndSkipWhatIsNoFile) {
    // The two a.so lines come with the higher range first, yet join into one entry from the lowest
    // base to the highest end. Dropped are the mapping without a path, the deleted file, the
    // unreadable range, the range that ends before it starts, and [stack], which is no file.
    const auto files = MappedFiles("1000-2000 r--p 0 08:01 5 /usr/lib/a.so\n"
                                   "0800-1000 r-xp 0 08:01 5 /usr/lib/a.so\n"
                                   "3000-4000 rw-p 0 00:00 0 \n"
                                   "4000-5000 r--p 0 08:01 6 /tmp/with blank.so\n"
                                   "5000-6000 r--p 0 08:01 7 /tmp/old.so (deleted)\n"
                                   "zz-6000 r--p 0 08:01 8 /tmp/bad-range.so\n"
                                   "7000-6000 r--p 0 08:01 9 /tmp/backwards.so\n"
                                   "8000-9000 rw-p 0 00:00 0 [stack]");
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].path, "/usr/lib/a.so");
    EXPECT_EQ(files[0].base, 0x800u);
    EXPECT_EQ(files[0].end, 0x2000u);
    EXPECT_EQ(files[1].path, "/tmp/with blank.so");
}

TEST(ProcText, MapRegionsKeepEveryMappingAndSkipDamagedLines) {
    // Unlike MappedFiles, this keeps mappings without a file. Dropped are the line with an
    // unreadable address, the empty range and the line that ends after its range.
    const auto regions = MapRegions("1000-2000 r--p 0 08:01 5 /usr/lib/a.so\n"
                                    "2000-3000 ---p 0 00:00 0 \n"
                                    "zz-4000 r--p 0 00:00 0\n"
                                    "5000-5000 r--p 0 00:00 0\n"
                                    "6000-7000\n"
                                    "7000-8000 rw-p 0 00:00 0 [stack]");
    ASSERT_EQ(regions.size(), 3u);
    EXPECT_EQ(regions[0].base, 0x1000u);
    EXPECT_TRUE(regions[0].readable);
    EXPECT_EQ(regions[1].end, 0x3000u);
    EXPECT_FALSE(regions[1].readable);
    // The third region is the one from the last line, so damaged lines leave no empty entries
    // behind.
    EXPECT_EQ(regions[2].base, 0x7000u);
}

// An image as Wine lays it out: the header page from the file, sections in anonymous
// memory, an inaccessible page inside and one at the end, then a gap before other memory.
TEST(ProcText, LoadedImageSizeStaysInTheImagesReadableMappings) {
    // Readable memory runs from 0x10000 to 0x13000 and from 0x14000 to 0x16000, and the mappings
    // touch each other up to 0x17000.
    const auto regions = MapRegions("10000-11000 r--p 0 08:01 5 /p/drive_c/m.dll\n"
                                    "11000-13000 r-xp 0 00:00 0\n"
                                    "13000-14000 ---p 0 00:00 0\n"
                                    "14000-16000 r--p 0 00:00 0\n"
                                    "16000-17000 ---p 0 00:00 0\n"
                                    "20000-30000 rw-p 0 00:00 0\n");
    // The sizeOfImage is what the headers claim, and size is what may be read. A claim of 0x7000
    // reaches 0x17000, but the last page is inaccessible, so the result ends at 0x16000 and is
    // 0x6000. The inaccessible page at 0x13000 stays inside, because readable memory follows it. A
    // base of 0x20000 plus the largest 64-bit number would wrap around, so the end of the mapping
    // has to limit it.
    struct Case {
        const char* name;
        std::uintptr_t base;
        std::uint64_t sizeOfImage;
        std::uint64_t size;
    } cases[] = {
        {"the headers' size", 0x10000, 0x6000, 0x6000},
        {"past the header page", 0x10000, 0x2000, 0x2000},
        {"an inaccessible tail is cut", 0x10000, 0x7000, 0x6000},
        {"a size too large stops at the gap", 0x10000, 0x100000, 0x6000},
        {"no overflow past the address space", 0x20000, ~std::uint64_t(0), 0x10000},
        {"nothing mapped at the base", 0x18000, 0x1000, 0},
        {"an inaccessible base", 0x13000, 0x1000, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LoadedImageSize(regions, c.base, c.sizeOfImage), c.size) << c.name;
}

TEST(ProcText, MountSourceMatchesEscapedMountPoints) {
    // The mount point is the fifth field, and the source is the second one after the lone dash. A
    // blank inside a field is written as \040, in the source as well as in the mount point. The
    // last line stops before the dash, so it has no source to give.
    const std::string table = "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                              "40 22 8:2 / /mnt/win\\040disk ro - ntfs3 /dev/sda2 ro\n"
                              "41 22 7:0 / /mnt/img ro - ntfs3 /srv/disk\\040images/c.img ro\n"
                              "42 22 0:5 / /mnt/tmp rw - tmpfs tmpfs rw\n"
                              "43 22 0:6 / /mnt/cut\n";
    EXPECT_EQ(MountSourceIn(table, "/mnt/win disk"), "/dev/sda2");
    EXPECT_EQ(MountSourceIn(table, "/mnt/img"), "/srv/disk images/c.img");
    EXPECT_EQ(MountSourceIn(table, "/mnt/tmp"), "") << "a source that is no path";
    EXPECT_EQ(MountSourceIn(table, "/mnt/cut"), "");
    EXPECT_EQ(MountSourceIn(table, "/mnt/win\\040disk"), "") << "compared after unescaping";
}

} // namespace
} // namespace vm::host
