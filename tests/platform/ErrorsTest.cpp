/*
 * Drives error reports from a Report call to what comes out of them. A call reaches the handler of
 * the process-wide provider, which, depending on the report level, writes a bug report and takes
 * the location from its call stack, then broadcasts level, location and message to the
 * subscribers. The fixture's recorder is one of these, and the tests compare what it got with the
 * bug report read back from disk. Handler, settings and report file are shared by the whole
 * process, so each fixture test starts by redirecting them and ends by restoring them. The last
 * tests cover symbol names, exception descriptions and crashes in a child process.
 */
#include "platform/Errors.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/CrashReporter.h"
#include "platform/Exceptions.h"
#include "platform/Unicode.h"
#include "platform/host/Host.h"

namespace vm {
namespace {

namespace fs = std::filesystem;

// One delivered report, with its UTF-16 texts turned into UTF-8 so that they compare with plain
// literals and print readably.
struct Delivery {
    ErrorLevel level;
    std::string location;
    std::string message;
};

// A callback is bound to the address of this object, so a Recorder must not move while subscribed
// and must be unsubscribed before it dies. OnError takes no lock and counts on deliveries coming
// one at a time, also in the test with several threads.
struct Recorder {
    std::vector<Delivery> got;
    void OnError(ErrorLevel level, const std::u16string& location, const std::u16string& message) {
        got.push_back({level, U8(location), U8(message)});
    }
    // Builds a new callback on each call. Unsubscribe finds the subscribed one because both are
    // bound to the same object and method, so nobody has to keep the first.
    ErrorCallback Callback() { return ErrorCallback::Bind<&Recorder::OnError>(this); }
};

// Gives an empty string for a missing file instead of failing, so a report that was not written
// shows up as a wrong count or a text not found. Binary mode keeps the string as long as the file,
// which the size checks rely on.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// Compares text with a pattern in which '9' stands for a decimal digit and 'f' for a
// lower-case hexadecimal one.
bool HasShape(const std::string& text, const std::string& pattern) {
    // Equal lengths also make the index below valid for the pattern.
    if (text.size() != pattern.size())
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool digit = c >= '0' && c <= '9';
        // A '9' or 'f' in the pattern cannot stand for itself: "0xff" accepts "0x1a" and "0x07"
        // but not "0x1A".
        if (pattern[i] == '9'   ? !digit
            : pattern[i] == 'f' ? !(digit || (c >= 'a' && c <= 'f'))
                                : c != pattern[i])
            return false;
    }
    return true;
}

// Searches on from one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa".
std::size_t CountOf(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
        ++count;
    return count;
}

// Every test reports through the process-wide provider with its bug report file in a
// private temporary folder, and leaves the provider as it found it.
class ErrorsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "errors-test-XXXXXX").string();
        // mkdtemp replaces the X's in place, so it needs a writable string and the folder name is
        // taken from it afterwards. A failed ASSERT here makes gtest skip the test body.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        bugReport_ = folder_ / "bugreport.txt";
        handler_.SetBugReportFile(FromUtf8(bugReport_.string()));
        saved_ = {handler_.GetAutoSave(), handler_.GetBugReportMaxSize(), handler_.GetReportLevel(),
                  handler_.GetOnError()};
        GeneralError().Subscribe(recorder_.Callback(), kAllErrorLevels);
        // A report with neither text nor code falls back on the last error, so a value left by
        // earlier code would change its message.
        SetLastError(0);
    }

    void TearDown() override {
        // The subscription points into this test object, which is destroyed after TearDown; left
        // in place, the next broadcast would call a dead recorder.
        GeneralError().Unsubscribe(recorder_.Callback());
        // Comes before the settings are put back, because exchanging handlers also changes their
        // OnError callbacks.
        GeneralError().SetHandler(nullptr);
        handler_.SetAutoSave(saved_.autoSave);
        handler_.SetBugReportMaxSize(saved_.maxSize);
        handler_.SetReportLevel(saved_.reportLevel);
        handler_.SetOnError(saved_.onError);
        handler_.SetDebugLogging(0);
        // The file name is not restored. It now names a path in the folder removed below, where no
        // file can be created, so late reports do not land beside the program.
        handler_.SetBugReportFile(FromUtf8((folder_ / "late-reports.txt").string()));
        // With an error code, remove_all reports a failed deletion there and does not throw out of
        // TearDown.
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    std::string BugReport() const { return ReadFile(bugReport_); }

    // SetUp fills this by position, so the fields must keep the order of the values there.
    struct Saved {
        bool autoSave;
        DWORD maxSize;
        ErrorLevel reportLevel;
        ErrorCallback onError;
    };

    // Bound once to the provider's own handler; it goes on naming that one while a test has a
    // custom handler installed.
    TDefaultErrorHandler& handler_ = GeneralError().DefaultHandler();
    Recorder recorder_;
    fs::path folder_;
    fs::path bugReport_;
    Saved saved_{};
};

