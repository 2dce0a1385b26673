// product-service: a local stand-in for the product service (definitions archive, master
// file, upload endpoint, results page) and for the collection server that takes the
// reports. A test double with a real HTTP interface; it never listens beyond the
// loopback interface unless told to.
#include <httplib.h>

#include <atomic>
#include <chrono>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/Console.h"
#include "platform/NetAddress.h"
#include "platform/Unicode.h"
#include "tools/product-service/ReportStore.h"
#include "tools/product-service/Service.h"
#include "tools/product-service/ServiceDefaults.h"

namespace {

// The defaults, ranges and fault names quoted here are plain text, not taken from the constants,
// so a change to them elsewhere has to be repeated here by hand.
constexpr const char* kUsage = R"(Usage: product-service [OPTIONS]

Serves GET /disp0201.php?oc=... and takes report uploads:
  oc=1    the upload endpoint: host and path, then one trailing character
  oc=2    the results page for &key=KEY (the stored report as a table)
  oc=3    a zip archive holding DIR/definitions.xml
  oc=56   DIR/masters.mst, when &kc= carries the access code (else 403)
  POST to the upload path: the report; answers "key=" + the key it is stored under

Options:
  --listen HOST        address to listen on (default 127.0.0.1; loopback only
                       unless --allow-remote)
  --port N             port (default 0: a free port, printed on start)
  --data DIR           folder holding definitions.xml and masters.mst (README.md,
                       "product-service", shows how to make one from the samples);
                       without it both answer 404
  --db FILE            SQLite database for the reports (default: in memory)
  --access-code CODE   access code of the master-file query (default: the
                       AUDIT_ACCESS_CODE environment variable, else built in)
  --upload-path PATH   path reports are posted to (default /collect/upload.php)
  --public-host HOST   host[:port] named in the upload endpoint (default: the
                       listening address and port)
  --fault NAME         none, http500, html-instead-of-zip, no-key, slow (the answer
                       over --slow-ms), cut (half of it, then the connection drops),
                       stall (half of it, then silence for --slow-ms), redirect-loop
                       (a redirect to the same address), huge (announced as more
                       than 64 MiB), empty (an empty answer), hostile-key (an
                       upload answer whose key holds terminal escapes and a line
                       break)
  --fault-on LIST      comma-separated targets of the fault: 1, 2, 3, 56, upload
                       (default: all)
  --report-code-page N the code page of the reports' bytes (default 1252; 65001
                       for UTF-8): the results page shows their texts converted
  --slow-ms N          duration of a "slow" answer and of the silence of "stall"
                       (default 2000)
  --once               stop after the first report has been stored and answered
  --print-reports      print each received report on stdout
  --allow-remote       allow a --listen address that is not a loopback address
  --version            the program's version
  --help               this text

Prints "listening on http://HOST:PORT" once ready; SIGINT or SIGTERM stop it. A port
another program listens on is refused (exit 2).
)";

// The outcome of the command line. A port of 0 and an empty publicHost mean "decide after
// binding": main finds the real port first and then writes the final host into config, which is
// what the routes receive.
struct Args {
    std::string listen = "127.0.0.1";
    int port = 0;
    std::string db = ":memory:";
    bool allowRemote = false;
    bool once = false;
    std::string publicHost;
    psvc::ServiceConfig config;
};

// Ends the process with status 2, so callers need no return after it. The text goes to stderr,
// which keeps stdout for the ready line. It is called only while the arguments are parsed, before
// main has created the store or the server, so nothing is left to unwind.
[[noreturn]] void Usage(const std::string& why) {
    std::cerr << "product-service: " << why << "\n(product-service --help for the options)\n";
    std::exit(2);
}

// Accepts s only when the whole of it is a decimal number from lo to hi. from_chars takes no
// leading blank or plus sign and reports overflow through ec; "80x" fails because p stops at the
// x. out may already be overwritten when the result is false, so callers use it only after true.
bool ParseNumber(const std::string& s, long long lo, long long hi, long long& out) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return !s.empty() && ec == std::errc() && p == s.data() + s.size() && out >= lo && out <= hi;
}

// Shared by --upload-path and --public-host. A "?", "#" or "%" would start a query, a fragment or
// an escape once the text stands in a URL, so none of them may occur. A slash passes here; the
// host option refuses it separately.
bool SafePathText(const std::string& s) {
    if (s.empty() || s.size() > 200)
        return false;
    // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it is
    // unsigned, the second test catches them. Either way only 0x21 to 0x7E gets through.
    for (char c : s)
        if (c <= ' ' || c >= 0x7F || c == '?' || c == '#' || c == '%')
            return false;
    return true;
}

// A code page the conversion knows: a Latin letter comes back from it unchanged.
bool KnownCodePage(unsigned codePage) {
    return vm::FromCodePage("A", codePage) == u"A";
}

