/*
 * Carries an error report from the Report functions to the subscribed customers, together with the
 * place in the code it came from. The handler's Report asks the crash reporter for a bug report,
 * which calls back into DoOnError on the same thread; that parses unit, class, method and line out
 * of the text into fields that Report then reads. The result goes through the handler's callback
 * to the provider's Broadcast, which serves the customers whose level set matches. Exceptions
 * raised while reporting, or by a customer, end here. Console output is one such customer, and its
 * lines can be redirected.
 */
#include "platform/Errors.h"

#include <cstdio>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "platform/Exceptions.h"
#include "platform/Unicode.h"
#include "platform/host/Host.h"

namespace vm {

namespace {

constexpr std::u16string_view kClassLabel = u"exception class   : ";
// Report lines carry their value from the 20th character on, after the padded label.
constexpr std::size_t kValueColumn = 19;

std::u16string_view Trim(std::u16string_view text) {
    while (!text.empty() && text.front() <= u' ')
        text.remove_prefix(1);
    while (!text.empty() && text.back() <= u' ')
        text.remove_suffix(1);
    return text;
}

// In "exception class   : EWideOSError" the text from index 19 on is " EWideOSError", and Trim
// drops the blank. A line of 19 characters or fewer gives an empty value.
std::u16string ValueOf(std::u16string_view line) {
    return std::u16string(Trim(line.size() > kValueColumn ? line.substr(kValueColumn) : u""));
}

bool IsBlank(char16_t c) {
    return c == u' ' || c == u'\t';
}

// Cuts the next blank- or tab-separated word off the front of text.
std::u16string_view CutWord(std::u16string_view& text) {
    while (!text.empty() && IsBlank(text.front()))
        text.remove_prefix(1);
    std::size_t end = 0;
    while (end < text.size() && !IsBlank(text[end]))
        ++end;
    // The blank after the word stays in text and is skipped by the next call; when no word is left
    // the result is empty.
    const std::u16string_view word = text.substr(0, end);
    text.remove_prefix(end);
    return word;
}

// Accepts decimal digits only and leaves line untouched on failure. Ten digits reach at most
// 9999999999, which fits the 64-bit value, so the check against the DWORD range can wait until the
// loop is done.
bool ParseLine(std::u16string_view word, DWORD& line) {
    if (word.empty() || word.size() > 10)
        return false;
    std::uint64_t value = 0;
    for (const char16_t c : word) {
        if (c < u'0' || c > u'9')
            return false;
        value = value * 10 + static_cast<std::uint64_t>(c - u'0');
    }
    if (value > 0xFFFFFFFFu)
        return false;
    line = static_cast<DWORD>(value);
    return true;
}

// The views point into text and are valid only while it stays unchanged. Empty lines are kept, but
// a final line break adds none: "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::u16string_view> SplitLines(std::u16string_view text) {
    std::vector<std::u16string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find(u'\n');
        std::u16string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == u'\r')
            line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::u16string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// error must not be null, since rethrowing a null exception_ptr is undefined. WideException is
// caught first so that its UTF-16 message is taken directly instead of being converted from
// what().
std::u16string MessageOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const WideException& e) {
        return e.Message();
    } catch (const std::exception& e) {
        return FromUtf8(e.what());
    } catch (...) {
        return u"unknown exception";
    }
}

// The code-only reports take their text from the system; that must not raise either.
std::u16string SystemText(DWORD code) noexcept {
    try {
        return host::SystemMessage(code);
    } catch (...) {
        // Report treats empty text as none given and then looks for another message.
        return {};
    }
}

std::u16string ToText(long long value) {
    return FromUtf8(std::to_string(value));
}

} // namespace

// ---- the default handler --------------------------------------------------------