// Reports from a routine of its own, kept out of line so that its frame is the first one
// outside the unit Errors; returns the line of the report call.
struct LocationProbe {
    [[gnu::noinline]] static int Fire() {
        ReportError(u"probe", 0);
        return __LINE__ - 1;
    }
};

TEST_F(ErrorsTest, LevelOperationsDeliverTextCodeAndLocation) {
    // The wording belongs to the host, so it is looked up and not written out.
    const std::string denied = U8(host::SystemMessage(ERROR_ACCESS_DENIED));
    const std::string notFound = U8(host::SystemMessage(ERROR_FILE_NOT_FOUND));
    struct Case {
        const char* name;
        std::function<void()> report;
        ErrorLevel level;
        std::string message;
        bool located; // a bug report was made and named the location
    };
    // Code and location go together: a report that makes a bug report gets its code appended, so
    // "disk gone" with 21 becomes "disk gone (21)", while the warning "careful" with 7 stays
    // "careful". A code of 0 adds nothing.
    const std::vector<Case> cases = {
        {"error without text takes the last error", [] { ReportError(u"", 0); }, elError,
         denied + " (5)", true},
        {"error with text and code", [] { ReportError(u"disk gone", 21); }, elError,
         "disk gone (21)", true},
        {"error with text only", [] { ReportError(u"plain", 0); }, elError, "plain", true},
        {"error code", [] { ReportErrorCode(ERROR_FILE_NOT_FOUND); }, elError, notFound + " (2)",
         true},
        {"fatal without text takes the last error", [this] { handler_.Fatal(u"", 0); }, elFatal,
         denied + " (5)", true},
        {"fatal code", [this] { handler_.FatalCode(ERROR_FILE_NOT_FOUND); }, elFatal,
         notFound + " (2)", true},
        {"warning keeps no code without a location", [] { ReportWarning(u"careful", 7); },
         elWarning, "careful", false},
        {"warning without text ignores the last error", [] { ReportWarning(u"", 0); }, elWarning,
         "", false},
        {"warning code", [] { ReportWarningCode(ERROR_FILE_NOT_FOUND); }, elWarning, notFound,
         false},
        {"message", [this] { handler_.Message(u"note"); }, elMessage, "note", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recorder_.got.clear();
        std::error_code ignored;
        // Clears away the previous case's report, so that the count of one and the check for no
        // file speak of this case alone. The first case has nothing to remove, which the error
        // code variant accepts.
        fs::remove(bugReport_, ignored);
        // Set just before the report so that the file removal cannot disturb it. Cases that fall
        // back on it must show " (5)"; the others must not.
        SetLastError(ERROR_ACCESS_DENIED);
        c.report();
        // Stops here on a wrong count, since the lines below index the first delivery.
        ASSERT_EQ(recorder_.got.size(), 1u);
        EXPECT_EQ(recorder_.got[0].level, c.level);
        EXPECT_EQ(recorder_.got[0].message, c.message);
        if (c.located) {
            // Where exactly depends on inlining and tail calls in these lambdas; the probe
            // test below pins the location down.
            EXPECT_NE(recorder_.got[0].location, "<unknown>");
            EXPECT_EQ(CountOf(BugReport(), std::string(kBugReportMarker)), 1u);
        } else {
            EXPECT_EQ(recorder_.got[0].location, "<unknown>");
            EXPECT_FALSE(fs::exists(bugReport_));
        }
    }
}

TEST_F(ErrorsTest, LocationIsFirstFrameOutsideErrors) {
    const int line = LocationProbe::Fire();
    ASSERT_EQ(recorder_.got.size(), 1u);
    // The location is unit, class, method and line joined by dots; the unit is the source file's
    // name without its extension, and the namespaces are left out.
    EXPECT_EQ(recorder_.got[0].location, "ErrorsTest.LocationProbe.Fire." + std::to_string(line));
    EXPECT_EQ(recorder_.got[0].message, "probe");

    // Holds the parts of the latest report, so it has to be read before another one is made.
    const ErrorLocation where = handler_.Location();
    EXPECT_TRUE(where.valid);
    EXPECT_EQ(U8(where.unitName), "ErrorsTest");
    EXPECT_EQ(U8(where.className), "LocationProbe");
    EXPECT_EQ(U8(where.methodName), "Fire");
    EXPECT_EQ(where.line, static_cast<DWORD>(line));

    // The report itself holds the frames of Errors above the probe's.
    const std::string report = BugReport();
    // The blanks make this match the unit Errors as a whole word and not the start of ErrorsTest.
    const auto errorsFrame = report.find(" Errors ");
    const auto probeFrame = report.find("LocationProbe.Fire");
    ASSERT_NE(errorsFrame, std::string::npos) << report;
    ASSERT_NE(probeFrame, std::string::npos) << report;
    // The stack is listed from the innermost call outwards, so the reporting code stands before
    // its caller.
    EXPECT_LT(errorsFrame, probeFrame);
}

TEST_F(ErrorsTest, ReportsFromManyThreadsKeepTheirLocations) {
    // Every thread stores the same number, so it does not matter which store comes last; the
    // atomic only prevents a data race.
    std::atomic<int> line{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&line] {
            for (int i = 0; i < 10; ++i)
                line = LocationProbe::Fire();
        });
    // The recorder has no lock, so its deliveries may be read only once all threads have ended.
    for (std::thread& thread : threads)
        thread.join();
    ASSERT_EQ(recorder_.got.size(), 40u);
    for (const Delivery& delivery : recorder_.got)
        EXPECT_EQ(delivery.location, "ErrorsTest.LocationProbe.Fire." + std::to_string(line));
    // No report may have been trimmed away: at a limit of 0x100000 bytes, 40 reports have room for
    // about 26000 bytes each.
    EXPECT_EQ(CountOf(BugReport(), std::string(kBugReportMarker)), 40u);
}

