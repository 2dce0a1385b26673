// Fatal signals, thread ids and code addresses on Linux (sigaction on an alternate
// stack, gettid, dladdr, libbacktrace), and the plain system-call writes a crash report
// needs: standard error and the bug report file, usable inside signal handlers.
#include "platform/host/HostCrash.h"
#include "platform/host/Host.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <mutex>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <backtrace.h>
#include <boost/stacktrace.hpp>

namespace vm::host {

namespace {

constexpr std::size_t kMaxFrames = 128;
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

std::atomic<FatalSignalReporter> gReporter{nullptr};
std::atomic<bool> gCrashReported{false};
std::atomic<int> gCrashDepth{0};
std::atomic<long> gCrashWriter{0};   // thread writing the crash report
std::atomic<bool> gCrashDone{false}; // and it has finished
alignas(16) char gAltStack[64 * 1024];

const char* SignalName(int sig) {
    switch (sig) {
    case SIGSEGV:
        return "SIGSEGV";
    case SIGBUS:
        return "SIGBUS";
    case SIGFPE:
        return "SIGFPE";
    case SIGILL:
        return "SIGILL";
    case SIGABRT:
        return "SIGABRT";
    default:
        return "signal";
    }
}

const char* SignalText(int sig) {
    switch (sig) {
    case SIGSEGV:
        return "Segmentation fault";
    case SIGBUS:
        return "Bus error";
    case SIGFPE:
        return "Floating-point exception";
    case SIGILL:
        return "Illegal instruction";
    case SIGABRT:
        return "Aborted";
    default:
        return "Fatal signal";
    }
}

bool WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void CrashSignalHandler(int sig, siginfo_t* info, void* context) {
    const int savedErrno = errno;
    if (gCrashDepth.fetch_add(1) != 0) {
        // Another thread is writing the report: give it time to finish before dying.
        if (gCrashWriter.load() != CurrentThreadId()) {
            const timespec pause{0, 10'000'000};
            for (int i = 0; i < 300 && !gCrashDone.load(); ++i)
                nanosleep(&pause, nullptr);
        }
    } else if (!gCrashReported.load()) {
        gCrashWriter = CurrentThreadId();
        const void* frames[kMaxFrames + 1];
        std::size_t count = boost::stacktrace::safe_dump_to(0, frames, sizeof frames);
        count = count > 0 ? count - 1 : 0;

        // Start the stack at the interrupted instruction, not inside this handler.
        std::size_t first = 0;
#if defined(__x86_64__)
        if (context != nullptr) {
            const auto pc = static_cast<std::uintptr_t>(
                static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
            for (std::size_t i = 0; i < count; ++i)
                if (reinterpret_cast<std::uintptr_t>(frames[i]) == pc) {
                    first = i;
                    break;
                }
        }
#else
        (void)context;
#endif
        const bool hasAddress = sig != SIGABRT && info != nullptr;
        const FatalSignal crash{
            SignalName(sig), SignalText(sig),
            hasAddress,      hasAddress ? reinterpret_cast<std::uintptr_t>(info->si_addr) : 0,
            frames + first,  count - first};
        if (const FatalSignalReporter reporter = gReporter.load())
            reporter(crash);
        gCrashDone = true;
    }
    // Die as the process would have without us: the default action, raised again. The
    // signal stays blocked until the handler returns, and a fault recurs on return.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
    raise(sig);
    errno = savedErrno;
}

// libbacktrace keeps one state for the process; it is used under a lock of our own.
std::mutex gSymbolLock;

backtrace_state* SymbolState() {
    static backtrace_state* state = backtrace_create_state(
        nullptr, 0, [](void*, const char*, int) {}, nullptr);
    return state;
}

} // namespace

long CurrentThreadId() {
    return static_cast<long>(syscall(SYS_gettid));
}

CodeModule ModuleOfAddress(const void* address) {
    Dl_info info{};
    if (dladdr(address, &info) == 0)
        return {};
    return {info.dli_fname, info.dli_sname};
}

std::vector<SourceFrame> SourceFramesOf(std::uintptr_t pc) {
    std::vector<SourceFrame> frames;
    std::lock_guard guard(gSymbolLock);
    backtrace_state* state = SymbolState();
    if (state == nullptr)
        return {SourceFrame{}};
    backtrace_pcinfo(
        state, pc,
        [](void* data, std::uintptr_t, const char* file, int line, const char* function) {
            if (file != nullptr || function != nullptr)
                static_cast<std::vector<SourceFrame>*>(data)->push_back(
                    {file != nullptr ? file : "", line, function != nullptr ? function : ""});
            return 0;
        },
        [](void*, const char*, int) {}, &frames);
    // The debug information may name the outermost routine without its class; the symbol
    // table has its full (mangled) name. Without debug information it is all there is.
    std::string symbol;
    backtrace_syminfo(
        state, pc,
        [](void* data, std::uintptr_t, const char* name, std::uintptr_t, std::uintptr_t) {
            if (name != nullptr)
                *static_cast<std::string*>(data) = name;
        },
        [](void*, const char*, int) {}, &symbol);
    if (frames.empty())
        frames.emplace_back();
    if (!symbol.empty())
        frames.back().function = std::move(symbol);
    return frames;
}

void InstallFatalSignalHandlers(FatalSignalReporter reporter) {
    gReporter = reporter;
    // Load the unwinder and the loader's lookup now rather than in a handler.
    const void* warmUp[4];
    boost::stacktrace::safe_dump_to(0, warmUp, sizeof warmUp);
    Dl_info info{};
    dladdr(reinterpret_cast<const void*>(&InstallFatalSignalHandlers), &info);

    stack_t stack{};
    stack.ss_sp = gAltStack;
    stack.ss_size = sizeof gAltStack;
    sigaltstack(&stack, nullptr);

    struct sigaction action {};
    action.sa_sigaction = CrashSignalHandler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (const int sig : kCrashSignals)
        sigaction(sig, &action, nullptr);
}

void NoteCrashReported() {
    gCrashReported = true;
    gCrashDone = true;
}

void AppendCrashReport(const char* path, const char* text, std::size_t size,
                       std::uint32_t maxSize) {
    if (path == nullptr || path[0] == '\0')
        return;
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    if (maxSize != 0) {
        struct stat st {};
        if (::fstat(fd, &st) == 0 && static_cast<std::size_t>(st.st_size) + size > maxSize)
            (void)::ftruncate(fd, 0);
        if (size > maxSize)
            size = maxSize;
    }
    WriteAll(fd, text, size);
    ::close(fd);
}

bool WriteStandardError(std::string_view text) {
    return WriteAll(STDERR_FILENO, text.data(), text.size());
}

bool ReadHostFile(const std::string& hostPath, std::string& content) {
    const int fd = ::open(hostPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ::close(fd);
            return n == 0;
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
}

bool AppendHostFile(const std::string& hostPath, std::string_view bytes) {
    const int fd = ::open(hostPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool ok = WriteAll(fd, bytes.data(), bytes.size());
    return ::close(fd) == 0 && ok;
}

} // namespace vm::host
