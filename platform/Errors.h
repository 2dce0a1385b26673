// Error reporting: errors that must not stop a sweep are reported, not raised. Every part
// reports through the process-wide provider GeneralError(), which hands each report to its
// current handler; the default handler has the crash reporter write a bug report for
// serious reports, finds the code location in it and passes level, location and message
// to the provider, which forwards them to every customer that subscribed to the level.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/CrashReporter.h"
#include "platform/WinTypes.h"

namespace vm {

// ---- levels ---------------------------------------------------------------------

using ErrorLevel = std::uint8_t;
inline constexpr ErrorLevel elMessage = 0;
inline constexpr ErrorLevel elWarning = 1;
inline constexpr ErrorLevel elError = 2;
inline constexpr ErrorLevel elFatal = 3;
inline constexpr ErrorLevel elDebug = 4;

inline constexpr std::array<std::u16string_view, 5> kErrorLevelNames = {
    u"Message", u"Warning", u"Error", u"Fatal", u"Debug"};

// The level's name; empty for levels that have none.
constexpr std::u16string_view ErrorLevelName(ErrorLevel level) {
    return level < kErrorLevelNames.size() ? kErrorLevelNames[level] : std::u16string_view{};
}

// A set of the levels 0..7, one bit each; higher levels belong to no set.
using ErrorLevelSet = std::uint8_t;
inline constexpr ErrorLevelSet kAllErrorLevels = 0xFF;

constexpr ErrorLevelSet MakeLevelSet(std::initializer_list<ErrorLevel> levels) {
    ErrorLevelSet set = 0;
    for (const ErrorLevel level : levels)
        if (level < 8)
            set = static_cast<ErrorLevelSet>(set | (1u << level));
    return set;
}

constexpr bool LevelInSet(ErrorLevelSet set, ErrorLevel level) {
    return level < 8 && (set >> level & 1u) != 0;
}

// ---- callbacks ------------------------------------------------------------------

// Where finished reports go: (level, location, message). Besides the callable it carries
// an identity, an object and a code address, so that Unsubscribe can find "the same
// callback" again:
//  - Bind<&C::Method>(object) is identified by the method and the object, as a method
//    pointer would be;
//  - ErrorCallback(owner, callable, tag) is identified by owner and tag; an owner that
//    subscribes several callables gives each its own tag (the address of anything).
class ErrorCallback {
public:
    using Function = std::function<void(ErrorLevel level, const std::u16string& location,
                                        const std::u16string& message)>;

    ErrorCallback() = default;
    ErrorCallback(const void* owner, Function function, const void* tag = nullptr)
        : function_(std::move(function)), object_(owner), code_(tag) {}

    template <auto Method, class C> static ErrorCallback Bind(C* object) {
        return ErrorCallback(
            object,
            [object](ErrorLevel level, const std::u16string& location,
                     const std::u16string& message) {
                (object->*Method)(level, location, message);
            },
            &kMethodTag<Method>);
    }

    explicit operator bool() const { return static_cast<bool>(function_); }
    void operator()(ErrorLevel level, const std::u16string& location,
                    const std::u16string& message) const {
        function_(level, location, message);
    }
    // Same code and object.
    bool SameAs(const ErrorCallback& other) const {
        return object_ == other.object_ && code_ == other.code_;
    }
    const void* Object() const { return object_; }
    const void* Code() const { return code_; }

private:
    // One distinct address per bound method.
    template <auto Method> static inline char kMethodTag = 0;

    Function function_;
    const void* object_ = nullptr;
    const void* code_ = nullptr;
};

// ---- handlers -------------------------------------------------------------------

class TErrorHandlerAbstract {
public:
    virtual ~TErrorHandlerAbstract() = default;

    virtual bool GetAutoSave() = 0;
    virtual std::u16string GetBugReportFile() = 0;
    virtual DWORD GetBugReportMaxSize() = 0;
    virtual ErrorLevel GetReportLevel() = 0;
    virtual void SetAutoSave(bool value) = 0;
    virtual void SetBugReportFile(const std::u16string& path) = 0;
    virtual void SetBugReportMaxSize(DWORD bytes) = 0;
    virtual void SetReportLevel(ErrorLevel level) = 0;
    virtual ErrorCallback GetOnError() = 0;
    virtual void SetOnError(const ErrorCallback& callback) = 0;
    virtual std::int16_t GetDebugLogging() = 0;
    virtual void SetDebugLogging(std::int16_t value) = 0;
    // The crash reporter's exception-handler callback.
    virtual void DoOnError(std::u16string& bugReport, bool& handled) = 0;
    virtual void Fatal(const std::u16string& text, DWORD code) = 0;
    virtual void FatalCode(DWORD code) = 0;
    virtual void Error(const std::u16string& text, DWORD code) = 0;
    virtual void ErrorCode(DWORD code) = 0;
    virtual void Warning(const std::u16string& text, DWORD code) = 0;
    virtual void WarningCode(DWORD code) = 0;
    virtual void Message(const std::u16string& text) = 0;
    virtual void Debug(const std::u16string& text) = 0;
};

// What the last bug report told the default handler (valid only inside one report, or
// until the next one).
struct ErrorLocation {
    bool valid = false;
    std::u16string unitName;
    std::u16string className;
    std::u16string methodName;
    DWORD line = 0;
    std::u16string exceptionClass;
    std::u16string messageText;
};

class TDefaultErrorHandler : public TErrorHandlerAbstract {
public:
    // Sets the crash reporter up (auto-save, "<program folder>/bugreport.txt", 1 MiB) and
    // registers DoOnError with it; the report level starts at 2, debug logging at 0.
    TDefaultErrorHandler();
    ~TDefaultErrorHandler() override;
    TDefaultErrorHandler(const TDefaultErrorHandler&) = delete;
    TDefaultErrorHandler& operator=(const TDefaultErrorHandler&) = delete;

