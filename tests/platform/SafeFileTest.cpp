// The safe writer: a file is replaced whole or not at all.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/SafeFile.h"
#include "platform/Unicode.h"
#include "tests/support/TestTarget.h"

namespace vm {
namespace {

namespace fs = std::filesystem;

// Only direct children are counted, since the iterator neither descends nor yields the dot
// entries, so an empty folder gives 0.
std::size_t EntriesIn(const std::string& dir) {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(SafeFileWriter, UnfinishedWritesLeaveTheOldFileAndNoTemporaryFile) {
    test::ScratchDir dir;
    const std::string file = dir / "a.dat";
    test::WriteFile(file, "old");
    {
        // This writer is destroyed with neither Commit nor Abandon, so the checks after the blocks
        // also see what its destructor leaves behind.
        TSafeFileWriter writer(FromUtf8(file));
        ASSERT_TRUE(writer.Open()) << writer.Error();
        ASSERT_TRUE(writer.Write("new, never committed"));
        EXPECT_EQ(test::ReadFile(file), "old");
    }
    {
        TSafeFileWriter writer(FromUtf8(file));
        ASSERT_TRUE(writer.Open());
        ASSERT_TRUE(writer.Write("dropped"));
        writer.Abandon();
        // Once abandoned, a writer cannot be committed any more, and the failed Commit has to
        // leave a reason in Error().
        EXPECT_FALSE(writer.Commit());
        EXPECT_FALSE(writer.Error().empty());
    }
    EXPECT_EQ(test::ReadFile(file), "old");
    // The one entry is a.dat itself; a leftover temporary file from either writer would make it 2.
    EXPECT_EQ(EntriesIn(dir.Path()), 1u);
}

TEST(SafeFileWriter, CommitKeepsModeAndLinksAndNamesFailures) {
    test::ScratchDir dir;
    const std::string file = dir / "real.dat";
    const std::string link = dir / "link.dat";
    test::WriteFile(file, "old");
    // This is mode 0640, which differs from the 0644 a new file gets under the common umask 022,
    // so a replacement that did not copy the mode would show.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    fs::create_symlink(file, link);

    // An empty result means success. The write goes through the link, so the link must stay a link
    // while real.dat gets the content.
    EXPECT_EQ(WriteFileSafely(FromUtf8(link), "new content"), "");
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(test::ReadFile(file), "new content");
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(EntriesIn(dir.Path()), 2u);

    const std::string missing = dir / "missing/b.dat";
    const std::string error = WriteFileSafely(FromUtf8(missing), "x");
    // The error has to contain the full path, and the failed write must not create the missing
    // parent folder on the way.
    EXPECT_NE(error.find(missing), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(SafeFileWriter, WindowsPathsLandOnTheTargetsDrive) {
    test::SyntheticTarget target({}, {}, {"C:\\data\\"});
    EXPECT_EQ(WriteFileSafely(u"C:\\data\\out.txt", "on drive c"), "");
    EXPECT_EQ(test::ReadFile(target.HostPath("C:\\data\\out.txt")), "on drive c");
    // The target has no drive Q:, so the write reports an error instead of finding some other
    // place for the file.
    EXPECT_NE(WriteFileSafely(u"Q:\\nowhere.txt", "x"), "");
}

} // namespace
} // namespace vm