TDefaultErrorHandler::TDefaultErrorHandler() {
    // The first three settings belong to the process-wide reporter, so creating a handler
    // overwrites what was set there before; the report level is the handler's own.
    SetAutoSave(true);
    const std::string folder = host::ProgramFolder();
    SetBugReportFile(FromUtf8(folder.empty() ? "bugreport.txt" : folder + "/bugreport.txt"));
    SetBugReportMaxSize(0x100000);
    SetReportLevel(elError);
    registration_ = CrashReporter::Instance().AddExceptionHandler(
        [this](std::u16string& bugReport, bool& handled) { DoOnError(bugReport, handled); });
}

TDefaultErrorHandler::~TDefaultErrorHandler() {
    // The registered lambda holds this; left in place, it would let a later bug report call a
    // destroyed handler.
    CrashReporter::Instance().RemoveExceptionHandler(registration_);
}

bool TDefaultErrorHandler::GetAutoSave() {
    return CrashReporter::Instance().AutoSave();
}

std::u16string TDefaultErrorHandler::GetBugReportFile() {
    return CrashReporter::Instance().BugReportFile();
}

DWORD TDefaultErrorHandler::GetBugReportMaxSize() {
    return CrashReporter::Instance().BugReportMaxSize();
}

ErrorLevel TDefaultErrorHandler::GetReportLevel() {
    return reportLevel_.load();
}

void TDefaultErrorHandler::SetAutoSave(bool value) {
    CrashReporter::Instance().SetAutoSave(value);
}

void TDefaultErrorHandler::SetBugReportFile(const std::u16string& path) {
    CrashReporter::Instance().SetBugReportFile(path);
}

void TDefaultErrorHandler::SetBugReportMaxSize(DWORD bytes) {
    CrashReporter::Instance().SetBugReportMaxSize(bytes);
}

void TDefaultErrorHandler::SetReportLevel(ErrorLevel level) {
    reportLevel_ = level;
}

ErrorCallback TDefaultErrorHandler::GetOnError() {
    // Report calls the returned copy after this lock is released, so a customer can change the
    // callback from within it.
    std::lock_guard guard(onErrorLock_);
    return onError_;
}

void TDefaultErrorHandler::SetOnError(const ErrorCallback& callback) {
    std::lock_guard guard(onErrorLock_);
    onError_ = callback;
}

std::int16_t TDefaultErrorHandler::GetDebugLogging() {
    return debugLogging_.load();
}

void TDefaultErrorHandler::SetDebugLogging(std::int16_t value) {
    // Stored first, because Report drops debug messages while the value is 0 and the confirmation
    // below would be lost.
    debugLogging_ = value;
    if (value != 0)
        Debug(u"Debug Logging activated");
}

void TDefaultErrorHandler::Fatal(const std::u16string& text, DWORD code) {
    Report(elFatal, text, code);
}

void TDefaultErrorHandler::FatalCode(DWORD code) {
    Report(elFatal, SystemText(code), code);
}

void TDefaultErrorHandler::Error(const std::u16string& text, DWORD code) {
    Report(elError, text, code);
}

void TDefaultErrorHandler::ErrorCode(DWORD code) {
    Report(elError, SystemText(code), code);
}

void TDefaultErrorHandler::Warning(const std::u16string& text, DWORD code) {
    Report(elWarning, text, code);
}

void TDefaultErrorHandler::WarningCode(DWORD code) {
    Report(elWarning, SystemText(code), code);
}

void TDefaultErrorHandler::Message(const std::u16string& text) {
    Report(elMessage, text, 0);
}

void TDefaultErrorHandler::Debug(const std::u16string& text) {
    Report(elDebug, text, 0);
}

ErrorLocation TDefaultErrorHandler::Location() const {
    // Waits while another thread is inside Report, so the fields come from one report and not from
    // a mix of two.
    std::lock_guard guard(lock_);
    return {locationValid_, unitName_,       className_,  methodName_,
            line_,          exceptionClass_, messageText_};
}

