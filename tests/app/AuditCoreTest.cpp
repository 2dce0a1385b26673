// The audit's codes, service URLs, endpoints, report head and checksum, and the upload
// against a real product service and a raw loopback server.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/AuditCore.h"
#include "app/AuditSettings.h"
#include "app/DownloadUrl.h"
#include "tests/support/ProductService.h"
#include "tests/support/TestTarget.h"

namespace vm {
namespace {

// Pins down the audit's texts byte for byte: codes read from a command line, settings from the
// environment, URLs, the report with its checksum, and the messages shown when an upload fails.
// The early tests call the functions directly with tables of cases. The upload tests then run
// against a product service process, which reports what it stored, or against RawServer, which
// records one request and returns a canned answer. The fatal-error and cancel flags outlive a
// single call, so tests that set them clear them again.
const std::string kHint = " There may be temporary network problems. This problem can also be "
                          "caused if you are behind a Proxy Server that requires a userid and "
                          "password.";
// The body of a report with nothing found, before the checksum.
const std::string kNothingFound = "ASname=none;ASdefdate=unknown;ASfullscan=unknown;"
                                  "adcount=0;sccount=0;smcount=0;thcount=0;";

// The defaults are rc 1 and sid 0, and a code that cannot be read leaves its own default without
// spoiling the other. The largest sid accepted is 4294967295, the top of 32 bits; one more falls
// back to 0.
TEST(AuditCodes, ParseCodesFromTheProgramName) {
    struct Case {
        const char16_t* commandLine;
        std::uint32_t rc;
        std::uint32_t sid;
    };
    const Case cases[] = {
        {u"AUDIT1968_4711.EXE", 1968, 4711},
        {u"AUDIT1968[1].EXE", 1968, 0},
        {u"1968_5.EXE", 1, 0},       // digits from the first position: no codes
        {u"A1968_4711.EXE", 1, 0},   // the non-digit is the first character
        {u"audit4046.exe", 4046, 0}, // upper-cased before ".EXE" is looked for
        {u"AUDIT_12.EXE", 1, 12},    // no digits before "_": rc stays 1
        {u"AUDIT77_.EXE", 77, 0},    // no digits after "_": sid 0
        {u"C:\\Program Files\\Audit1968_4711.exe /S", 1, 0}, // "/S" is the last part
        {u"C:\\Downloads\\AUDIT1968_4711.EXE -quiet", 1968, 4711},
        {u"C:AUDIT4[2].EXE", 4, 0},
        {u"/opt/velmora/audit1968_4711 --console", 1968, 4711},
        {u"/usr/bin/velmora-audit --out /tmp/run1968_2", 1968, 2}, // an argument's path counts
        {u"/usr/bin/velmora-audit", 1, 0},
        {u"./audit99999999999_7.exe", 1, 7}, // rc too large for 32 bits keeps 1
        {u"audit12_4294967296", 12, 0},      // sid too large keeps 0
        {u"audit12_4294967295", 12, 4294967295u},
        {u"", 1, 0},
        {u"_", 1, 0},
        {u"\u00C9T\u00C91968[1].EXE", 1968, 0},
    };
    for (const Case& c : cases) {
        AuditCodes codes = ParseCodes(c.commandLine);
        std::u16string line = c.commandLine;
        // Narrowing the UTF-16 text character by character is good enough here, as it serves the
        // trace message alone.
        SCOPED_TRACE(std::string(line.begin(), line.end()));
        EXPECT_EQ(codes.rc, c.rc);
        EXPECT_EQ(codes.sid, c.sid);
    }
}

// This relies on the test binary having "app_tests" in its name or path; renaming the binary
// breaks it. The line must also come as one text without embedded NULs.
TEST(AuditCodes, ProcessCommandLineNamesThisProgram) {
    std::u16string line = ProcessCommandLine();
    EXPECT_NE(line.find(u"app_tests"), std::u16string::npos);
    EXPECT_EQ(line.find(u'\0'), std::u16string::npos);
}

TEST(AuditSettings, EnvironmentReplacesBuiltInValues) {
    struct Case {
        std::map<std::string, std::string> env;
        AuditSettings expected;
        std::size_t warnings;
    };
    // The expected values below are all copies of this one, so a case spells out just the fields
    // its environment changes.
    AuditSettings defaults;
    defaults.accessCode = "pqlmrtzw^^^^hvbnckdx";
    AuditSettings all = defaults;
    all.auditUrl = "http://results.example/page.php?x=1";
    all.postHost = "127.0.0.1:9";
    all.postPath = "/up";
    all.langCode = "fr";
    all.location = "CAN";
    all.serviceBase = "https://svc.example:8443";
    all.accessCode = "abcdefgh^^^^ijklmnop";
    AuditSettings hostOnly = defaults;
    hostOnly.serviceBase = "http://svc.example:8080";

    const Case cases[] = {
        {{}, defaults, 0},
        {{{"AUDIT_URL", ""}, {"POST_HOST", ""}, {"AUDIT_LANG", ""}, {"AUDIT_SERVICE", ""}},
         defaults,
         0},
        {{{"AUDIT_URL", all.auditUrl},
          {"POST_HOST", all.postHost},
          {"POST_PATH", all.postPath},
          {"AUDIT_LANG", "fr"},
          {"AUDIT_LOC", "CAN"},
          {"AUDIT_SERVICE", "HTTPS://svc.example:8443/"},
          {"AUDIT_ACCESS_CODE", all.accessCode}},
         all,
         0},
        {{{"AUDIT_SERVICE", "svc.example:8080"}}, hostOnly, 0},
        {{{"AUDIT_SERVICE", "ftp://svc.example"}}, defaults, 1},
        {{{"AUDIT_SERVICE", "http://"}}, defaults, 1},
        {{{"AUDIT_SERVICE", "svc example"}}, defaults, 1},
        {{{"AUDIT_SERVICE", "http://svc.example/?q"}}, defaults, 1},
    };
    for (const Case& c : cases) {
        // Stands in for getenv, null for an unset name included. The returned pointers refer to
        // strings in the case's map, so they stay valid for the whole call.
        AuditSettings s = ReadAuditSettings([&](const char* name) -> const char* {
            auto it = c.env.find(name);
            return it == c.env.end() ? nullptr : it->second.c_str();
        });
        SCOPED_TRACE(c.env.empty() ? "" : c.env.begin()->first + "=" + c.env.begin()->second);
        EXPECT_EQ(s.auditUrl, c.expected.auditUrl);
        EXPECT_EQ(s.postHost, c.expected.postHost);
        EXPECT_EQ(s.postPath, c.expected.postPath);
        EXPECT_EQ(s.langCode, c.expected.langCode);
        EXPECT_EQ(s.location, c.expected.location);
        EXPECT_EQ(s.serviceBase, c.expected.serviceBase);
        EXPECT_EQ(s.accessCode, c.expected.accessCode);
        // An ASSERT, because warnings[0] is read next and must exist.
        ASSERT_EQ(s.warnings.size(), c.warnings);
        if (c.warnings) {
            EXPECT_NE(s.warnings[0].find("AUDIT_SERVICE="), std::string::npos) << s.warnings[0];
        }
    }
}

// The 4 and 2 of the context become mjv and mnv. An empty extra part leaves no dangling "&", and
// ResultsUrl starts its parameters with "?" or, when the address already has a query, with "&".
TEST(AuditUrls, ServiceAndResultsUrls) {
    ServiceContext svc{"http://127.0.0.1:8043", 4, 2, 1};
    EXPECT_EQ(ServiceUrl(svc, "1", "&rc=1"),
              "http://127.0.0.1:8043/disp0201.php?oc=1&pc=43001&mjv=4&mnv=2&rc=1");
    svc.base = "https://svc.example";
    EXPECT_EQ(ServiceUrl(svc, "3", ""),
              "https://svc.example/disp0201.php?oc=3&pc=43001&mjv=4&mnv=2");

    AuditCodes codes{1968, 4711};
    EXPECT_EQ(ResultsUrl("http://r.example/res.php", "K7", codes),
              "http://r.example/res.php?key=K7&rc=1968&sid=4711");
    EXPECT_EQ(ResultsUrl("http://r.example/res.php?lang=de", "failed", codes),
              "http://r.example/res.php?lang=de&key=failed&rc=1968&sid=4711");
}

TEST(AuditUrls, TheServersKeyCannotSteerTheTerminalOrTheUrl) {
    // The key is the server's text: percent-encoded, a plain key stays as it is.
    const AuditCodes codes{1, 0};
    EXPECT_EQ(ResultsUrl("http://r/x", "0a1b-C._~", codes), "http://r/x?key=0a1b-C._~&rc=1&sid=0");
    // The "&rc=9#f" inside the key turns into "%26rc%3D9%23f", so it can neither add a second rc
    // parameter nor cut the address off with a fragment.
    EXPECT_EQ(ResultsUrl("http://r/x", "\x1b]0;t\x07\r\nX-Forged: 1&rc=9#f\x9b", codes),
              "http://r/x?key=%1B%5D0%3Bt%07%0D%0AX-Forged%3A%201%26rc%3D9%23f%9B&rc=1&sid=0");

    // Printed text keeps its letters and loses every control character.
    const struct {
        // Some literals below are split after "\x9b" because a hexadecimal escape takes in all hex
        // digits that follow: "\x9b31m" would be read as one oversized character.
        std::string text, plain;
    } cases[] = {
        {"Prüfvorgang läuft", "Prüfvorgang läuft"},
        {"\x1b]0;owned\x07\x1b[2J", "?]0;owned??[2J"},
        {"line\r\nX-Forged: yes\tz\x7f", "line??X-Forged: yes?z?"},
        {"c1 \xc2\x9b"
         "31m utf-8",
         "c1 ?31m utf-8"},
        {"c1 \x9b"
         "31m byte, Quillf\xe9rn",
         "c1 ?31m byte, Quillf\xe9rn"},
        {"\xe2\x80\x9cquoted\xe2\x80\x9d", "\xe2\x80\x9cquoted\xe2\x80\x9d"},
    };
    // Each control character becomes one "?", whether it is a single byte or the two-byte UTF-8
    // form C2 9B. The check has to follow UTF-8 sequences: the bytes 80 and 9C inside a quotation
    // mark's three bytes are no controls and stay, as does the lone Latin-1 byte E9.
    for (const auto& c : cases)
        EXPECT_EQ(PlainText(c.text), c.plain) << c.text;
}

TEST(AuditUrls, ResolveEndpoints) {
    const ServiceContext svc{"http://svc.example", 4, 0, 1};
    // The two service addresses differ in oc alone: oc=1 is asked for the upload address, and oc=2
    // becomes the results page when no audit URL was given.
    const std::string oc1 = "http://svc.example/disp0201.php?oc=1&pc=43001&mjv=4&mnv=0&rc=1";
    const std::string oc2 = "http://svc.example/disp0201.php?oc=2&pc=43001&mjv=4&mnv=0&rc=1";
    struct Case {
        Endpoints given;
        std::string answer; // of the oc 1 lookup
        Endpoints expected;
        bool lookedUp;
        bool fatal;
    };
    // This path has 1201 characters with its slash; the case below expects the first 1000 of them,
    // slash included.
    const std::string longPath = "/" + std::string(1200, 'p');
    const Case cases[] = {
        // POST_HOST set with an empty POST_PATH: no lookup, the path stays empty.
        {{"", "collect.example", ""}, "", {oc2, "collect.example", ""}, false, false},
        {{"http://r.example/x", "", "/env/path"},
         "127.0.0.1:5/collect/upload.php\n",
         {"http://r.example/x", "127.0.0.1:5", "/collect/upload.php"},
         true,
         false},
        {{},
         "127.0.0.1:5" + longPath + "\n",
         {oc2, "127.0.0.1:5", longPath.substr(0, 1000)},
         true,
         false},
        {{}, "127.0.0.1:5/\n", {oc2, "127.0.0.1:5", "/"}, true, false},
        {{}, "127.0.0.1:5/", {oc2, "", ""}, true, true}, // only "/" was the last character
        {{}, "no endpoint here\n", {oc2, "", ""}, true, true},
        {{}, "", {oc2, "", ""}, true, true}, // download failed
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        // The fatal flag is shared by the whole process, and a preceding case may have left it
        // set.
        ClearFatalError();
        // ResolveEndpoints changes its argument in place, so it works on a copy of the case's
        // input. A successful lookup overwrites a path given beforehand, as "/env/path" shows.
        Endpoints e = c.given;
        std::vector<std::string> fetched, shown;
        ResolveEndpoints(
            e, svc,
            [&](const std::string& url) {
                fetched.push_back(url);
                return c.answer;
            },
            [&](const std::string& text) { shown.push_back(text); });
        EXPECT_EQ(e.auditUrl, c.expected.auditUrl);
        EXPECT_EQ(e.postHost, c.expected.postHost);
        EXPECT_EQ(e.postPath, c.expected.postPath);
        // Comparing whole lists also checks the number of calls: one lookup at the oc=1 address,
        // or none when the host is already known.
        EXPECT_EQ(fetched, c.lookedUp ? std::vector<std::string>{oc1} : std::vector<std::string>{});
        EXPECT_EQ(shown, c.fatal ? std::vector<std::string>{"AU-1"} : std::vector<std::string>{});
        EXPECT_EQ(FatalErrorRequested(), c.fatal);
    }
    // The last case is a fatal one, and its flag would otherwise leak into the tests that follow.
    ClearFatalError();
}

// Default codes give rc=1 and sid=0. An empty language or location keeps its field with no value,
// so the layout stays the same.
TEST(AuditReport, HeadByteForByte) {
    EXPECT_EQ(ReportHead({1968, 4711}, "en", "USA", "1"),
              "data=rc=1968;sid=4711;lang=en;loc=USA;sourceid=1;");
    EXPECT_EQ(ReportHead({4, 0}, "fr", "CAN", "3"), "data=rc=4;sid=0;lang=fr;loc=CAN;sourceid=3;");
    EXPECT_EQ(ReportHead({}, "", "", "1"), "data=rc=1;sid=0;lang=;loc=;sourceid=1;");
}

// The checksum adds the bytes after the first five characters, modulo 256. Bytes count as
// unsigned: FF gives 255, and 80 twice gives 256, hence 0. A report of five characters or fewer
// sums to 0.
TEST(AuditReport, ChecksumAndSeal) {
    struct Case {
        std::string report;
        std::string sealed;
    };
    const std::string example = ReportHead({1968, 0}, "en", "USA", "1") + kNothingFound;
    const Case cases[] = {
        {example, example + "chk=245"},
        {"data=\x80\x80", "data=\x80\x80"
                          "chk=0"}, // sums to 256
        {"data=\xFF", "data=\xFF"
                      "chk=255"},
        {"data=", "data=chk=0"},
        {"dat", "datchk=0"},
        // "\" becomes "/" before the sum: "/" is 47, "\" 92.
        {"data=p=C:\\x;",
         "data=p=C:/x;chk=" + std::to_string((112 + 61 + 67 + 58 + 47 + 120 + 59) % 256)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.report);
        EXPECT_EQ(SealReport(c.report), c.sealed);
    }
    // The first five characters are skipped whatever they are, not just when they read "data=".
    // Here 120 + 121 + 122 = 363, which leaves 107.
    EXPECT_EQ(ReportChecksum("IGNORxyz"), ('x' + 'y' + 'z') % 256u);
}

TEST(AuditReport, FatalErrorGivesTheCodeAndAsksToEnd) {
    ClearFatalError();
    EXPECT_FALSE(FatalErrorRequested());
    // The call returns its code and raises the flag, but does not end the process itself; the
    // caller has to look at FatalErrorRequested.
    EXPECT_EQ(FatalError("AU-2"), "AU-2");
    EXPECT_TRUE(FatalErrorRequested());
    ClearFatalError();
}

// --- the real product service ------------------------------------------------------

// The service printing every report it stores.
class ProductService : public test::ProductServiceProcess {
public:
    explicit ProductService(std::vector<std::string> extra)
        : ProductServiceProcess(WithReports(std::move(extra))) {}

private:
    // Static because it runs while the base class's constructor argument is being built, when
    // there is no usable object yet. The option is what lets NextReport hand back stored reports.
    static std::vector<std::string> WithReports(std::vector<std::string> extra) {
        extra.insert(extra.begin(), "--print-reports");
        return extra;
    }
};

// Fetches a page as text; a failure of any kind gives an empty string, which the endpoint lookup
// treats as a failed download.
std::string CurlFetch(const std::string& url) {
    std::string text;
    CURL* curl = curl_easy_init();
    if (!curl)
        return text;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // "*" switches proxies off for all hosts, so a proxy set in the environment cannot catch
    // requests meant for the loopback service.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    // Without this an HTTP status of 400 or above would count as success, and its error page would
    // be returned as the text.
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    // The "+" turns the lambda into a plain function pointer, which the variadic curl_easy_setopt
    // needs. The callback must return the number of bytes it was given; another number makes curl
    // abort the transfer.
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) -> size_t {
            static_cast<std::string*>(u)->append(d, s * n);
            return s * n;
        });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &text);
    // A transfer that broke off may have left part of the page in text.
    if (curl_easy_perform(curl) != CURLE_OK)
        text.clear();
    curl_easy_cleanup(curl);
    return text;
}

