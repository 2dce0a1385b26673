// The shell and the audit core driven through a recording front end: start-up, the
// language, the progress budget, the cancel flow, the gestures and the end of the sweep.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>

#include "app/DownloadUrl.h"
#include "app/MainForm.h"
#include "app/Texts.h"
#include "platform/Exceptions.h"
#include "platform/Unicode.h"
#include "tests/support/ProductService.h"
#include "tests/support/TestTarget.h"

namespace vm {
namespace {

// Drives the main form and its audit core without a real window, sweep or detector. The view
// records what the form does to it, and tests play the user by calling the handlers the form
// stored in events. The form builds its driver and detector through factories in its options; the
// driver reports into a log that the fixture owns. Nothing runs by itself: posted work waits for
// ProcessMessages and timers wait for Fire. An audit thus goes from RunAudit to BeginSweep, which
// stores onDone; the test calls it, and the next ProcessMessages does the upload and shows the
// results.
class RecordingView : public TMainView {
public:
    void SetEvents(TViewEvents e) override { events = std::move(e); }
    int ClientWidth() const override { return 300; }
    void SetCaption(TControl c, const std::string& caption) override {
        captions[c] = caption;
        if (c == TControl::Status)
            statuses.push_back(caption);
    }
    // Takes 6 units for each byte of the UTF-8 text, not for each character, so "Scanning" is 48
    // wide. A control without a caption is 0 wide; the count check is needed because at() throws
    // for a missing key.
    int CaptionWidth(TControl c) const override {
        return 6 * static_cast<int>(captions.count(c) ? captions.at(c).size() : 0);
    }
    void SetLeft(TControl c, int left) override { lefts[c] = left; }
    void SetCharset(int c) override { charset = c; }
    void SetProgressMax(int m) override { maximum = m; }
    // Held at the maximum, as a real bar would do, so the maximum must be set before the position.
    void SetProgress(int p) override { position = std::min(p, maximum); }
    int Progress() const override { return position; }
    void ProcessMessages() override {
        // Adds 1 for each turn that begins after the window was closed; closed counts as 0 or 1.
        turnsAfterClose += closed;
        // The list is moved out before it runs. A function may post more work or call
        // ProcessMessages again, which would otherwise change the list under the loop or run an
        // entry twice. New work waits for the next turn.
        auto work = std::move(posted);
        posted.clear();
        for (auto& fn : work)
            fn();
    }
    // Keeps the delay with the function; no time passes in the tests.
    void After(int ms, std::function<void()> fn) override { timers.push_back({ms, std::move(fn)}); }
    void Post(std::function<void()> fn) override { posted.push_back(std::move(fn)); }
    void ShowMessage(const std::string& t) override { messages.push_back(t); }
    bool AskYesNo(const std::string& q) override {
        questions.push_back(q);
        return answer;
    }
    void ShowTraces(const std::vector<std::string>& l) override { traces = l; }
    void ShowResults(const std::string& url) override {
        results.push_back(url);
        // Copied at this moment, because the form goes on changing the window after the results
        // are shown.
        resultsAt = {position, maximum, captions[TControl::Scanning]};
        // Lets a test act at the very point where the results page opens.
        if (onResults)
            onResults();
    }
    void Beep() override {}
    void AuditStopped() override { stopped = true; }
    void Disable() override { disabled = true; }
    // Tells the form once, on the first close; a further call finds closed already set and raises
    // no event.
    void Close() override {
        if (!closed && events.Closing)
            events.Closing();
        closed = true;
    }
    void Run() override {}

    // Fires the oldest timer that was set for delayMs.
    bool Fire(int delayMs) {
        for (auto it = timers.begin(); it != timers.end(); ++it)
            if (it->first == delayMs) {
                // Taken out of the list before it runs, since the function may set a new timer and
                // so invalidate the iterator.
                auto fn = std::move(it->second);
                timers.erase(it);
                fn();
                return true;
            }
        // False when no timer with this delay is waiting, so tests can also check that one was
        // set.
        return false;
    }