// Clears the fields, has a bug report built if the level calls for one, picks the message and
// hands it to the callback with the location. lock_ stays held throughout, customers' callbacks
// included, so reports through one handler run one after another; being recursive, it still lets a
// customer report again on the same thread.
void TDefaultErrorHandler::Report(ErrorLevel level, const std::u16string& text,
                                  DWORD code) noexcept {
    if (level == elDebug && debugLogging_.load() == 0)
        return;
    try {
        std::lock_guard guard(lock_);
        try {
            locationValid_ = false;
            unitName_.clear();
            className_.clear();
            methodName_.clear();
            line_ = 0;
            exceptionClass_.clear();
            messageText_.clear();
            // Read before the bug report is built, as the calls made for that may change the
            // thread's last error.
            const DWORD lastError = GetLastError();
            // Levels below the report level, and debug messages at any setting, get no bug report:
            // their location stays invalid and a pending exception supplies the message.
            const std::exception_ptr pending = std::current_exception();

            // The crash reporter calls DoOnError, which fills the fields above.
            if (level >= GetReportLevel() && level != elDebug)
                CrashReporter::Instance().CreateBugReport();
            else if (pending)
                messageText_ = MessageOf(pending);

            // The caller's text wins over the exception's message. Only an error or fatal report
            // with neither text nor exception falls back to the last error, and code is then
            // replaced as well so that number and text match.
            if (!text.empty()) {
                messageText_ = text;
            } else if (messageText_.empty() && !pending && (level == elError || level == elFatal)) {
                messageText_ = host::SystemMessage(lastError);
                code = lastError;
            }

            const ErrorCallback onError = GetOnError();
            if (onError) {
                // Copies: a customer may report again and so clear the fields.
                const std::u16string message = messageText_;
                if (!locationValid_) {
                    onError(level, u"<unknown>", message);
                } else {
                    // Reads like "Scan.TScanner.Run.80"; a plain routine has no class and gives
                    // "Scan..Run.80".
                    const std::u16string location =
                        unitName_ + u"." + className_ + u"." + methodName_ + u"." + ToText(line_);
                    // The code is shown as a signed number: 5 appends " (5)", 0xFFFFFFFF appends "
                    // (-1)".
                    if (code == 0)
                        onError(level, location, message);
                    else
                        onError(level, location,
                                message + u" (" + ToText(static_cast<std::int32_t>(code)) + u")");
                }
            }
        } catch (...) {
            // The new exception is the current one here, so this bug report describes the failure
            // of the reporting itself. If it fails too, the exception is dropped, because one
            // escaping from a noexcept function would terminate the process.
            try {
                CrashReporter::Instance().CreateBugReport();
            } catch (...) {
            }
        }
    } catch (...) {
    }
}

