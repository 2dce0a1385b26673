// The audit program's settings: what the process environment may replace, and the
// built-in values it falls back to.
//
//   AUDIT_URL          base URL of the results page
//   POST_HOST          host[:port] of the collection server (no endpoint lookup when set)
//   POST_PATH          object path on that server
//   AUDIT_LANG         the "lang=" value of the report
//   AUDIT_LOC          the "loc=" value of the report
//   AUDIT_SERVICE      the product-service base: "host[:port]" or an http:// or
//                      https:// URL (default kDefaultServiceBase)
//   AUDIT_ACCESS_CODE  the access code of the master-file query
//
// A variable that is not set or set to an empty text leaves the built-in value in place.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vm {

// The product service the program talks to unless AUDIT_SERVICE names another: the
// local stand-in on its customary port.
inline constexpr const char* kDefaultServiceBase = "http://127.0.0.1:8043";
inline constexpr const char* kServiceVariable = "AUDIT_SERVICE";

struct AuditSettings {
    // Empty when the environment does not set them.
    std::string auditUrl;
    std::string postHost;
    std::string postPath;
    std::string langCode;
    std::string location;
    // Always set: "http://..." or "https://...", without a trailing "/".
    std::string serviceBase = kDefaultServiceBase;
    std::string accessCode;
    // One line per value that was refused (the built-in value is kept).
    std::vector<std::string> warnings;
};

// Looks a variable up; nullptr when it is not set.
using EnvironmentLookup = std::function<const char*(const char* name)>;

// The settings from the given lookup, and from the process environment.
AuditSettings ReadAuditSettings(const EnvironmentLookup& lookup);
AuditSettings ReadAuditSettings();

// A service base from a setting's text: "host[:port]" gains "http://", an http:// or
// https:// URL is kept; trailing "/" are dropped. Empty result (and why) when the text
// is not usable: another scheme, blanks or control characters, no host.
std::string NormalizeServiceBase(const std::string& text, std::string& why);

} // namespace vm
