// Programs started through the Windows facade and the host layer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/BaseWindows.h"
#include "platform/Unicode.h"
#include "platform/host/Host.h"
#include "tests/support/TestTarget.h"

namespace vm {
namespace {

namespace fs = std::filesystem;

// The lines of a file.
std::vector<std::string> Lines(const std::string& hostPath) {
    std::vector<std::string> lines;
    const std::string text = test::ReadFile(hostPath);
    std::size_t start = 0;
    // Only text closed by a newline counts as a line: "a\nb" gives just "a". A file without any
    // newline gives an empty list.
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

// A program runs in the folder asked for (a Windows path of the target), with this
// process's environment, and its handle is signalled once it has ended.
TEST(ProcessTest, CreateProcessRunsAHostProgramInItsFolder) {
    // A path that ends in a backslash makes a folder in the synthetic target.
    test::SyntheticTarget target({}, {}, {"C:\\work\\"});
    ::setenv("VM_PROCESS_PROBE", "inherited", 1);
    PROCESS_INFORMATION info{};
    // The application name is empty, so the program is taken from the command line. The shell
    // writes to a relative name, so seen.txt lands in C:\work only if the working folder was
    // really set.
    ASSERT_TRUE(BaseWindows().CreateProcess(
        u"", u"/bin/sh -c \"pwd -P > seen.txt; echo $VM_PROCESS_PROBE >> seen.txt\"", u"C:\\work",
        info))
        << GetLastError();
    EXPECT_NE(info.dwProcessId, 0u);
    EXPECT_EQ(host::WaitForSingleObject(info.hProcess, 10000), host::WAIT_OBJECT_0);
    // A second wait with no timeout succeeds as well: the handle stays signalled after the first
    // wait.
    EXPECT_EQ(host::WaitForSingleObject(info.hProcess, 0), host::WAIT_OBJECT_0);
    host::CloseHandle(info.hProcess);
    ::unsetenv("VM_PROCESS_PROBE");

    const std::vector<std::string> seen = Lines(target.HostPath("C:\\work\\seen.txt"));
    // Stops the test before the lines are indexed if the shell wrote fewer than two.
    ASSERT_EQ(seen.size(), 2u);
    // pwd -P prints the path with its links resolved, which may be spelled differently from
    // HostPath's answer, so the folders are compared and not their names.
    EXPECT_TRUE(fs::equivalent(seen[0], target.HostPath("C:\\work"))) << seen[0];
    EXPECT_EQ(seen[1], "inherited");
}

TEST(ProcessTest, CreateProcessRefusesWhatItCannotStart) {
    test::SyntheticTarget target({}, {}, {"C:\\work\\", "C:\\data.txt=text"});
    struct Case {
        const char* name;
        std::u16string application, commandLine;
        DWORD error;
    };
    // A folder counts as a program that is not found, while an existing file that cannot be run is
    // denied. The long command line has 8 + 260 = 268 characters, and its program exists, so only
    // the length can be the reason.
    const std::vector<Case> cases = {
        {"no program at all", u"", u"", ERROR_FILE_NOT_FOUND},
        {"a missing program", u"", u"C:\\missing.bin", ERROR_FILE_NOT_FOUND},
        {"a folder", u"C:\\work", u"", ERROR_FILE_NOT_FOUND},
        {"a command line past 260 characters", u"/bin/sh", u"/bin/sh " + std::u16string(260, u'x'),
         ERROR_FILENAME_EXCED_RANGE},
        {"a file that is not a program", u"C:\\data.txt", u"", ERROR_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PROCESS_INFORMATION info{};
        // Cleared so that an error left by the previous case cannot pass for this one's.
        SetLastError(0);
        EXPECT_FALSE(BaseWindows().CreateProcess(c.application, c.commandLine, u"", info));
        EXPECT_EQ(GetLastError(), c.error);
        // A failed start leaves no handle that the caller would have to close.
        EXPECT_EQ(info.hProcess, HANDLE{0});
    }
}

// The variables a request sets replace this process's ones of the same name, and only
// those: a name that merely begins the same stays.
TEST(ProcessTest, SpawnReplacesTheVariablesItIsGiven) {
    test::ScratchDir scratch;
    ::setenv("VM_PROCESS_PROBE", "ours", 1);
    ::setenv("VM_PROCESS_PROBE_TOO", "kept", 1);
    host::HostProcessRequest request;
    request.program = "sh";
    // The bare name "sh" can be found only by searching PATH. The first argument is the name the
    // program sees as its own.
    request.searchPath = true;
    // The count takes in the equals sign, so the _TOO variable is not counted. A result of 1 shows
    // that the old value was replaced and not joined by a second entry.
    request.arguments = {"sh", "-c",
                         "env | grep -c '^VM_PROCESS_PROBE=' > seen.txt; "
                         "echo $VM_PROCESS_PROBE $VM_PROCESS_PROBE_TOO >> seen.txt"};
    request.directory = scratch.Path();
    request.environment = {{"VM_PROCESS_PROBE", "theirs"}};
    DWORD pid = 0;
    // The child has its environment once it is started, so the variables are removed before the
    // first assertion that could end the test early.
    const HANDLE process = host::SpawnProcess(request, &pid);
    ::unsetenv("VM_PROCESS_PROBE");
    ::unsetenv("VM_PROCESS_PROBE_TOO");
    ASSERT_NE(process, HANDLE{0}) << GetLastError();
    EXPECT_NE(pid, 0u);
    EXPECT_EQ(host::WaitForSingleObject(process, 10000), host::WAIT_OBJECT_0);
    host::CloseHandle(process);
    EXPECT_EQ(Lines(scratch / "seen.txt"), (std::vector<std::string>{"1", "theirs kept"}));

    // The request is used again with a name that PATH does not hold. The failure must come back
    // from SpawnProcess itself, as a null handle and an error code, and not as a child that ends
    // at once.
    request.program = "no-such-program-anywhere";
    request.arguments.clear();
    SetLastError(0);
    EXPECT_EQ(host::SpawnProcess(request, &pid), HANDLE{0});
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

} // namespace
} // namespace vm
