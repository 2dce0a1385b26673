// The directory walk on synthetic targets: the order of a whole-drive walk and the heads
// it delivers, non-recursive and excluded directories, what Linux adds (links that loop,
// FIFOs, folders and files it may not read, names that are not UTF-8), sizes beyond
// 4 GiB, and a consumer whose handler raises.
#include "diskenum/FATFileEnumerator.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/BaseFileSystem.h"
#include "platform/Errors.h"
#include "platform/Exceptions.h"
#include "platform/Platform.h"
#include "platform/Unicode.h"
#include "platform/host/Target.h"
#include "tests/support/TestTarget.h"

namespace vm {
namespace {

namespace fs = std::filesystem;

// What the consumer got: "dir PATH" or "file PATH SIZE HEAD" per entry, in order.
struct Walk {
    // Run's result: true once the end marker arrived, false if the watchdog gave the producer up.
    bool ended = false;
    std::vector<std::string> entries;
    std::vector<std::string> warnings;
    std::vector<std::string> errors;
    // Copied from UnreadCount after Run. It is not the number of warnings: the permissions test
    // gets two warnings and a count of 1.
    std::int32_t unread = 0;
    bool partial = false;
};

// An aggregate that the tests fill by position, so the order of the fields matters: a directory
// list, then {}, then false means no exclusions and no heads.
struct Options {
    std::vector<std::pair<std::u16string, bool>> directories;
    std::vector<std::u16string> exclusions;
    bool heads = true;
    char16_t drive = u'C';
    // Runs inside the file handler after the entry is recorded, so an entry stays in the walk even
    // if this throws.
    std::function<void(const std::string& entry)> onFile;
};

// Runs one enumerator from set-up to end on the calling thread and turns its callbacks into text,
// so that a test can compare a whole walk with a list of strings.
Walk RunWalk(const Options& options) {
    Walk walk;
    std::mutex lock;
    // Only the address counts: it is the key under which the recorder is subscribed and later
    // unsubscribed.
    static const char tag = 0;
    const ErrorCallback recorder(
        &tag, [&](ErrorLevel level, const std::u16string&, const std::u16string& m) {
            // The walk runs on the enumerator's own thread, so reports may come from there as well
            // as from the thread inside Run.
            std::lock_guard guard(lock);
            (level == elWarning ? walk.warnings : walk.errors).push_back(U8(m));
        });
    GeneralError().Subscribe(recorder, MakeLevelSet({elWarning, elError}));
    {
        // Run raises unless the enumerator is held by a shared_ptr, so it cannot be a plain local
        // here.
        auto enumerator = std::make_shared<TFATFileEnumerator>(options.drive);
        enumerator->ReadFileHeads = options.heads;
        // Generous, so that a slow machine is not taken for a stuck producer, which would add a
        // warning and make Run return false.
        enumerator->StuckTimeoutMs = 20000;
        enumerator->OnDirectoryFound = [&](TCustomFileEnumerator&, TDiskItem* item) {
            walk.entries.push_back("dir " + U8(item->GetFullPath()));
        };
        enumerator->OnFileFound = [&](TCustomFileEnumerator&, TDiskItem* item, const void* data,
                                      std::int32_t length) {
            const auto* file = dynamic_cast<TFATFileItem*>(item);
            // In a lambda a failed ASSERT leaves only the handler, not the test; the walk carries
            // on without this entry.
            ASSERT_NE(file, nullptr);
            // The head is cut by length, not by a terminator. Content "Ay" in a.txt gives "file
            // c:\a.txt 2 Ay"; without a head the entry ends in the space after the size.
            const std::string entry = "file " + U8(item->GetFullPath()) + " " +
                                      std::to_string(file->Size) + " " +
                                      std::string(static_cast<const char*>(data), length);
            walk.entries.push_back(entry);
            if (options.onFile)
                options.onFile(entry);
        };
        for (const auto& [path, recursive] : options.directories)
            enumerator->AddDirectory(path, recursive);
        for (const auto& path : options.exclusions)
            enumerator->AddExclusion(path);
        walk.ended = enumerator->Run();
        walk.unread = enumerator->UnreadCount;
        walk.partial = enumerator->PartialSweep;
    }
    // The recorder holds references to walk and lock, so it has to be unsubscribed before this
    // function returns. The enumerator is released first, so reports from its release are still
    // recorded.
    GeneralError().Unsubscribe(recorder);
    return walk;
}

// The profile folder a synthetic target makes for the user running the tests.
std::string UserFolder() {
    // The lookup gives null for a user id without an account entry; the result is then empty and
    // the caller expects no profile folder. The name is lower-cased because items give their paths
    // in lower case.
    const passwd* pw = ::getpwuid(::geteuid());
    return pw ? U8(LowerText(FromUtf8(pw->pw_name))) : std::string();
}

TEST(DirectoryWalk, AWholeDriveQueuesTheRootItsFilesThenEachSubdirectoryWithItsContents) {
    test::SyntheticTarget target("", "",
                                 {"C:\\b.txt=bee", "C:\\A.TXT=Ay", "C:\\Dir2\\h.txt=",
                                  "C:\\dir1\\sub\\G.txt=gee", "C:\\dir1\\F1.txt=eff"});
    const Walk walk = RunWalk({{{u"C:", true}}});
    // A directory's files come before its subdirectories, both sorted without regard to case, and
    // a subtree is finished before the next sibling starts: dir1, f1.txt, dir1\sub and g.txt all
    // precede dir2. The users and windows folders come with the synthetic target, not from the
    // list above.
    std::vector<std::string> expected = {"dir c:",
                                         "file c:\\a.txt 2 Ay",
                                         "file c:\\b.txt 3 bee",
                                         "dir c:\\dir1",
                                         "file c:\\dir1\\f1.txt 3 eff",
                                         "dir c:\\dir1\\sub",
                                         "file c:\\dir1\\sub\\g.txt 3 gee",
                                         "dir c:\\dir2",
                                         "file c:\\dir2\\h.txt 0 ",
                                         "dir c:\\users"};
    if (!UserFolder().empty())
        expected.push_back("dir c:\\users\\" + UserFolder());
    expected.insert(expected.end(), {"dir c:\\windows", "dir c:\\windows\\system32"});
    EXPECT_TRUE(walk.ended);
    EXPECT_FALSE(walk.partial);
    EXPECT_EQ(walk.entries, expected);
    EXPECT_TRUE(walk.warnings.empty());
}

TEST(DirectoryWalk, ListedDirectoriesNonRecursiveAndExcluded) {
    test::SyntheticTarget target("", "",
                                 {"C:\\tree\\top.txt=t", "C:\\tree\\Keep\\inner.txt=i",
                                  "C:\\tree\\Skip\\hidden.txt=h", "C:\\tree\\Skip\\deep\\x.txt=x",
                                  "C:\\other\\o.txt=o"});
    struct Case {
        const char* name;
        Options options;
        std::vector<std::string> expected;
    };
    // A folder that is not entered is still listed itself: keep and skip appear in the
    // non-recursive case, and skip appears in the excluded one without hidden.txt or deep. Case
    // and a trailing backslash make no difference to an exclusion. The last case adds its
    // directories in reverse order to show that the walk sorts them.
    const std::vector<Case> cases = {
        {"not recursive",
         {{{u"C:\\TREE", false}}},
         {"dir c:\\tree", "file c:\\tree\\top.txt 1 t", "dir c:\\tree\\keep",
          "dir c:\\tree\\skip"}},
        {"excluded subtree",
         {{{u"C:\\tree", true}}, {u"C:\\Tree\\SKIP\\"}},
         {"dir c:\\tree", "file c:\\tree\\top.txt 1 t", "dir c:\\tree\\keep",
          "file c:\\tree\\keep\\inner.txt 1 i", "dir c:\\tree\\skip"}},
        {"two top-level directories in sorted order, no heads",
         {{{u"C:\\tree\\skip\\deep", true}, {u"C:\\other", true}}, {}, false},
         {"dir c:\\other", "file c:\\other\\o.txt 1 ", "dir c:\\tree\\skip\\deep",
          "file c:\\tree\\skip\\deep\\x.txt 1 "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Walk walk = RunWalk(c.options);
        EXPECT_TRUE(walk.ended);
        // Each case starts below the root, so none of them covers the drive.
        EXPECT_TRUE(walk.partial);
        EXPECT_EQ(walk.entries, c.expected);
    }
}

TEST(DirectoryWalk, LinksToDirectoriesAreListedButNotEntered) {
    test::SyntheticTarget target("", "", {"C:\\tree\\loop\\f.txt=f"});
    // "." leads back to loop itself and ".." to tree, so a walk that entered either link would
    // never run out of directories.
    fs::create_directory_symlink(".", target.HostPath("C:\\tree\\loop\\self"));
    fs::create_directory_symlink("..", target.HostPath("C:\\tree\\loop\\parent"));
    // The prefix holds the drive, as "/" holds everything.
    fs::create_directory_symlink(target.Root(), target.HostPath("C:\\tree\\prefix"));
    fs::create_symlink("f.txt", target.HostPath("C:\\tree\\loop\\link.txt"));
    // The target does not exist, so there is nothing to open. The entry keeps the size of the link
    // itself, the 7 characters of "nowhere", and has an empty head.
    fs::create_symlink("nowhere", target.HostPath("C:\\tree\\loop\\dangling"));
    const Walk walk = RunWalk({{{u"C:\\tree", true}}});
    EXPECT_TRUE(walk.ended);
    // link.txt shows the size and head of f.txt, since a link to a file is followed. The three
    // directory links come out as plain "dir" entries with nothing beneath them.
    EXPECT_EQ(
        walk.entries,
        (std::vector<std::string>{
            "dir c:\\tree", "dir c:\\tree\\loop", "file c:\\tree\\loop\\dangling 7 ",
            "file c:\\tree\\loop\\f.txt 1 f", "file c:\\tree\\loop\\link.txt 1 f",
            "dir c:\\tree\\loop\\parent", "dir c:\\tree\\loop\\self", "dir c:\\tree\\prefix"}));
    EXPECT_TRUE(walk.warnings.empty());
}

TEST(DirectoryWalk, AFifoIsListedButNeverOpened) {
    test::SyntheticTarget target("", "", {"C:\\tree\\after.txt=a"});
    const std::string fifo = target.HostPath("C:\\tree\\pipe");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A writer opening the FIFO waits until some reader opens it.
    std::atomic<bool> readerCame{false};
    // This thread serves as the detector: if the walk opened the FIFO for reading, the blocked
    // open would return and set readerCame. Up to the join the test uses EXPECT and not ASSERT,
    // because an early return would destroy a joinable thread and end the process.
    std::thread writer([&] {
        const int fd = ::open(fifo.c_str(), O_WRONLY);
        readerCame = true;
        if (fd >= 0)
            ::close(fd);
    });
    const Walk walk = RunWalk({{{u"C:\\tree", true}}});
    // Gives a writer that was let go during the walk time to wake up and set the flag before it is
    // read.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(readerCame.load());
    // Frees the writer, and has to come before the join, which would otherwise wait forever.
    // O_NONBLOCK lets this open return even if no writer is there yet, and the descriptor stays
    // open until after the join, so a late writer finds a reader too.
    const int release = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    writer.join();
    if (release >= 0)
        ::close(release);
    EXPECT_TRUE(walk.ended);
    EXPECT_EQ(walk.entries,
              (std::vector<std::string>{"dir c:\\tree", "file c:\\tree\\after.txt 1 a",
                                        "file c:\\tree\\pipe 0 "}));
    // The missing head of a FIFO does not count as a file that could not be read.
    EXPECT_EQ(walk.unread, 0);
    EXPECT_TRUE(walk.warnings.empty());
}

TEST(DirectoryWalk, UnreadableFoldersAndFilesAreReportedAndTheWalkGoesOn) {
    // Root may read files of mode 0, so the walk would find nothing unreadable.
    if (::geteuid() == 0)
        GTEST_SKIP() << "permissions do not bind root";
    test::SyntheticTarget target(
        "", "", {"C:\\tree\\a\\x.txt=x", "C:\\tree\\b\\y.txt=y", "C:\\tree\\locked.txt=secret"});
    const std::string folder = target.HostPath("C:\\tree\\a");
    const std::string file = target.HostPath("C:\\tree\\locked.txt");
    ::chmod(folder.c_str(), 0);
    ::chmod(file.c_str(), 0);
    // The modes are restored straight after the walk, before the checks, so that a failed ASSERT
    // cannot leave the tree locked.
    const Walk walk = RunWalk({{{u"C:\\tree", true}}});
    ::chmod(folder.c_str(), 0700);
    ::chmod(file.c_str(), 0600);
    EXPECT_TRUE(walk.ended);
    // The size of locked.txt, 6 for "secret", is known without opening it; only its head is
    // missing. Folder a is listed although x.txt inside it cannot be.
    EXPECT_EQ(walk.entries, (std::vector<std::string>{
                                "dir c:\\tree", "file c:\\tree\\locked.txt 6 ", "dir c:\\tree\\a",
                                "dir c:\\tree\\b", "file c:\\tree\\b\\y.txt 1 y"}));
    EXPECT_EQ(walk.unread, 1);
    ASSERT_EQ(walk.warnings.size(), 2u);
    // A match by rfind at position 0 means "starts with". The rest of the message is left open and
    // printed on failure. The file's warning comes first because files precede subdirectories.
    EXPECT_EQ(walk.warnings[0].rfind("Failed to open file \"c:\\tree\\locked.txt\". ", 0), 0u)
        << walk.warnings[0];
    EXPECT_EQ(walk.warnings[1].rfind("Failed to list directory \"c:\\tree\\a\". ", 0), 0u)
        << walk.warnings[1];
}

TEST(DirectoryWalk, LockedTemporaryFilesOfTheProgramAreSilent) {
    if (::geteuid() == 0)
        GTEST_SKIP() << "permissions do not bind root";
    test::SyntheticTarget target;
    // Drive T: is the program's temporary folder.
    std::u16string temp;
    ASSERT_TRUE(BaseFileSystem().GetTempPath(temp));
    const std::string tempFolder = U8(temp);
    fs::create_directory_symlink(tempFolder, target.Root() + "/dosdevices/t:");
    InitializePlatform(host::Target::Open(target.Root()));
    // Both files are made unreadable in the same way and differ only in name, so the name alone
    // decides whether a warning appears. The folder's path already ends in a separator.
    const std::vector<std::string> names = {tempFolder + "CS1234.tmp", tempFolder + "other.tmp"};
    for (const auto& name : names) {
        test::WriteFile(name, "x");
        ::chmod(name.c_str(), 0);
    }
    Options options{{{u"T:", true}}};
    // Has to match the listed path, since AddDirectory refuses a path on another drive.
    options.drive = u'T';
    const Walk walk = RunWalk(options);
    for (const auto& name : names)
        ::unlink(name.c_str());
    EXPECT_TRUE(walk.ended);
    // The real temporary folder may hold other unreadable things, so only warnings that mention
    // .tmp are looked at.
    std::vector<std::string> ours;
    for (const auto& w : walk.warnings)
        if (w.find(".tmp") != std::string::npos)
            ours.push_back(w);
    ASSERT_EQ(ours.size(), 1u);
    EXPECT_EQ(ours[0].rfind("Failed to open file \"t:\\other.tmp\". ", 0), 0u) << ours[0];
}

TEST(DirectoryWalk, NamesThatAreNotUtf8OrHoldBackslashesOpenAgain) {
    test::SyntheticTarget target("", "", {"C:\\tree\\"});
    const std::string folder = target.HostPath("C:\\tree");
    // The byte E9 followed by a dot is not valid UTF-8, and FF and FE below never occur in it.
    test::WriteFile(folder + "/Caf\xE9.txt", "latin");
    test::WriteFile(folder + "/bad\xFF\xFE", "bytes");
    // The escape puts a single backslash in the name: an ordinary character to Linux, but the
    // separator in the paths of items.
    test::WriteFile(folder + "/back\\slash", "sep");
    const Walk walk = RunWalk({{{u"C:\\tree", true}}});
    EXPECT_TRUE(walk.ended);
    EXPECT_TRUE(walk.warnings.empty());
    ASSERT_EQ(walk.entries.size(), 4u);
    // Every head arrived, so every name led back to its file; the undecodable bytes have
    // stand-ins of their own, so the two names stay apart.
    std::vector<std::string> heads;
    // Takes what follows the last space: the head for a file, the path for the directory. This
    // works because neither the heads nor c:\tree contain a space.
    for (const auto& e : walk.entries)
        heads.push_back(e.substr(e.rfind(' ') + 1));
    EXPECT_EQ(heads, (std::vector<std::string>{"c:\\tree", "sep", "bytes", "latin"}));
}

TEST(DirectoryWalk, FilesOfFourGibibytesAndMoreHaveSizeMinusOne) {
    test::SyntheticTarget target("", "", {"C:\\tree\\small.bin=12345"});
    const std::string big = target.HostPath("C:\\tree\\big.bin");
    test::WriteFile(big, "");
    // The size is 4294967303, which cut down to 32 bits would pass for 7; -1 is expected instead.
    // Growing the file this way writes no 4 GiB of data.
    fs::resize_file(big, (std::uintmax_t{1} << 32) + 7);
    const Walk walk = RunWalk({{{u"C:\\tree", true}}, {}, false});
    EXPECT_EQ(walk.entries, (std::vector<std::string>{"dir c:\\tree", "file c:\\tree\\big.bin -1 ",
                                                      "file c:\\tree\\small.bin 5 "}));
}

TEST(DirectoryWalk, AnExceptionOfTheConsumerIsReportedAndTheWalkGoesOn) {
    test::SyntheticTarget target("", "", {"C:\\tree\\1.txt=1", "C:\\tree\\2.txt=2"});
    Options options{{{u"C:\\tree", true}}};
    // Throws for the first file only, so the entry for 2.txt proves that the walk went on.
    options.onFile = [](const std::string& entry) {
        if (entry.find("1.txt") != std::string::npos)
            throw WideException("consumer failed");
    };
    const Walk walk = RunWalk(options);
    EXPECT_TRUE(walk.ended);
    EXPECT_EQ(walk.entries, (std::vector<std::string>{"dir c:\\tree", "file c:\\tree\\1.txt 1 1",
                                                      "file c:\\tree\\2.txt 1 2"}));
    // The message arrives as an error, not a warning, and just once.
    EXPECT_EQ(walk.errors, std::vector<std::string>{"consumer failed"});
}

} // namespace
} // namespace vm
