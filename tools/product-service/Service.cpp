/*
 * Answers the service's HTTP requests: GET queries on one path, told apart by their oc parameter,
 * and reports posted to a second path. InstallRoutes binds both to one shared Routes object, which
 * works on the caller's store and configuration. An accepted upload is read, parsed, stored and
 * answered with a key, which a later results query uses to find it. Successful answers normally
 * leave through Send, where the delivery faults are applied, while the other faults are tested in
 * the individual handlers. Errors raised outside the handlers' own answers are given a text by the
 * handlers installed at the end.
 */
#include "tools/product-service/Service.h"

#include <httplib.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include "tools/product-service/Report.h"
#include "tools/product-service/ResultsPage.h"
#include "tools/product-service/ServiceDefaults.h"
#include "tools/product-service/ZipPack.h"

namespace psvc {

namespace {

// 67,108,864 bytes; a file of exactly this size is still served.
constexpr std::uintmax_t kMaxServedFile = 64u * 1024 * 1024;
constexpr const char* kText = "text/plain; charset=utf-8";
constexpr const char* kHtml = "text/html; charset=utf-8";
// A title change, a screen clear and a forged header line after a line break.
constexpr std::string_view kHostileKey = "key=\x1b]0;owned\x07\x1b[2J\r\nX-Forged: yes\x9b"
                                         "31m";

// Requests are handled on several threads; this keeps each printed report line in one piece.
std::mutex stdoutMutex;

enum class Load { Ok, Missing, TooLarge, Unreadable };

// Reads one of the two files the service hands out; name is never taken from a request.
Load ReadDataFile(const std::string& dir, const char* name, std::string& out) {
    // Without this test an empty folder name would make the path relative, and the file would be
    // looked up in the current directory.
    if (dir.empty())
        return Load::Missing;
    std::filesystem::path path = std::filesystem::path(dir) / name;
    std::error_code ec;
    // With the error code passed in, a failed lookup returns false instead of throwing, so it
    // counts as missing, as a directory of that name does.
    if (!std::filesystem::is_regular_file(path, ec))
        return Load::Missing;
    std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec)
        return Load::Unreadable;
    if (size > kMaxServedFile)
        return Load::TooLarge;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return Load::Unreadable;
    out.assign(static_cast<std::size_t>(size), '\0');
    in.read(out.data(), static_cast<std::streamsize>(size));
    // The file may have shrunk since its size was taken. out then holds partial data, so callers
    // may use it only after Load::Ok.
    if (static_cast<std::uintmax_t>(in.gcount()) != size)
        return Load::Unreadable;
    return Load::Ok;
}

void Plain(httplib::Response& res, int status, const std::string& text) {
    res.status = status;
    res.set_content(text + "\n", kText);
}

// True means that the error answer is already in res and the caller must return at once.
bool LoadFailed(httplib::Response& res, Load load, const char* name) {
    switch (load) {
    case Load::Ok:
        return false;
    case Load::Missing:
        Plain(res, 404, std::string("not found: no ") + name + " in the data folder");
        break;
    case Load::TooLarge:
        Plain(res, 500, std::string(name) + " is too large to serve");
        break;
    case Load::Unreadable:
        Plain(res, 500, std::string(name) + " cannot be read");
        break;
    }
    return true;
}

// Log text on one line: control bytes and non-ASCII shown as \xNN.
std::string OneLine(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        // The backslash is escaped as well, so that text containing the four characters \x0A
        // cannot be confused with a real line break: it logs as \x5Cx0A.
        if (c < 0x20 || c >= 0x7F || c == '\\') {
            // Backslash, x, two digits and the terminating null.
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Holds only references and changes no member of its own after construction, so one object serves
// all requests.
class Routes {
public:
    Routes(ReportStore& store, const ServiceConfig& config) : store_(store), config_(config) {}

    void Query(const httplib::Request& req, httplib::Response& res) {
        if (!req.has_param("oc")) {
            Plain(res, 400, "bad request: no oc parameter");
            return;
        }
        std::string oc = req.get_param_value("oc");
        // Tested before the dispatch, so the redirect replaces the normal answer of any query it
        // is aimed at. The target includes the query string, so the next request carries the same
        // oc.
        if (kFaultTargets.count(oc) && Faulted(oc.c_str(), Fault::RedirectLoop)) {
            // Back to the very same address, for ever.
            res.set_redirect(req.target, 302);
            return;
        }
        // Codes are compared as text: "01" is not "1" and ends in the 404 below.
        if (oc == "1")
            UploadEndpoint(res);
        else if (oc == "2")
            ResultsFor(req, res);
        else if (oc == "3")
            Definitions(res);
        else if (oc == "56")
            MasterFile(req, res);
        else
            Plain(res, 404, "not found: unknown oc value");
    }

    // The body is read here rather than by the library, which would refuse form-encoded
    // bodies above 8 KiB and parse them as a query string; a report is neither.
    void Upload(const httplib::Request& req, httplib::Response& res,
                const httplib::ContentReader& reader) {
        // The body is still unread when this answer is given. Closing the connection keeps the
        // rest of it from being taken for the next request; the other early refusals below do the
        // same.
        if (req.is_multipart_form_data()) {
            res.set_header("Connection", "close");
            Plain(res, 415, "error: a report is posted as form data, not as multipart");
            return;
        }
        // Lets an oversized report be refused before any of it is read. A body sent without this
        // header, such as a chunked one, is limited by the count in the reader callback.
        if (req.has_header("Content-Length")) {
            std::string text = req.get_header_value("Content-Length");
            unsigned long long length = 0;
            auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
            // from_chars stops at the first character that is not a digit, so "12a" parses as 12
            // with end short of the text; an empty or overflowing number sets ec.
            if (ec != std::errc() || end != text.data() + text.size()) {
                res.set_header("Connection", "close");
                Plain(res, 400, "error: bad Content-Length");
                return;
            }
            if (length > kMaxReportBytes) {
                res.set_header("Connection", "close");
                Plain(res, 413, "report larger than " + std::to_string(kMaxReportBytes) + " bytes");
                return;
            }
        }
        std::string body;
        bool tooLarge = false;
        bool complete = reader([&](const char* data, std::size_t n) {
            // Checked before appending, so body never grows past the limit; a report of exactly
            // kMaxReportBytes is accepted. Returning false stops the reader.
            if (body.size() + n > kMaxReportBytes) {
                tooLarge = true;
                return false;
            }
            body.append(data, n);
            return true;
        });
        // Must come before the test of complete: stopping the reader also makes it report failure,
        // and the answer would be 400 instead of 413.
        if (tooLarge) {
            res.set_header("Connection", "close");
            Plain(res, 413, "report larger than " + std::to_string(kMaxReportBytes) + " bytes");
            return;
        }
        if (!complete) {
            res.set_header("Connection", "close");
            Plain(res, 400, "error: the report did not arrive whole");
            return;
        }
        if (Faulted("upload", Fault::Http500)) {
            Internal(res);
            return;
        }
        std::string why;
        // Parsing serves only as a check here; what gets stored is the body as received.
        auto report = ParseReport(body, why);
        if (!report) {
            Plain(res, 400, "error: " + why);
            return;
        }
        // Like the no-key fault below, this answers 200 without storing anything, and only after
        // parsing, so a malformed report still gets its 400. The literal is split after \x9b
        // because a hex escape takes in every hex digit that follows it, here the 31.
        if (Faulted("upload", Fault::HostileKey)) {
            Plain(res, 200, std::string(kHostileKey));
            return;
        }
        if (Faulted("upload", Fault::NoKey)) {
            // Looks like an answer, but not one that carries a key.
            Plain(res, 200, "error: the collection server is busy, try again later");
            return;
        }
        // Stored before the answer is built, so a client is not given a key for a report that
        // failed to store. An exception from Add ends in the handler set by InstallRoutes.
        std::string key = store_.Add(body, req.remote_addr);
        if (config_.printReports) {
            std::lock_guard lock(stdoutMutex);
            std::cout << "report " << key << " from " << req.remote_addr << ": " << OneLine(body)
                      << std::endl;
        }
        Send(res, "upload", "key=" + key, kText);
        // The answer is only prepared at this point; httplib writes it after the handler returns,
        // so the callback must not assume that the client has its key.
        if (config_.onReportStored)
            config_.onReportStored();
    }

private:
    // One fault is active at a time, and only for the targets in the configured set; an empty set
    // turns it off everywhere.
    bool Faulted(const char* target, Fault fault) const {
        return config_.fault == fault && config_.faultTargets.count(target) != 0;
    }

    static void Internal(httplib::Response& res) {
        Plain(res, 500, "internal server error (fault http500)");
    }

    // The answer body, sent as the "slow" and "cut" faults demand.
    void Send(httplib::Response& res, const char* target, std::string body,
              const char* contentType) const {
        res.status = 200;
        if (Faulted(target, Fault::Slow) && !body.empty()) {
            // The provider runs after this function has returned, so the body is moved to shared
            // storage that the lambda keeps alive.
            auto data = std::make_shared<std::string>(std::move(body));
            constexpr std::size_t kPieces = 20;
            // Rounded up, so there are at most 20 pieces. 100 bytes go out as 20 pieces of 5,
            // which at 100 ms each takes 2 s; 45 bytes go as 15 pieces of 3 and take 1.5 s.
            std::size_t piece = std::max<std::size_t>(1, (data->size() + kPieces - 1) / kPieces);
            auto pause = config_.slowTotal / kPieces;
            res.set_content_provider(data->size(), contentType,
                                     [data, piece, pause](std::size_t offset, std::size_t length,
                                                          httplib::DataSink& sink) {
                                         // httplib calls again with a higher offset until the
                                         // announced size is reached, so each call waits once and
                                         // sends one piece.
                                         std::this_thread::sleep_for(pause);
                                         if (!sink.is_writable())
                                             return false;
                                         return sink.write(data->data() + offset,
                                                           std::min(piece, length));
                                     });
            return;
        }
        if (Faulted(target, Fault::Stall) && !body.empty()) {
            auto data = std::make_shared<std::string>(std::move(body));
            // Rounded down: of 7 bytes the first call sends 3, and the second, at offset 3, goes
            // silent.
            std::size_t half = data->size() / 2;
            auto pause = config_.slowTotal;
            res.set_content_provider(
                data->size(), contentType,
                [data, half, pause](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                    if (offset >= half) {
                        // Silence until the pause is over or the client has gone.
                        const auto end = std::chrono::steady_clock::now() + pause;
                        // Sleeping in short steps lets the thread notice a departed client within
                        // about 50 ms instead of waiting out the whole pause.
                        while (std::chrono::steady_clock::now() < end && sink.is_writable())
                            std::this_thread::sleep_for(std::chrono::milliseconds(50));
                        return false;
                    }
                    return sink.write(data->data() + offset, half - offset);
                });
            return;
        }
        // No test for an empty body here, since the body is not used. The announced size is
        // 67,108,865 bytes, one more than kMaxServedFile.
        if (Faulted(target, Fault::Huge)) {
            // Announced, never sent: a client that honours its limit stops at the header.
            constexpr std::size_t kHuge = (64u << 20) + 1;
            res.set_content_provider(
                kHuge, contentType, [](std::size_t, std::size_t length, httplib::DataSink& sink) {
                    static const std::string zeros(64 * 1024, '\0');
                    // A client that reads on gets zeros in blocks of up to 64 KiB; min keeps the
                    // last write within the announced size.
                    return sink.write(zeros.data(), std::min(length, zeros.size()));
                });
            return;
        }
        if (Faulted(target, Fault::Cut) && !body.empty()) {
            // The full length is announced, half of the body goes out, then the
            // connection is dropped.
            auto data = std::make_shared<std::string>(std::move(body));
            std::size_t half = data->size() / 2;
            res.set_content_provider(
                data->size(), contentType,
                [data, half](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                    // Returning false before the announced length is reached makes httplib give up
                    // the answer and close the connection.
                    if (offset >= half)
                        return false;
                    return sink.write(data->data() + offset, half - offset);
                });
            return;
        }
        res.set_content(std::move(body), contentType);
    }

    void UploadEndpoint(httplib::Response& res) const {
        if (Faulted("1", Fault::Http500))
            return Internal(res);
        // The empty fault is tested only here, so aiming it at another target changes nothing.
        if (Faulted("1", Fault::Empty)) {
            res.status = 200;
            res.set_content("", kText);
            return;
        }
        // Host and path, then one character the client drops.
        Send(res, "1", config_.publicHost + config_.uploadPath + "\n", kText);
    }

    void ResultsFor(const httplib::Request& req, httplib::Response& res) const {
        if (Faulted("2", Fault::Http500))
            return Internal(res);
        if (!req.has_param("key")) {
            res.status = 400;
            res.set_content(MessagePage("No key", "The address names no report (key missing)."),
                            kHtml);
            return;
        }
        std::string key = req.get_param_value("key");
        std::optional<StoredReport> stored;
        // A malformed key is not looked up at all and gets the same 404 page as an unknown one.
        if (IsWellFormedKey(key))
            stored = store_.Find(key);
        if (!stored) {
            res.status = 404;
            // The key is put in as it came; MessagePage escapes it.
            res.set_content(
                MessagePage("Unknown key", "No report is stored under the key \"" + key + "\"."),
                kHtml);
            return;
        }
        // Blocks scripts and outside resources on a page that shows text sent by clients. Inline
        // style has to stay allowed because the page carries its CSS in a style element; a
        // separate stylesheet would be refused.
        res.set_header("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
        res.set_header("X-Content-Type-Options", "nosniff");
        Send(res, "2", ResultsPage(*stored, config_.reportCodePage), kHtml);
    }

    void Definitions(httplib::Response& res) const {
        if (Faulted("3", Fault::Http500))
            return Internal(res);
        // Sent with status 200, so a client can notice the wrong content only from its type or its
        // bytes.
        if (Faulted("3", Fault::HtmlInsteadOfZip)) {
            res.status = 200;
            res.set_content(MessagePage("Service unavailable",
                                        "The definitions are being updated. Please try again "
                                        "in a few minutes."),
                            kHtml);
            return;
        }
        std::string xml;
        // Read and packed anew for each request, so a replaced file is served without a restart.
        if (LoadFailed(res, ReadDataFile(config_.dataDir, "definitions.xml", xml),
                       "definitions.xml"))
            return;
        std::string zip;
        try {
            zip = ZipOneFile("definitions.xml", xml);
        } catch (const ZipError& e) {
            // Caught here so that the client gets the plain message, without the prefix and the
            // log line that the general exception handler adds.
            Plain(res, 500, e.what());
            return;
        }
        // Set only once the archive exists, so that error answers are not offered as a download.
        res.set_header("Content-Disposition", "attachment; filename=\"definitions.zip\"");
        Send(res, "3", std::move(zip), "application/zip");
    }

    void MasterFile(const httplib::Request& req, httplib::Response& res) const {
        if (Faulted("56", Fault::Http500))
            return Internal(res);
        // Checked before the file is touched, so a wrong code gets 403 whether or not the file
        // exists.
        if (!ConstantTimeEquals(req.get_param_value("kc"), config_.accessCode)) {
            Plain(res, 403, "forbidden: wrong access code");
            return;
        }
        std::string data;
        if (LoadFailed(res, ReadDataFile(config_.dataDir, "masters.mst", data), "masters.mst"))
            return;
        res.set_header("Content-Disposition", "attachment; filename=\"masters.mst\"");
        Send(res, "56", std::move(data), "application/octet-stream");
    }

    ReportStore& store_;
    const ServiceConfig& config_;
};

// Route patterns are regular expressions; a path is matched literally.
std::string Literal(const std::string& path) {
    std::string out;
    for (char c : path) {
        // "/a.b" becomes "/a\.b"; unescaped, the dot would match any character and "/axb" would
        // reach the route too.
        if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos)
            out += '\\';
        out += c;
    }
    return out;
}

} // namespace

bool ParseFault(const std::string& name, Fault& fault) {
    // Names are matched through FaultName, which keeps both directions in step. A new Fault has to
    // be added to this list as well as to that switch. On false, fault is left as it was.
    for (Fault f : {Fault::None, Fault::Http500, Fault::HtmlInsteadOfZip, Fault::NoKey, Fault::Slow,
                    Fault::Cut, Fault::Stall, Fault::RedirectLoop, Fault::Huge, Fault::Empty,
                    Fault::HostileKey}) {
        if (name == FaultName(f)) {
            fault = f;
            return true;
        }
    }
    return false;
}

const char* FaultName(Fault fault) {
    switch (fault) {
    case Fault::None:
        return "none";
    case Fault::Http500:
        return "http500";
    case Fault::HtmlInsteadOfZip:
        return "html-instead-of-zip";
    case Fault::NoKey:
        return "no-key";
    case Fault::Slow:
        return "slow";
    case Fault::Cut:
        return "cut";
    case Fault::Stall:
        return "stall";
    case Fault::RedirectLoop:
        return "redirect-loop";
    case Fault::Huge:
        return "huge";
    case Fault::Empty:
        return "empty";
    case Fault::HostileKey:
        return "hostile-key";
    }
    return "none";
}

bool ConstantTimeEquals(const std::string& a, const std::string& b) {
    // Every byte of the expected text is looked at whatever the guess holds.
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    // The loop runs over b, so the expected text must be the second argument and the guess the
    // first.
    for (std::size_t i = 0; i < b.size(); ++i) {
        // A short guess is padded with zeros. Bits in diff are never cleared, so the length
        // difference noted at the start still counts even if every padded byte matches.
        unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        diff |= static_cast<unsigned char>(x ^ static_cast<unsigned char>(b[i]));
    }
    return diff == 0;
}

void InstallRoutes(httplib::Server& server, ReportStore& store, const ServiceConfig& config) {
    // Both route lambdas hold a share, so the object lives as long as the server keeps its
    // handlers.
    auto routes = std::make_shared<Routes>(store, config);
    // The library's own limit equals the one Upload applies.
    server.set_payload_max_length(kMaxReportBytes);
    server.set_keep_alive_timeout(1);
    server.Get(
        Literal(kServicePath),
        [routes](const httplib::Request& req, httplib::Response& res) { routes->Query(req, res); });
    server.Post(
        Literal(config.uploadPath),
        [routes](const httplib::Request& req, httplib::Response& res,
                 const httplib::ContentReader& reader) { routes->Upload(req, res, reader); });
    // Receives what a route handler throws, such as a StoreError, and turns it into a 500 answer.
    server.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
            std::string why = "unknown error";
            try {
                std::rethrow_exception(ep);
            } catch (const std::exception& e) {
                why = e.what();
            } catch (...) {
            }
            std::cerr << "product-service: " << why << std::endl;
            Plain(res, 500, "internal server error: " + why);
        });
    server.set_error_handler(
        httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
            // An answer that already has a body, from Plain or a message page, is kept; only
            // errors without one get a text below.
            if (!res.body.empty())
                return httplib::Server::HandlerResponse::Unhandled;
            switch (res.status) {
            case 404:
                Plain(res, 404, "not found");
                break;
            case 405:
                Plain(res, 405, "method not allowed");
                break;
            case 413:
                Plain(res, 413, "report larger than " + std::to_string(kMaxReportBytes) + " bytes");
                break;
            default:
                Plain(res, res.status, "error " + std::to_string(res.status));
                break;
            }
            return httplib::Server::HandlerResponse::Handled;
        }));
    server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
        // The target comes from the client, so OneLine keeps it from starting a new log line or
        // sending control codes to a terminal.
        std::cerr << req.method << " " << OneLine(req.target) << " -> " << res.status << std::endl;
    });
}

} // namespace psvc
