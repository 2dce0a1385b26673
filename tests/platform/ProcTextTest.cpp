// The /proc text readers: names and paths that hold blanks and parentheses, escaped mount
// points, and damaged lines, which are skipped rather than thrown on.
#include <gtest/gtest.h>

#include <string>

#include "platform/host/ProcText.h"

namespace vm::host {
namespace {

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

TEST(ProcText, MountSourceMatchesEscapedMountPoints) {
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
