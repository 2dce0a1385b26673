// The audit's utilities that need neither the detector nor the sweep: the rc and sid
// codes from the program's name, the service URLs, the upload endpoint, the report head
// and its checksum, the POST of the report, and opening the results page.
//
// Nothing here shows a window: messages go to a ShowMessage callback, and the fatal
// codes are returned as text for the caller to show.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/AuditSettings.h"
#include "app/DownloadUrl.h"
#include "app/SweepDriver.h"
#include "platform/WinTypes.h"

namespace vm {

// The "rc" and "sid" codes of the report.
struct AuditCodes {
    std::uint32_t rc = 1;
    std::uint32_t sid = 0;
    bool operator==(const AuditCodes&) const = default;
};

// The codes carried by the program's name. commandLine is the whole command line
// (program path and arguments); only the part after its last "\", "/" or ":" counts,
// upper-cased. With a "_": the digits right before it give rc and the digits right after
// it give sid, but only when a non-digit stands before those digits that is not the
// first character. Without one, the digits before the first "[" (else before the first
// ".EXE") give rc in the same way. A number too large for 32 bits keeps the default.
AuditCodes ParseCodes(std::u16string_view commandLine);

// This process's command line: /proc/self/cmdline with its arguments joined by blanks.
std::u16string ProcessCommandLine();

// What the service URLs carry besides the oc.
struct ServiceContext {
    std::string base; // "http://host[:port]" or an https URL, no trailing "/"
    std::uint16_t verMajor = 0;
    std::uint16_t verMinor = 0;
    std::uint16_t requestCode = 1; // the "&rc=" of the endpoint and definitions queries
};

// base + "/disp0201.php?oc=" + oc + "&pc=43001&mjv=" + major + "&mnv=" + minor + extra.
// oc 1 asks for the upload endpoint, 2 is the results page, 3 the definitions archive.
std::string ServiceUrl(const ServiceContext& service, std::string_view oc, std::string_view extra);

// Shows a message to the user (a message box in the window, a line on the console).
using ShowMessage = std::function<void(const std::string& text)>;

// The text to show for a fatal code; also records that the program is asked to end.
// The caller shows the text and goes on: the program ends once it is back in its main
// loop (FatalErrorRequested tells it so).
std::string FatalError(std::string_view code);
bool FatalErrorRequested();
void ClearFatalError(); // for tests

// Where the report goes and where the results page is.
struct Endpoints {
    std::string auditUrl; // results page base
    std::string postHost; // host[:port]
    std::string postPath; // object path
};

// Downloads a URL as text (the definitions download's routine); an empty text when the
// download failed.
using FetchText = std::function<std::string(const std::string& url)>;

// Fills what is still empty. No post host: fetch ServiceUrl("1", "&rc=" + request code),
// drop the answer's last character and split it at its first "/" into host and path
// (path at most 1000 characters; a POST_PATH from the environment is replaced). An
// answer without "/" shows FatalError("AU-1") and leaves host and path as they were;
// after a cancel (DownloadCancelled) the answer is dropped and nothing is shown.
// No results page: ServiceUrl("2", "&rc=" + request code), used as it is.
void ResolveEndpoints(Endpoints& endpoints, const ServiceContext& service, const FetchText& fetch,
                      const ShowMessage& show);

// "data=rc=" rc ";sid=" sid ";lang=" lang ";loc=" loc ";sourceid=" sourceId ";".
std::string ReportHead(const AuditCodes& codes, std::string_view langCode,
                       std::string_view location, std::string_view sourceId);

// The byte values of the report after its first five characters ("data="), modulo 256.
unsigned ReportChecksum(std::string_view report);

// The report as it is sent: every "\" replaced by "/", then "chk=" + the checksum.
std::string SealReport(std::string report);

// auditUrl + ("&" when it holds "?", else "?") + "key=" key "&rc=" rc "&sid=" sid, the
// key percent-encoded (it is the server's text: only letters, digits and "-._~" stay).
std::string ResultsUrl(std::string_view auditUrl, std::string_view key, const AuditCodes& codes);

// text with every control character (C0, DEL, and C1 as UTF-8 or as a single byte)
// replaced by "?", so that what a server sent cannot steer the terminal.
std::string PlainText(std::string_view text);

// The agent name of the upload.
inline constexpr const char* kUploaderAgent = "Kestrelix Log Uploader";
// The most bytes of the server's answer that are read.
inline constexpr std::size_t kMaxAnswerBytes = 200;

// POSTs body unchanged to http://host + path (port 80 unless host names one), without a
// proxy, and returns the key of the answer "key=...", or "failed". Every failure is
// shown through show; at most kMaxAnswerBytes of the answer are read. wait runs while
// the request does, as for a download; DownloadCancelled stops the request, which then
// gives "failed" without a message.
std::string PostReport(const std::string& host, const std::string& path, const std::string& body,
                       const ShowMessage& show, const DownloadWait& wait = {});

// Opens an http: or https: URL in the user's browser with xdg-open (spawned directly,
// no shell, its output and the browser's discarded) and waits for xdg-open. False for
// any other URL, when xdg-open could not be started or reported that no browser could
// be opened: the caller then shows the URL.
bool OpenUrl(const std::string& url);

// The end of the audit, once the report is complete: seal it, resolve the endpoints,
// post it and open the results page (key "failed" when none was read). A cancel seen
// on the way (DownloadCancelled, set while wait or fetch ran) ends it there: nothing
// more is posted or opened, and nothing is shown.
struct UploadResult {
    std::string body;       // what was posted
    std::string key;        // the key read, or "failed"
    std::string resultsUrl; // the results page for that key
    bool opened = false;    // the browser was started
};
using OpenResults = std::function<bool(const std::string& url)>;
UploadResult Upload(std::string report, const AuditCodes& codes, Endpoints& endpoints,
                    const ServiceContext& service, const FetchText& fetch, const ShowMessage& show,
                    const OpenResults& open, const DownloadWait& wait = {});

// What the audit core needs of the main window: its status line and progress bar, the
// user-interface settings it reads, and the hand-over of work to the main thread.
class TAuditHost {
public:
    virtual ~TAuditHost() = default;