TEST(AuditUpload, ReportArrivesWholeAndTheKeyIsRead) {
    ProductService service({});
    ASSERT_EQ(service.Error(), "");
    // SealReport turns "C:\Guard" into "C:/Guard" before anything is sent, so the received report
    // is compared with the sealed body and not with the input.
    std::string body = SealReport(ReportHead({1968, 4711}, "en", "USA", "1") +
                                  "ASname=C:\\Guard;ASdefdate=3/14/2024;ASfullscan=never;"
                                  "adcount=0;sccount=0;smcount=0;thcount=0;");
    std::vector<std::string> shown;
    std::string key = PostReport(service.Host(), "/collect/upload.php", body,
                                 [&](const std::string& t) { shown.push_back(t); });
    // The message after "<<" is evaluated only when the check fails, so front() is not called on
    // an empty list.
    EXPECT_TRUE(shown.empty()) << shown.front();
    std::string storedKey, received;
    ASSERT_TRUE(service.NextReport(storedKey, received));
    EXPECT_EQ(received, body);
    EXPECT_NE(received.find("ASname=C:/Guard;"), std::string::npos);
    EXPECT_EQ(key, storedKey);
    EXPECT_FALSE(key.empty());
}

TEST(AuditUpload, UploadLooksUpTheEndpointAndOpensTheResultsPage) {
    ProductService service({});
    ASSERT_EQ(service.Error(), "");
    const ServiceContext svc{"http://" + service.Host(), 4, 0, 1};
    // The path given here must lose to the looked-up one, while the empty host is what makes
    // Upload ask for the endpoint at all.
    Endpoints endpoints{"", "", "/from/env"};
    std::vector<std::string> shown, opened;
    std::string report = ReportHead({1968, 4711}, "en", "USA", "1") + kNothingFound;
    UploadResult r = Upload(
        report, {1968, 4711}, endpoints, svc, CurlFetch,
        [&](const std::string& t) { shown.push_back(t); },
        [&](const std::string& url) {
            opened.push_back(url);
            return true;
        });
    EXPECT_TRUE(shown.empty()) << shown.front();
    // The same report with sid=0 has checksum 245. Replacing "0" (48) by "4711" (52 + 55 + 49 + 49
    // = 205) adds 157, and 402 - 256 = 146.
    EXPECT_EQ(r.body, report + "chk=146");
    EXPECT_EQ(endpoints.postHost, service.Host());
    EXPECT_EQ(endpoints.postPath, "/collect/upload.php");
    std::string storedKey, received;
    ASSERT_TRUE(service.NextReport(storedKey, received));
    EXPECT_EQ(received, r.body);
    EXPECT_EQ(r.key, storedKey);
    // rc appears twice on purpose of the expected text: the first belongs to the service address,
    // the second to the codes from the command line.
    EXPECT_EQ(r.resultsUrl, svc.base + "/disp0201.php?oc=2&pc=43001&mjv=4&mnv=0&rc=1&key=" +
                                storedKey + "&rc=1968&sid=4711");
    EXPECT_EQ(opened, std::vector<std::string>{r.resultsUrl});
    EXPECT_TRUE(r.opened);
    // The results page serves the stored report.
    EXPECT_NE(CurlFetch(r.resultsUrl).find("1968"), std::string::npos);
}