TEST_F(ErrorsTest, PendingExceptionGivesTheMessage) {
    try {
        throw EWideOSError(u"boom", ERROR_ACCESS_DENIED);
    } catch (...) {
        // Differs from the code in the exception, so a message built from the wrong source would
        // be noticed.
        SetLastError(ERROR_FILE_NOT_FOUND);
        ReportWarning(u"", 0);  // no bug report: the message comes from the exception
        ReportError(u"", 0);    // from the bug report, and the last error stays unused
        ReportError(u"own", 0); // a text wins
    }
    ASSERT_EQ(recorder_.got.size(), 3u);
    EXPECT_EQ(recorder_.got[0].message, "boom");
    EXPECT_EQ(recorder_.got[0].location, "<unknown>");
    // Plain "boom" means that neither the exception's own code 5 nor the last error 2 was
    // appended.
    EXPECT_EQ(recorder_.got[1].message, "boom");
    EXPECT_NE(recorder_.got[1].location, "<unknown>");
    EXPECT_EQ(recorder_.got[2].message, "own");
    // The last report used its own text, yet the pending exception was still recorded with it.
    EXPECT_EQ(U8(handler_.Location().exceptionClass), "EWideOSError");

    const std::string report = BugReport();
    // Matching both lines with their line breaks shows that they are adjacent and that nothing
    // follows the message.
    EXPECT_NE(report.find("\nexception class   : EWideOSError\nexception message : boom\n"),
              std::string::npos)
        << report;
}

TEST_F(ErrorsTest, DebugReportsNeedDebugLogging) {
    ReportDebug(u"hidden");
    EXPECT_TRUE(recorder_.got.empty());

    // Switching logging on delivers a notice of its own, which is why one visible ReportDebug
    // makes two deliveries.
    handler_.SetDebugLogging(1);
    ReportDebug(u"shown");
    handler_.SetDebugLogging(0);
    ReportDebug(u"hidden again");

    ASSERT_EQ(recorder_.got.size(), 2u);
    EXPECT_EQ(recorder_.got[0].level, elDebug);
    EXPECT_EQ(recorder_.got[0].location, "<unknown>");
    EXPECT_EQ(recorder_.got[0].message, "Debug Logging activated");
    EXPECT_EQ(recorder_.got[1].message, "shown");
    // Debug reports never make a bug report, whatever the report level.
    handler_.SetReportLevel(elMessage);
    handler_.SetDebugLogging(-1);
    EXPECT_FALSE(fs::exists(bugReport_));
}

