/*
 * Builds text bug reports and adds them to a size-limited file, along two paths. Exceptions and
 * std::terminate go through BuildBugReport and SaveBugReport, which allocate, demangle and take
 * locks, while a fatal signal goes through ReportFatalSignal, which formats into a fixed buffer.
 * Both paths start a report with PutHeader, whose marker SaveBugReport later searches for when it
 * drops old reports. InstallCrashHandlers creates the reporter first, so that the program and
 * report paths are filled in before a handler needs them.
 */
#include "platform/CrashReporter.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <typeinfo>

#include <cxxabi.h>

#include <boost/core/demangle.hpp>
#include <boost/stacktrace.hpp>

#include "platform/Exceptions.h"
#include "platform/SafeFile.h"
#include "platform/Unicode.h"
#include "platform/host/Host.h"
#include "platform/host/HostCrash.h"

namespace vm {

namespace {

constexpr std::size_t kMaxFileChars = 255;
constexpr DWORD kDefaultMaxSize = 50000;
// A UTF-16 unit takes at most three bytes in UTF-8 and a surrogate pair four, so 255 units fit
// with their terminator in 4 * 255 + 1 = 1021 bytes.
constexpr std::size_t kPathBytes = 4 * kMaxFileChars + 1;

// Settings the signal handlers read: plain atomics and two path buffers, one active and
// one being written, so that a crash never sees a half-copied path.
std::atomic<bool> gAutoSave{true};
std::atomic<DWORD> gMaxSize{kDefaultMaxSize};
char gPathSlots[2][kPathBytes] = {};
std::atomic<int> gPathSlot{0};

// Crash handling state.
std::atomic<bool> gHandlersInstalled{false};
char gProgramPath[kPathBytes] = {};
// Static, so that a signal report needs neither the heap nor a large stack frame; SafeText drops
// whatever goes beyond it.
char gCrashText[64 * 1024];
std::terminate_handler gPreviousTerminate = nullptr;

std::string_view BaseName(std::string_view path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string UnitOf(std::string_view sourceFile) {
    std::string_view base = BaseName(sourceFile);
    const auto dot = base.find_last_of('.');
    // A dot in first place is part of the name: "src/Foo.cpp" gives "Foo", but ".profile" stays
    // whole.
    if (dot != std::string_view::npos && dot > 0)
        base = base.substr(0, dot);
    return std::string(base);
}

// Words of a frame line are blank-separated, so blanks inside a module name are replaced.
std::string ModuleOf(const void* address) {
    const host::CodeModule module = host::ModuleOfAddress(address);
    std::string name;
    if (module.file != nullptr)
        name = BaseName(module.file);
    // An address without a known module is put down to the program itself, then to "?", so that
    // the word is never empty and the columns of the line stay in place.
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
    // Worked example: 951782400 is day 11016 with no seconds left over, and the steps below turn
    // it into 2000-02-29.
    long long days = t / 86400;
    long long rest = t % 86400;
    // Division truncates toward zero, so times before 1970 need a correction: -1 gives day 0 and
    // rest -1, which becomes day -1 and 86399 seconds, or 23:59:59.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // Moves the origin to 0000-03-01. With years starting in March the leap day comes last, and
    // the lengths of the months before it never change. Day 11016 becomes 730484.
    days += 719468;
    // An era is 400 years, or 146097 days. The subtraction makes negative counts round down: day
    // -1 belongs to era -1, not 0. Day 730484 is in era 4, at its last day, 146096.
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(days - era * 146097);
    // Takes the leap days out before dividing by 365: (146096 - 100 + 4 - 1) / 365 = 399, and the
    // day of that year is 365.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // From March on, five months in a row have 153 days, which this integer formula follows; 0 is
    // March and 11 is February. Day 365 gives (1825 + 2) / 153 = 11, then day 365 - 337 + 1 = 29.
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned day = doy - (153 * mp + 2) / 5 + 1;
    const unsigned month = mp < 10 ? mp + 3 : mp - 9;
    // January and February close the March-based year, so they belong to the next calendar year:
    // 399 + 1600 + 1 = 2000.
    const long year = static_cast<long>(yoe + era * 400 + (month <= 2 ? 1 : 0));
    return {year,
            month,
            day,
            static_cast<unsigned>(rest / 3600),
            static_cast<unsigned>(rest / 60 % 60),
            static_cast<unsigned>(rest % 60)};
}

// Messages go on one report line each, so line breaks inside them become blanks.
std::string OneLine(std::string text) {
    std::replace_if(
        text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    return text;
}

// Cuts UTF-8 text to at most size bytes without splitting a character.
std::string_view CutUtf8(std::string_view text, std::size_t size) {
    if (text.size() <= size)
        return text;
    // text[size] is the first byte left out. While it is a continuation byte the cut lies inside a
    // character and moves back: "aé" has three bytes, and a limit of two leaves "a".
    while (size > 0 && (static_cast<unsigned char>(text[size]) & 0xC0) == 0x80)
        --size;
    return text.substr(0, size);
}

// ---- async-signal-safe formatting -----------------------------------------------

struct SafeText {
    // Memory of the caller's. No terminator is ever written, so the text must be read together
    // with size.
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
        // The digits come out lowest first and are copied backwards: 7 with width 2 is stored as
        // "70" and written as "07". The loop runs at least once, so that zero gets a digit.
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
        // Always sixteen digits, leading zeros included, the same form as Hex gives, so addresses
        // look alike in both kinds of report.
        for (int shift = 60; shift >= 0; shift -= 4)
            if (size < capacity)
                data[size++] = "0123456789abcdef"[(value >> shift) & 0xF];
    }
};

// Also runs inside the signal handler, so nothing here may allocate or take a lock.
void PutHeader(SafeText& out) {
    const UtcTime t = ToUtc(std::time(nullptr));
    // Put reads up to a null character, so the marker and the class label must remain views of
    // terminated literals.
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
    out.PutDec(static_cast<unsigned long long>(host::GetCurrentProcessId()));
    out.Put("\n");
}

// Writes the report of a fatal signal from inside its handler: fixed buffers, no
// allocation, no demangling (it allocates; the raw symbol still names the routine).
void ReportFatalSignal(const host::FatalSignal& crash) {
    SafeText out{gCrashText, sizeof gCrashText};
    PutHeader(out);
    out.Put(kBugReportClassLabel.data());
    out.Put(crash.name);
    out.Put("\nexception message : ");
    out.Put(crash.description);
    if (crash.hasFaultAddress) {
        out.Put(" at address ");
        out.PutHex(crash.faultAddress);
    }
    out.Put("\nthread id         : ");
    out.PutDec(static_cast<unsigned long long>(host::CurrentThreadId()));
    out.Put("\ncall stack        :\n");
    for (std::size_t i = 0; i < crash.frameCount; ++i) {
        const auto address = reinterpret_cast<std::uintptr_t>(crash.frames[i]);
        const host::CodeModule code = host::ModuleOfAddress(crash.frames[i]);
        out.PutHex(address);
        out.Put(" ");
        const char* module = code.file != nullptr ? code.file : "";
        const char* slash = std::strrchr(module, '/');
        module = slash != nullptr ? slash + 1 : module;
        out.Put(*module != '\0' ? module : "?");
        // The unit column stays "?" because no source lookup is done here; the order of address,
        // module, unit and routine is that of BuildBugReport.
        out.Put(" ? ");
        if (code.symbol != nullptr)
            out.Put(code.symbol);
        else
            out.PutHex(address);
        out.Put("\n");
    }
    out.Put("\n");
    // The slot is chosen once, so that the report and the notice below use the same one even if
    // the setting changes in between.
    const char* path = gPathSlots[gPathSlot.load()];
    host::AppendCrashReport(path, out.data, out.size, gMaxSize.load());

    static constexpr std::string_view kNotice = "fatal signal: bug report written to ";
    host::WriteStandardError(kNotice);
    host::WriteStandardError(std::string_view(path, std::strlen(path)));
    host::WriteStandardError("\n");
}

void CrashTerminateHandler() {
    static std::atomic<bool> entered{false};
    // Only the first entry reports. Another thread that terminates meanwhile, or a terminate
    // during the reporting itself, goes straight on to the previous handler.
    if (!entered.exchange(true)) {
        try {
            ExceptionDescription exception = DescribeCurrentException();
            // Terminate can also be reached with no exception at all, for example by destroying a
            // thread object that is still joinable.
            if (!exception.present) {
                exception.present = true;
                exception.className = u"std::terminate";
                exception.message = u"terminate called without an active exception";
            }
            CrashReporter& reporter = CrashReporter::Instance();
            if (reporter.SaveBugReport(reporter.BuildBugReport(exception))) {
                // The abort that follows must not write a second report.
                host::NoteCrashReported();
                const std::string notice =
                    "terminate: bug report written to " + ToUtf8(reporter.BugReportFile()) + "\n";
                host::WriteStandardError(notice);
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
    // Rethrowing lets the catch clauses sort the exception by type. WideException comes first so
    // that its own class name and wide message are used.
    try {
        std::rethrow_exception(current);
    } catch (const WideException& e) {
        return {true, FromUtf8(e.ClassName()), e.Message()};
    } catch (const std::exception& e) {
        return {true, FromUtf8(boost::core::demangle(typeid(e).name())), FromUtf8(e.what())};
    } catch (...) {
        // Anything can be thrown, so the C++ runtime is asked for the type: throw 42 is reported
        // as class "int" with an empty message.
        const std::type_info* type = abi::__cxa_current_exception_type();
        return {true,
                type != nullptr ? FromUtf8(boost::core::demangle(type->name()))
                                : u"unknown exception",
                u""};
    }
}

// Shortens a demangled symbol to its last scope and the routine. "vm::TCacheStream::Read(void*,
// long)" splits into vm, TCacheStream and Read and gives "TCacheStream.Read", while
// "vm::InstallCrashHandlers()" gives just "InstallCrashHandlers". Splitting happens only outside
// brackets, where depth is 0.
std::string RoutineFromSymbol(std::string_view symbol) {
    static constexpr std::string_view kAnonymous = "(anonymous namespace)";
    std::vector<std::string> scopes;
    std::string current;
    int depth = 0;
    for (std::size_t i = 0; i < symbol.size(); ++i) {
        const char c = symbol[i];
        const bool inOperator = current.starts_with("operator");
        if (depth == 0) {
            // Taken whole, since its parenthesis would otherwise pass for the parameter list and
            // its blank for the end of a return type.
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
                // The first pair of parentheses belongs to the name of a call operator; the next
                // one opens its parameters.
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
            // Counted as brackets, these would raise depth and hide the parenthesis that starts
            // the parameter list.
            if (inOperator && (c == '<' || c == '>')) {
                current += c; // "operator<<", "operator->"
                continue;
            }
        }
        // Inside brackets "::", blanks and parentheses are plain text, so "TMap<vm::A,
        // int>::Find(int)" keeps its owner whole and gives "TMap<vm::A, int>.Find".
        if (c == '<' || c == '(' || c == '[' || c == '{')
            ++depth;
        else if ((c == '>' || c == ')' || c == ']' || c == '}') && depth > 0)
            --depth;
        current += c;
    }
    scopes.push_back(std::move(current));
    // Empty scopes, as a leading "::" leaves, must go before front() is called on the owner below.
    std::erase_if(scopes, [](const std::string& s) { return s.empty(); });
    if (scopes.empty())
        return std::string(symbol);
    const std::string& method = scopes.back();
    if (scopes.size() < 2)
        return method;
    const std::string& owner = scopes[scopes.size() - 2];
    // A symbol does not tell a namespace from a class, so a lower-case first letter decides,
    // unless there are template arguments: "vm" is dropped, "vector<int>" stays.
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
    // If the program's folder could not be found, the bare name is used, which counts from the
    // working folder.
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
    // Fills the slot not in use and switches the index only when the text and its terminator are
    // complete. The lock keeps two callers from writing the same slot.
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
    // An unknown id removes nothing. A report already under way works on its own copy of the list
    // and may still call the removed handler.
    std::erase_if(callbacks_, [id](const Registration& r) { return r.id == id; });
}

std::string CrashReporter::BuildBugReport(const ExceptionDescription& exception) const {
    // The program path takes at most 1020 of these 2042 bytes; the rest is for the fixed lines.
    char header[2 * kPathBytes];
    SafeText out{header, sizeof header};
    PutHeader(out);

    std::string text(out.data, out.size);
    text += kBugReportClassLabel;
    text += OneLine(ToUtf8(exception.className));
    text += "\nexception message : ";
    text += OneLine(ToUtf8(exception.message));
    text += "\nthread id         : " + std::to_string(host::CurrentThreadId());
    text += "\ncall stack        :\n";

    const boost::stacktrace::stacktrace trace;
    bool leading = true;
    for (const boost::stacktrace::frame& frame : trace) {
        const auto address = reinterpret_cast<std::uintptr_t>(frame.address());
        if (address == 0)
            continue;
        // Return addresses point past the call; look up the call instruction itself.
        for (const host::SourceFrame& source : host::SourceFramesOf(address - 1)) {
            const std::string unit = source.file.empty() ? "?" : UnitOf(source.file);
            // The reporter's own frames (and the stack collector's) are not the caller's.
            if (leading && (unit == "CrashReporter" ||
                            source.file.find("boost/stacktrace") != std::string::npos))
                continue;
            // From the first foreign frame on nothing is skipped, so reporter frames deeper in the
            // stack still show.
            leading = false;
            std::string routine;
            if (!source.function.empty())
                routine = RoutineFromSymbol(boost::core::demangle(source.function.c_str()));
            if (routine.empty())
                routine = Hex(address);
            // The line shows the return address itself, although the lookup used the byte before
            // it.
            text += Hex(address) + " " + ModuleOf(frame.address()) + " " + unit;
            if (!source.file.empty() && source.line > 0)
                text += " " + std::to_string(source.line);
            text += " " + routine + "\n";
        }
    }
    // The empty line ends the report and puts the next marker at the start of a line, where
    // SaveBugReport expects it.
    text += "\n";
    return text;
}

bool CrashReporter::SaveBugReport(std::string_view report) const {
    // Held over reading, trimming and writing, so that two threads cannot lose each other's
    // reports. BugReportFile takes settingsLock_ inside it, so no code may take fileLock_ while
    // holding settingsLock_.
    std::lock_guard guard(fileLock_);
    const std::string path = ToUtf8(BugReportFile());
    if (path.empty())
        return false;
    const DWORD maxSize = BugReportMaxSize();

    std::string existing;
    if (!host::ReadHostFile(path, existing))
        return false;
    // A limit of 0 means no limit.
    if (maxSize == 0 || existing.size() + report.size() <= maxSize)
        return host::AppendHostFile(path, report);

    // Too large: keep the newest whole reports that leave room for this one.
    std::string content;
    // A report that fills the limit alone replaces all older ones and loses its own end.
    if (report.size() >= maxSize) {
        content = CutUtf8(report, maxSize);
    } else {
        const std::size_t room = maxSize - report.size();
        std::size_t keepFrom = existing.size();
        // Goes from the oldest report to the newest and stops at the first whose tail fits, which
        // keeps the most. With a limit of 50000 and a new report of 10000 the room is 40000; if
        // reports start at 0, 15000 and 30000 in a file of 48000, the tail of 33000 from 15000 is
        // kept. If none fits, keepFrom stays at the end and only the new report remains.
        for (std::size_t pos = existing.find(kBugReportMarker); pos != std::string::npos;
             pos = existing.find(kBugReportMarker, pos + 1)) {
            // A marker inside a line, such as one quoted in a message, does not start a report.
            if ((pos == 0 || existing[pos - 1] == '\n') && existing.size() - pos <= room) {
                keepFrom = pos;
                break;
            }
        }
        content = existing.substr(keepFrom);
        content += report;
    }
    // Replace the file in one step so that a crash now cannot leave it half-trimmed. The
    // setting is a host path, relative ones counting from the working folder.
    return WriteFileSafely(FromUtf8(host::AbsoluteHostPath(path)), content).empty();
}

std::u16string CrashReporter::CreateBugReport() {
    std::u16string text = FromUtf8(BuildBugReport(DescribeCurrentException()));
    // Copied so that the callbacks run without the lock and can themselves add or remove handlers
    // or change the report file.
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
    // A second installation would record CrashTerminateHandler as its own predecessor, and it
    // would then call itself without end.
    if (gHandlersInstalled.exchange(true))
        return;
    // Fill what the signal handlers need (the reporter's paths) while allocation is still
    // allowed.
    CrashReporter::Instance();
    host::InstallFatalSignalHandlers(ReportFatalSignal);
    gPreviousTerminate = std::set_terminate(CrashTerminateHandler);
}

} // namespace vm
