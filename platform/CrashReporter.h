// The crash reporter: builds bug reports (exception, thread, symbolised call stack),
// hands them to registered exception-handler callbacks and saves them to the bug report
// file. InstallCrashHandlers() adds the fatal-signal and std::terminate handlers.
//
// Bug report layout (UTF-8 in the file, one report after the other):
//
//   ==== bug report ====================================================
//   date/time         : 2024-05-01 12:34:56 UTC
//   program           : /opt/velmora/kx
//   process id        : 4711
//   exception class   : EWideOSError
//   exception message : Access is denied.
//   thread id         : 4712
//   call stack        :
//   0x00005581a2b3c4d0 kx Errors 245 TDefaultErrorHandler.Report
//   0x00007f3e1c029d90 libc.so.6 ? __libc_start_main
//   <blank line>
//
// Every frame line is: address, module, unit (source file base name without extension,
// "?" when unknown), the source line when known, and the routine ("Class.Method", the
// plain routine name, or the raw address when the frame has no symbol).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/WinTypes.h"

namespace vm {

// The label of the bug report line naming the exception class; every label is padded to
// 20 characters so that readers can take the value from a fixed column.
inline constexpr std::string_view kBugReportClassLabel = "exception class   : ";
inline constexpr std::string_view kBugReportMarker = "==== bug report ====";

// The exception a bug report names.
struct ExceptionDescription {
    bool present = false;     // an exception is being handled
    std::u16string className; // WideException::ClassName(), or the demangled type name
    std::u16string message;   // WideException::Message(), std::exception::what()
};

// Describes the exception currently being handled (std::current_exception()).
ExceptionDescription DescribeCurrentException();

// Turns a demangled C++ function name into the routine a bug report shows:
// "vm::TDefaultErrorHandler::Report(unsigned char, ...)" -> "TDefaultErrorHandler.Report".
// Namespaces are dropped; a scope counts as a namespace when it is "(anonymous namespace)"
// or begins with a lower-case letter and has no template arguments, since the demangled
// form cannot tell namespaces and classes apart. Parameters and return types are dropped.
std::string RoutineFromSymbol(std::string_view demangled);

// An exception-handler callback: receives the bug report text (which it may amend) and
// sets handled to true when it took care of the exception.
using BugReportCallback = std::function<void(std::u16string& bugReport, bool& handled)>;

class CrashReporter {
public:
    using CallbackId = std::uint64_t;

    // The process-wide reporter, created on first use.
    static CrashReporter& Instance();

    CrashReporter(const CrashReporter&) = delete;
    CrashReporter& operator=(const CrashReporter&) = delete;

    // Settings. The bug report file keeps at most 255 characters; its default is
    // "<program folder>/bugreport.txt". A maximum size of 0 means no limit.
    bool AutoSave() const;
    void SetAutoSave(bool value);
    std::u16string BugReportFile() const;
    void SetBugReportFile(const std::u16string& path);
    DWORD BugReportMaxSize() const;
    void SetBugReportMaxSize(DWORD bytes);

    // Registers an exception-handler callback; the id unregisters it.
    CallbackId AddExceptionHandler(BugReportCallback callback);
    void RemoveExceptionHandler(CallbackId id);

    // Creates a bug report for the calling thread and the exception being handled (if
    // any): builds the text, passes it to every registered callback, then appends it to
    // the bug report file when AutoSave is on. Returns the final text. May raise (for
    // example std::bad_alloc or an exception from a callback).
    std::u16string CreateBugReport();

    // Builds the report text only, without callbacks or saving.
    std::string BuildBugReport(const ExceptionDescription& exception) const;

    // Appends a report (UTF-8) to the bug report file. When the file would grow past the
    // maximum size, the oldest reports are dropped; a report larger than the maximum on
    // its own is cut to it. Returns false when the file cannot be written.
    bool SaveBugReport(std::string_view report) const;

private:
    CrashReporter();

    struct Registration {
        CallbackId id;
        BugReportCallback callback;
    };

    mutable std::mutex settingsLock_;
    mutable std::mutex fileLock_;
    std::u16string path_;
    std::vector<Registration> callbacks_;
    CallbackId nextId_ = 1;
};

// Installs handlers for SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT (on an alternate
// signal stack) and a std::terminate handler. Each writes a bug report for the crash to
// the bug report file, then lets the process die as it would have. Program mains call it
// once; later calls do nothing.
void InstallCrashHandlers();

} // namespace vm