TEST_F(ErrorsTest, ReportLevelDecidesWhoGetsABugReport) {
    // At elWarning a warning makes a bug report too and so gains its location and code: "now
    // located" with 3 arrives as "now located (3)". At elFatal an error makes none, and its 3 is
    // dropped.
    handler_.SetReportLevel(elWarning);
    ReportWarning(u"now located", 3);
    handler_.SetReportLevel(elFatal);
    ReportError(u"not located", 3);
    ASSERT_EQ(recorder_.got.size(), 2u);
    EXPECT_TRUE(recorder_.got[0].location.starts_with("ErrorsTest."));
    EXPECT_EQ(recorder_.got[0].message, "now located (3)");
    EXPECT_EQ(recorder_.got[1].location, "<unknown>");
    EXPECT_EQ(recorder_.got[1].message, "not located");
    EXPECT_EQ(CountOf(BugReport(), std::string(kBugReportMarker)), 1u);
}

TEST_F(ErrorsTest, CustomersGetOnlyTheirLevels) {
    Recorder warnings;
    GeneralError().Subscribe(warnings.Callback(), MakeLevelSet({elWarning}));
    ReportError(u"e", 0);
    ReportWarning(u"w", 0);
    // Calls Broadcast directly, past the handler, as the Report functions offer no such level.
    GeneralError().Broadcast(9, u"here", u"beyond the set");
    // Has to happen before the local recorder goes out of scope; it also lets the next warning
    // show that nothing more arrives there.
    GeneralError().Unsubscribe(warnings.Callback());
    ReportWarning(u"after", 0);

    ASSERT_EQ(warnings.got.size(), 1u);
    EXPECT_EQ(warnings.got[0].message, "w");
    // These are "e", "w" and "after".
    EXPECT_EQ(recorder_.got.size(), 3u); // level 9 is in no set, not even the full one
}

TEST_F(ErrorsTest, UnsubscribeRemovesTheFirstSameCallback) {
    int calls = 0;
    // Only the addresses of the two owners matter, as identities; their equal values play no part.
    const int ownerA = 0;
    const int ownerB = 0;
    const auto count = [&calls](ErrorLevel, const std::u16string&, const std::u16string&) {
        ++calls;
    };
    GeneralError().Subscribe(ErrorCallback(&ownerA, count), kAllErrorLevels);
    GeneralError().Subscribe(ErrorCallback(&ownerA, count), kAllErrorLevels);
    GeneralError().Subscribe(ErrorCallback(&ownerB, count), kAllErrorLevels);

    // Matching ignores the function, so nullptr will do. One of the two entries for ownerA goes,
    // leaving one for each owner, hence two calls.
    GeneralError().Unsubscribe(ErrorCallback(&ownerA, nullptr));
    GeneralError().Broadcast(elMessage, u"", u"");
    EXPECT_EQ(calls, 2);

    GeneralError().Unsubscribe(ErrorCallback(&ownerA, nullptr, &ownerB)); // other code: no match
    // The mismatch above must have left this entry in place; after these two removals no entry
    // refers to the local counter any more.
    GeneralError().Unsubscribe(ErrorCallback(&ownerA, nullptr));
    GeneralError().Unsubscribe(ErrorCallback(&ownerB, nullptr));
    calls = 0;
    GeneralError().Broadcast(elMessage, u"", u"");
    EXPECT_EQ(calls, 0);
}

TEST_F(ErrorsTest, BroadcastSkipsCustomersThatRaise) {
    const int owner = 0;
    const auto throwsStd = [](ErrorLevel, const std::u16string&, const std::u16string&) {
        throw std::runtime_error("customer failed");
    };
    const auto throwsOther = [](ErrorLevel, const std::u16string&, const std::u16string&) {
        throw 42;
    };
    // Subscribed again after the two throwing customers, so that in order of subscription their
    // failures come before its delivery.
    GeneralError().Unsubscribe(recorder_.Callback());
    // Both callbacks share an owner, so the third argument, the address of the lambda, tells them
    // apart when they are unsubscribed. One throws a std::exception and the other an int, which
    // only a catch-all handler stops.
    GeneralError().Subscribe(ErrorCallback(&owner, throwsStd, &throwsStd), kAllErrorLevels);
    GeneralError().Subscribe(ErrorCallback(&owner, throwsOther, &throwsOther), kAllErrorLevels);
    GeneralError().Subscribe(recorder_.Callback(), kAllErrorLevels);

    EXPECT_NO_THROW(ReportWarning(u"still delivered", 0));
    GeneralError().Unsubscribe(ErrorCallback(&owner, nullptr, &throwsStd));
    GeneralError().Unsubscribe(ErrorCallback(&owner, nullptr, &throwsOther));

    ASSERT_EQ(recorder_.got.size(), 1u);
    EXPECT_EQ(recorder_.got[0].message, "still delivered");
}