// Sets the defaults, then reads the options from left to right, so a repeated option takes its
// last value. A bad option ends the program through Usage, and --help or --version ends it as soon
// as it is reached. Checks that depend on several options wait until the loop is done.
Args ParseArgs(int argc, char** argv) {
    Args a;
    a.config.uploadPath = psvc::kDefaultUploadPath;
    const char* env = std::getenv(psvc::kAccessCodeVariable);
    // A variable that is set but empty counts as unset. An empty --access-code, in contrast, is
    // kept and then refused after the loop.
    a.config.accessCode = env && *env ? env : psvc::kDefaultAccessCode;
    for (int i = 1; i < argc; ++i) {
        std::string opt = argv[i];
        // Fetches the option's value and moves i past it, so the loop does not take the value for
        // an option. Call it once per option, since each call consumes an argument.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                Usage(opt + " needs a value");
            return argv[++i];
        };
        long long n = 0;
        if (opt == "--help" || opt == "-h") {
            std::cout << kUsage;
            std::exit(0);
        } else if (opt == "--version") {
            std::cout << "product-service " << VM_VERSION << "\n";
            std::exit(0);
        } else if (opt == "--listen") {
            a.listen = value();
        } else if (opt == "--port") {
            if (!ParseNumber(value(), 0, 65535, n))
                Usage("--port takes a number from 0 to 65535");
            a.port = static_cast<int>(n);
        } else if (opt == "--data") {
            a.config.dataDir = value();
            std::error_code ec;
            // The error_code overload does not throw; a path that cannot be examined simply counts
            // as no folder. Files missing inside the folder are no error and only lead to the
            // warning from WarnAboutData.
            if (!std::filesystem::is_directory(a.config.dataDir, ec))
                Usage("--data " + a.config.dataDir + ": no such folder");
        } else if (opt == "--db") {
            a.db = value();
            if (a.db.empty())
                Usage("--db needs a file name");
        } else if (opt == "--access-code") {
            a.config.accessCode = value();
        } else if (opt == "--upload-path") {
            a.config.uploadPath = value();
            if (a.config.uploadPath.front() != '/' || !SafePathText(a.config.uploadPath))
                Usage("--upload-path takes a path beginning with \"/\" (printable ASCII, no "
                      "blanks, \"?\", \"#\" or \"%\")");
        } else if (opt == "--public-host") {
            a.publicHost = value();
            // "localhost:8080" passes, while "localhost/x" is refused for its slash and an empty
            // value by SafePathText.
            if (!SafePathText(a.publicHost) || a.publicHost.find('/') != std::string::npos)
                Usage("--public-host takes host[:port]");
        } else if (opt == "--fault") {
            std::string name = value();
            if (!psvc::ParseFault(name, a.config.fault))
                Usage("unknown fault \"" + name +
                      "\" (none, http500, html-instead-of-zip, no-key, slow, cut, "
                      "stall, redirect-loop, huge, empty, hostile-key)");
        } else if (opt == "--fault-on") {
            std::stringstream list(value());
            // The list replaces the default targets instead of adding to them, and a second
            // --fault-on replaces the first. An empty value yields no items, so the set stays
            // empty and is refused below.
            a.config.faultTargets.clear();
            for (std::string t; std::getline(list, t, ',');) {
                if (!psvc::kFaultTargets.count(t))
                    Usage("unknown fault target \"" + t + "\" (1, 2, 3, 56, upload)");
                a.config.faultTargets.insert(t);
            }
            if (a.config.faultTargets.empty())
                Usage("--fault-on needs at least one target");
        } else if (opt == "--slow-ms") {
            if (!ParseNumber(value(), 0, 600000, n))
                Usage("--slow-ms takes a number of milliseconds up to 600000");
            a.config.slowTotal = std::chrono::milliseconds(n);
        } else if (opt == "--report-code-page") {
            // The range test runs first, so the cast cannot change the value before the conversion
            // is tried with it.
            if (!ParseNumber(value(), 1, 65535, n) || !KnownCodePage(static_cast<unsigned>(n)))
                Usage("--report-code-page takes a Windows code page number such as 1252");
            a.config.reportCodePage = static_cast<unsigned>(n);
        } else if (opt == "--once") {
            a.once = true;
        } else if (opt == "--print-reports") {
            a.config.printReports = true;
        } else if (opt == "--allow-remote") {
            a.allowRemote = true;
        } else {
            Usage("unknown option " + opt);
        }
    }
    if (a.config.accessCode.empty())
        Usage("the access code must not be empty");
    // Checked after the loop because --allow-remote may follow --listen on the command line.
    if (!a.allowRemote && !vm::IsLoopbackAddress(a.listen))
        Usage("refusing to listen on " + a.listen +
              ", which is not a loopback address (--allow-remote permits it)");
    return a;
}