    TViewEvents events;
    std::map<TControl, std::string> captions;
    std::map<TControl, int> lefts;
    std::vector<std::string> statuses, messages, questions, results, traces;
    std::vector<std::pair<int, std::function<void()>>> timers;
    std::vector<std::function<void()>> posted;
    int charset = 0, maximum = 100, position = 0;
    // The user says yes unless a test sets answer to false.
    bool answer = true, stopped = false, disabled = false, closed = false;
    int turnsAfterClose = 0; // ProcessMessages calls once closed
    std::function<void()> onResults;
    struct {
        int position = 0, maximum = 0;
        std::string heading;
    } resultsAt; // the bar and the heading when the results came
};

// Lives outside the driver because the form owns the driver; the counts and onDone can be reached
// without access to that object.
struct DriverLog {
    int prepared = 0, begun = 0, stopped = 0, results = 0;
    std::function<void()> onDone;
};

class RecordingDriver : public TSweepDriver {
public:
    explicit RecordingDriver(DriverLog& log) : log_(log) {}
    // Counts the call and succeeds, because the count is above 0 after the increment.
    bool PrepareMasterFile(const std::u16string&) override { return ++log_.prepared > 0; }
    // Returns at once with the sweep marked as running. The sweep ends when the test calls the
    // stored onDone, so the test decides when that happens.
    bool BeginSweep(UINT, std::function<void()> onDone) override {
        ++log_.begun;
        log_.onDone = std::move(onDone);
        FRunning = true;
        return true;
    }
    // Clears the running flag but does not call onDone; a test that needs the end of a stopped
    // sweep must post it itself.
    void StopSweep() override {
        ++log_.stopped;
        FRunning = false;
    }
    // Ends with a semicolon, so that the checksum field can follow directly in the upload.
    std::string SpyResults() override {
        ++log_.results;
        return "adcount=0;sccount=0;smcount=0;thcount=0;";
    }
    void ListTraces(std::vector<std::string>& lines) override { lines.push_back("REG:Spy:K:V"); }
    std::int64_t GetDefinitionsVersion() override { return 4711; }

private:
    DriverLog& log_;
};

class ScriptedDetector : public TAuditDetector {
public:
    // One flag decides both ways of loading, from a resource and from a file.
    explicit ScriptedDetector(bool load) : load_(load) {}
    bool LoadFromResource(const std::u16string&) override { return load_; }
    bool LoadFromFile(const std::u16string&) override { return load_; }
    bool DetectAntiSpyware(std::string& report) override {
        // The backslash in the name is there on purpose: the report and the traces keep it, while
        // the uploaded body carries '/' in its place. The fragment has no closing semicolon; the
        // next line adds it for the report.
        fragment_ = "ASname=Shield\\Pro;ASdefdate=6/1/2004;ASfullscan=never";
        report += fragment_ + ";";
        return true;
    }
    std::string ASFragment() const override { return fragment_; }

private:
    bool load_;
    std::string fragment_;
};

// The fatal error, the cancel flag and the language base outlive a single form, so they are put
// back around each test. Otherwise a German or Japanese case would change the texts that later
// tests expect.
class MainFormTest : public ::testing::Test {
protected:
    void SetUp() override {
        ClearFatalError();
        DownloadCancelled = false;
    }
    void TearDown() override {
        ClearFatalError();
        DownloadCancelled = false;
        SetLanguageBase(kBaseEnglish);
    }

    // The program name in the command line carries the request code and the sid, as in
    // AUDIT4_7.EXE. The default name has neither, which gives rc 1 and sid 0.
    std::unique_ptr<TMainForm> Make(const std::string& locale = "en_US.UTF-8",
                                    const std::u16string& commandLine = u"C:\\AUDIT.EXE",
                                    bool definitionsLoad = true) {
        TMainFormOptions o;
        // Shown as 4.2.5: the third number does not appear in the window.
        o.version = {4, 2, 0, 5};
        o.localeName = locale;
        o.commandLine = commandLine;
        o.makeDriver = [this](TAuditHost&) { return std::make_unique<RecordingDriver>(log); };
        // Captures the flag by value, since the factory may be called after Make has returned. The
        // driver factory captures this to reach the log.
        o.makeDetector = [definitionsLoad](bool) {
            return std::make_unique<ScriptedDetector>(definitionsLoad);
        };
        return std::make_unique<TMainForm>(view, std::move(o));
    }