// A cancel confirmed while the endpoint lookup or the post waits for a slow server ends
// the upload at the next wait: nothing more is posted, shown or opened.
TEST(AuditUpload, ACancelDuringTheLookupOrThePostEndsTheUpload) {
    // "1" slows down the endpoint lookup, "upload" the post, so both places that can wait are
    // covered.
    for (const char* slow : {"1", "upload"}) {
        SCOPED_TRACE(slow);
        ProductService service({"--fault", "slow", "--fault-on", slow, "--slow-ms", "8000"});
        ASSERT_EQ(service.Error(), "");
        const ServiceContext svc{service.Base(), 4, 0, 1};
        Endpoints endpoints;
        std::vector<std::string> shown, opened;
        int waits = 0;
        // The same function goes to DownloadText for the lookup and to Upload for the post. It
        // sets the flag on its third call, which also proves that the slow step really went
        // through the wait.
        const DownloadWait wait = [&] {
            if (++waits == 3)
                DownloadCancelled = true; // the user's "Yes", some 300 ms in
        };
        const auto started = std::chrono::steady_clock::now();
        UploadResult r = Upload(
            ReportHead({1968, 4711}, "en", "USA", "1") + kNothingFound, {1968, 4711}, endpoints,
            svc, [&](const std::string& url) { return DownloadText(url, {}, wait); },
            [&](const std::string& t) { shown.push_back(t); },
            [&](const std::string& url) {
                opened.push_back(url);
                return true;
            },
            wait);
        const auto took = std::chrono::steady_clock::now() - started;
        // Reset before the checks, since the flag is global and would cancel the next round's
        // upload at once.
        DownloadCancelled = false;
        EXPECT_GE(waits, 3);
        EXPECT_LT(took, std::chrono::seconds(4)); // not the server's 8 s
        EXPECT_EQ(r.key, "failed");
        EXPECT_TRUE(shown.empty()) << shown.front();
        EXPECT_TRUE(opened.empty());
        // A cancelled lookup is no fatal error, unlike a lookup that ends with an empty answer.
        EXPECT_FALSE(FatalErrorRequested());
        // A lookup cut short names no server: nothing was posted.
        if (std::string(slow) == "1") {
            EXPECT_TRUE(endpoints.postHost.empty());
        }
    }
}

