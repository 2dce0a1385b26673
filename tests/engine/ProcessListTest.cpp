// The process list read from this host: this test program itself, a program started
// from inside the target's drive, and the rules for a process's own image.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/ProcessList.h"
#include "platform/Errors.h"
#include "platform/Platform.h"
#include "platform/Unicode.h"
#include "platform/host/Target.h"
#include "tests/support/TestTarget.h"

// Handed to posix_spawn so that children inherit this program's environment. It has to be declared
// outside the namespaces to mean the C library's variable.
extern char** environ;

namespace vm {
namespace {

namespace fs = std::filesystem;

TEST(ProcessList, ListsThisProgramWithItsImageAndModules) {
    TProcessList list;
    list.Refresh();
    ASSERT_GT(list.Count(), 1);
    // The lookup yields a position in the sorted list, so it holds only until the list changes.
    const int index = list.IndexOfProcessId(static_cast<std::uint32_t>(::getpid()));
    ASSERT_GE(index, 0);
    TProcess& self = list.Items(index);
    // No target drive holds the test program, so its path stays a host path.
    EXPECT_EQ(U8(self.Path), fs::read_symlink("/proc/self/exe").string());
    EXPECT_NE(self.ImageBase, 0u);
    ASSERT_FALSE(self.Modules.empty());
    // Starts at the highest address so that the first module always replaces it. The loop
    // recomputes the minimum to compare with the one the process kept while its modules were
    // added.
    std::uintptr_t lowest = ~std::uintptr_t(0);
    bool libc = false;
    for (const auto& m : self.Modules) {
        EXPECT_GT(m->Size, 0u) << U8(m->Path);
        // The program's own image sets Path and ImageBase and must not turn up a second time among
        // the modules.
        EXPECT_NE(m->Path, self.Path);
        lowest = std::min(lowest, m->Base);
        libc = libc || U8(m->Path).find("libc") != std::string::npos;
    }
    // Relies on the test program being linked dynamically, so that the C library is mapped as a
    // module of its own.
    EXPECT_TRUE(libc);
    EXPECT_EQ(self.LowestModuleBase, lowest);
    // Each id once, whichever listing found it.
    for (int i = 1; i < list.Count(); ++i)
        EXPECT_LT(list.Items(i - 1).ProcessId, list.Items(i).ProcessId);
}

TEST(ProcessList, ProgramOnATargetDriveHasItsWindowsPath) {
    test::SyntheticTarget target;
    const std::string program = target.HostPath("C:\\windows\\Sleeper.exe");
    // A copy is needed because the path is translated only for an image lying inside the target's
    // drive; /bin/sleep itself would keep its host path.
    fs::copy_file("/bin/sleep", program);
    fs::permissions(program, fs::perms::owner_all);
    pid_t child = 0;
    // posix_spawn wants writable argument pointers, so the strings are local and outlive the call.
    // The 30 seconds also limit how long the child can linger if the test stops early.
    std::string arg0 = program;
    std::string arg1 = "30";
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    ASSERT_EQ(::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, environ), 0);
    // The child has replaced its image once its exe link names the copy and the copy is
    // mapped (the link changes a moment before the new image is mapped).
    for (int i = 0; i < 500; ++i) {
        // With the error code a link that cannot be read gives an empty path, which simply fails
        // the comparison and leads to another try instead of an exception. 500 tries with 10 ms
        // pauses wait about 5 seconds at most.
        std::error_code ec;
        if (fs::read_symlink("/proc/" + std::to_string(child) + "/exe", ec).string() ==
                fs::canonical(program).string() &&
            test::ReadFile("/proc/" + std::to_string(child) + "/maps")
                    .find(fs::canonical(program).string()) != std::string::npos)
            break;
        ::usleep(10000);
    }
    TProcessList list;
    // Has to run while the child is alive. The list is a snapshot, so the child can be killed and
    // reaped before the checks, and a failed assertion leaves no process behind.
    list.Refresh();
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    const int index = list.IndexOfProcessId(static_cast<std::uint32_t>(child));
    ASSERT_GE(index, 0);
    EXPECT_EQ(U8(list.Items(index).Path), "C:\\windows\\Sleeper.exe");
    EXPECT_NE(list.Items(index).ImageBase, 0u);
}

TEST(ProcessList, AProcessThatEndedIsNoProblemToReport) {
    std::vector<std::u16string> warnings;
    // Only the address matters: it identifies the subscriber.
    const char customer = 0;
    ErrorCallback recorder(&customer,
                           [&](ErrorLevel, const std::u16string&, const std::u16string& message) {
                               warnings.push_back(message);
                           });
    GeneralError().Subscribe(recorder, MakeLevelSet({elWarning, elError}));
    pid_t child = 0;
    std::string arg0 = "/bin/true";
    char* argv[] = {arg0.data(), nullptr};
    ASSERT_EQ(::posix_spawn(&child, argv[0], nullptr, nullptr, argv, environ), 0);
    ::waitpid(child, nullptr, 0);
    // The child has been waited for, so its id no longer belongs to a process. Reading its modules
    // returns an error code to the caller but must raise no warning.
    TProcess gone(static_cast<std::uint32_t>(child), u"true", false);
    EXPECT_EQ(gone.ReadModules(), ERROR_INVALID_PARAMETER);
    // This constructor call leaves out the false given above, and it too must end with an empty
    // module list and no report.
    const TProcess loaded(static_cast<std::uint32_t>(child), u"true");
    EXPECT_TRUE(loaded.Modules.empty());
    // The callback refers to the local vector, so it has to be removed before the function
    // returns.
    GeneralError().Unsubscribe(recorder);
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // vector.
    EXPECT_TRUE(warnings.empty()) << U8(warnings.front());
}

TEST(ProcessList, OwnImageSetsTheImageBaseInsteadOfAddingAModule) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::uintptr_t, std::u16string>> modules;
        std::uintptr_t imageBase;
        std::u16string path;
        std::size_t moduleCount;
        std::uintptr_t lowest;
    };
    // The value LowestModuleBase keeps while no module has been added, which lets a plain minimum
    // work from the first one on.
    const std::uintptr_t none = ~std::uintptr_t(0);
    // The image's address never counts towards the lowest base: with only the image at 0x400000 it
    // stays unset, and with modules at 0x7000 and 0x5000 it is 0x5000. The path takes the spelling
    // of the added image, not that of the process name.
    const std::vector<Case> cases = {
        {"no modules", {}, 0, u"APP.EXE", 0, none},
        {"own image only, other letter case",
         {{0x400000, u"C:\\Prog\\app.exe"}},
         0x400000,
         u"C:\\Prog\\app.exe",
         0,
         none},
        {"image and two modules",
         {{0x7000, u"C:\\w\\b.dll"}, {0x400000, u"C:\\Prog\\App.exe"}, {0x5000, u"C:\\w\\a.dll"}},
         0x400000,
         u"C:\\Prog\\App.exe",
         2,
         0x5000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The upper-case name must match app.exe and App.exe by file name, ignoring case and
        // folder.
        TProcess process(42, u"APP.EXE", false);
        for (const auto& [base, path] : c.modules)
            process.AddModule(base, path, 0x1000);
        EXPECT_EQ(process.ImageBase, c.imageBase);
        EXPECT_EQ(U8(process.Path), U8(c.path));
        EXPECT_EQ(process.Modules.size(), c.moduleCount);
        EXPECT_EQ(process.LowestModuleBase, c.lowest);
    }
}

