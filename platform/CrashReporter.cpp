#include "platform/CrashReporter.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <typeinfo>

#include <cxxabi.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <backtrace.h>
#include <boost/core/demangle.hpp>
#include <boost/stacktrace.hpp>

#include "platform/Exceptions.h"
#include "platform/Unicode.h"
#include "platform/host/Host.h"

namespace vm {

namespace {

constexpr std::size_t kMaxFileChars = 255;
constexpr DWORD kDefaultMaxSize = 50000;
constexpr std::size_t kPathBytes = 4 * kMaxFileChars + 1;
constexpr std::size_t kMaxFrames = 128;

// Settings the signal handlers read: plain atomics and two path buffers, one active and
// one being written, so that a crash never sees a half-copied path.
std::atomic<bool> gAutoSave{true};
std::atomic<DWORD> gMaxSize{kDefaultMaxSize};
char gPathSlots[2][kPathBytes] = {};
std::atomic<int> gPathSlot{0};

// Crash handling state.
std::atomic<bool> gHandlersInstalled{false};
std::atomic<bool> gCrashReportWritten{false};
std::atomic<int> gCrashDepth{0};
std::atomic<long> gCrashWriter{0};   // thread writing the crash report
std::atomic<bool> gCrashDone{false}; // and it has finished
char gProgramPath[kPathBytes] = {};
char gCrashText[64 * 1024];
alignas(16) char gAltStack[64 * 1024];
std::terminate_handler gPreviousTerminate = nullptr;
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

std::string_view BaseName(std::string_view path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string UnitOf(std::string_view sourceFile) {
    std::string_view base = BaseName(sourceFile);
    const auto dot = base.find_last_of('.');
    if (dot != std::string_view::npos && dot > 0)
        base = base.substr(0, dot);
    return std::string(base);
}

// Words of a frame line are blank-separated, so blanks inside a module name are replaced.
std::string ModuleOf(const void* address) {
    Dl_info info{};
    std::string name;
    if (dladdr(address, &info) != 0 && info.dli_fname != nullptr)
        name = BaseName(info.dli_fname);
    if (name.empty())
        name = BaseName(gProgramPath);
    if (name.empty())
        name = "?";
    std::replace_if(
        name.begin(), name.end(), [](char c) { return c == ' ' || c == '\t'; }, '_');
    return name;
}

std::string Hex(std::uintptr_t value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "0x%016llx", static_cast<unsigned long long>(value));
    return buffer;
}

// The date of a day count since 1970-01-01 (proleptic Gregorian), without the C
// library's time-zone machinery so that the signal handlers can use it too.
struct UtcTime {
    long year;
    unsigned month, day, hour, minute, second;
};

UtcTime ToUtc(std::time_t t) {
    long long days = t / 86400;
    long long rest = t % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned day = doy - (153 * mp + 2) / 5 + 1;
    const unsigned month = mp < 10 ? mp + 3 : mp - 9;
    const long year = static_cast<long>(yoe + era * 400 + (month <= 2 ? 1 : 0));
    return {year,
            month,
            day,
            static_cast<unsigned>(rest / 3600),
            static_cast<unsigned>(rest / 60 % 60),
            static_cast<unsigned>(rest % 60)};
}

long ThreadId() {
    return static_cast<long>(syscall(SYS_gettid));
}

// Messages go on one report line each, so line breaks inside them become blanks.
std::string OneLine(std::string text) {
    std::replace_if(
        text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    return text;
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

bool ReadWholeFile(const std::string& path, std::string& content) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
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

// Cuts UTF-8 text to at most size bytes without splitting a character.
std::string_view CutUtf8(std::string_view text, std::size_t size) {
    if (text.size() <= size)
        return text;
    while (size > 0 && (static_cast<unsigned char>(text[size]) & 0xC0) == 0x80)
        --size;
    return text.substr(0, size);
}

// ---- symbols ----------------------------------------------------------------------

// One source-level frame of a code address. Inlined calls give several, innermost first,
// so that a report names the routine that made the call rather than the one it was
// inlined into.
struct SourceFrame {
    std::string file;
    int line = 0;
    std::string function; // as the debug information or symbol table has it (mangled)
};

// libbacktrace keeps one state for the process; it is used under a lock of our own.
std::mutex gSymbolLock;

backtrace_state* SymbolState() {
    static backtrace_state* state = backtrace_create_state(
        nullptr, 0, [](void*, const char*, int) {}, nullptr);
    return state;
}

std::vector<SourceFrame> Resolve(std::uintptr_t pc) {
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

// ---- async-signal-safe formatting -----------------------------------------------

struct SafeText {
    char* data;
    std::size_t capacity;
    std::size_t size = 0;

    void Put(const char* text) {
        while (text != nullptr && *text != '\0' && size < capacity)
            data[size++] = *text++;
    }
    void PutDec(unsigned long long value, unsigned width = 0) {
        char digits[24];
        unsigned n = 0;
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        while (n < width && n < sizeof digits)
            digits[n++] = '0';
        while (n > 0 && size < capacity)
            data[size++] = digits[--n];
    }
    void PutHex(std::uintptr_t value) {
        Put("0x");
        for (int shift = 60; shift >= 0; shift -= 4)
            if (size < capacity)
                data[size++] = "0123456789abcdef"[(value >> shift) & 0xF];
    }
};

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

void PutHeader(SafeText& out) {
    const UtcTime t = ToUtc(std::time(nullptr));
    out.Put(kBugReportMarker.data());
    out.Put("================================================\n");
    out.Put("date/time         : ");
    out.PutDec(static_cast<unsigned long long>(t.year), 4);
    out.Put("-");
    out.PutDec(t.month, 2);
    out.Put("-");
    out.PutDec(t.day, 2);
    out.Put(" ");
    out.PutDec(t.hour, 2);
    out.Put(":");
    out.PutDec(t.minute, 2);
    out.Put(":");
    out.PutDec(t.second, 2);
    out.Put(" UTC\nprogram           : ");
    out.Put(gProgramPath);
    out.Put("\nprocess id        : ");
    out.PutDec(static_cast<unsigned long long>(::getpid()));
    out.Put("\n");
}

// Appends a finished report to the bug report file with system calls only; when the file
// would grow past the maximum it is started anew.
void SafeSave(const char* text, std::size_t size) {
    const char* path = gPathSlots[gPathSlot.load()];
    if (path[0] == '\0')
        return;
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    const DWORD maxSize = gMaxSize.load();
    struct stat st {};
    if (maxSize != 0) {
        if (::fstat(fd, &st) == 0 && static_cast<std::size_t>(st.st_size) + size > maxSize)
            (void)::ftruncate(fd, 0);
        if (size > maxSize)
            size = maxSize;
    }
    WriteAll(fd, text, size);
    ::close(fd);
}

void CrashSignalHandler(int sig, siginfo_t* info, void* context) {
    const int savedErrno = errno;
    if (gCrashDepth.fetch_add(1) != 0) {
        // Another thread is writing the report: give it time to finish before dying.
        if (gCrashWriter.load() != ThreadId()) {
            const timespec pause{0, 10'000'000};
            for (int i = 0; i < 300 && !gCrashDone.load(); ++i)
                nanosleep(&pause, nullptr);
        }
    } else if (!gCrashReportWritten.load()) {
        gCrashWriter = ThreadId();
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
        SafeText out{gCrashText, sizeof gCrashText};
        PutHeader(out);
        out.Put(kBugReportClassLabel.data());
        out.Put(SignalName(sig));
        out.Put("\nexception message : ");
        out.Put(SignalText(sig));
        if (sig != SIGABRT && info != nullptr) {
            out.Put(" at address ");
            out.PutHex(reinterpret_cast<std::uintptr_t>(info->si_addr));
        }
        out.Put("\nthread id         : ");
        out.PutDec(static_cast<unsigned long long>(ThreadId()));
        out.Put("\ncall stack        :\n");
        for (std::size_t i = first; i < count; ++i) {
            const auto address = reinterpret_cast<std::uintptr_t>(frames[i]);
            Dl_info dl{};
            const bool known = dladdr(frames[i], &dl) != 0;
            out.PutHex(address);
            out.Put(" ");
            const char* module = known && dl.dli_fname != nullptr ? dl.dli_fname : "";
            const char* slash = std::strrchr(module, '/');
            module = slash != nullptr ? slash + 1 : module;
            out.Put(*module != '\0' ? module : "?");
            out.Put(" ? ");
            // No demangling here: it allocates. The raw symbol still names the routine.
            if (known && dl.dli_sname != nullptr)
                out.Put(dl.dli_sname);
            else
                out.PutHex(address);
            out.Put("\n");
        }
        out.Put("\n");
        SafeSave(out.data, out.size);

        static const char notice[] = "fatal signal: bug report written to ";
        WriteAll(STDERR_FILENO, notice, sizeof notice - 1);
        const char* path = gPathSlots[gPathSlot.load()];
        WriteAll(STDERR_FILENO, path, std::strlen(path));
        WriteAll(STDERR_FILENO, "\n", 1);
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

void CrashTerminateHandler() {
    static std::atomic<bool> entered{false};
    if (!entered.exchange(true)) {
        try {
            ExceptionDescription exception = DescribeCurrentException();
            if (!exception.present) {
                exception.present = true;
                exception.className = u"std::terminate";
                exception.message = u"terminate called without an active exception";
            }
            CrashReporter& reporter = CrashReporter::Instance();
            if (reporter.SaveBugReport(reporter.BuildBugReport(exception))) {
                // The abort that follows must not write a second report.
                gCrashReportWritten = true;
                gCrashDone = true;
                const std::string notice =
                    "terminate: bug report written to " + ToUtf8(reporter.BugReportFile()) + "\n";
                WriteAll(STDERR_FILENO, notice.data(), notice.size());
            }
        } catch (...) {
        }
    }
    if (gPreviousTerminate != nullptr)
        gPreviousTerminate();
    std::abort();
}

} // namespace

// ---- exception and symbol descriptions ------------------------------------------

ExceptionDescription DescribeCurrentException() {
    const std::exception_ptr current = std::current_exception();
    if (!current)
        return {};
    try {
        std::rethrow_exception(current);
    } catch (const WideException& e) {
        return {true, FromUtf8(e.ClassName()), e.Message()};
    } catch (const std::exception& e) {
        return {true, FromUtf8(boost::core::demangle(typeid(e).name())), FromUtf8(e.what())};
    } catch (...) {
        const std::type_info* type = abi::__cxa_current_exception_type();
        return {true,
                type != nullptr ? FromUtf8(boost::core::demangle(type->name()))
                                : u"unknown exception",
                u""};
    }
}

std::string RoutineFromSymbol(std::string_view symbol) {
    static constexpr std::string_view kAnonymous = "(anonymous namespace)";
    std::vector<std::string> scopes;
    std::string current;
    int depth = 0;
    for (std::size_t i = 0; i < symbol.size(); ++i) {
        const char c = symbol[i];
        const bool inOperator = current.starts_with("operator");
        if (depth == 0) {
            if (symbol.substr(i).starts_with(kAnonymous)) {
                current += kAnonymous;
                i += kAnonymous.size() - 1;
                continue;
            }
            if (c == ':' && i + 1 < symbol.size() && symbol[i + 1] == ':') {
                scopes.push_back(std::move(current));
                current.clear();
                ++i;
                continue;
            }
            if (c == '(') {
                if (current == "operator" && symbol.substr(i).starts_with("()")) {
                    current += "()";
                    ++i;
                    continue;
                }
                break; // the parameter list
            }
            if (c == ' ') {
                if (inOperator) {
                    current += c; // "operator new", "operator delete[]"
                    continue;
                }
                scopes.clear(); // what came before was the return type
                current.clear();
                continue;
            }
            if (inOperator && (c == '<' || c == '>')) {
                current += c; // "operator<<", "operator->"
                continue;
            }
        }
        if (c == '<' || c == '(' || c == '[' || c == '{')
            ++depth;
        else if ((c == '>' || c == ')' || c == ']' || c == '}') && depth > 0)
            --depth;
        current += c;
    }
    scopes.push_back(std::move(current));
    std::erase_if(scopes, [](const std::string& s) { return s.empty(); });
    if (scopes.empty())
        return std::string(symbol);
    const std::string& method = scopes.back();
    if (scopes.size() < 2)
        return method;
    const std::string& owner = scopes[scopes.size() - 2];
    const bool isNamespace =
        owner == kAnonymous || (owner.find('<') == std::string::npos &&
                                std::islower(static_cast<unsigned char>(owner.front())));
    return isNamespace ? method : owner + "." + method;
}

// ---- the reporter ---------------------------------------------------------------

CrashReporter::CrashReporter() {
    std::string folder;
    try {
        const std::string program = host::ProgramPath();
        const std::string_view cut = CutUtf8(program, kPathBytes - 1);
        std::memcpy(gProgramPath, cut.data(), cut.size());
        gProgramPath[cut.size()] = '\0';
        folder = host::ProgramFolder();
    } catch (...) {
    }
    SetBugReportFile(FromUtf8(folder.empty() ? "bugreport.txt" : folder + "/bugreport.txt"));
}

CrashReporter& CrashReporter::Instance() {
    static CrashReporter instance;
    return instance;
}

bool CrashReporter::AutoSave() const {
    return gAutoSave.load();
}

void CrashReporter::SetAutoSave(bool value) {
    gAutoSave = value;
}

std::u16string CrashReporter::BugReportFile() const {
    std::lock_guard guard(settingsLock_);
    return path_;
}

void CrashReporter::SetBugReportFile(const std::u16string& path) {
    std::lock_guard guard(settingsLock_);
    path_ = path.substr(0, kMaxFileChars);
    const std::string utf8 = ToUtf8(path_);
    const int next = 1 - gPathSlot.load();
    const std::string_view cut = CutUtf8(utf8, kPathBytes - 1);
    std::memcpy(gPathSlots[next], cut.data(), cut.size());
    gPathSlots[next][cut.size()] = '\0';
    gPathSlot = next;
}

DWORD CrashReporter::BugReportMaxSize() const {
    return gMaxSize.load();
}

void CrashReporter::SetBugReportMaxSize(DWORD bytes) {
    gMaxSize = bytes;
}

CrashReporter::CallbackId CrashReporter::AddExceptionHandler(BugReportCallback callback) {
    std::lock_guard guard(settingsLock_);
    const CallbackId id = nextId_++;
    callbacks_.push_back({id, std::move(callback)});
    return id;
}

void CrashReporter::RemoveExceptionHandler(CallbackId id) {
    std::lock_guard guard(settingsLock_);
    std::erase_if(callbacks_, [id](const Registration& r) { return r.id == id; });
}

std::string CrashReporter::BuildBugReport(const ExceptionDescription& exception) const {
    char header[2 * kPathBytes];
    SafeText out{header, sizeof header};
    PutHeader(out);

    std::string text(out.data, out.size);
    text += kBugReportClassLabel;
    text += OneLine(ToUtf8(exception.className));
    text += "\nexception message : ";
    text += OneLine(ToUtf8(exception.message));
    text += "\nthread id         : " + std::to_string(ThreadId());
    text += "\ncall stack        :\n";

    const boost::stacktrace::stacktrace trace;
    bool leading = true;
    for (const boost::stacktrace::frame& frame : trace) {
        const auto address = reinterpret_cast<std::uintptr_t>(frame.address());
        if (address == 0)
            continue;
        // Return addresses point past the call; look up the call instruction itself.
        for (const SourceFrame& source : Resolve(address - 1)) {
            const std::string unit = source.file.empty() ? "?" : UnitOf(source.file);
            // The reporter's own frames (and the stack collector's) are not the caller's.
            if (leading && (unit == "CrashReporter" ||
                            source.file.find("boost/stacktrace") != std::string::npos))
                continue;
            leading = false;
            std::string routine;
            if (!source.function.empty())
                routine = RoutineFromSymbol(boost::core::demangle(source.function.c_str()));
            if (routine.empty())
                routine = Hex(address);
            text += Hex(address) + " " + ModuleOf(frame.address()) + " " + unit;
            if (!source.file.empty() && source.line > 0)
                text += " " + std::to_string(source.line);
            text += " " + routine + "\n";
        }
    }
    text += "\n";
    return text;
}

bool CrashReporter::SaveBugReport(std::string_view report) const {
    std::lock_guard guard(fileLock_);
    const std::string path = ToUtf8(BugReportFile());
    if (path.empty())
        return false;
    const DWORD maxSize = BugReportMaxSize();

    std::string existing;
    if (!ReadWholeFile(path, existing))
        return false;
    if (maxSize == 0 || existing.size() + report.size() <= maxSize) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0)
            return false;
        const bool ok = WriteAll(fd, report.data(), report.size());
        return ::close(fd) == 0 && ok;
    }

    // Too large: keep the newest whole reports that leave room for this one.
    std::string content;
    if (report.size() >= maxSize) {
        content = CutUtf8(report, maxSize);
    } else {
        const std::size_t room = maxSize - report.size();
        std::size_t keepFrom = existing.size();
        for (std::size_t pos = existing.find(kBugReportMarker); pos != std::string::npos;
             pos = existing.find(kBugReportMarker, pos + 1)) {
            if ((pos == 0 || existing[pos - 1] == '\n') && existing.size() - pos <= room) {
                keepFrom = pos;
                break;
            }
        }
        content = existing.substr(keepFrom);
        content += report;
    }
    // Replace the file in one step so that a crash now cannot leave it half-trimmed.
    const std::string temporary = path + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool ok = WriteAll(fd, content.data(), content.size());
    if (::close(fd) != 0 || !ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

std::u16string CrashReporter::CreateBugReport() {
    std::u16string text = FromUtf8(BuildBugReport(DescribeCurrentException()));
    std::vector<BugReportCallback> callbacks;
    {
        std::lock_guard guard(settingsLock_);
        for (const Registration& r : callbacks_)
            callbacks.push_back(r.callback);
    }
    // A callback that handled the exception ends the report: nothing more is done with it.
    bool handled = false;
    for (const BugReportCallback& callback : callbacks) {
        callback(text, handled);
        if (handled)
            return text;
    }
    if (AutoSave())
        SaveBugReport(ToUtf8(text));
    return text;
}

// ---- crash handlers -------------------------------------------------------------

void InstallCrashHandlers() {
    if (gHandlersInstalled.exchange(true))
        return;
    // Fill what the signal handlers need (the reporter's paths) while allocation is still
    // allowed, and load the unwinder and the loader's lookup now rather than in a handler.
    CrashReporter::Instance();
    const void* warmUp[4];
    boost::stacktrace::safe_dump_to(0, warmUp, sizeof warmUp);
    Dl_info info{};
    dladdr(reinterpret_cast<const void*>(&InstallCrashHandlers), &info);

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

    gPreviousTerminate = std::set_terminate(CrashTerminateHandler);
}

} // namespace vm