    // Sets the status line, then lets pending events run once.
    virtual void ShowStatus(const std::u16string& text) = 0;
    virtual void SetProgress(int position) = 0;
    virtual void SetProgressMax(int maximum) = 0;
    virtual int GetProgress() = 0;
    virtual void ProcessMessages() = 0;
    // Any thread: the sweep has ended (the shell then uploads and closes).
    virtual void PostSweepDone() = 0;
    // Any thread: runs fn on the main thread.
    virtual void Post(std::function<void()> fn) = 0;
    virtual void ShowMessage(const std::string& text) = 0;
    // Opens the results page (or shows its address).
    virtual bool ShowResults(const std::string& url) = 0;

    virtual UINT LangBase() const = 0;
    virtual std::string LangCode() const = 0;
    virtual std::string Location() const = 0;
    virtual std::string SourceId() const = 0;
    virtual std::uint16_t RequestCode() const = 0;
    virtual std::uint16_t VerMajor() const = 0;
    virtual std::uint16_t VerMinor() const = 0;
    virtual bool Cancelled() const = 0;
    // The window has closed (after the upload the "X" closes it without a question).
    virtual bool Closed() const { return false; }
};

// The anti-spyware detector as the audit core drives it.
class TAuditDetector {
public:
    virtual ~TAuditDetector() = default;
    // False when the definitions did not load (the core raises "DE-1" or "DE-2"); a
    // file is deleted once it has loaded. Errors of the definitions themselves (a wrong
    // version) are raised as exceptions.
    virtual bool LoadFromResource(const std::u16string& name) = 0;
    virtual bool LoadFromFile(const std::u16string& path) = 0;
    // Why the last load gave false, when the detector can tell.
    virtual std::string LoadError() { return {}; }
    // Appends "ASname=...;ASdefdate=...;ASfullscan=...;" to report when the detector
    // reports (see CreateDetector); true when a product was found.
    virtual bool DetectAntiSpyware(std::string& report) = 0;
    // The anti-spyware piece without its final ";"; empty before DetectAntiSpyware.
    virtual std::string ASFragment() const = 0;
};

// How the core gets its detector and its sweep driver; reportDetect says whether the
// detector appends its pieces to the report.
using DetectorFactory = std::function<std::unique_ptr<TAuditDetector>(bool reportDetect)>;
using SweepDriverFactory = std::function<std::unique_ptr<TSweepDriver>(TAuditHost& host)>;

// Runs the audit: the report head, the progress budget, the detection stage, the start
// of the sweep and, once the sweep has ended, the upload of the report.
class TAuditCore {
public:
    // Parses rc and sid from commandLine (the process's own when empty).
    TAuditCore(TAuditHost& host, std::string serviceBase, const SweepDriverFactory& makeDriver,
               DetectorFactory makeDetector, std::u16string commandLine = {});
    ~TAuditCore();
    TAuditCore(const TAuditCore&) = delete;
    TAuditCore& operator=(const TAuditCore&) = delete;

    void SetDefinitions(const std::u16string& resource, const std::u16string& file);
    // Walks the stages up to the start of the sweep; returns without waiting for it.
    bool RunAudit(int start);
    void AppendSpyResults();
    // Seals and posts the report and opens the results page (nothing while the sweep
    // was switched on and has not completed).
    void Upload();
    std::string ServiceUrl(std::string_view oc, std::string_view extra) const;

    TSweepDriver& Spy() { return *FSpy; }
    // The detector, once RunAudit has created it.
    TAuditDetector* Detect() { return FDetect.get(); }
    const AuditCodes& Codes() const { return FCodes; }
    const std::string& Report() const { return FReport; }
    // What the last Upload did (empty before).
    const UploadResult& LastUpload() const { return FLastUpload; }
    // The sweep has been started (its end then arrives as PostSweepDone).
    bool SweepStarted() const { return FSweepStarted; }

    std::u16string FDefinitionsResource;
    std::u16string FDefinitionsFile;
    std::u16string FMasterDir;
    int FStep = 0;
    Endpoints FEndpoints; // FAuditUrl, FPostHost, FPostPath
    bool FDoAntiSpyware = false;
    bool FDoSweep = false;
    bool FDownloadMaster = false;
    bool FReportDetect = false;

private:
    void DetectionStage(const std::u16string& status, int waits);
    FetchText TextFetcher() const;

    TAuditHost& FHost;
    std::string FServiceBase;
    DetectorFactory FMakeDetector;
    std::unique_ptr<TSweepDriver> FSpy;
    std::unique_ptr<TAuditDetector> FDetect;
    AuditCodes FCodes;
    std::string FReport;
    UploadResult FLastUpload;
    bool FSweepStarted = false;
};

} // namespace vm