TEST_F(ErrorsTest, FailingOnErrorFallsBackToABugReport) {
    // Replaces the callback that broadcasts to the subscribers, so the recorder gets nothing in
    // this test.
    handler_.SetOnError(
        ErrorCallback(this, [](ErrorLevel, const std::u16string&, const std::u16string&) {
            throw WideException("handler target failed");
        }));
    EXPECT_NO_THROW(ReportError(u"lost", 0));
    EXPECT_NO_THROW(ReportWarning(u"lost too", 0));
    // The error made one bug report for itself and one for the failure; the warning only
    // the one for the failure, which names the exception.
    const std::string report = BugReport();
    EXPECT_EQ(CountOf(report, std::string(kBugReportMarker)), 3u);
    // The remaining report is the one for "lost" itself, made before the callback threw and so
    // without an exception.
    EXPECT_EQ(CountOf(report, "exception message : handler target failed"), 2u);
    EXPECT_TRUE(recorder_.got.empty());
}

// Overrides Error alone, so the prefix shows that ReportError goes through the virtual method of
// the installed handler.
class PrefixingHandler : public TDefaultErrorHandler {
public:
    void Error(const std::u16string& text, DWORD code) override {
        // The qualified call leaves the rest of the work to the base class; without it the method
        // would call itself forever.
        TDefaultErrorHandler::Error(u"custom: " + text, code);
    }
};

TEST_F(ErrorsTest, SetHandlerInstallsAndRemovesACustomHandler) {
    // Must outlive its installation, as the provider refers to it by address; SetHandler(nullptr)
    // below ends that before the scope does.
    PrefixingHandler custom;
    // A new handler sets the crash reporter up afresh; keep the reports in our folder.
    custom.SetBugReportFile(FromUtf8(bugReport_.string()));
    EXPECT_EQ(&GeneralError().GetHandler(), &handler_);

    GeneralError().SetHandler(&custom);
    EXPECT_EQ(&GeneralError().GetHandler(), &custom);
    // Installing a handler connects its OnError to the provider's Broadcast, the way its reports
    // reach the subscribers; removing it cuts that connection again.
    EXPECT_TRUE(custom.GetOnError().SameAs(
        ErrorCallback::Bind<&TGeneralErrorProvider::Broadcast>(&GeneralError())));
    ReportError(u"first", 0);

    GeneralError().SetHandler(nullptr);
    EXPECT_FALSE(custom.GetOnError());
    EXPECT_EQ(&GeneralError().GetHandler(), &handler_);
    ReportError(u"second", 0);

    ASSERT_EQ(recorder_.got.size(), 2u);
    EXPECT_EQ(recorder_.got[0].message, "custom: first");
    EXPECT_EQ(recorder_.got[1].message, "second");
}

TEST_F(ErrorsTest, NewHandlerSetsUpTheCrashReporter) {
    TDefaultErrorHandler fresh;
    EXPECT_TRUE(fresh.GetAutoSave());
    EXPECT_EQ(fresh.GetBugReportMaxSize(), 0x100000u);
    EXPECT_EQ(U8(fresh.GetBugReportFile()), host::ProgramFolder() + "/bugreport.txt");
    EXPECT_EQ(fresh.GetReportLevel(), elError);
    EXPECT_EQ(fresh.GetDebugLogging(), 0);
    EXPECT_FALSE(fresh.GetOnError());
    // Settings are the crash reporter's, shared by every handler.
    fresh.SetBugReportFile(FromUtf8(bugReport_.string()));
    EXPECT_EQ(handler_.GetBugReportFile(), FromUtf8(bugReport_.string()));

    const std::u16string longName(300, u'x');
    fresh.SetBugReportFile(longName);
    // File names are cut to 255 characters: of the 300 here the first 255 stay.
    EXPECT_EQ(fresh.GetBugReportFile(), longName.substr(0, 255));
    fresh.SetBugReportFile(FromUtf8(bugReport_.string()));
}