    bool GetAutoSave() override;
    std::u16string GetBugReportFile() override;
    DWORD GetBugReportMaxSize() override;
    ErrorLevel GetReportLevel() override;
    void SetAutoSave(bool value) override;
    void SetBugReportFile(const std::u16string& path) override;
    void SetBugReportMaxSize(DWORD bytes) override;
    void SetReportLevel(ErrorLevel level) override;
    ErrorCallback GetOnError() override;
    void SetOnError(const ErrorCallback& callback) override;
    std::int16_t GetDebugLogging() override;
    void SetDebugLogging(std::int16_t value) override;
    // Takes the bug report apart: exception class, message and the first stack frame
    // outside the unit "Errors". Failures are written in front of the report text.
    // A report that arrives while another thread is reporting through this handler is
    // not this handler's and is left alone.
    void DoOnError(std::u16string& bugReport, bool& handled) override;
    void Fatal(const std::u16string& text, DWORD code) override;
    void FatalCode(DWORD code) override;
    void Error(const std::u16string& text, DWORD code) override;
    void ErrorCode(DWORD code) override;
    void Warning(const std::u16string& text, DWORD code) override;
    void WarningCode(DWORD code) override;
    void Message(const std::u16string& text) override;
    void Debug(const std::u16string& text) override;

    // The fields the last bug report filled.
    ErrorLocation Location() const;

private:
    // Never raises.
    void Report(ErrorLevel level, const std::u16string& text, DWORD code) noexcept;

    bool locationValid_ = false;
    std::u16string unitName_;
    std::u16string className_;
    std::u16string methodName_;
    DWORD line_ = 0;
    std::u16string exceptionClass_;
    std::u16string messageText_;
    // Recursive as a customer may report again from within a report on the same thread.
    mutable std::recursive_mutex lock_;
    std::atomic<ErrorLevel> reportLevel_{elError};
    mutable std::mutex onErrorLock_; // kept apart from lock_ so SetOnError never waits on a report
    ErrorCallback onError_;
    std::atomic<std::int16_t> debugLogging_{0};
    CrashReporter::CallbackId registration_ = 0;
};

// ---- the provider ---------------------------------------------------------------

class TErrorProviderAbstract {
public:
    virtual ~TErrorProviderAbstract() = default;

    virtual void SetHandler(TErrorHandlerAbstract* handler) = 0;
    virtual TErrorHandlerAbstract& GetHandler() = 0;
    virtual void Broadcast(ErrorLevel level, const std::u16string& location,
                           const std::u16string& message) = 0;
    virtual void Subscribe(const ErrorCallback& callback, ErrorLevelSet levels) = 0;
    virtual void Unsubscribe(const ErrorCallback& callback) = 0;
};

struct TCustomer {
    ErrorCallback Callback;
    ErrorLevelSet Levels = 0;
};

class TGeneralErrorProvider : public TErrorProviderAbstract {
public:
    TGeneralErrorProvider();
    ~TGeneralErrorProvider() override;
    TGeneralErrorProvider(const TGeneralErrorProvider&) = delete;
    TGeneralErrorProvider& operator=(const TGeneralErrorProvider&) = delete;

    // Installs a handler (not owned); nullptr goes back to the default handler.
    void SetHandler(TErrorHandlerAbstract* handler) override;
    // The installed handler, or the default one.
    TErrorHandlerAbstract& GetHandler() override;
    // Calls every customer subscribed to the level, in order; a customer that raises is
    // skipped.
    void Broadcast(ErrorLevel level, const std::u16string& location,
                   const std::u16string& message) override;
    void Subscribe(const ErrorCallback& callback, ErrorLevelSet levels) override;
    // Removes the first customer with the same callback (code and object).
    void Unsubscribe(const ErrorCallback& callback) override;

    TDefaultErrorHandler& DefaultHandler() { return defaultHandler_; }

private:
    std::recursive_mutex customersLock_;
    std::recursive_mutex handlerLock_;
    // Shared so that a broadcast can go on over its own copy of the list when a customer
    // unsubscribes from inside its callback.
    std::vector<std::shared_ptr<TCustomer>> customers_;
    TDefaultErrorHandler defaultHandler_;
    TErrorHandlerAbstract* handler_ = nullptr;
};

// The process-wide provider, created on first use and destroyed at exit.
TGeneralErrorProvider& GeneralError();

// The ways the rest of the program reports, through GeneralError()'s current handler.
// None of them raises.
void ReportError(const std::u16string& text, DWORD code = 0);
void ReportErrorCode(DWORD code);
void ReportWarning(const std::u16string& text, DWORD code = 0);
void ReportWarningCode(DWORD code);
void ReportDebug(const std::u16string& text);

// Shows every warning and error reported anywhere on stderr as
// "program: level: message [location]", for the command-line programs.
void ShowReportsOnStderr(const char* program);

// Where the lines of ShowReportsOnStderr go (without their line end), from any thread: a
// console front end that keeps a redrawn status line on stderr takes them, so that each
// starts on a line of its own. While a redirect lives its writer gets them; its end gives
// them back to whoever had them before. Redirects nest like scopes.
using TReportLineWriter = std::function<void(const std::string& line)>;
class TReportLineRedirect {
public:
    explicit TReportLineRedirect(TReportLineWriter writer);
    ~TReportLineRedirect();
    TReportLineRedirect(const TReportLineRedirect&) = delete;
    TReportLineRedirect& operator=(const TReportLineRedirect&) = delete;

private:
    TReportLineWriter previous_;
};

} // namespace vm