    // An NT-family target: the texts reach the window in full, whatever its code page.
    test::SyntheticTarget target;
    RecordingView view;
    DriverLog log;
};

TEST_F(MainFormTest, StartUpFollowsTheSystemLocale) {
    struct Case {
        const char* locale;
        const char* title;
        const char* scanning;
        const char* version;
        const char* lang;
        const char* location;
        int charset;
    };
    // Language and location are chosen apart: pt_BR has no texts of its own here and falls back to
    // English, yet keeps BRA. The locale "C" gives English and USA.
    const Case cases[] = {
        {"en_US.UTF-8", "Velmora Quillet", "Scanning", "Ver 4.2.5", "en", "USA", 0},
        {"de_AT.UTF-8", "Velmora Quillet", "Prüfvorgang läuft", "Version 4.2.5", "de", "AUT", 0},
        {"ja_JP.UTF-8", "Velmora\u3000Quillet", "スキャン", "バージョン 4.2.5", "ja", "JPN", 128},
        {"pt_BR.UTF-8", "Velmora Quillet", "Scanning", "Ver 4.2.5", "en", "BRA", 0},
        {"C", "Velmora Quillet", "Scanning", "Ver 4.2.5", "en", "USA", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locale);
        // A fresh view must come before Make, because the form puts its handlers into it. The form
        // of the previous round is already gone at this point.
        view = RecordingView();
        auto form = Make(c.locale);
        EXPECT_EQ(view.captions[TControl::Title], c.title);
        EXPECT_EQ(view.captions[TControl::Scanning], c.scanning);
        EXPECT_EQ(view.captions[TControl::Version], c.version);
        EXPECT_EQ(form->LangCode(), c.lang);
        EXPECT_EQ(form->Location(), c.location);
        EXPECT_EQ(view.charset, c.charset);
        const int scanningWidth = view.CaptionWidth(TControl::Scanning);
        // Centred in the width of 300: "Scanning" is 48 wide and starts at (300 - 48) / 2 = 126.
        EXPECT_EQ(view.lefts[TControl::Scanning], (300 - scanningWidth) / 2);
        // Right-aligned with a margin of 15: "Ver 4.2.5" has 9 bytes, is 54 wide and starts at 300
        // - 54 - 15 = 231.
        EXPECT_EQ(view.lefts[TControl::Version], 300 - view.CaptionWidth(TControl::Version) - 15);
        EXPECT_EQ(form->VerMajor(), 4);
        EXPECT_EQ(form->VerMinor(), 2);
        EXPECT_EQ(form->RequestCode(), 1);
    }
}

TEST_F(MainFormTest, ProgressBudgetAndReportHead) {
    test::ScratchDir dir;
    const std::string definitions = dir.Path() + "/definitions.xml";
    test::WriteFile(definitions, "<AVDEFS version=\"2.3\"/>");
    struct Case {
        std::u16string commandLine;
        int maximum;
        const char* report;
        bool detection;
    };
    // The two program names differ in their request code, and with it in sourceid and in whether
    // detection runs. Detection is worth one step of 200, which is the difference between 1600 and
    // 1400.
    const Case cases[] = {
        {u"C:\\Dl\\AUDIT1968_4711.EXE -s", 1600,
         "data=rc=1968;sid=4711;lang=en;loc=USA;sourceid=1;"
         "ASname=Shield\\Pro;ASdefdate=6/1/2004;ASfullscan=never;",
         true},
        {u"C:\\Dl\\AUDIT4_7.EXE", 1400, "data=rc=4;sid=7;lang=en;loc=USA;sourceid=3;", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(ToUtf8(c.commandLine));
        view = RecordingView();
        log = DriverLog();
        auto form = Make("en_US.UTF-8", c.commandLine);
        form->Core().SetDefinitions(u"", FromUtf8(definitions));
        form->Core().RunAudit(0);
        EXPECT_EQ(view.maximum, c.maximum);
        // Without detection the report ends after sourceid; with it, the detector's fragment
        // follows.
        EXPECT_EQ(form->Core().Report(), c.report);
        const bool detected =
            std::find(view.statuses.begin(), view.statuses.end(),
                      "Searching For AntiSpy Protection...") != view.statuses.end();
        EXPECT_EQ(detected, c.detection);
        // The detection stage fills its one step; the sweep has been started.
        EXPECT_EQ(view.position, c.detection ? 200 : 0);
        // The last status text belongs to the stage that starts the sweep, so both cases came that
        // far.
        EXPECT_EQ(view.statuses.back(), "Updating Spy Definitions...");
        EXPECT_EQ(log.prepared, 1);
        EXPECT_EQ(log.begun, 1);
    }
}

TEST_F(MainFormTest, DefinitionsThatDoNotLoadAreFatal) {
    struct Case {
        std::u16string file;
        bool loads;
        const char* code;
    };
    // The first file is refused by the detector and gives DE-2. The second case has no file name
    // at all and gives AU-2, even though its detector would accept anything.
    const Case cases[] = {{u"/nowhere/definitions.xml", false, "DE-2"}, {u"", true, "AU-2"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        view = RecordingView();
        ClearFatalError();
        auto form = Make("en_US.UTF-8", u"C:\\AUDIT4_1.EXE", c.loads);
        form->Core().SetDefinitions(u"", c.file);
        form->Core().RunAudit(0);
        // front() on an empty list is undefined, so the test stops here if nothing was shown.
        ASSERT_FALSE(view.messages.empty());
        EXPECT_EQ(view.messages.front(), c.code);
        EXPECT_TRUE(FatalErrorRequested());
    }
}

// Refuses every definitions file, or raises as a wrong version does.
class RefusingDetector : public ScriptedDetector {
public:
    explicit RefusingDetector(bool raise) : ScriptedDetector(false), raise_(raise) {}
    bool LoadFromFile(const std::u16string&) override {
        if (raise_)
            throw WideException("Wrong XML version, 2.3 expected. 9 found.");
        return false;
    }
    // This text becomes the end of the second message, after "The definitions cannot be loaded: "
    // and before a full stop.
    std::string LoadError() override { return "not well-formed XML: no document element"; }

private:
    bool raise_;
};

TEST_F(MainFormTest, DefinitionsThatDoNotLoadAreRemovedAndNamed) {
    test::ScratchDir scratch;
    for (const bool raise : {false, true}) {
        SCOPED_TRACE(raise);
        view = RecordingView();
        ClearFatalError();
        const std::string file = scratch.Path() + "/definitions.xml";
        // Written anew in each round, since the round before must have removed it.
        test::WriteFile(file, "<not well-formed");
        TMainFormOptions o;
        o.version = {4, 2, 0, 5};
        o.localeName = "en_US.UTF-8";
        o.commandLine = u"C:\\AUDIT4_1.EXE";
        o.makeDriver = [this](TAuditHost&) { return std::make_unique<RecordingDriver>(log); };
        o.makeDetector = [raise](bool) { return std::make_unique<RefusingDetector>(raise); };
        // Built by hand instead of with Make, which has no way to pass in a RefusingDetector.
        TMainForm form(view, std::move(o));
        form.Core().SetDefinitions(u"", FromUtf8(file));
        if (raise) {
            // The exception passes through RunAudit to the caller, and the file must be gone all
            // the same, as checked after the branch.
            EXPECT_THROW(form.Core().RunAudit(0), WideException);
        } else {
            form.Core().RunAudit(0);
            EXPECT_EQ(
                view.messages,
                (std::vector<std::string>{
                    "DE-2", "The definitions cannot be loaded: not well-formed XML: no document "
                            "element."}));
        }
        EXPECT_FALSE(std::ifstream(file).good()) << "the refused file stays behind";
    }
    ClearFatalError();
}

// The state is compared as a whole: an extra Alt or a held button refuses the gesture just as a
// missing key does.
TEST_F(MainFormTest, GesturesNeedExactlyShiftAndCtrl) {
    const struct {
        unsigned shift;
        bool takes;
    } cases[] = {
        {kShiftKey | kCtrlKey, true},
        {kShiftKey | kCtrlKey | kAltKey, false},
        {kShiftKey | kCtrlKey | kButtonHeld, false},
        {kCtrlKey, false},
        {kShiftKey, false},
        {0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shift);
        view = RecordingView();
        auto form = Make();
        view.events.VersionMouseUp(c.shift);
        EXPECT_EQ(form->ShowDefsVersion(), c.takes);
        // Each label controls its own switch: the version label must not turn on the traces.
        EXPECT_FALSE(form->ShowTraces());
        view.events.ScanningMouseUp(c.shift);
        EXPECT_EQ(form->ShowTraces(), c.takes);
    }
}

TEST_F(MainFormTest, CancelFlow) {
    // "No" changes nothing.
    {
        view.answer = false;
        auto form = Make();
        view.events.CloseClick();
        EXPECT_EQ(view.questions, std::vector<std::string>{"Do you want to stop the scan?"});
        EXPECT_FALSE(view.closed);
        EXPECT_FALSE(form->Cancelled());
        EXPECT_FALSE(DownloadCancelled);
    }
    // "Yes" before the sweep: closed at once.
    {
        // The new view also brings answer back to true, so the question is answered with yes from
        // here on.
        view = RecordingView();
        auto form = Make();
        view.events.CloseClick();
        EXPECT_TRUE(view.closed);
        EXPECT_TRUE(form->Cancelled());
        EXPECT_TRUE(DownloadCancelled);
        EXPECT_TRUE(form->Core().Spy().FCancel);
        EXPECT_EQ(form->Outcome(), TAuditOutcome::Cancelled);
        // No sweep was running, so there is nothing to stop.
        EXPECT_EQ(log.stopped, 0);
    }
    // "Yes" during the sweep: the sweep is stopped and the window closes 5 s later, or
    // earlier when the end of the sweep arrives first; nothing is uploaded.
    for (bool sweepEndsFirst : {false, true}) {
        SCOPED_TRACE(sweepEndsFirst);
        view = RecordingView();
        log = DriverLog();
        DownloadCancelled = false;
        auto form = Make();
        // Set by hand, so the form takes the sweep as running without an audit having been
        // started.
        form->Core().Spy().FRunning = true;
        view.events.CloseClick();
        EXPECT_EQ(view.captions[TControl::Status], "Canceling the scan...");
        EXPECT_EQ(log.stopped, 1);
        EXPECT_FALSE(view.closed);
        if (sweepEndsFirst) {
            // Posts the end of the sweep; the form deals with it in the next ProcessMessages.
            form->PostSweepDone();
            view.ProcessMessages();
            EXPECT_FALSE(view.disabled);
        } else {
            // Fire returns true only if the 5 s timer was really set. The window is disabled on
            // this path and not on the other.
            ASSERT_TRUE(view.Fire(5000));
            EXPECT_TRUE(view.disabled);
        }
        EXPECT_TRUE(view.closed);
        // SpyResults was never asked for, so no report was completed for an upload.
        EXPECT_EQ(log.results, 0);
        EXPECT_TRUE(view.results.empty());
        EXPECT_EQ(form->Outcome(), TAuditOutcome::Cancelled);
    }
}

TEST_F(MainFormTest, SweepDoneUploadsAndShowsWhatTheGesturesAskedFor) {
    // No collection server listens on port 9: the post fails, the results page is still
    // shown with key=failed, then the definitions version and the traces.
    auto form = Make();
    // In this order: the results page, the collection server and the path on it.
    form->Core().FEndpoints = {"http://results.example/r", "127.0.0.1:9", "/upload"};
    view.events.VersionMouseUp(kShiftKey | kCtrlKey);
    view.events.ScanningMouseUp(kShiftKey | kCtrlKey);
    test::ScratchDir dir;
    test::WriteFile(dir.Path() + "/d.xml", "x");
    form->Core().SetDefinitions(u"", FromUtf8(dir.Path() + "/d.xml"));
    form->Core().RunAudit(0);
    // Proves that the sweep began; calling an empty function would throw.
    ASSERT_TRUE(log.onDone);
    log.onDone();
    EXPECT_FALSE(view.closed); // handed over, not handled on the sweep's thread
    view.ProcessMessages();

    EXPECT_TRUE(form->Core().Spy().FCompleted);
    EXPECT_EQ(log.results, 1);
    ASSERT_EQ(view.results.size(), 1u);
    // The codes come from the default program name, and the key says failed because the post got
    // no answer.
    EXPECT_EQ(view.results[0], "http://results.example/r?key=failed&rc=1&sid=0");
    // chk is computed over the whole text before it, after '\' has become '/'. Computing it over
    // the unchanged fragment would give another number.
    EXPECT_EQ(
        form->Core().LastUpload().body,
        "data=rc=1;sid=0;lang=en;loc=USA;sourceid=1;"
        "ASname=Shield/Pro;ASdefdate=6/1/2004;ASfullscan=never;"
        "adcount=0;sccount=0;smcount=0;thcount=0;chk=" +
            std::to_string(ReportChecksum("data=rc=1;sid=0;lang=en;loc=USA;sourceid=1;"
                                          "ASname=Shield/Pro;ASdefdate=6/1/2004;ASfullscan=never;"
                                          "adcount=0;sccount=0;smcount=0;thcount=0;")));
    ASSERT_FALSE(view.messages.empty());
    EXPECT_EQ(view.messages.back(), "Spy Definitions version: 4711");
    // The detector's fragment comes first with its backslash intact, then the lines from the
    // driver.
    EXPECT_EQ(view.traces,
              (std::vector<std::string>{"ASname=Shield\\Pro;ASdefdate=6/1/2004;ASfullscan=never",
                                        "REG:Spy:K:V"}));
    EXPECT_TRUE(view.closed);
    EXPECT_EQ(form->Outcome(), TAuditOutcome::Failed);
    // The window tells that the scan is over: the finished heading, centred, and the
    // bar full when the results come.
    EXPECT_EQ(view.resultsAt.heading, "Sweep Completed");
    EXPECT_EQ(view.lefts[TControl::Scanning], (300 - view.CaptionWidth(TControl::Scanning)) / 2);
    EXPECT_EQ(view.resultsAt.maximum, 1600);
    // The sweep done here reports no progress of its own, so the full bar is the form's doing.
    EXPECT_EQ(view.resultsAt.position, 1600);
}

// Once the report is posted, the "X" (Ctrl-C) in the seconds the browser gets has
// nothing left to stop: no question, the wait ends at once, and the audit ends as the
// upload went, never as cancelled.
TEST_F(MainFormTest, AfterTheUploadTheXClosesWithoutAsking) {
    test::ProductServiceProcess service({"--print-reports"});
    ASSERT_EQ(service.Error(), "");
    struct Case {
        std::string host; // the collection server
        TAuditOutcome outcome;
    };
    // The first host is the running service and accepts the report. The second has no listener, so
    // the same steps end as Failed.
    const Case cases[] = {{service.Host(), TAuditOutcome::Uploaded},
                          {"127.0.0.1:9", TAuditOutcome::Failed}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        view = RecordingView();
        log = DriverLog();
        auto form = Make();
        form->Core().FEndpoints = {"http://results.example/r", c.host, "/collect/upload.php"};
        test::ScratchDir dir;
        test::WriteFile(dir.Path() + "/d.xml", "x");
        form->Core().SetDefinitions(u"", FromUtf8(dir.Path() + "/d.xml"));
        form->Core().RunAudit(0);
        ASSERT_TRUE(log.onDone);
        // The click is posted instead of called directly, so it arrives in a later turn, while the
        // form is waiting for the browser.
        view.onResults = [this] { view.Post([this] { view.events.CloseClick(); }); };
        log.onDone();
        view.ProcessMessages();

        EXPECT_TRUE(view.questions.empty());
        EXPECT_TRUE(view.closed);
        EXPECT_EQ(view.turnsAfterClose, 0); // the wait for the browser ended with the X
        EXPECT_FALSE(form->Cancelled());
        EXPECT_FALSE(DownloadCancelled);
        EXPECT_EQ(form->Outcome(), c.outcome);
        const std::string key = form->Core().LastUpload().key;
        // Compares two conditions: the key is "failed" exactly when the outcome is Failed.
        EXPECT_EQ(key == "failed", c.outcome == TAuditOutcome::Failed) << key;
        ASSERT_EQ(view.results.size(), 1u);
        // The page shown must be the one the upload returned, for both outcomes.
        EXPECT_EQ(view.results[0], form->Core().LastUpload().resultsUrl);
    }
}

TEST_F(MainFormTest, AuditStartsOnceAfterTheFirstShow) {
    auto form = Make();
    view.events.Show();
    ASSERT_EQ(view.timers.size(), 1u);
    EXPECT_EQ(view.timers[0].first, 100);
    // Closed before the timer fires: the audit never starts.
    view.Close();
    // The timer is still waiting after the close and its function does run, so that function has
    // to notice the closed window itself. The empty status list shows that it did.
    EXPECT_TRUE(view.Fire(100));
    EXPECT_TRUE(view.statuses.empty());
}

} // namespace
} // namespace vm