TEST(AuditUpload, AnUnusableEndpointAnswerIsNamed) {
    // Nothing is requested from this address, because the fetch function below returns the case's
    // answer directly.
    const ServiceContext svc{"http://127.0.0.1:9", 4, 0, 1};
    const std::string during = " occurred during post." + kHint;
    const struct {
        std::string answer, cause;
    } cases[] = {
        {"", "The upload address query gave an empty answer: no collection server is known."},
        {"busy\x1b[2J\n",
         "The upload address query gave no host and path (\"busy?[2J?\"): no collection server "
         "is known."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        ClearFatalError();
        Endpoints endpoints;
        std::vector<std::string> shown;
        const UploadResult r = Upload(
            "data=x;", {}, endpoints, svc, [&](const std::string&) { return c.answer; },
            [&](const std::string& t) { shown.push_back(t); },
            [](const std::string&) { return true; });
        EXPECT_EQ(r.key, "failed");
        // Upload carries on after the failed lookup, so the messages pile up in this order: the
        // fatal code, its cause, the missing key, and the connect error for the host that stayed
        // empty.
        EXPECT_EQ(shown, (std::vector<std::string>{
                             "AU-1", c.cause, "Data return read not valid." + kHint + " ()",
                             "Connect to \"\" failed: not a host name" + during}));
    }
    ClearFatalError();
}

TEST(AuditUpload, AnswersWithoutKeyAreShown) {
    struct Case {
        const char* fault;
        std::vector<std::string> shown;
    };
    // The parentheses quote at most 30 characters of the answer, which is why the texts below stop
    // in mid-word, as in "(fault h". In the "cut" case they are empty, as the half answer is
    // dropped.
    const std::string notValid = "Data return read not valid." + kHint;
    const Case cases[] = {
        {"no-key", {notValid + " (error: the collection server i)"}},
        {"http500", {notValid + " (internal server error (fault h)"}},
        // Half of the answer, then the connection drops: a failed read reads nothing.
        {"cut", {"Data return read Failed." + kHint, notValid + " ()"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        ProductService service({"--fault", c.fault, "--fault-on", "upload"});
        ASSERT_EQ(service.Error(), "");
        std::vector<std::string> shown;
        std::string key = PostReport(service.Host(), "/collect/upload.php",
                                     SealReport(ReportHead({}, "en", "USA", "1") + kNothingFound),
                                     [&](const std::string& t) { shown.push_back(t); });
        EXPECT_EQ(key, "failed");
        EXPECT_EQ(shown, c.shown);
        // The word "failed" takes the key's place in the address, so a results URL can be built
        // after a failed post too.
        EXPECT_EQ(ResultsUrl("http://r/x", key, {}), "http://r/x?key=failed&rc=1&sid=0");
    }
}

// --- a raw loopback server: the request as sent, answers of any shape ---------------

class RawServer {
public:
    // Binds to port 0, which lets the system choose a free port, and reads the choice back with
    // getsockname. If a step fails no thread starts and the port stays 0, which the tests check
    // before they use the server.
    explicit RawServer(std::string answer) : answer_(std::move(answer)) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            listen(fd_, 1) != 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        // Started in the body, when all members exist. In the initializer list Serve could touch
        // request_ before its construction, as it is declared after thread_.
        thread_ = std::thread([this] { Serve(); });
    }
    ~RawServer() {
        // The thread has to end before the socket is closed, because Serve still polls and accepts
        // on it.
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            close(fd_);
    }
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;
    int Port() const { return port_; }
    std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }
    // The whole request; valid after the client has finished.
    std::string Request() {
        // Joining is what makes request_ readable here: Serve fills it without a lock. A second
        // call finds nothing to join and returns the same text.
        if (thread_.joinable())
            thread_.join();
        return request_;
    }

private:
    void Serve() {
        pollfd p{fd_, POLLIN, 0};
        // The ten-second limit keeps the join from hanging for ever when no client connects.
        if (poll(&p, 1, 10000) <= 0)
            return;
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0)
            return;
        // The largest possible value keeps the loop reading until the headers have arrived and the
        // real length is known.
        std::size_t want = std::string::npos;
        char chunk[4096];
        while (request_.size() < want) {
            pollfd q{c, POLLIN, 0};
            if (poll(&q, 1, 10000) <= 0)
                break;
            ssize_t n = read(c, chunk, sizeof chunk);
            if (n <= 0)
                break;
            request_.append(chunk, static_cast<std::size_t>(n));
            std::size_t end = request_.find("\r\n\r\n");
            std::size_t cl = request_.find("Content-Length: ");
            // The total is the headers, the 4 bytes of the blank line's "\r\n\r\n", and the body;
            // 16 is the length of "Content-Length: ". With the headers ending at 180 and a body of
            // 33 bytes, want is 217. Requiring cl < end ignores the same words inside a body.
            if (end != std::string::npos && cl != std::string::npos && cl < end)
                want = end + 4 + std::stoul(request_.substr(cl + 16));
        }
        std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(answer_.size()) +
                            "\r\nConnection: close\r\n\r\n" + answer_;
        (void)!write(c, reply.data(), reply.size());
        close(c);
    }

    std::string answer_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::string request_;
};

