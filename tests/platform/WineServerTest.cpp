// The running-wineserver check: the server folders of a prefix, a lock held in one of them
// by another process, folders left behind, a real wineserver; and that the registry's
// saves and the URL cache's changes are refused through it.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/IECache.h"
#include "platform/host/HostRegistry.h"
#include "platform/host/Target.h"
#include "platform/host/WineServer.h"
#include "tests/support/EnvironmentVariable.h"
#include "tests/support/TestTarget.h"

namespace vm {
namespace {

namespace fs = std::filesystem;
using test::EnvironmentVariable;
using test::ScratchDir;
using test::SyntheticTarget;

std::string ServerName(const std::string& prefix) {
    struct stat st {};
    EXPECT_EQ(::stat(prefix.c_str(), &st), 0);
    char name[64];
    std::snprintf(name, sizeof name, "server-%llx-%llx", static_cast<unsigned long long>(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    return name;
}

// Another process holding the lock file's first byte write-locked, as a wineserver does,
// until the object goes.
class LockHolder {
public:
    explicit LockHolder(const std::string& lockFile) {
        int ready[2];
        if (::pipe(ready) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            const int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT, 0600);
            struct flock fl {};
            fl.l_type = F_WRLCK;
            fl.l_whence = SEEK_SET;
            fl.l_len = 1;
            const char ok = fd >= 0 && ::fcntl(fd, F_SETLK, &fl) == 0 ? 'y' : 'n';
            (void)!::write(ready[1], &ok, 1);
            for (;;)
                ::pause();
        }
        ::close(ready[1]);
        char ok = 'n';
        locked_ = pid_ > 0 && ::read(ready[0], &ok, 1) == 1 && ok == 'y';
        ::close(ready[0]);
    }
    ~LockHolder() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;
    bool Locked() const { return locked_; }
    pid_t Pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    bool locked_ = false;
};

TEST(WineServer, ALockHeldInOneOfThePrefixsServerFoldersCountsAsARunningServer) {
    SyntheticTarget target;
    ScratchDir scratch;
    const std::string tmp = scratch / "tmp";
    fs::create_directories(tmp);
    EnvironmentVariable tmpdir("TMPDIR", tmp);
    const std::string prefix = target.Root();
    const std::string server = ServerName(prefix);
    const std::string other = ServerName(tmp); // the folder of another prefix
    struct Case {
        const char* what;
        std::optional<std::string> nameFile; // the prefix's "wineserver" file
        std::string folder;                  // below TMPDIR
        bool locked;
        bool running;
    };
    const Case cases[] = {
        {"Debian's folder, locked", "wine-Ab12Cd", "wine-Ab12Cd/" + server, true, true},
        {"the same folder left behind", "wine-Ab12Cd", "wine-Ab12Cd/" + server, false, false},
        {"another prefix's folder, locked", "wine-Ab12Cd", "wine-Ab12Cd/" + other, true, false},
        {"the name file names another folder", "wine-Zz99Yy", "wine-Ab12Cd/" + server, true, false},
        {"no name file", std::nullopt, "wine-Ab12Cd/" + server, true, false},
        {"an empty name file", "", "wine-Ab12Cd/" + server, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(prefix + "/wineserver");
        if (c.nameFile)
            test::WriteFile(prefix + "/wineserver", *c.nameFile);
        fs::remove_all(tmp);
        fs::create_directories(tmp + "/" + c.folder);
        const std::string lock = tmp + "/" + c.folder + "/lock";
        test::WriteFile(lock, "");
        std::optional<LockHolder> holder;
        if (c.locked) {
            holder.emplace(lock);
            ASSERT_TRUE(holder->Locked());
        }
        const auto found = host::FindRunningWineServer(prefix);
        ASSERT_EQ(found.has_value(), c.running);
        const std::string blocker = host::CurrentTarget()->WriteBlocker();
        // The URL cache's changes are refused by the same check, with the same words.
        EXPECT_EQ(TargetCacheWriteBlocker(), blocker);
        if (!c.running) {
            EXPECT_EQ(blocker, "");
            continue;
        }
        EXPECT_EQ(found->folder, tmp + "/" + c.folder);
        EXPECT_EQ(found->pid, holder->Pid());
        EXPECT_EQ(blocker, "the Wine prefix \"" + prefix +
                               "\" is in use by a running wineserver (process " +
                               std::to_string(holder->Pid()) +
                               "), which would overwrite changes to its files; close its "
                               "programs (wineserver -k) and try again");

        // A change to the prefix's registry stays in memory: its file is left as it is.
        const std::string before = test::ReadFile(prefix + "/system.reg");
        HKEY key = 0;
        ASSERT_EQ(host::RegCreateKeyEx(HKEY_LOCAL_MACHINE, u"Software\\VmTest", 0, KEY_ALL_ACCESS,
                                       &key, nullptr),
                  ERROR_SUCCESS);
        const DWORD one = 1;
        ASSERT_EQ(host::RegSetValueEx(key, u"One", REG_DWORD, reinterpret_cast<const BYTE*>(&one),
                                      sizeof one),
                  ERROR_SUCCESS);
        EXPECT_EQ(host::RegFlushKey(key), static_cast<LONG>(ERROR_CANTWRITE));
        host::RegCloseKey(key);
        EXPECT_EQ(test::ReadFile(prefix + "/system.reg"), before);
    }
}

// Runs a shell command with the test's environment; its exit status.
int Shell(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(WineServer, ARealWineserverIsFoundWhileItRunsAndNotAfter) {
    if (Shell("command -v wineserver >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "wineserver not installed";
    ScratchDir scratch;
    EnvironmentVariable debug("WINEDEBUG", "-all");
    // Where the server makes its temporary folder: a private one, and Wine's default
    // (/tmp, under a fresh mkdtemp name).
    for (const bool privateTmp : {true, false}) {
        SCOPED_TRACE(privateTmp ? "TMPDIR set" : "TMPDIR unset");
        const std::string prefix = scratch / (privateTmp ? "private" : "default");
        fs::create_directories(prefix);
        fs::create_directories(scratch / "tmp");
        EnvironmentVariable tmpdir(
            "TMPDIR", privateTmp ? std::optional<std::string>(scratch / "tmp") : std::nullopt);
        EnvironmentVariable wineprefix("WINEPREFIX", prefix);
        // Whatever happens below, the server goes, and with it the folders it left.
        struct Stop {
            std::string prefix;
            bool inSharedTmp;
            ~Stop() {
                Shell("wineserver -k >/dev/null 2>&1; wineserver -w >/dev/null 2>&1");
                if (!inSharedTmp)
                    return; // all within the scratch folder
                for (const std::string& folder : host::WineServerFolders(prefix)) {
                    std::error_code ec;
                    fs::remove_all(folder, ec);
                }
                const std::string name = test::ReadFile(prefix + "/wineserver");
                if (!name.empty() && name.find('/') == std::string::npos) {
                    std::error_code ec;
                    fs::remove(fs::path("/tmp") / name, ec); // empty once its folder went
                }
            }
        } stop{prefix, !privateTmp};
        ASSERT_EQ(Shell("wineserver -p >/dev/null 2>&1"), 0);

        std::optional<host::RunningWineServer> found;
        for (int i = 0; i < 200 && !found; ++i) {
            found = host::FindRunningWineServer(prefix);
            if (!found)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_TRUE(found.has_value());
        const std::string exe = fs::read_symlink("/proc/" + std::to_string(found->pid) + "/exe");
        EXPECT_NE(exe.find("wineserver"), std::string::npos) << exe;
        EXPECT_NE(host::WinePrefixWriteBlocker(prefix).find(
                      "is in use by a running wineserver (process " + std::to_string(found->pid)),
                  std::string::npos);

        ASSERT_EQ(Shell("wineserver -k >/dev/null 2>&1; wineserver -w >/dev/null 2>&1"), 0);
        for (int i = 0; i < 200 && ::kill(static_cast<pid_t>(found->pid), 0) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // The server leaves its folder and lock file behind; nobody holds the lock now.
        EXPECT_TRUE(fs::exists(found->folder + "/lock"));
        EXPECT_FALSE(host::FindRunningWineServer(prefix).has_value());
        EXPECT_EQ(host::WinePrefixWriteBlocker(prefix), "");
    }
}

} // namespace
} // namespace vm
