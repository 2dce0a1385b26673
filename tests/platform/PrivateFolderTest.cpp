// The private temporary folder when another local user got to its usual name first.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/BaseFileSystem.h"
#include "platform/CacheStream.h"
#include "platform/Exceptions.h"
#include "platform/Unicode.h"
#include "tests/support/EnvironmentVariable.h"

namespace vm {
namespace {

namespace fs = std::filesystem;

// mkdtemp writes the chosen name over the X characters in place, so the pattern is the real path
// on return. The caller has to remove the folder.
std::string Scratch() {
    std::string pattern = (fs::temp_directory_path() / "vm-private-XXXXXX").string();
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
    return pattern;
}

TEST(PrivateFolder, WithNowhereToGoTheCacheStreamRefusesClearly) {
    // With no runtime directory and a TMPDIR that does not exist, neither variable leads to a
    // folder that could be used.
    const test::EnvironmentVariable run("XDG_RUNTIME_DIR", std::nullopt);
    const test::EnvironmentVariable tmp("TMPDIR", "/nonexistent/vm-private");
    std::u16string folder;
    EXPECT_FALSE(BaseFileSystem().GetTempPath(folder));
    try {
        TCacheStream stream;
        // Reached only if the constructor did not throw.
        FAIL() << "a cache stream without a private folder";
    } catch (const WideException& e) {
        EXPECT_EQ(std::string(e.what()),
                  "TCacheStream.Create: no private temporary folder can be made");
    }
}

// The plant function puts something at the path the program would choose first; the scratch folder
// gives it room for helpers such as a link's target. The lambdas capture nothing, which is what
// lets them convert to plain function pointers.
struct Neighbour {
    const char* name;
    void (*plant)(const std::string& path, const std::string& scratch);
};

TEST(PrivateFolder, ATakenNameGivesAFreshFolderOfOurOwn) {
    const std::string uid = std::to_string(::geteuid());
    const Neighbour cases[] = {
        {"name free", [](const std::string&, const std::string&) {}},
        {"open folder", [](const std::string& p, const std::string&) { ::mkdir(p.c_str(), 0755); }},
        {"plain file",
         [](const std::string& p, const std::string&) { std::ofstream(p) << "not a folder"; }},
        {"symlink to a folder",
         [](const std::string& p, const std::string& scratch) {
             ::mkdir((scratch + "/elsewhere").c_str(), 0700);
             // The link leads to a folder of our own with mode 0700, so only the link itself can
             // be the ground for passing it over.
             fs::create_directory_symlink(scratch + "/elsewhere", p);
         }},
        {"another user's folder",
         [](const std::string& p, const std::string&) {
             ::mkdir(p.c_str(), 0700);
             // Only root may give a file away. For other users the folder stays ours, and the loop
             // below skips the case. The negation before the cast keeps compilers quiet about the
             // unused result.
             if (::geteuid() == 0)
                 (void)!::chown(p.c_str(), 65534, 65534);
         }},
    };
    const test::EnvironmentVariable run("XDG_RUNTIME_DIR", std::nullopt);
    for (const Neighbour& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string scratch = Scratch();
        // Set only after Scratch(), which itself looks up the temporary directory through TMPDIR.
        const test::EnvironmentVariable tmp("TMPDIR", scratch.c_str());
        const std::string usual = scratch + "/velmora-audit-" + uid;
        c.plant(usual, scratch);
        struct stat before {};
        // lstat looks at a link itself and not at its target. It fails only where the name was
        // left free.
        const bool planted = ::lstat(usual.c_str(), &before) == 0;
        if (std::string(c.name) == "another user's folder" && before.st_uid == ::geteuid()) {
            fs::remove_all(scratch);
            continue; // only root can hand a folder to someone else
        }

        std::u16string folder;
        ASSERT_TRUE(BaseFileSystem().GetTempPath(folder));
        const std::string path = ToUtf8(folder);
        ASSERT_EQ(path.back(), '/');
        // The slash has to go, because lstat on a path ending in one would follow a link instead
        // of reporting it.
        const std::string made = path.substr(0, path.size() - 1);
        struct stat st {};
        ASSERT_EQ(::lstat(made.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_EQ(st.st_uid, ::geteuid());
        if (!planted) {
            EXPECT_EQ(made, usual);
        } else {
            // With a start position of 0, rfind can match only at the beginning, so this asks
            // whether the new name is the usual one plus a dash and a suffix.
            EXPECT_EQ(made.rfind(usual + "-", 0), 0u) << made;
            // The neighbour's entry is left as it was.
            struct stat after {};
            ASSERT_EQ(::lstat(usual.c_str(), &after), 0);
            // The mode includes the file type, so a link or file replaced by a folder would show
            // here too.
            EXPECT_EQ(after.st_mode, before.st_mode);
            EXPECT_EQ(after.st_uid, before.st_uid);
        }
        // Temporary files work in it.
        TCacheStream stream;
        EXPECT_EQ(stream.Write("abc", 3), 3);
        fs::remove_all(scratch);
    }
}

} // namespace
} // namespace vm