TEST_F(ErrorsTest, BugReportFileLayout) {
    LocationProbe::Fire();
    const std::string report = BugReport();
    std::vector<std::string> lines;
    std::istringstream in(report);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    // Eight header lines and at least one stack frame.
    ASSERT_GE(lines.size(), 9u) << report;
    EXPECT_TRUE(lines[0].starts_with(kBugReportMarker));
    EXPECT_TRUE(HasShape(lines[1], "date/time         : 9999-99-99 99:99:99 UTC")) << lines[1];
    EXPECT_EQ(lines[2], "program           : " + host::ProgramPath());
    EXPECT_EQ(lines[3], "process id        : " + std::to_string(host::GetCurrentProcessId()));
    EXPECT_EQ(lines[4], "exception class   : ");
    EXPECT_EQ(lines[5], "exception message : ");
    EXPECT_TRUE(lines[6].starts_with("thread id         : ")) << lines[6];
    EXPECT_EQ(lines[7], "call stack        :");
    // address, module, unit, optional line, routine
    for (std::size_t i = 8; i < lines.size() && !lines[i].empty(); ++i) {
        std::istringstream frame(lines[i]);
        std::vector<std::string> words;
        for (std::string word; frame >> word;)
            words.push_back(word);
        ASSERT_GE(words.size(), 4u) << lines[i];
        EXPECT_TRUE(HasShape(words[0], "0xffffffffffffffff")) << lines[i];
        // An all-digit fourth word is taken as the line number, and then a fifth word, the
        // routine, must follow. Otherwise the fourth word is the routine itself.
        if (HasShape(words[3], std::string(words[3].size(), '9'))) {
            EXPECT_GE(words.size(), 5u) << lines[i];
        }
    }
    EXPECT_NE(report.find(" ErrorsTest "), std::string::npos);
    EXPECT_NE(report.find(" Errors "), std::string::npos);
}

TEST_F(ErrorsTest, BugReportFileKeepsWithinMaxSize) {
    LocationProbe::Fire();
    // Measured and not assumed, because the size depends on the stack and the paths of the
    // machine.
    const std::uintmax_t one = fs::file_size(bugReport_);
    fs::remove(bugReport_);

    // Room for two and a half reports: the oldest ones go, the newest two stay.
    const auto limit = static_cast<DWORD>(one * 5 / 2);
    handler_.SetBugReportMaxSize(limit);
    for (int i = 0; i < 5; ++i) {
        try {
            // The number in the message tells which reports survive the trimming.
            throw WideException("report " + std::to_string(i));
        } catch (...) {
            ReportError(u"", 0);
        }
    }
    std::string report = BugReport();
    EXPECT_LE(report.size(), limit);
    // Trimming removes whole reports, so the file still begins with a marker and not in the middle
    // of an old report.
    EXPECT_TRUE(report.starts_with(kBugReportMarker));
    EXPECT_EQ(CountOf(report, std::string(kBugReportMarker)), 2u);
    EXPECT_EQ(report.find("report 2"), std::string::npos);
    EXPECT_NE(report.find("report 3"), std::string::npos);
    EXPECT_NE(report.find("report 4"), std::string::npos);

    // A report larger than the limit on its own is cut to it.
    handler_.SetBugReportMaxSize(100);
    ReportError(u"huge", 0);
    report = BugReport();
    // The older reports are gone, and of the new one exactly the first 100 bytes remain, beginning
    // with the marker.
    EXPECT_EQ(report.size(), 100u);
    EXPECT_TRUE(report.starts_with(kBugReportMarker));

    // Without auto-save nothing is written.
    fs::remove(bugReport_);
    handler_.SetBugReportMaxSize(0);
    handler_.SetAutoSave(false);
    ReportError(u"kept in memory", 0);
    EXPECT_FALSE(fs::exists(bugReport_));
    ASSERT_FALSE(recorder_.got.empty());
    // Delivery to subscribers does not depend on the file being written.
    EXPECT_EQ(recorder_.got.back().message, "kept in memory");
}

// Trimming replaces the file in one step: the replacement keeps the file's permissions
// and nothing is left beside it.
TEST_F(ErrorsTest, TrimmedBugReportKeepsPermissionsAndLeavesNoTemporaryFile) {
    const std::string old = std::string(kBugReportMarker) + "\n" + std::string(9000, 'o') + "\n";
    std::ofstream(bugReport_, std::ios::binary) << old;
    // Under a usual umask a newly created file would be readable by others as well, so a
    // replacement that lost these permissions would be noticed.
    fs::permissions(bugReport_, fs::perms::owner_read | fs::perms::owner_write);
    // The old report fits on its own, but the 10 bytes left are too few for another one, so it has
    // to go as a whole.
    handler_.SetBugReportMaxSize(static_cast<DWORD>(old.size() + 10));

    try {
        throw WideException("pushes the old report out");
    } catch (...) {
        ReportError(u"", 0);
    }
    const std::string report = BugReport();
    EXPECT_EQ(report.find("ooo"), std::string::npos);
    EXPECT_TRUE(report.starts_with(kBugReportMarker));
    EXPECT_NE(report.find("pushes the old report out"), std::string::npos);
    EXPECT_EQ(fs::status(bugReport_).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_))
        names.push_back(entry.path().filename().string());
    // Comparing the complete folder listing makes any leftover file fail the test, whatever its
    // name.
    EXPECT_EQ(names, std::vector<std::string>{"bugreport.txt"});
}

