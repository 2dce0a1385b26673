// The audit's utilities that need neither the detector nor the sweep: the rc and sid
// codes from the program's name, the service URLs, the upload endpoint, the report head
// and its checksum, the POST of the report, and opening the results page.
//
// Nothing here shows a window: messages go to a ShowMessage callback, and the fatal
// codes are returned as text for the caller to show.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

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
// answer without "/" shows FatalError("AU-1") and leaves host and path as they were.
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

// auditUrl + ("&" when it holds "?", else "?") + "key=" key "&rc=" rc "&sid=" sid.
std::string ResultsUrl(std::string_view auditUrl, std::string_view key, const AuditCodes& codes);

// The agent name of the upload.
inline constexpr const char* kUploaderAgent = "Kestrelix Log Uploader";
// The most bytes of the server's answer that are read.
inline constexpr std::size_t kMaxAnswerBytes = 200;

// POSTs body unchanged to http://host + path (port 80 unless host names one), without a
// proxy, and returns the key of the answer "key=...", or "failed". Every failure is
// shown through show; at most kMaxAnswerBytes of the answer are read.
std::string PostReport(const std::string& host, const std::string& path, const std::string& body,
                       const ShowMessage& show);

// Opens an http: or https: URL in the user's browser with xdg-open (spawned directly,
// no shell) and waits for xdg-open. False for any other URL, when xdg-open could not be
// started or reported that no browser could be opened: the caller then prints the URL.
bool OpenUrl(const std::string& url);

// The end of the audit, once the report is complete: seal it, resolve the endpoints,
// post it and open the results page (key "failed" when none was read).
struct UploadResult {
    std::string body;       // what was posted
    std::string key;        // the key read, or "failed"
    std::string resultsUrl; // the results page for that key
    bool opened = false;    // the browser was started
};
using OpenResults = std::function<bool(const std::string& url)>;
UploadResult Upload(std::string report, const AuditCodes& codes, Endpoints& endpoints,
                    const ServiceContext& service, const FetchText& fetch, const ShowMessage& show,
                    const OpenResults& open);

} // namespace vm
