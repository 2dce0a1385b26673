// The HTTP routes of the product service and of the collection server, with the
// faults the tests switch on.
#pragma once

#include <chrono>
#include <functional>
#include <set>
#include <string>

#include "tools/product-service/ReportStore.h"
#include "tools/product-service/ResultsPage.h"

namespace httplib {
class Server;
}

namespace psvc {

// Slow: the body in 20 pieces over slowTotal; Cut: half of it, then the connection
// drops; Stall: half of it, then nothing for slowTotal; RedirectLoop: a redirect to the
// same address; Huge: an answer announced as larger than any download may be.
// Empty: an empty answer; HostileKey: an upload answer whose key carries terminal
// escapes, a line break and a forged header line.
enum class Fault {
    None,
    Http500,
    HtmlInsteadOfZip,
    NoKey,
    Slow,
    Cut,
    Stall,
    RedirectLoop,
    Huge,
    Empty,
    HostileKey
};

// "none", "http500", ... -> Fault; false for an unknown name.
bool ParseFault(const std::string& name, Fault& fault);
const char* FaultName(Fault fault);

// What a fault can be aimed at: the four queries by their code and the upload.
inline const std::set<std::string> kFaultTargets = {"1", "2", "3", "56", "upload"};

struct ServiceConfig {
    std::string publicHost; // host[:port] the clients reach us at (upload endpoint text)
    std::string dataDir;    // definitions.xml and masters.mst; empty: none served
    std::string accessCode; // expected "kc" of the master-file query
    std::string uploadPath; // path the reports are posted to
    Fault fault = Fault::None;
    std::set<std::string> faultTargets = kFaultTargets;
    std::chrono::milliseconds slowTotal{2000}; // how long a "slow" answer takes
    bool printReports = false;
    unsigned reportCodePage = kDefaultReportCodePage; // the code page of the reports' bytes
    std::function<void()> onReportStored;             // called after a report was stored (--once)
};

// Registers every route on server. store and config must outlive it.
void InstallRoutes(httplib::Server& server, ReportStore& store, const ServiceConfig& config);

// Compares two texts in time that depends only on their lengths.
bool ConstantTimeEquals(const std::string& a, const std::string& b);

} // namespace psvc