TEST_F(ErrorsTest, DoOnErrorTakesTheReportApart) {
    // The blanks around the message are deliberate: the last check expects them trimmed.
    const std::string head = "==== bug report ====\nprogram           : kx\n"
                             "exception class   : EFOpenError\n"
                             "exception message :   cannot open  \n"
                             "thread id         : 12\ncall stack        :\n";
    struct Case {
        const char* name;
        std::string report;
        std::string unit, className, method;
        DWORD line;
    };
    // A frame is address, module, unit, an optional line number and the routine. The first dot in
    // the routine ends the class, so "TFoo.Bar.Baz qux" gives "TFoo" and "Bar.Baz qux"; without a
    // dot the class is empty, and without a number the line is 0. The first frame outside Errors
    // wins, so Main is not reached in the first case.
    const std::vector<Case> cases = {
        {"frames of Errors are skipped whatever their case",
         head + "0x1 kx Errors 10 TDefaultErrorHandler.Report\n0x2 kx errors 4 ReportError\n"
                "0x3 kx Scanner 245 TScanner.Sweep\n0x4 kx Main 1 main\n",
         "Scanner", "TScanner", "Sweep", 245},
        {"tabs separate words, a routine without a line is one word",
         head + "0x1\tkx\tUtil\tHelper more words\n", "Util", "", "Helper", 0},
        {"a frame without symbols", head + "0x1 libc.so.6 ? 0x00007f00\n", "?", "", "0x00007f00",
         0},
        {"the routine after a line is the trimmed rest",
         head + "0x1 kx Unit 7   TFoo.Bar.Baz qux  \n", "Unit", "TFoo", "Bar.Baz qux", 7},
        {"the label is found in any letter case",
         "EXCEPTION CLASS   : X\nexception message : m\n\n\n0x1 kx U 3 C.M\n", "U", "C", "M", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::u16string text = FromUtf8(c.report);
        // Starts as true so that the check below proves that DoOnError sets it to false.
        bool handled = true;
        handler_.DoOnError(text, handled);
        EXPECT_FALSE(handled);
        // A report that can be taken apart is left unchanged.
        EXPECT_EQ(U8(text), c.report);
        const ErrorLocation where = handler_.Location();
        EXPECT_TRUE(where.valid);
        EXPECT_EQ(U8(where.unitName), c.unit);
        EXPECT_EQ(U8(where.className), c.className);
        EXPECT_EQ(U8(where.methodName), c.method);
        EXPECT_EQ(where.line, c.line);
    }
    // Left by the last case of the table, whose label is written in capitals.
    EXPECT_EQ(U8(handler_.Location().exceptionClass), "X");
    EXPECT_EQ(U8(handler_.Location().messageText), "m");
    std::u16string text = FromUtf8(head + "0x1 kx U 3 C.M\n");
    bool handled = false;
    handler_.DoOnError(text, handled);
    EXPECT_EQ(U8(handler_.Location().exceptionClass), "EFOpenError");
    EXPECT_EQ(U8(handler_.Location().messageText), "cannot open");
}

TEST_F(ErrorsTest, DoOnErrorWritesItsFailureIntoTheReport) {
    // In turn: no class line to start from, no frame outside Errors, and nothing after the class
    // line.
    const std::vector<std::string> broken = {
        "no class line at all\n0x1 kx U 3 C.M\n",
        "exception class   : X\nexception message : m\n\n\n0x1 kx Errors 3 C.M\n",
        "exception class   : X\n",
    };
    for (const std::string& report : broken) {
        SCOPED_TRACE(report);
        // The handler is shared by all tests, so a valid location may remain from an earlier one;
        // starting a new report clears it.
        handler_.Message(u"a report starts with no location");
        std::u16string text = FromUtf8(report);
        bool handled = true;
        handler_.DoOnError(text, handled);
        EXPECT_FALSE(handled);
        EXPECT_FALSE(handler_.Location().valid);
        const std::string amended = U8(text);
        EXPECT_TRUE(amended.starts_with("Exception in Errors.TDefaultErrorHandler.DoOnError: "));
        // The failure is put in front on its own, and the original report follows it complete.
        EXPECT_TRUE(amended.ends_with("\n" + report));
    }
}

TEST(RoutineFromSymbolTest, DropsNamespacesAndParameters) {
    // Return types, parameters and the namespaces shown are dropped, while template arguments
    // stay. A lambda is named by the routine around it, so its operator() disappears, but a
    // class's own operator() stays, parentheses included. The signs in "operator<<" must not be
    // read as template brackets.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"vm::TDefaultErrorHandler::Report(unsigned char, std::__cxx11::basic_string<char16_t, "
         "std::char_traits<char16_t>, std::allocator<char16_t> > const&, unsigned int)",
         "TDefaultErrorHandler.Report"},
        {"vm::ReportError(std::u16string const&, unsigned int)", "ReportError"},
        {"vm::(anonymous namespace)::LocationProbe::Fire()", "LocationProbe.Fire"},
        {"(anonymous namespace)::Helper(int)", "Helper"},
        {"main", "main"},
        {"void vm::Walk<int>(int)", "Walk<int>"},
        {"vm::TScanner::Sweep()::{lambda(int)#1}::operator()(int) const", "TScanner.Sweep"},
        {"vm::TFoo::operator()(int)", "TFoo.operator()"},
        {"vm::TStream::operator<<(int)", "TStream.operator<<"},
        {"vm::TList<int>::Add(int)", "TList<int>.Add"},
        {"ErrorsTest_Location_Test::TestBody()", "ErrorsTest_Location_Test.TestBody"},
    };
    for (const auto& [symbol, routine] : cases)
        EXPECT_EQ(RoutineFromSymbol(symbol), routine) << symbol;
}

