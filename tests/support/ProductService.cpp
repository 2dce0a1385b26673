/*
 * Runs the service as a child process with its standard output on a pipe, and reads that pipe line
 * by line. The constructor waits for the first line, which gives the address, and keeps the host
 * from it; a failed start leaves its reason in error_ instead of throwing. Later reads go on from
 * the same buffer, so lines come in the order they were printed. The destructor ends the child and
 * closes the pipe.
 */
#include "tests/support/ProductService.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace vm::test {

namespace {

// VM_PRODUCT_SERVICE, else the one built beside this test program.
std::string ProgramPath() {
    const char* env = std::getenv("VM_PRODUCT_SERVICE");
    if (env && *env)
        return env;
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    // readlink adds no terminating NUL, so the length comes from its result. A failure gives an
    // empty string, and the path returned is then relative to the working directory.
    std::string dir(self, n > 0 ? static_cast<std::size_t>(n) : 0);
    // Cuts the program's name but keeps the slash: /b/tests/unit gives /b/tests/. With no slash,
    // npos + 1 is 0 and nothing is left.
    dir = dir.substr(0, dir.rfind('/') + 1);
    return dir + "../tools/product-service/product-service";
}

} // namespace

ProductServiceProcess::ProductServiceProcess(const std::vector<std::string>& extra) {
    std::string program = ProgramPath();
    if (::access(program.c_str(), X_OK) != 0) {
        error_ = "no product-service at \"" + program + "\" (set VM_PRODUCT_SERVICE)";
        return;
    }
    std::vector<std::string> args = {program, "--port", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    // These pointers lead into the strings of args, which must stay unchanged until the spawn.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    int fds[2];
    if (::pipe(fds) != 0) {
        error_ = "pipe failed";
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The order matters: the write end becomes the child's standard output first, and then both
    // original descriptors are closed. With no spare write end open, the reader sees end of file
    // when the child ends.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    // The service starts with no blocked signals and default handlers, so SIGTERM ends
    // it whatever this process has blocked.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, term;
    sigemptyset(&none);
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigaddset(&term, SIGINT);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &term);
    // Without these flags the mask and the signal set stored in attr are ignored.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // Kept even when the spawn failed, so that the destructor closes the read end.
    out_ = fds[0];
    // posix_spawn returns the error number itself, so rc and not errno goes to strerror.
    if (rc != 0) {
        error_ = "cannot start " + program + ": " + std::strerror(rc);
        return;
    }
    // Set before the first line is read, so the destructor also ends a child that started but did
    // not announce itself.
    pid_ = pid;
    std::string line;
    const std::string prefix = "listening on http://";
    if (!NextLine(line) || line.rfind(prefix, 0) != 0) {
        error_ = "product-service did not start: \"" + line + "\"";
        return;
    }
    host_ = line.substr(prefix.size());
}

ProductServiceProcess::~ProductServiceProcess() {
    if (pid_ > 0) {
        // SIGTERM, and SIGKILL when the service has not ended within two seconds.
        ::kill(pid_, SIGTERM);
        int status = 0;
        for (int i = 0; i < 40 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
            ::usleep(50000);
        // Once the loop has reaped the child, this call returns -1 and not 0, so no SIGKILL goes
        // to a pid that is no longer ours.
        if (::waitpid(pid_, &status, WNOHANG) == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
    }
    if (out_ >= 0)
        ::close(out_);
}

// Serves a line already buffered before looking at the clock, and otherwise polls and reads until
// a newline arrives. The deadline is fixed on entry, so many small reads share one timeout.
bool ProductServiceProcess::NextLine(std::string& line, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const std::size_t nl = buffered_.find('\n');
        if (nl != std::string::npos) {
            line = buffered_.substr(0, nl);
            buffered_.erase(0, nl + 1);
            return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0 || out_ < 0)
            return false;
        pollfd p{out_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0)
            return false;
        char chunk[4096];
        const ssize_t n = ::read(out_, chunk, sizeof chunk);
        if (n <= 0) {
            // At the end of the output the unfinished text is handed out although the result is
            // false; the start-up error message shows it. On a timeout, line stays as it was.
            line = buffered_;
            return false;
        }
        buffered_.append(chunk, static_cast<std::size_t>(n));
    }
}

// Takes the next line with NextLine's default timeout. A line that is not a report is consumed
// too, so false does not by itself mean that the output has ended.
bool ProductServiceProcess::NextReport(std::string& key, std::string& body) {
    std::string line;
    if (!NextLine(line) || line.rfind("report ", 0) != 0)
        return false;
    const std::size_t from = line.find(" from ");
    const std::size_t colon = line.find(": ", from);
    if (from == std::string::npos || colon == std::string::npos)
        return false;
    // "report " has 7 characters: "report K1 from ADDR: a: b" gives the key K1 and the body "a:
    // b", since the first ": " after " from " ends the sender.
    key = line.substr(7, from - 7);
    body = line.substr(colon + 2);
    return true;
}

} // namespace vm::test
