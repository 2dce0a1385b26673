// The audit program's main window as logic: start-up, the language, the settings, the
// audit core, the cancel flow, the two hidden gestures and the end of the sweep. A front
// end (TMainView) shows it; the window and the console share this code.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "app/AuditCore.h"
#include "app/AuditSettings.h"
#include "app/MainView.h"

namespace vm {

// The program's four-part file version.
struct TFileVersion {
    std::uint16_t major = 0;
    std::uint16_t minor = 0;
    std::uint16_t release = 0;
    std::uint16_t build = 0;
};
// This program's version, set at build time.
TFileVersion ProgramFileVersion();

// How the audit ended, as the program's exit status tells it.
enum class TAuditOutcome {
    Running,  // not ended yet
    Uploaded, // the report was posted and a key came back
    Failed,   // the audit stopped: a network problem, a fatal code, an error, no key
    Cancelled // the user stopped it
};
int ExitStatus(TAuditOutcome outcome); // 0, 1, 1, 2

struct TMainFormOptions {
    AuditSettings settings; // from the environment (applied when the audit starts)
    TFileVersion version = ProgramFileVersion();
    std::string localeName;     // the system locale; SystemLocaleName() when empty
    std::u16string commandLine; // where rc and sid come from; this process's when empty
    SweepDriverFactory makeDriver;
    DetectorFactory makeDetector;
};

class TMainForm : public TAuditHost {
public:
    // FormCreate: everything up to the configured audit core; the audit starts 100 ms
    // after the view first shows the window.
    TMainForm(TMainView& view, TMainFormOptions options);
    ~TMainForm() override;

    // TAuditHost
    void ShowStatus(const std::u16string& text) override;
    void SetProgress(int position) override;
    void SetProgressMax(int maximum) override;
    int GetProgress() override;
    void ProcessMessages() override;
    void PostSweepDone() override;
    void Post(std::function<void()> fn) override;
    void ShowMessage(const std::string& text) override;
    bool ShowResults(const std::string& url) override;
    UINT LangBase() const override { return FLangBase; }
    std::string LangCode() const override { return FLangCode; }
    std::string Location() const override { return FLocation; }
    std::string SourceId() const override { return FSourceId; }
    std::uint16_t RequestCode() const override { return FRequestCode; }
    std::uint16_t VerMajor() const override { return FVerMajor; }
    std::uint16_t VerMinor() const override { return FVerMinor; }
    bool Cancelled() const override { return FCancelled; }
    bool Closed() const override { return FClosed; }

    // The window's handlers (the view calls them through TViewEvents).
    void FormShow();
    void StartTimerTimer();
    void lbCloseClick();
    void tmrCancelTimer();
    void SweepDone();
    void lbVersionMouseUp(unsigned shift);
    void Label1MouseUp(unsigned shift);
    void FormClose();

    // Downloads and unpacks the definitions; false with the failure code (and what went
    // wrong in FUpdateDetail). The window's events run while the archive arrives.
    bool UpdateDefinitions(std::string& code);

    TAuditCore& Core() { return *FCore; }
    TAuditOutcome Outcome() const { return FOutcome; }
    bool ShowDefsVersion() const { return FShowDefsVersion; }
    bool ShowTraces() const { return FShowTraces; }

private:
    // Runs a handler the way the main loop does: an error that escapes it is shown and
    // stops the audit; a fatal code closes the window once the handler is done.
    template <class Handler> void Dispatch(Handler&& handler);
    void Stop();
    void CloseWindow();

    TMainView& FView;
    TMainFormOptions FOptions;
    bool FShowDefsVersion = false;
    bool FShowTraces = false;
    std::uint16_t FRequestCode = 1;
    std::uint16_t FVerMajor = 0;
    std::uint16_t FVerMinor = 0;
    std::unique_ptr<TAuditCore> FCore;
    bool FCancelled = false;
    std::string FSourceId;
    UINT FLangBase = 1000;
    std::string FLangCode;
    std::string FLocation;
    bool FStartTimerEnabled = false;
    bool FCancelTimerEnabled = false;
    bool FClosed = false;
    // The results page has been shown: the post is over, and nothing is left to stop.
    bool FResultsShown = false;
    int FProgressMax = 0;
    std::string FUpdateDetail;
    TAuditOutcome FOutcome = TAuditOutcome::Running;
};

} // namespace vm