TEST(DescribeCurrentExceptionTest, NamesClassAndMessage) {
    // Outside a catch block there is no current exception to describe.
    EXPECT_FALSE(DescribeCurrentException().present);
    const auto describe = [](const std::function<void()>& raise) {
        try {
            raise();
        } catch (...) {
            // Has to run inside the handler, because the exception stops being the current one
            // when the block ends.
            return DescribeCurrentException();
        }
        return ExceptionDescription{};
    };
    const ExceptionDescription wide = describe([] { throw EFCreateError(u"no room"); });
    EXPECT_TRUE(wide.present);
    EXPECT_EQ(U8(wide.className), "EFCreateError");
    EXPECT_EQ(U8(wide.message), "no room");
    const ExceptionDescription standard = describe([] { throw std::out_of_range("past end"); });
    // The std namespace is kept in class names, whereas EFCreateError above comes without its own.
    EXPECT_EQ(U8(standard.className), "std::out_of_range");
    EXPECT_EQ(U8(standard.message), "past end");
    // Not derived from std::exception, so only the type can be named; the message is not checked.
    const ExceptionDescription other = describe([] { throw 7; });
    EXPECT_TRUE(other.present);
    EXPECT_EQ(U8(other.className), "int");
}

// The crash handlers run in a forked child that dies; the parent reads what it wrote.
TEST_F(ErrorsTest, CrashHandlersWriteABugReport) {
    // The fast style forks without starting the program again, so the child keeps this test's
    // folder and writes where the parent looks. The threadsafe style would run SetUp again in the
    // child, with a folder of another name.
    GTEST_FLAG_SET(death_test_style, "fast");
    // The handlers are installed in the child only, leaving the parent's signals alone. After
    // writing its report the child must still die of the signal itself, which KilledBySignal
    // checks, and the text must appear on its standard error.
    EXPECT_EXIT(
        {
            InstallCrashHandlers();
            std::raise(SIGSEGV);
        },
        ::testing::KilledBySignal(SIGSEGV), "bug report written to");
    std::string report = BugReport();
    EXPECT_EQ(CountOf(report, std::string(kBugReportMarker)), 1u);
    EXPECT_NE(report.find("\nexception class   : SIGSEGV\n"), std::string::npos) << report;
    EXPECT_NE(report.find("\ncall stack        :\n0x"), std::string::npos) << report;

    // Without this the first child's report would be counted along with the second's.
    fs::remove(bugReport_);
    // An exception that leaves a thread's function calls std::terminate, which ends in abort and
    // so in SIGABRT.
    EXPECT_EXIT(
        {
            InstallCrashHandlers();
            std::thread([] { throw WideException("escaped"); }).join();
        },
        ::testing::KilledBySignal(SIGABRT), "bug report written to");
    report = BugReport();
    // The abort after std::terminate must not add a second report.
    EXPECT_EQ(CountOf(report, std::string(kBugReportMarker)), 1u);
    EXPECT_NE(report.find("\nexception class   : WideException\nexception message : escaped\n"),
              std::string::npos)
        << report;
}

} // namespace
} // namespace vm