TEST(ProcessList, IndexOfProcessIdSortsAfterChanges) {
    TProcessList list;
    EXPECT_EQ(list.IndexOfProcessId(5), -1);
    for (std::uint32_t id : {30u, 10u, 20u})
        list.Add(std::make_unique<TProcess>(id, u"x", false));
    // Added as 30, 10, 20 and looked up as 10, 20, 30, so 20 is at index 1. Adding 5 afterwards
    // moves 30 from index 2 to 3, which means indices from before an Add must not be reused.
    EXPECT_EQ(list.IndexOfProcessId(20), 1);
    EXPECT_EQ(list.IndexOfProcessId(30), 2);
    EXPECT_EQ(list.IndexOfProcessId(25), -1);
    list.Add(std::make_unique<TProcess>(5, u"x", false));
    EXPECT_EQ(list.IndexOfProcessId(5), 0);
    EXPECT_EQ(list.IndexOfProcessId(30), 3);
}

// A description counts the host's processes only when its "processes" line says so; a
// Wine prefix counts none of the host's.
TEST(ProcessList, TargetsSayWhichProcessesAreTheirs) {
    test::ScratchDir dir;
    // Creating the prefix makes it the current platform, which the first case depends on.
    test::SyntheticTarget prefix;
    const auto self = static_cast<std::uint32_t>(::getpid());
    struct Case {
        const char* name;
        std::string target; // a description's lines; empty: the Wine prefix
        bool listed;
    };
    // The case with the empty target must stay first: it opens nothing itself and uses whatever
    // platform is current, which after any other case would be a description.
    const std::vector<Case> cases = {
        {"Wine prefix", "", false},
        {"description", "drive C: c fixed\n", false},
        {"description with processes none", "drive C: c fixed\nprocesses none\n", false},
        {"description with processes host", "drive C: c fixed\nprocesses host\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.target.empty()) {
            // The drive line names this folder relative to the description. Later cases find it
            // already there, which is no error.
            fs::create_directories(dir / "c");
            // The prefix's machine hive gives the description a Windows version.
            test::WriteFile(dir / "target.txt", "registry HKEY_LOCAL_MACHINE " + prefix.Root() +
                                                    "/system.reg\n" + c.target);
            InitializePlatform(host::Target::Open(dir / "target.txt"));
        }
        TProcessList list;
        list.Refresh();
        EXPECT_EQ(list.IndexOfProcessId(self) >= 0, c.listed);
    }
    // The last case leaves the platform on a description in the scratch directory, so it is set
    // back to the prefix before both are cleaned up.
    InitializePlatform(host::Target::Open(prefix.Root()));
}

} // namespace
} // namespace vm
