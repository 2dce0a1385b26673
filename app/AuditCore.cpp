/*
 * Builds a text report, fills it in stages and posts it to a collection server. RunAudit writes
 * the head, loads the detector, lets it append its piece and starts the sweep, which ends later
 * through the host's PostSweepDone. The sweep's results are then added with AppendSpyResults,
 * which has to come before Upload, because Upload seals a copy of the report as it stands. The
 * free functions do the text and network work and hand messages to callbacks. DownloadCancelled is
 * read between the network steps, and a fatal code sets a process-wide flag while the work goes
 * on.
 */
#include "app/AuditCore.h"

#include <atomic>
#include <optional>
#include <thread>

#include "app/DownloadUrl.h"
#include "app/HttpClient.h"
#include "app/Texts.h"
#include "platform/BaseFileSystem.h"
#include "platform/BaseWindows.h"
#include "platform/SystemProgram.h"
#include "platform/Unicode.h"

namespace vm {

namespace {

constexpr const char* kProductCode = "43001";
constexpr std::size_t kMaxPostPath = 1000;
constexpr std::size_t kShownAnswerChars = 30;
constexpr const char* kNetworkHint =
    " There may be temporary network problems. This problem can also be caused if you are "
    "behind a Proxy Server that requires a userid and password.";

std::atomic<bool> gFatalRequested{false};

// Accepts ASCII digits only, so that subtracting u'0' in DigitsValue gives 0 to 9.
bool IsDigit(char16_t c) {
    return c >= u'0' && c <= u'9';
}

// The number of the digits s[from, to) (0-based, all digits); nullopt when it does not
// fit in 32 bits, the fallback when the run is empty.
std::optional<std::uint32_t> DigitsValue(std::u16string_view s, std::size_t from, std::size_t to,
                                         std::uint32_t whenEmpty) {
    if (from >= to)
        return whenEmpty;
    // Held in 64 bits and tested after each digit: the value is at most UINT32_MAX before a step,
    // so times 10 plus 9 cannot overflow. "4294967295" passes; "4294967296" fails at its last
    // digit.
    std::uint64_t value = 0;
    for (std::size_t k = from; k < to; ++k) {
        value = value * 10 + static_cast<std::uint64_t>(s[k] - u'0');
        if (value > UINT32_MAX)
            return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// 0-based index of the first character of the digit run that ends right before
// position p, and whether a non-digit stands before that run at a later position than
// the first character (the condition for the codes to count).
bool DigitsBefore(std::u16string_view s, std::size_t p, std::size_t& runStart) {
    std::size_t k = p;
    // Walks back from p. In "AUDIT12_34.EXE" p is 7 and the run starts at 5, which counts; in
    // "A12_" it starts at 1, which does not.
    while (k > 0 && IsDigit(s[k - 1]))
        --k;
    runStart = k;
    // k == 0: the run reaches the start; k == 1: the non-digit is the first character.
    return k > 1;
}

} // namespace

AuditCodes ParseCodes(std::u16string_view commandLine) {
    AuditCodes codes;
    std::u16string upper = UpperText(commandLine);
    std::size_t cut = upper.find_last_of(u"\\/:");
    // s is a view into upper, so upper has to stay alive and unchanged until the parse ends.
    // Upper-casing also lets a name ending in ".exe" match ".EXE" below.
    std::u16string_view s(upper);
    if (cut != std::u16string::npos)
        s = s.substr(cut + 1);

    std::size_t runStart = 0;
    std::size_t p = s.find(u'_');
    if (p != std::u16string_view::npos) {
        // A "_" settles the form of the name: when the digits before it do not count, both codes
        // keep their defaults and "[" or ".EXE" is not tried.
        if (!DigitsBefore(s, p, runStart))
            return codes;
        std::size_t sidEnd = p + 1;
        while (sidEnd < s.size() && IsDigit(s[sidEnd]))
            ++sidEnd;
        // The two codes are set independently, so an rc too large for 32 bits stays 1 while a
        // valid sid is still taken. "AUDIT12_34.EXE" gives rc 12 and sid 34; "AUDIT_34.EXE" has an
        // empty run before the "_" and gives rc 1.
        if (auto rc = DigitsValue(s, runStart, p, 1))
            codes.rc = *rc;
        if (auto sid = DigitsValue(s, p + 1, sidEnd, 0))
            codes.sid = *sid;
        return codes;
    }
    // "[" goes before ".EXE", so "AUDIT7[1].EXE" gives rc 7 and the 1 in the brackets is ignored.
    // sid keeps its default in this form.
    p = s.find(u'[');
    if (p == std::u16string_view::npos)
        p = s.find(u".EXE");
    if (p == std::u16string_view::npos || !DigitsBefore(s, p, runStart))
        return codes;
    if (auto rc = DigitsValue(s, runStart, p, 1))
        codes.rc = *rc;
    return codes;
}

std::u16string ProcessCommandLine() {
    return BaseWindows().GetCommandLine();
}

std::string ServiceUrl(const ServiceContext& service, std::string_view oc, std::string_view extra) {
    std::string url = service.base;
    url += "/disp0201.php?oc=";
    url += oc;
    url += "&pc=";
    url += kProductCode;
    url += "&mjv=" + std::to_string(service.verMajor);
    url += "&mnv=" + std::to_string(service.verMinor);
    url += extra;
    return url;
}

std::string FatalError(std::string_view code) {
    // The flag stays set until ClearFatalError, so the main loop can find it long after the
    // message was shown.
    gFatalRequested = true;
    return std::string(code);
}

bool FatalErrorRequested() {
    return gFatalRequested;
}

void ClearFatalError() {
    gFatalRequested = false;
}

void ResolveEndpoints(Endpoints& endpoints, const ServiceContext& service, const FetchText& fetch,
                      const ShowMessage& show) {
    std::string rcQuery = "&rc=" + std::to_string(service.requestCode);
    // A host that is already known skips the lookup. As endpoints is the caller's object, a host
    // found once is reused by a later upload.
    if (endpoints.postHost.empty()) {
        std::string answer = fetch ? fetch(ServiceUrl(service, "1", rcQuery)) : std::string();
        // What a cancelled lookup read is no answer, and the user wants no message.
        if (DownloadCancelled)
            return;
        // pop_back on an empty string is undefined, hence the test. The last character goes
        // whatever it is: "host.example/up.php" plus a line feed becomes host "host.example" and
        // path "/up.php".
        if (!answer.empty())
            answer.pop_back(); // the trailing character of the answer
        std::size_t slash = answer.find('/');
        if (slash == std::string::npos) {
            if (show)
                show(FatalError("AU-1"));
        } else {
            endpoints.postHost = answer.substr(0, slash);
            // Cutting from the slash itself keeps the leading "/" in the path, and the limit
            // counts it.
            endpoints.postPath = answer.substr(slash, kMaxPostPath);
        }
    }
    // Filled even when the lookup above gave no host. This URL already holds a "?", so ResultsUrl
    // continues it with "&".
    if (endpoints.auditUrl.empty())
        endpoints.auditUrl = ServiceUrl(service, "2", rcQuery);
}

std::string ReportHead(const AuditCodes& codes, std::string_view langCode,
                       std::string_view location, std::string_view sourceId) {
    // Each field closes with ";", so the detector's and the sweep's pieces can be appended
    // directly.
    std::string head = "data=rc=" + std::to_string(codes.rc) + ";sid=" + std::to_string(codes.sid);
    head += ";lang=";
    head += langCode;
    head += ";loc=";
    head += location;
    head += ";sourceid=";
    head += sourceId;
    head += ';';
    return head;
}

unsigned ReportChecksum(std::string_view report) {
    unsigned sum = 0;
    // The cast matters for bytes above 0x7F, which would count as negative where char is signed.
    // "data=AB" gives 65 + 66 = 131; a report of five characters or fewer gives 0.
    for (std::size_t i = 5; i < report.size(); ++i)
        sum = (sum + static_cast<unsigned char>(report[i])) % 256;
    return sum;
}

std::string SealReport(std::string report) {
    // The slashes have to change before the checksum is taken, since it must match the bytes that
    // are posted.
    for (char& c : report)
        if (c == '\\')
            c = '/';
    // The right side is evaluated before the append, so "chk=" and its number are not part of the
    // sum. Sealing a sealed report would add a second "chk=".
    report += "chk=" + std::to_string(ReportChecksum(report));
    return report;
}

std::string ResultsUrl(std::string_view auditUrl, std::string_view key, const AuditCodes& codes) {
    static const char* kHex = "0123456789ABCDEF";
    std::string url(auditUrl);
    url += auditUrl.find('?') != std::string_view::npos ? '&' : '?';
    url += "key=";
    // Going through the key as unsigned char keeps c >> 4 within 0 to 15, a valid index into kHex.
    // "/" (0x2F) becomes "%2F", and a UTF-8 character becomes one escape for each of its bytes.
    for (unsigned char c : key) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            url += static_cast<char>(c);
        } else {
            url += '%';
            url += kHex[c >> 4];
            url += kHex[c & 15];
        }
    }
    url += "&rc=" + std::to_string(codes.rc) + "&sid=" + std::to_string(codes.sid);
    return url;
}

std::string PlainText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // The loop header has no step because each branch advances by what it consumed: one byte, or a
    // whole UTF-8 sequence.
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            // Line feeds and tabs are replaced too, so the result is a single line.
            out += c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c);
            ++i;
            continue;
        }
        char32_t cp = 0;
        bool valid = false;
        const std::size_t n = DecodeUtf8(text, i, cp, valid);
        if (!valid) {
            // A byte of some other code page; those of 0x80 to 0x9F are C1 controls to
            // some terminals.
            out += c <= 0x9F ? '?' : static_cast<char>(c);
            ++i;
        } else {
            // A valid sequence is judged by its code point: the two bytes C2 9B decode to U+009B
            // and give one "?". Other sequences are copied whole.
            if (cp <= 0x9F)
                out += '?';
            else
                out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

namespace {

bool UsableHost(const std::string& host) {
    if (host.empty())
        return false;
    for (unsigned char c : host)
        if (c <= ' ' || c >= 0x7F || c == '/' || c == '\\' || c == '?' || c == '#' || c == '@')
            return false;
    return true;
}

// Blanks and line breaks would break up the request line, and "#" would start a fragment. "?" and
// bytes above 0x7F pass, as does an empty path.
bool UsablePath(const std::string& path) {
    for (unsigned char c : path)
        if (c <= ' ' || c == 0x7F || c == '#')
            return false;
    return true;
}

} // namespace

std::string PostReport(const std::string& host, const std::string& path, const std::string& body,
                       const ShowMessage& show, const DownloadWait& wait) {
    // Every message may quote the server: its answer, or a host it named.
    auto tell = [&](const std::string& text) {
        if (show)
            show(PlainText(text));
    };
    std::string key = "failed";
    // Kept until the end, so this message comes after those about the post, the read and the
    // answer.
    std::optional<std::string> raised; // an error of the connect or the request
    std::string answer;

    // Created only for a usable host; emplace builds it inside the condition, and it then lives
    // until the function returns.
    std::optional<THttpClient> client;
    if (!UsableHost(host)) {
        raised = "Connect to \"" + host + "\" failed: not a host name";
    } else if (!client.emplace().Ready()) {
        raised = "Internet session could not be opened";
    } else {
        // An empty path stays empty; "up.php" becomes "/up.php".
        std::string objectPath = path.empty() || path.front() == '/' ? path : "/" + path;
        bool requestOpened = UsablePath(objectPath);
        bool postFailed = false;
        bool readFailed = false;
        std::string lastError;
        // Nothing is sent for an unusable path, yet it is reported as a failed post and a failed
        // read, and raised then names the path.
        if (!requestOpened) {
            postFailed = readFailed = true;
            lastError = "no request";
        } else {
            THttpPostOptions options;
            options.agent = kUploaderAgent;
            options.headers = {"Content-Type:application/x-www-form-urlencoded",
                               "Accept:", "Expect:"};
            options.maxAnswerBytes = kMaxAnswerBytes;
            // Handed over by address, so that a cancel set while the request runs can be seen.
            options.cancel = &DownloadCancelled;
            options.onWait = wait;
            const THttpResult posted =
                client->Post("http://" + host + objectPath, body, options, answer);
            lastError = posted.detail;
            switch (posted.code) {
            case THttpResult::Code::Cancelled:
                return key; // the user's choice: nothing to report
            case THttpResult::Code::Done:
                break;
            case THttpResult::Code::ConnectFailed:
                // Neither failure flag is set here: the user sees the message about the invalid
                // answer, then this one.
                raised = "Connect to " + host + " failed: error " + lastError;
                break;
            case THttpResult::Code::NoSession:
            case THttpResult::Code::SendFailed:
                // Without a completed send there is no answer to read, so both messages are due.
                postFailed = readFailed = true;
                break;
            case THttpResult::Code::Failed:
                readFailed = true;
                break;
            }
        }
        if (postFailed)
            tell("Data Post Failed.(" + lastError + "," + host + objectPath + ")" + kNetworkHint);
        if (readFailed) {
            tell(std::string("Data return read Failed.") + kNetworkHint);
            answer.clear(); // a failed read reads nothing
        }
        if (!requestOpened)
            raised = "Request POST " + objectPath + " could not be opened";
    }

    std::string text = answer.substr(0, answer.find('\0'));
    // rfind with position 0 tests the prefix only. "key=AB12" gives "AB12"; the rest is taken
    // untrimmed, and ResultsUrl escapes what a URL cannot hold. An answer emptied by a failure
    // lands here as well and leaves the key "failed".
    if (text.rfind("key=", 0) != 0)
        tell(std::string("Data return read not valid.") + kNetworkHint + " (" +
             text.substr(0, kShownAnswerChars) + ")");
    else
        key = text.substr(4);
    if (raised)
        tell(*raised + " occurred during post." + kNetworkHint);
    return key;
}

bool OpenUrl(const std::string& url) {
    auto lower = [](std::string s) {
        for (char& c : s)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        return s;
    };
    std::string head = lower(url.substr(0, 8));
    if (head.rfind("http://", 0) != 0 && head.rfind("https://", 0) != 0)
        return false;
    for (unsigned char c : url)
        if (c < ' ' || c == 0x7F)
            return false;
    // A browser started from here prints its own complaints; they are no audit's output.
    return RunSystemProgram("xdg-open", {url}, TProgramOutput::Discarded) == 0;
}

UploadResult Upload(std::string report, const AuditCodes& codes, Endpoints& endpoints,
                    const ServiceContext& service, const FetchText& fetch, const ShowMessage& show,
                    const OpenResults& open, const DownloadWait& wait) {
    UploadResult result;
    result.key = "failed"; // until a key is read
    result.body = SealReport(std::move(report));
    // The lookup's answer is kept, so that an unusable one can be named below.
    std::optional<std::string> lookup;
    // Captures lookup by reference, which holds because ResolveEndpoints calls it before
    // returning. With a preset host it is not called, lookup stays empty and the message below is
    // skipped.
    const FetchText keep = [&](const std::string& url) {
        lookup = fetch ? fetch(url) : std::string();
        return *lookup;
    };
    ResolveEndpoints(endpoints, service, keep, show);
    // A lookup cut short by a cancel names no server worth posting to.
    if (DownloadCancelled)
        return result;
    // Covers more than "AU-1": the answer "/up.php" plus a line feed has a slash, so no code is
    // raised, but its host is empty. PostReport still runs afterwards, refuses the empty host and
    // returns "failed".
    if (lookup && endpoints.postHost.empty() && show)
        show(lookup->empty() ? std::string("The upload address query gave an empty answer: no "
                                           "collection server is known.")
                             : "The upload address query gave no host and path (\"" +
                                   PlainText(lookup->substr(0, kShownAnswerChars)) +
                                   "\"): no collection server is known.");
    result.key = PostReport(endpoints.postHost, endpoints.postPath, result.body, show, wait);
    if (DownloadCancelled)
        return result; // no page for a user who has cancelled
    // Built after a failed post too, with "key=failed".
    result.resultsUrl = ResultsUrl(endpoints.auditUrl, result.key, codes);
    result.opened = open ? open(result.resultsUrl) : OpenUrl(result.resultsUrl);
    return result;
}

// The driver is made at once, but the detector's factory is only stored, because it needs
// FReportDetect, which is set after construction. The core keeps a reference to host, which has to
// outlive it.
TAuditCore::TAuditCore(TAuditHost& host, std::string serviceBase,
                       const SweepDriverFactory& makeDriver, DetectorFactory makeDetector,
                       std::u16string commandLine)
    : FHost(host), FServiceBase(std::move(serviceBase)), FMakeDetector(std::move(makeDetector)) {
    FSpy = makeDriver(host);
    FCodes = ParseCodes(commandLine.empty() ? ProcessCommandLine() : commandLine);
}

TAuditCore::~TAuditCore() = default;

// Has to be called before the first RunAudit, which loads the definitions once. When both names
// are given, the resource is used.
void TAuditCore::SetDefinitions(const std::u16string& resource, const std::u16string& file) {
    FDefinitionsResource = resource;
    FDefinitionsFile = file;
}

std::string TAuditCore::ServiceUrl(std::string_view oc, std::string_view extra) const {
    ServiceContext service{FServiceBase, FHost.VerMajor(), FHost.VerMinor(), FHost.RequestCode()};
    // The vm:: is needed: inside the class the plain name finds this member, not the free
    // function. Upload has the same need.
    return vm::ServiceUrl(service, oc, extra);
}

FetchText TAuditCore::TextFetcher() const {
    // The function holds this, so it must not be used once the core is gone. Events are handled
    // during a download, which is how a cancel can arrive.
    return [this](const std::string& url) {
        return DownloadText(url, {}, [this] { FHost.ProcessMessages(); });
    };
}

bool TAuditCore::RunAudit(int start) {
    FStep = 200;
    FReport = ReportHead(FCodes, FHost.LangCode(), FHost.Location(), FHost.SourceId());

    // With start 0 and all options on, the maximum is 800 + 600 + 200 = 1600. The download's share
    // counts only together with the sweep.
    int maximum = start;
    if (FDoSweep)
        maximum += 4 * FStep;
    if (FDoSweep && FDownloadMaster)
        maximum += 3 * FStep;
    if (FDoAntiSpyware)
        maximum += FStep;
    FHost.SetProgressMax(maximum);
    FHost.SetProgress(start);

    // The detector survives a run, so a second RunAudit does not load again. A failed load shows
    // its code and the run continues with the detector as it is.
    if (!FDetect) {
        FDetect = FMakeDetector(FReportDetect);
        if (!FDefinitionsResource.empty()) {
            if (!FDetect->LoadFromResource(FDefinitionsResource))
                FHost.ShowMessage(FatalError("DE-1"));
        } else if (!FDefinitionsFile.empty()) {
            // The detector deletes a file it has loaded; one it refused goes as well.
            bool loaded = false;
            try {
                loaded = FDetect->LoadFromFile(FDefinitionsFile);
            } catch (...) {
                BaseFileSystem().DeleteFile(FDefinitionsFile);
                throw;
            }
            if (!loaded) {
                const std::string why = FDetect->LoadError();
                BaseFileSystem().DeleteFile(FDefinitionsFile);
                FHost.ShowMessage(FatalError("DE-2"));
                if (!why.empty())
                    FHost.ShowMessage("The definitions cannot be loaded: " + why + ".");
            }
        } else {
            FHost.ShowMessage(FatalError("AU-2"));
        }
    }
    // ShowStatus and ProcessMessages let events run, so the cancel is asked for again between
    // stages.
    if (FHost.Cancelled())
        return true;

    if (FDoAntiSpyware)
        DetectionStage(text(kTextAntiSpyStage), 4);
    if (FHost.Cancelled() || !FDoSweep)
        return true;

    FHost.ShowStatus(text(kTextUpdatingDefs));
    // Clears a cancel left from an earlier sweep. These three fields have to be set before
    // PrepareMasterFile and BeginSweep use the driver.
    FSpy->FCancel = false;
    FSpy->FStep = FStep;
    FSpy->FDownloadMaster = FDownloadMaster;
    // When the master file cannot be prepared, no sweep starts and PostSweepDone will not come,
    // though the result is still true; SweepStarted tells the cases apart. The callback holds
    // this, so the core has to outlive the sweep.
    if (FSpy->PrepareMasterFile(FMasterDir))
        FSweepStarted = FSpy->BeginSweep(FHost.LangBase(), [this] { FHost.PostSweepDone(); });
    return true;
}

void TAuditCore::DetectionStage(const std::u16string& status, int waits) {
    FHost.ShowStatus(status);
    FHost.ProcessMessages();
    // Remembered so that the stage ends at exactly p0 + FStep whatever the waits added. With 4
    // waits and FStep 200 the bar moves 4 times 50 over two seconds.
    const int p0 = FHost.GetProgress();
    for (int i = 0; i < waits; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        FHost.SetProgress(FHost.GetProgress() + FStep / 4);
        FHost.ProcessMessages();
        // A cancel leaves here before detection, so the report gets no detector piece.
        if (FHost.Cancelled())
            return;
    }
    FDetect->DetectAntiSpyware(FReport);
    FHost.SetProgress(p0 + FStep);
    FHost.ProcessMessages();
}

void TAuditCore::AppendSpyResults() {
    // Appends on each call, so it should run once per audit, after the sweep has ended.
    FReport += FSpy->SpyResults();
}

void TAuditCore::Upload() {
    // LastUpload keeps its former value in this case.
    if (FDoSweep && !FSpy->FCompleted)
        return;
    ServiceContext service{FServiceBase, FHost.VerMajor(), FHost.VerMinor(), FHost.RequestCode()};
    // FReport is passed by value, so Report() stays unsealed, while FEndpoints is filled in place
    // and keeps the resolved addresses.
    FLastUpload = vm::Upload(
        FReport, FCodes, FEndpoints, service, TextFetcher(),
        [this](const std::string& message) { FHost.ShowMessage(message); },
        [this](const std::string& url) { return FHost.ShowResults(url); },
        [this] { FHost.ProcessMessages(); });
    // Three seconds for the browser to come up before the program ends. Messages run
    // every tenth of a second, so the window stays live and an "X" ends the wait at once.
    for (int i = 0; i < 30; ++i) {
        FHost.ProcessMessages();
        if (DownloadCancelled || FHost.Closed())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

} // namespace vm
