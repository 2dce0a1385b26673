/*
 * Runs one audit from start-up to exit status, between a view that supplies the events and a core
 * that is given this object as its host. The constructor prepares language, captions and core;
 * showing the window arms a short timer, whose handler fetches the definitions and starts the
 * audit. The end of the sweep comes back as posted work in SweepDone, which uploads the report,
 * settles the outcome and closes the window. Calls that let the view process events can let a
 * cancel or a close in midway, so FCancelled and FClosed are checked again after them.
 */
#include "app/MainForm.h"

#include <cstdio>
#include <exception>
#include <iostream>

#include "app/DownloadUrl.h"
#include "app/Texts.h"
#include "app/UpdateDefinitions.h"
#include "platform/Unicode.h"

namespace vm {

namespace {

constexpr int kStartDelayMs = 100;
// How long a cancelled sweep may take to end by itself before tmrCancelTimer closes the window.
constexpr int kCancelDelayMs = 5000;
constexpr int kVersionRightMargin = 15;
constexpr int kJapaneseCharset = 128;

std::string Utf8Text(UINT n) {
    return ToUtf8(text(n));
}

} // namespace

TFileVersion ProgramFileVersion() {
    return {VM_FILE_VERSION_MAJOR, VM_FILE_VERSION_MINOR, VM_FILE_VERSION_RELEASE,
            VM_FILE_VERSION_BUILD};
}

// Running shares status 1 with Failed through the default branch, so an audit that never reached a
// result is not reported as a success.
int ExitStatus(TAuditOutcome outcome) {
    switch (outcome) {
    case TAuditOutcome::Uploaded:
        return 0;
    case TAuditOutcome::Cancelled:
        return 2;
    default:
        return 1;
    }
}

// The parameter is moved into FOptions here, so the body must read FOptions and not options.
TMainForm::TMainForm(TMainView& view, TMainFormOptions options)
    : FView(view), FOptions(std::move(options)) {
    FVerMajor = FOptions.version.major;
    FVerMinor = FOptions.version.minor;
    FShowDefsVersion = false;
    FShowTraces = false;

    // The user-interface language follows the system locale; AUDIT_LANG changes only
    // the report's "lang=" later on.
    const std::string locale =
        FOptions.localeName.empty() ? SystemLocaleName() : FOptions.localeName;
    FLangBase = LanguageBaseFromLocale(locale);
    FLangCode = ToUtf8(LanguageCodeFromLocale(locale));
    SetLanguageBase(FLangBase);
    if (FLangBase == kBaseJapanese)
        FView.SetCharset(kJapaneseCharset);

    const int width = FView.ClientWidth();
    FView.SetCaption(TControl::Scanning, Utf8Text(kTextScanning));
    // The caption has to be set first, because CaptionWidth measures the current one. With a width
    // of 300 and a caption of 100 pixels, the left edge is (300 - 100) / 2 = 100.
    FView.SetLeft(TControl::Scanning, (width - FView.CaptionWidth(TControl::Scanning)) / 2);
    char number[32];
    // The release part is left out: version 1, 0, 0, 1 reads "1.0.1". Three 16-bit numbers and two
    // dots take at most 17 characters, so the buffer is large enough.
    std::snprintf(number, sizeof number, "%d.%d.%d", FOptions.version.major, FOptions.version.minor,
                  FOptions.version.build);
    FView.SetCaption(TControl::Version, Utf8Text(kTextVersion) + " " + number);
    FView.SetLeft(TControl::Version,
                  width - FView.CaptionWidth(TControl::Version) - kVersionRightMargin);

    // A locale without a territory (C, POSIX) is the US-English default.
    FLocation = ToUtf8(LocationFromLocale(locale));
    if (FLocation.empty())
        FLocation = "USA";
    FRequestCode = 1;

    FCore = std::make_unique<TAuditCore>(*this, FOptions.settings.serviceBase, FOptions.makeDriver,
                                         FOptions.makeDetector, FOptions.commandLine);
    FView.SetCaption(TControl::Title, Utf8Text(kTextTitle));

    FCore->FReportDetect = true;
    FCore->FDoSweep = true;
    FCore->FDownloadMaster = true;
    // An rc of 4 switches the anti-spyware part off and reports source "3" instead of "1".
    FCore->FDoAntiSpyware = FCore->Codes().rc != 4;
    FSourceId = FCore->Codes().rc == 4 ? "3" : "1";

    // The events are connected last, so no handler meets a form without its core. Just the close
    // click is wrapped in Dispatch here: FormShow defers its work to a timer callback that
    // dispatches itself, and the remaining handlers merely set flags.
    TViewEvents events;
    events.Show = [this] { FormShow(); };
    events.CloseClick = [this] { Dispatch([this] { lbCloseClick(); }); };
    events.Closing = [this] { FormClose(); };
    events.VersionMouseUp = [this](unsigned shift) { lbVersionMouseUp(shift); };
    events.ScanningMouseUp = [this](unsigned shift) { Label1MouseUp(shift); };
    FView.SetEvents(std::move(events));
}

// The core (with the detector and the sweep driver) goes only after the main loop has
// ended, so that a handler still on the stack finishes on live objects.
TMainForm::~TMainForm() {
    // The handlers capture this, and the view is held by reference and can outlive the form, so
    // they are taken back before the members go.
    FView.SetEvents({});
}

template <class Handler> void TMainForm::Dispatch(Handler&& handler) {
    try {
        handler();
    } catch (const std::exception& e) {
        // After an exception the audit stops but the window stays open, unless a fatal code was
        // also requested; that check follows in both cases.
        FView.ShowMessage(e.what());
        Stop();
    }
    if (FatalErrorRequested())
        CloseWindow();
}

void TMainForm::Stop() {
    // An outcome already settled is kept; only an audit still running turns into a failure.
    if (FOutcome == TAuditOutcome::Running)
        FOutcome = TAuditOutcome::Failed;
    if (!FClosed)
        FView.AuditStopped();
}

void TMainForm::CloseWindow() {
    if (FClosed)
        return;
    // The outcome is fixed before the view closes. SweepDone has set its own by then, so this
    // covers the early ends: a cancel, or a fatal code.
    if (FOutcome == TAuditOutcome::Running)
        FOutcome = FCancelled ? TAuditOutcome::Cancelled : TAuditOutcome::Failed;
    FView.Close();
}

void TMainForm::ShowStatus(const std::u16string& text) {
    // Processing events makes the new text visible at once, but a close click may also be handled
    // inside this call.
    FView.SetCaption(TControl::Status, ToUtf8(text));
    FView.ProcessMessages();
}

void TMainForm::SetProgress(int position) {
    FView.SetProgress(position);
}

void TMainForm::SetProgressMax(int maximum) {
    // Kept so that ShowResults can fill the bar whatever position it had reached.
    FProgressMax = maximum;
    FView.SetProgressMax(maximum);
}

int TMainForm::GetProgress() {
    return FView.Progress();
}

void TMainForm::ProcessMessages() {
    FView.ProcessMessages();
}

void TMainForm::PostSweepDone() {
    // Posting moves the work to the main thread, and Dispatch inside the posted function catches
    // an exception there instead of letting it into the view's loop.
    FView.Post([this] { Dispatch([this] { SweepDone(); }); });
}

void TMainForm::Post(std::function<void()> fn) {
    FView.Post(std::move(fn));
}

void TMainForm::ShowMessage(const std::string& text) {
    FView.ShowMessage(text);
}

bool TMainForm::ShowResults(const std::string& url) {
    // Results exist only once everything is done: the bar shows it complete.
    FResultsShown = true;
    FView.SetProgress(FProgressMax);
    FView.ShowResults(url);
    return true;
}

void TMainForm::FormShow() {
    FStartTimerEnabled = true;
    // After offers no way to withdraw a callback, so the flag serves as the off switch: FormClose
    // clears it and a late callback does nothing.
    FView.After(kStartDelayMs, [this] {
        if (FStartTimerEnabled && !FClosed)
            Dispatch([this] { StartTimerTimer(); });
    });
}

void TMainForm::StartTimerTimer() {
    FStartTimerEnabled = false;

    const AuditSettings& settings = FOptions.settings;
    for (const std::string& warning : settings.warnings)
        std::cerr << "velmora-audit: " << warning << "\n";
    // An empty setting leaves the value already in place, here and in the four checks below.
    if (!settings.auditUrl.empty())
        FCore->FEndpoints.auditUrl = settings.auditUrl;
    if (!settings.postHost.empty())
        FCore->FEndpoints.postHost = settings.postHost;
    if (!settings.postPath.empty())
        FCore->FEndpoints.postPath = settings.postPath;
    if (!settings.langCode.empty())
        FLangCode = settings.langCode;
    if (!settings.location.empty())
        FLocation = settings.location;

    std::string code;
    const bool updated = UpdateDefinitions(code);
    // A cancel confirmed while the archive arrived ends the audit here, whatever came.
    if (FCancelled || FClosed)
        return;
    if (!updated) {
        // The code's own message, then what happened and the setting that chose the server.
        std::string message = ToUtf8(NetworkProblemMessage(code));
        const std::string service = FOptions.settings.serviceBase + " (setting AUDIT_SERVICE)";
        // The failure code picks the sentence: a failed download names the server as unreachable
        // for the file, while another code means that an archive came but could not be used.
        // Without a detail the code's own message stands alone.
        if (!FUpdateDetail.empty())
            message += code == kCodeDownloadFailed
                           ? "\nThe definitions could not be downloaded from " + service + ": " +
                                 FUpdateDetail + "."
                           : "\nThe definitions archive from " + service +
                                 " is unusable: " + FUpdateDetail + ".";
        FView.ShowMessage(message);
        Stop();
        return;
    }
    FCore->RunAudit(0);
    // Without a started sweep no end will come: the audit stops where it is.
    if (!FCancelled && !FClosed && !FatalErrorRequested() && FCore->FDoSweep &&
        !FCore->SweepStarted())
        Stop();
}

bool TMainForm::UpdateDefinitions(std::string& code) {
    ShowStatus(text(kTextUpdatingDefs));
    // FRequestCode stays 1 from the constructor on, so "&rc=1" is passed; the rc in Codes() is a
    // separate value.
    const std::string url = FCore->ServiceUrl("3", "&rc=" + std::to_string(FRequestCode));
    // The vm:: is needed, since the member function of the same name hides the free one.
    DefinitionsUpdate update = vm::UpdateDefinitions(url, [this] { FView.ProcessMessages(); });
    if (!update.ok) {
        code = update.code;
        FUpdateDetail = update.detail;
        return false;
    }
    FCore->SetDefinitions(u"", update.path);
    return true;
}

void TMainForm::lbCloseClick() {
    if (FClosed)
        return;
    // Once the report is posted and its page shown, stopping would undo nothing: the X
    // closes the window, and the audit ends as the upload went.
    if (FResultsShown) {
        FView.Close();
        return;
    }
    if (!FView.AskYesNo(Utf8Text(kTextCancelQuestion)))
        return;
    DownloadCancelled = true;
    FCancelled = true;
    TSweepDriver& spy = FCore->Spy();
    // With FCancel set, SweepDone skips the results and the upload and just closes the window.
    spy.FCancel = true;
    if (spy.FRunning) {
        ShowStatus(text(kTextCanceling));
        spy.StopSweep();
        FCancelTimerEnabled = true;
        // Two ends are possible. If SweepDone closes the window within 5000 ms, FormClose clears
        // the flag and this callback does nothing; otherwise tmrCancelTimer closes it without
        // waiting for the sweep.
        FView.After(kCancelDelayMs, [this] {
            if (FCancelTimerEnabled && !FClosed)
                tmrCancelTimer();
        });
    } else {
        CloseWindow();
    }
}

void TMainForm::tmrCancelTimer() {
    FCancelTimerEnabled = false;
    FView.Disable();
    CloseWindow();
}

void TMainForm::SweepDone() {
    // The call was posted, so the window may have closed before it runs.
    if (FClosed)
        return;
    TSweepDriver& spy = FCore->Spy();
    if (!spy.FCancel) {
        // The heading tells that the scan is over, centred as "Scanning" was.
        FView.SetCaption(TControl::Scanning, Utf8Text(kTextSweepCompleted));
        FView.SetLeft(TControl::Scanning,
                      (FView.ClientWidth() - FView.CaptionWidth(TControl::Scanning)) / 2);
        FCore->AppendSpyResults();
        spy.FCompleted = true;
        FCore->Upload();
        const UploadResult& upload = FCore->LastUpload();
        // A cancel made during the upload outranks the upload's own result. The outcome is set
        // before the windows below open, so closing the form while they are up does not change it.
        FOutcome = FCancelled               ? TAuditOutcome::Cancelled
                   : upload.key == "failed" ? TAuditOutcome::Failed
                                            : TAuditOutcome::Uploaded;
        if (FShowDefsVersion)
            FView.ShowMessage("Spy Definitions version: " +
                              std::to_string(spy.GetDefinitionsVersion()));
        if (FShowTraces) {
            std::vector<std::string> lines;
            TAuditDetector* detect = FCore->Detect();
            // The first line is the detector's fragment, left empty when there is no detector; the
            // sweep's traces follow it.
            lines.push_back(detect ? detect->ASFragment() : std::string());
            spy.ListTraces(lines);
            FView.ShowTraces(lines);
        }
    }
    CloseWindow();
}

void TMainForm::lbVersionMouseUp(unsigned shift) {
    // The flags must match exactly: Shift+Ctrl is 1 + 2 = 3, while Alt held as well gives 7 and a
    // button still down gives 11, and neither counts.
    if (shift == (kShiftKey | kCtrlKey))
        FShowDefsVersion = true;
}

void TMainForm::Label1MouseUp(unsigned shift) {
    if (shift == (kShiftKey | kCtrlKey))
        FShowTraces = true;
}

void TMainForm::FormClose() {
    // Timer callbacks still pending in the view find their flag cleared and FClosed set, so they
    // leave the closed window alone.
    FCancelTimerEnabled = false;
    FStartTimerEnabled = false;
    FClosed = true;
}

} // namespace vm
