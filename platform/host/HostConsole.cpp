// The console on Linux: isatty, the terminal's width, a SIGINT handler without
// SA_RESTART (so that a read from /dev/tty returns EINTR), and the stop signals blocked
// for every thread and taken with sigwait.
#include "platform/Console.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace vm {

namespace {

// Set by the signal handler and read by ordinary code, hence volatile sig_atomic_t. The process
// has one flag, shared by every TInterruptWatch and by ReadTerminalLine.
volatile sig_atomic_t gInterruptSignal = 0;

extern "C" void OnInterrupt(int) {
    gInterruptSignal = 1;
}

} // namespace

bool StandardInputIsTerminal() {
    return ::isatty(STDIN_FILENO) != 0;
}

bool StandardErrorIsTerminal() {
    return ::isatty(STDERR_FILENO) != 0;
}

int StandardErrorColumns() {
    struct winsize size {};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0)
        return 0;
    // Zero stands for an unknown width: the call above fails when standard error is no terminal.
    return size.ws_col;
}

struct TInterruptWatch::State {
    struct sigaction previous {};
};

TInterruptWatch::TInterruptWatch() : state_(std::make_unique<State>()) {
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no restart: a Ctrl-C wakes a question's read
    // Cleared before the handler goes in, so an interrupt noted under an earlier watch does not
    // count for this one.
    gInterruptSignal = 0;
    ::sigaction(SIGINT, &action, &state_->previous);
}

TInterruptWatch::~TInterruptWatch() {
    ::sigaction(SIGINT, &state_->previous, nullptr);
}

bool TInterruptWatch::Pending() {
    return gInterruptSignal != 0;
}

bool TInterruptWatch::Take() {
    const bool pending = gInterruptSignal != 0;
    gInterruptSignal = 0;
    return pending;
}

TTerminalAnswer ReadTerminalLine(std::string& line) {
    line.clear();
    const int fd = ::open("/dev/tty", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return TTerminalAnswer::NoTerminal;
    TTerminalAnswer answer = TTerminalAnswer::Line;
    for (;;) {
        char c = 0;
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) {
            // Only a noted SIGINT ends the question; a read interrupted by another signal is tried
            // again.
            if (gInterruptSignal != 0) {
                answer = TTerminalAnswer::Interrupted;
                break;
            }
            continue;
        }
        if (n <= 0) {
            // End of input after some characters still gives a line; a read error is treated the
            // same way.
            answer = line.empty() ? TTerminalAnswer::EndOfInput : TTerminalAnswer::Line;
            break;
        }
        if (c == '\n')
            break;
        // Characters past the sixteenth are read but dropped, so a 20-character answer yields its
        // first 16 and the rest does not answer the next question.
        if (line.size() < 16)
            line += c;
    }
    ::close(fd);
    return answer;
}

namespace {

sigset_t StopSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR1); // sent to ourselves by Request()
    return set;
}

} // namespace

TStopSignals::TStopSignals() {
    const sigset_t set = StopSet();
    // Threads inherit the mask of the thread that creates them, so this object must exist before
    // other threads start.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
}

TStopSignals::~TStopSignals() = default;

void TStopSignals::Wait() {
    const sigset_t set = StopSet();
    int sig = 0;
    sigwait(&set, &sig);
}

// The signal is blocked, so a request made before Wait() stays pending and ends that wait at once.
void TStopSignals::Request() {
    ::kill(::getpid(), SIGUSR1);
}

} // namespace vm
