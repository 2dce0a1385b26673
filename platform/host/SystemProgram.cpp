/*
 * Runs a program through posix_spawnp with the caller's environment, waits for it and returns its
 * exit code. The result is -1 when it cannot be started or waited for, or when a signal ended it.
 */
#include "platform/SystemProgram.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace vm {

namespace {

// The file actions of a spawn, released with it.
struct TFileActions {
    posix_spawn_file_actions_t actions;
    // Initialised after `actions`, which it fills; a failed init must not be followed by destroy.
    bool ready = posix_spawn_file_actions_init(&actions) == 0;
    ~TFileActions() {
        if (ready)
            posix_spawn_file_actions_destroy(&actions);
    }
};

} // namespace

int RunSystemProgram(const std::string& program, const std::vector<std::string>& args,
                     TProgramOutput output) {
    std::vector<std::string> owned;
    owned.reserve(args.size() + 1);
    owned.push_back(program);
    owned.insert(owned.end(), args.begin(), args.end());
    // Points into the strings of `owned`, which must not change until the spawn.
    std::vector<char*> argv;
    for (std::string& a : owned)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    TFileActions files;
    if (!files.ready)
        return -1;
    if (output == TProgramOutput::Discarded &&
        (posix_spawn_file_actions_addopen(&files.actions, STDOUT_FILENO, "/dev/null", O_WRONLY,
                                          0) != 0 ||
         posix_spawn_file_actions_adddup2(&files.actions, STDOUT_FILENO, STDERR_FILENO) != 0))
        return -1;
    pid_t pid = 0;
    if (posix_spawnp(&pid, program.c_str(), &files.actions, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    // A signal handled here may interrupt the wait; the child still has to be reaped.
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace vm
