// Host programs started for CreateProcess.
#include <cerrno>
#include <memory>
#include <mutex>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/host/Handles.h"
#include "platform/host/Host.h"

// Starts host programs and hands them back as waitable handles. SpawnProcess builds the argument
// and environment arrays, spawns the program and wraps the new pid in a ProcessObject, whose Wait
// polls until the child has ended or the time is up. A flag under the object's mutex records that
// the child is already reaped, so several threads may wait on one handle.
extern char** environ;

namespace vm::host {

namespace {

// A child process: waiting polls for its end and reaps it; closing the last handle
// reaps it too when it has ended by then.
class ProcessObject : public KernelObject {
public:
    explicit ProcessObject(pid_t pid) : pid_(pid) {}
    ~ProcessObject() override { Reap(0); }
    DWORD Wait(DWORD milliseconds) override {
        // The count grows by 10 ms a round and is tested after the poll: 0 polls once without
        // sleeping, and 25 gives up on the fourth poll, when the count is 30.
        for (DWORD waited = 0;; waited += 10) {
            if (Reap(WNOHANG))
                return WAIT_OBJECT_0;
            if (milliseconds != INFINITE && waited >= milliseconds)
                return WAIT_TIMEOUT;
            ::usleep(10000);
        }
    }

private:
    bool Reap(int options) {
        std::lock_guard lock(m_);
        // Once a child is reaped the kernel may reuse its pid, so it must not be waited for again.
        if (done_)
            return true;
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, options);
        // With WNOHANG a result of 0 means the child still runs. ECHILD means no such child is
        // left to wait for, which counts as ended.
        if (r == pid_ || (r < 0 && errno == ECHILD))
            done_ = true;
        return done_;
    }
    std::mutex m_;
    pid_t pid_;
    bool done_ = false;
};

// This process's environment with the request's variables replaced (they go last).
std::vector<std::string> ChildEnvironment(const HostProcessRequest& request) {
    std::vector<std::string> result;
    for (char** e = environ; *e; ++e) {
        const std::string_view entry(*e);
        bool replaced = false;
        // The '=' must follow the name directly: replacing PATH drops "PATH=/bin" but keeps
        // "PATHEXT=x".
        for (const auto& [name, value] : request.environment)
            replaced = replaced || (entry.size() > name.size() && entry.starts_with(name) &&
                                    entry[name.size()] == '=');
        if (!replaced)
            result.emplace_back(entry);
    }
    for (const auto& [name, value] : request.environment)
        result.push_back(name + "=" + value);
    return result;
}

} // namespace

HANDLE SpawnProcess(const HostProcessRequest& request, DWORD* processId) {
    std::vector<std::string> argv = request.arguments;
    if (argv.empty())
        argv.push_back(request.program);
    std::vector<std::string> envStore = ChildEnvironment(request);
    // These arrays point into argv and envStore, which must not change again before the spawn
    // returns.
    std::vector<char*> cargv, cenv;
    for (auto& a : argv)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : envStore)
        cenv.push_back(e.data());
    cenv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!request.directory.empty())
        posix_spawn_file_actions_addchdir_np(&actions, request.directory.c_str());
    pid_t pid = 0;
    const int rc = request.searchPath ? posix_spawnp(&pid, request.program.c_str(), &actions,
                                                     nullptr, cargv.data(), cenv.data())
                                      : posix_spawn(&pid, request.program.c_str(), &actions,
                                                    nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        // The spawn calls return their error number instead of setting errno.
        SetLastError(ErrorFromErrno(rc));
        return 0;
    }
    if (processId != nullptr)
        *processId = static_cast<DWORD>(pid);
    return AddHandle(std::make_shared<ProcessObject>(pid));
}

bool IsRegularFile(const std::string& hostPath) {
    struct stat st {};
    return !hostPath.empty() && ::stat(hostPath.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace vm::host