// Runs inside CreateBugReport and turns the report text back into fields: exception class and
// message, then the first stack frame whose unit is not Errors. Frames of this unit are the
// reporting functions themselves, so the next one outside it is taken as the place that reported.
void TDefaultErrorHandler::DoOnError(std::u16string& bugReport, bool& handled) {
    handled = false;
    // The owner thread gets the lock again (it is recursive); a report made through this
    // handler on another thread keeps it, and then this bug report is not ours.
    std::unique_lock guard(lock_, std::try_to_lock);
    if (!guard.owns_lock())
        return;
    try {
        const std::vector<std::u16string_view> lines = SplitLines(bugReport);
        std::size_t next = 0;
        while (next < lines.size() && !LowerText(lines[next]).starts_with(kClassLabel))
            ++next;
        if (next >= lines.size())
            throw WideException("the bug report names no exception class");
        // Class and message are stored before the frames are parsed, so Report still has the
        // message when no usable frame is found.
        exceptionClass_ = ValueOf(lines[next]);
        messageText_ = next + 1 < lines.size() ? ValueOf(lines[next + 1]) : std::u16string();
        // Steps from the class line over the message, thread id and call stack lines to the first
        // frame: in the documented layout from index 4 to index 8. This counts on the message
        // taking a single line.
        next += 4;
        do {
            if (next >= lines.size())
                throw WideException("the bug report has no stack frame outside Errors");
            std::u16string_view rest = lines[next++];
            CutWord(rest); // address
            CutWord(rest); // module
            unitName_ = CutWord(rest);
            const std::u16string_view word = CutWord(rest);
            std::u16string_view routine;
            // With "kx Errors 245 TDefaultErrorHandler.Report" after the address, word is "245",
            // rest holds the routine, and the unit Errors sends the loop on to the next frame.
            // With "libc.so.6 ? __libc_start_main" the word is no number, so it is the routine
            // itself, the line becomes 0 and the loop ends.
            if (ParseLine(word, line_)) {
                routine = Trim(rest);
            } else {
                line_ = 0;
                routine = word;
            }
            // Only the first dot separates class from method; any further dots stay in the method
            // name.
            const std::size_t dot = routine.find(u'.');
            if (dot == std::u16string_view::npos) {
                className_.clear();
                methodName_ = routine;
            } else {
                className_ = routine.substr(0, dot);
                methodName_ = routine.substr(dot + 1);
            }
        } while (!handled && SameText(unitName_, u"Errors"));
        // Set last, so that Report uses the location only after a frame has been parsed
        // completely.
        locationValid_ = true;
    } catch (...) {
        try {
            // The note goes in front of the text, so the reporter saves it along with the report.
            // The views into bugReport are out of scope by now, which is why the string can be
            // replaced.
            bugReport = u"Exception in Errors.TDefaultErrorHandler.DoOnError: " +
                        MessageOf(std::current_exception()) + u"\n" + bugReport;
        } catch (...) {
        }
        handled = false;
    }
}

// ---- the provider ---------------------------------------------------------------

TGeneralErrorProvider::TGeneralErrorProvider() {
    defaultHandler_.SetOnError(ErrorCallback::Bind<&TGeneralErrorProvider::Broadcast>(this));
}

TGeneralErrorProvider::~TGeneralErrorProvider() {
    std::lock_guard guard(handlerLock_);
    // An installed handler outlives us and must not call back into a dead provider.
    if (handler_ != nullptr)
        handler_->SetOnError({});
    defaultHandler_.SetOnError({});
}

// The handler is not owned. Passing null goes back to the default handler and unbinds the
// installed one, which then no longer reaches Broadcast.
void TGeneralErrorProvider::SetHandler(TErrorHandlerAbstract* handler) {
    std::lock_guard guard(handlerLock_);
    if (handler == nullptr && handler_ != nullptr)
        handler_->SetOnError({});
    handler_ = handler;
    if (handler_ != nullptr)
        handler_->SetOnError(ErrorCallback::Bind<&TGeneralErrorProvider::Broadcast>(this));
}

// The lock covers only the choice. Callers use the reference after it is released, so an installed
// handler has to live until the reports running through it are done.
TErrorHandlerAbstract& TGeneralErrorProvider::GetHandler() {
    std::lock_guard guard(handlerLock_);
    if (handler_ != nullptr)
        return *handler_;
    return defaultHandler_;
}

void TGeneralErrorProvider::Broadcast(ErrorLevel level, const std::u16string& location,
                                      const std::u16string& message) {
    std::lock_guard guard(customersLock_);
    // Looping over a copy keeps the iteration valid if a callback changes customers_, and the
    // shared pointers keep a customer removed meanwhile alive. Such a customer may still receive
    // this report.
    const std::vector<std::shared_ptr<TCustomer>> customers = customers_;
    for (const std::shared_ptr<TCustomer>& customer : customers) {
        if (!LevelInSet(customer->Levels, level) || !customer->Callback)
            continue;
        // One customer's exception must not keep the later ones from being called.
        try {
            customer->Callback(level, location, message);
        } catch (...) {
        }
    }
}