TEST(AuditUpload, RequestIsSentAsTheServerExpects) {
    RawServer server("key=K1");
    ASSERT_NE(server.Port(), 0);
    // The blank, the "&" and the "%41" have to arrive untouched: the body goes out as it is,
    // without form encoding, and its length counts these raw bytes.
    std::string body = "data=rc=1;sid=0;a=b c&d=%41;chk=1";
    std::vector<std::string> shown;
    EXPECT_EQ(PostReport(server.Host(), "/collect/up.php", body,
                         [&](const std::string& t) { shown.push_back(t); }),
              "K1");
    EXPECT_TRUE(shown.empty());
    // The comparison covers header order and spacing too, including the missing blank after
    // "Content-Type:". A header added or moved in the request breaks this test.
    std::string expected = "POST /collect/up.php HTTP/1.1\r\n"
                           "Host: " +
                           server.Host() +
                           "\r\n"
                           "User-Agent: Kestrelix Log Uploader\r\n"
                           "Content-Type:application/x-www-form-urlencoded\r\n"
                           "Content-Length: " +
                           std::to_string(body.size()) +
                           "\r\n"
                           "\r\n" +
                           body;
    EXPECT_EQ(server.Request(), expected);
}

TEST(AuditUpload, AnswerShapes) {
    struct Case {
        std::string answer;
        std::string key;
        std::string shownPart; // in parentheses of the "not valid" message; none when empty
    };
    // The first answer has 300 bytes; 200 are read, and without "key=" 196 remain. A NUL ends the
    // key, and that case passes its length 9 because a plain literal would stop at the NUL. "key="
    // alone is an empty key and not a failure.
    const Case cases[] = {
        {"key=" + std::string(296, 'a'), std::string(196, 'a'), ""}, // 200 bytes read
        {std::string("key=ab\0cd", 9), "ab", ""},
        {"key=", "", ""},
        {"ke", "failed", "ke"},
        {"", "failed", ""},
        {"<html>a page instead of a key, longer than thirty", "failed",
         "<html>a page instead of a key,"},
        // Quoted without what could steer the terminal.
        {"\x1b]0;t\x07\x1b[2J\r\nX-Forged: 1", "failed", "?]0;t??[2J??X-Forged: 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        RawServer server(c.answer);
        ASSERT_NE(server.Port(), 0);
        std::vector<std::string> shown;
        EXPECT_EQ(PostReport(server.Host(), "/u", "data=x",
                             [&](const std::string& t) { shown.push_back(t); }),
                  c.key);
        if (c.key == "failed") {
            EXPECT_EQ(shown, std::vector<std::string>{"Data return read not valid." + kHint + " (" +
                                                      c.shownPart + ")"});
        } else {
            EXPECT_TRUE(shown.empty());
        }
    }
}

TEST(AuditUpload, ConnectAndRequestFailures) {
    // A port nobody listens on: taken from a socket that is closed again.
    int port = 0;
    {
        RawServer probe("");
        port = probe.Port();
        // Without a client the probe's destructor would wait for Serve's poll to time out after
        // ten seconds.
        PostReport(probe.Host(), "/", "data=x", nullptr); // lets the probe finish
    }
    const std::string closed = "127.0.0.1:" + std::to_string(port);
    const std::string notValid = "Data return read not valid." + kHint + " ()";
    const std::string during = " occurred during post." + kHint;
    struct Case {
        std::string host, path;
        std::vector<std::string> shown; // with the raised error's text cut at "("
    };
    // A missing connection still produces the "not valid" message first, with nothing to quote,
    // and the raised error comes after it. The path with a blank reports the request that could
    // not be opened and no connect error, although its port is closed as well.
    const Case cases[] = {
        {closed, "/u", {notValid, "Connect to " + closed + " failed: error 7 "}},
        {"", "/u", {notValid, "Connect to \"\" failed: not a host name" + during}},
        {"a b", "/u", {notValid, "Connect to \"a b\" failed: not a host name" + during}},
        {closed,
         "/with blank",
         {"Data Post Failed.(no request," + closed + "/with blank)" + kHint,
          "Data return read Failed." + kHint, notValid,
          "Request POST /with blank could not be opened" + during}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host + c.path);
        std::vector<std::string> shown;
        EXPECT_EQ(
            PostReport(c.host, c.path, "data=x", [&](const std::string& t) { shown.push_back(t); }),
            "failed");
        // The loop indexes both lists with i, so a difference in length has to stop the test here.
        ASSERT_EQ(shown.size(), c.shown.size());
        for (std::size_t i = 0; i < shown.size(); ++i) {
            const std::string& want = c.shown[i];
            // A trailing blank marks an expected text that is just the beginning: the start and
            // the common ending are compared, and the error wording between them may vary.
            if (want.back() == ' ') {
                EXPECT_EQ(shown[i].substr(0, want.size()), want);
                EXPECT_EQ(shown[i].substr(shown[i].size() - during.size()), during);
            } else {
                EXPECT_EQ(shown[i], want);
            }
        }
    }
}

// What xdg-open and the browser print stays off the audit's own output.
TEST(AuditBrowser, OpenUrlRunsXdgOpenForWebUrlsOnly) {
    test::ScratchDir dir;
    const std::string log = dir.Path() + "/opened";
    auto fake = [&](int exitCode) {
        std::ofstream f(dir.Path() + "/xdg-open");
        // A browser's complaints on both streams, as Chromium run as root prints them.
        f << "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" >>'" << log
          << "'\necho 'Running as root without --no-sandbox is not supported' >&2\necho noise\n"
             "exit "
          << exitCode << "\n";
        // Closed before it is run: the text must be written out, and Linux refuses to execute a
        // file that is still open for writing.
        f.close();
        chmod((dir.Path() + "/xdg-open").c_str(), 0755);
    };
    // Copied into a string first, because setenv may invalidate the pointer that getenv returned.
    std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", dir.Path().c_str(), 1);
    struct Case {
        std::string url;
        int exitCode;
        bool opened;
        bool ran;
    };
    // The address with a blank, ";" and "$(...)" must arrive as one unchanged argument, which
    // shows that no shell interprets it. Other schemes, and an address with a line break, must not
    // start the program at all.
    const Case cases[] = {
        {"http://127.0.0.1:9/x?key=a&rc=1&sid=0", 0, true, true},
        {"HTTPS://127.0.0.1/x y;$(touch z)", 0, true, true},
        {"http://127.0.0.1/x", 3, false, true}, // xdg-open found no browser
        {"file:///etc/passwd", 0, false, false},
        {"javascript:alert(1)", 0, false, false},
        {"http://127.0.0.1/\nx", 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        fake(c.exitCode);
        // The script appends to the log, so an old one would mix into this case. A log that is
        // still missing afterwards reads as empty, meaning xdg-open did not run.
        std::remove(log.c_str());
        // The capture redirects the file descriptors themselves, so output of the child process
        // would show up here as well.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const bool opened = OpenUrl(c.url);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(opened, c.opened);
        std::ifstream in(log);
        std::string seen((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The "1" is the script's argument count, so an address split at its blank would fail
        // here.
        EXPECT_EQ(seen, c.ran ? "1|" + c.url : "");
    }
    // PATH still holds the scratch folder alone, so with the script gone no installed xdg-open can
    // be found instead.
    std::remove((dir.Path() + "/xdg-open").c_str());
    EXPECT_FALSE(OpenUrl("http://127.0.0.1/x")); // no xdg-open at all
    setenv("PATH", oldPath.c_str(), 1);
}

} // namespace
} // namespace vm