std::string HostPort(const std::string& host, int port) {
    bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Says what the clients will miss when the data folder lacks its files.
void WarnAboutData(const std::string& dir) {
    struct Served {
        const char* file;
        const char* what;
    };
    std::vector<Served> missing;
    for (const Served& s : {Served{"definitions.xml", "the definitions (oc=3)"},
                            Served{"masters.mst", "the master file (oc=56)"}}) {
        std::error_code ec;
        // An empty dir is tested first; joined with the file name it would mean the current
        // folder. A file that cannot be examined counts as missing.
        if (dir.empty() ||
            !std::filesystem::is_regular_file(std::filesystem::path(dir) / s.file, ec))
            missing.push_back(s);
    }
    if (missing.empty())
        return;
    // With only masters.mst absent from a folder "d" this reads "the data folder d has no
    // masters.mst: the master file (oc=56) answers 404". With two entries missing, both are named
    // and the verb becomes "answer".
    std::cerr << "product-service: ";
    if (dir.empty())
        std::cerr << "no --data folder";
    else
        std::cerr << "the data folder " << dir << " has no " << missing[0].file
                  << (missing.size() > 1 ? std::string(" and no ") + missing[1].file : "");
    std::cerr << ": " << missing[0].what
              << (missing.size() > 1 ? std::string(" and ") + missing[1].what + " answer"
                                     : std::string(" answers"))
              << " 404; README.md (\"product-service\") shows how to make the folder from the "
                 "samples\n";
}

// Why the port cannot be had, from the failed bind's errno.
std::string ListenFailure(const std::string& host, int port) {
    // Saved before anything else, as building the message may change errno.
    const int error = errno;
    if (std::error_code(error, std::generic_category()) == std::errc::address_in_use)
        return "port " + std::to_string(port) + " is in use on " + host +
               " (another product-service still running? stop it, or choose another --port)";
    // An errno of 0 means the failed bind left no reason, so none is added.
    return "cannot listen on " + HostPort(host, port) +
           (error ? ": " + std::generic_category().message(error) : std::string());
}

} // namespace

// Parses the options, binds the port, installs the routes and then serves until a stop is
// requested. Returns 0 after a normal stop, 2 when a requested port cannot be bound (the same
// status Usage gives), and 1 for other failures, including exceptions caught below.
int main(int argc, char** argv) {
    Args args = ParseArgs(argc, argv);

    // Ctrl-C and termination requests go to one waiting thread, which stops the server.
    // They are taken before any other thread exists, so every thread inherits that.
    vm::TStopSignals stopSignals;

    try {
        // Declared before the server so that it is destroyed after it; the routes are given both.
        psvc::ReportStore store(args.db);
        httplib::Server server;
        // The library's default shares a port between listeners, and requests would then
        // alternate between this service and a leftover one.
        server.set_socket_options(vm::SetExclusiveListenOptions);
        // The callback only files a request. The stopper thread below makes the actual call to
        // stop(), the same way as for a signal.
        if (args.once)
            args.config.onReportStored = [&stopSignals] { stopSignals.Request(); };

        int port = args.port;
        if (port == 0) {
            // Returns the port the system chose, or a negative number on failure.
            port = server.bind_to_any_port(args.listen);
            if (port < 0) {
                std::cerr << "product-service: cannot listen on " << args.listen << "\n";
                return 1;
            }
        } else {
            // Cleared so that ListenFailure cannot report an error left over from an earlier call.
            errno = 0;
            if (!server.bind_to_port(args.listen, port)) {
                std::cerr << "product-service: " << ListenFailure(args.listen, port) << "\n";
                return 2;
            }
        }
        // Comes after the bind, so a start that fails there shows only its own error.
        WarnAboutData(args.config.dataDir);
        // Needs the bound port: with --port 0 the number is not known any earlier. The routes are
        // installed after this, when config is complete.
        args.config.publicHost =
            args.publicHost.empty() ? HostPort(args.listen, port) : args.publicHost;
        psvc::InstallRoutes(server, store, args.config);

        std::atomic<bool> listenEnded{false};
        // Blocks until a signal, a stored report under --once or the end of listening asks for a
        // stop. The thread refers to locals of this block, so it has to be joined before they go.
        std::thread stopper([&server, &stopSignals, &listenEnded] {
            stopSignals.Wait();
            // A signal may come before the accept loop runs, when stop() would be lost.
            while (!server.is_running() && !listenEnded)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            server.stop();
        });
        // The port is already bound, so the address printed is final even for --port 0. std::endl
        // flushes, so a program reading this through a pipe sees it at once.
        std::cout << "listening on http://" << HostPort(args.listen, port) << std::endl;
        // Blocks here until the server is stopped or fails.
        bool ok = server.listen_after_bind();
        // Must be set before the request below. If listening ended without the server ever
        // running, the woken thread would otherwise wait forever for is_running().
        listenEnded = true;
        stopSignals.Request(); // releases the waiting thread when nothing else did
        stopper.join();
        std::cerr << "product-service: stopped" << std::endl;
        return ok ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "product-service: " << e.what() << "\n";
        return 1;
    }
}
