/*
 * Collects the audit's settings from environment variables through a lookup function, so that a
 * caller can supply another source. Unset or empty variables leave the defaults alone. The service
 * address is also checked and brought to one form; a refused one becomes a warning and the default
 * stays in use.
 */
#include "app/AuditSettings.h"

#include <cstdlib>

#include "app/ServiceDefaults.h"

namespace vm {

namespace {

// Folds only text, so prefix has to be given in lower case.
bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i])
            return false;
    }
    return true;
}

} // namespace

std::string NormalizeServiceBase(const std::string& text, std::string& why) {
    for (unsigned char c : text) {
        if (c <= ' ' || c == 0x7F) {
            why = "contains blanks or control characters";
            return {};
        }
    }
    std::string base;
    std::size_t hostStart = 0;
    if (StartsWithNoCase(text, "http://")) {
        // The scheme is rewritten in lower case; the rest keeps its case.
        base = "http://" + text.substr(7);
        hostStart = 7;
    } else if (StartsWithNoCase(text, "https://")) {
        base = "https://" + text.substr(8);
        hostStart = 8;
    } else if (text.find("://") != std::string::npos) {
        why = "only http:// and https:// are supported";
        return {};
    } else {
        base = "http://" + text;
        hostStart = 7;
    }
    // ServiceUrl adds its own "/", so trailing ones go. Stopping at hostStart protects the slashes
    // of the scheme.
    while (base.size() > hostStart && base.back() == '/')
        base.pop_back();
    if (base.size() == hostStart || base[hostStart] == '/' || base[hostStart] == ':') {
        why = "names no host";
        return {};
    }
    // A path is allowed, but "?" or "#" would swallow the path that ServiceUrl appends.
    if (base.find_first_of("?#", hostStart) != std::string::npos) {
        why = "must not hold a query or a fragment";
        return {};
    }
    return base;
}

AuditSettings ReadAuditSettings(const EnvironmentLookup& lookup) {
    AuditSettings s;
    auto copy = [&](const char* name, std::string& into) {
        const char* value = lookup ? lookup(name) : nullptr;
        if (value && *value)
            into = value;
    };
    copy("AUDIT_URL", s.auditUrl);
    copy("POST_HOST", s.postHost);
    copy("POST_PATH", s.postPath);
    copy("AUDIT_LANG", s.langCode);
    copy("AUDIT_LOC", s.location);

    std::string service;
    copy(kServiceVariable, service);
    if (!service.empty()) {
        std::string why;
        std::string base = NormalizeServiceBase(service, why);
        // An empty base signals refusal; s.serviceBase still holds the default that the warning
        // quotes.
        if (base.empty())
            s.warnings.push_back(std::string(kServiceVariable) + "=\"" + service +
                                 "\" ignored: " + why + "; using " + s.serviceBase);
        else
            s.serviceBase = base;
    }

    // The default goes in first, so that a non-empty variable can replace it.
    s.accessCode = kDefaultAccessCode;
    copy(kAccessCodeVariable, s.accessCode);
    return s;
}

AuditSettings ReadAuditSettings() {
    return ReadAuditSettings([](const char* name) { return std::getenv(name); });
}

} // namespace vm