void TGeneralErrorProvider::Subscribe(const ErrorCallback& callback, ErrorLevelSet levels) {
    std::lock_guard guard(customersLock_);
    // Duplicates are not looked for: a callback subscribed twice is called twice for a matching
    // report, and each Unsubscribe removes only the first match.
    customers_.push_back(std::make_shared<TCustomer>(TCustomer{callback, levels}));
}

void TGeneralErrorProvider::Unsubscribe(const ErrorCallback& callback) {
    std::lock_guard guard(customersLock_);
    for (auto it = customers_.begin(); it != customers_.end(); ++it) {
        if ((*it)->Callback.SameAs(callback)) {
            customers_.erase(it);
            return;
        }
    }
}

TGeneralErrorProvider& GeneralError() {
    static TGeneralErrorProvider provider;
    return provider;
}

// ---- reporting ------------------------------------------------------------------

namespace {

// Creating the provider on first use must not disturb the error code being reported.
TErrorHandlerAbstract& CurrentHandler() {
    const DWORD lastError = GetLastError();
    TErrorHandlerAbstract& handler = GeneralError().GetHandler();
    SetLastError(lastError);
    return handler;
}

} // namespace

void ReportError(const std::u16string& text, DWORD code) {
    // The handler's Report lets nothing out, but creating the provider on first use happens before
    // it and can throw.
    try {
        CurrentHandler().Error(text, code);
    } catch (...) {
    }
}

void ReportErrorCode(DWORD code) {
    try {
        CurrentHandler().ErrorCode(code);
    } catch (...) {
    }
}

void ReportWarning(const std::u16string& text, DWORD code) {
    try {
        CurrentHandler().Warning(text, code);
    } catch (...) {
    }
}

void ReportWarningCode(DWORD code) {
    try {
        CurrentHandler().WarningCode(code);
    } catch (...) {
    }
}

void ReportDebug(const std::u16string& text) {
    try {
        CurrentHandler().Debug(text);
    } catch (...) {
    }
}

namespace {

std::mutex& ReportLineLock() {
    // A function-local static exists from its first use, so lines can be written during static
    // initialisation too.
    static std::mutex lock;
    return lock;
}

TReportLineWriter& ReportLineWriter() {
    static TReportLineWriter writer;
    return writer;
}

void WriteReportLine(const std::string& line) {
    // Held while the writer runs, so lines come out one at a time. The mutex is not recursive: a
    // writer must not itself cause another report line on this thread.
    std::lock_guard<std::mutex> guard(ReportLineLock());
    if (ReportLineWriter()) {
        ReportLineWriter()(line);
        return;
    }
    std::fprintf(stderr, "%s\n", line.c_str());
}

} // namespace

TReportLineRedirect::TReportLineRedirect(TReportLineWriter writer) : previous_(std::move(writer)) {
    std::lock_guard<std::mutex> guard(ReportLineLock());
    // After the swap previous_ holds the writer that was active before, or an empty one, which
    // stands for stderr.
    std::swap(ReportLineWriter(), previous_);
}

TReportLineRedirect::~TReportLineRedirect() {
    std::lock_guard<std::mutex> guard(ReportLineLock());
    // Nested redirects must end in reverse order. If A is set, then B, and A ends first, stderr
    // becomes active while B still exists, and B's end then puts A's writer back.
    std::swap(ReportLineWriter(), previous_);
}

// The pointer program is captured, not its text, so the string must stay valid as long as reports
// can arrive. Calling this twice prints each matching report twice.
void ShowReportsOnStderr(const char* program) {
    static const char kStderrCustomer = 0;
    GeneralError().Subscribe(
        ErrorCallback(&kStderrCustomer,
                      [program](ErrorLevel level, const std::u16string& location,
                                const std::u16string& message) {
                          WriteReportLine(std::string(program) + ": " +
                                          ToUtf8(ErrorLevelName(level)) + ": " + ToUtf8(message) +
                                          " [" + ToUtf8(location) + "]");
                      }),
        MakeLevelSet({elWarning, elError, elFatal}));
}

} // namespace vm
