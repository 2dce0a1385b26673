/*
 * Turns a stored report, or a short message, into a complete HTML document held in a string.
 * ResultsPage parses the stored bytes again, converts the free texts from the client's code page
 * to UTF-8, and passes them to Row or directly to HtmlEscape. Both page builders start with Head,
 * which leaves the body element open, and append the closing tags themselves. Escaping comes last,
 * so the helpers expect plain text and not markup.
 */
#include "tools/product-service/ResultsPage.h"

#include <array>

#include "platform/Unicode.h"
#include "tools/product-service/Report.h"

namespace psvc {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at s[i], or 0.
std::size_t Utf8Length(std::string_view s, std::size_t i) {
    // The cast matters where char is signed: a byte such as 0xC2 would otherwise be negative and
    // match none of the ranges below.
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    std::size_t n;
    // lo and hi bound the second byte only; later bytes may be anything from 0x80 to 0xBF.
    unsigned lo = 0x80, hi = 0xBF;
    // 0xC0 and 0xC1 could only start overlong forms, and 0x80 to 0xBF are continuation bytes, so
    // none of them may begin a sequence.
    if (c >= 0xC2 && c <= 0xDF)
        n = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        // After 0xE0 a second byte below 0xA0 would encode a value under U+0800, which fits in two
        // bytes; after 0xED one above 0x9F would give a surrogate.
        if (c == 0xE0)
            lo = 0xA0;
        if (c == 0xED)
            hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        // The same for four bytes: 0xF0 needs at least 0x90 to reach U+10000, and 0xF4 at most
        // 0x8F to stay within U+10FFFF.
        if (c == 0xF0)
            lo = 0x90;
        if (c == 0xF4)
            hi = 0x8F;
    } else
        return 0;
    // Must precede the reads below. With E2 82 at the end of the text, n is 3 but only two bytes
    // remain, so the result is 0.
    if (i + n > s.size())
        return 0;
    if (b(i + 1) < lo || b(i + 1) > hi)
        return 0;
    for (std::size_t k = 2; k < n; ++k)
        if (b(i + k) < 0x80 || b(i + k) > 0xBF)
            return 0;
    return n;
}

const char* KindName(const std::string& kind) {
    if (kind == "Adw")
        return "Adware";
    if (kind == "Tro")
        return "Trojan horse";
    if (kind == "Sys")
        return "System monitor";
    if (kind == "Spy")
        return "Spy cookie";
    return "Unknown";
}

void Row(std::string& out, std::string_view label, std::string_view value) {
    out += "<tr><th scope=\"row\">";
    out += HtmlEscape(label);
    out += "</th><td>";
    out += HtmlEscape(value);
    out += "</td></tr>\n";
}

// The substitute is used only if Value yields nothing; a value that is present but empty stays
// empty.
std::string ValueOr(const Report& r, std::string_view key, std::string_view missing = "-") {
    auto v = r.Value(key);
    return v ? *v : std::string(missing);
}

// The raw report is one line of thousands of characters, and a spy's name may be one
// long word: both wrap, anywhere if need be, so that the page never scrolls sideways.
constexpr std::string_view kStyle =
    "body{font-family:sans-serif;margin:2em}table{border-collapse:collapse;margin:1em 0}"
    "th,td{border:1px solid #999;padding:.25em .6em;text-align:left;overflow-wrap:anywhere}"
    "thead th{background:#ddd}.bad{color:#a00}"
    "pre{white-space:pre-wrap;overflow-wrap:anywhere}";

std::string Head(std::string_view title) {
    std::string out = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n<title>";
    out += HtmlEscape(title);
    out += "</title>\n<style>";
    out += kStyle;
    out += "</style></head>\n<body>\n<h1>";
    out += HtmlEscape(title);
    out += "</h1>\n";
    return out;
}

} // namespace

std::string HtmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (std::size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                // Tab is the one control character let through. A line break is replaced too, so
                // escaped text stays on one line.
                if (c < 0x20 && c != '\t')
                    out += kReplacement;
                else if (c == 0x7F)
                    out += kReplacement;
                else
                    out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        std::size_t n = Utf8Length(text, i);
        // Only one byte is skipped, so decoding resumes at the very next one: E9 followed by "t"
        // gives one U+FFFD and then the "t".
        if (n == 0) {
            out += kReplacement;
            ++i;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string MessagePage(std::string_view title, std::string_view message) {
    std::string out = Head(title);
    out += "<p>";
    out += HtmlEscape(message);
    out += "</p>\n</body></html>\n";
    return out;
}

std::string ResultsPage(const StoredReport& stored, unsigned codePage) {
    std::string why;
    auto parsed = ParseReport(stored.body, why);
    // Every text of the report as the client's system wrote it, in UTF-8 for the page.
    auto shown = [codePage](std::string_view bytes) {
        // In code page 1252, for example, byte E9 becomes C3 A9. This has to happen before
        // HtmlEscape, which would turn a lone E9 into U+FFFD.
        return vm::ToUtf8(vm::FromCodePage(bytes, codePage));
    };
    std::string out = Head("Audit results");
    if (!parsed) {
        out += "<p class=\"bad\">The stored report cannot be read: ";
        out += HtmlEscape(why);
        out += "</p>\n</body></html>\n";
        return out;
    }
    const Report& r = *parsed;

    out += "<h2>Report</h2>\n<table id=\"report\">\n";
    Row(out, "Key", stored.key);
    Row(out, "Received (UTC)", stored.received);
    Row(out, "Request code (rc)", ValueOr(r, "rc"));
    Row(out, "Source id (sid)", ValueOr(r, "sid"));
    Row(out, "Language", shown(ValueOr(r, "lang")));
    Row(out, "Location", shown(ValueOr(r, "loc")));
    Row(out, "Source", shown(ValueOr(r, "sourceid")));
    Row(out, "Code page", std::to_string(codePage));
    std::string chk;
    // This case comes first because the other two dereference the checksum. With 1200 sent and
    // 1234 computed, the row reads "1200 (MISMATCH: computed 1234)".
    if (!r.checksumPresent || !r.checksum)
        chk = "missing (computed " + std::to_string(r.computedChecksum) + ")";
    else if (r.ChecksumMatches())
        chk = std::to_string(*r.checksum) + " (matches)";
    else
        chk = std::to_string(*r.checksum) + " (MISMATCH: computed " +
              std::to_string(r.computedChecksum) + ")";
    Row(out, "Checksum", chk);
    out += "</table>\n";

    out += "<h2>Anti-spyware product</h2>\n<table id=\"product\">\n";
    Row(out, "Product", shown(ValueOr(r, "ASname", "not reported")));
    Row(out, "Definitions date", shown(ValueOr(r, "ASdefdate", "not reported")));
    Row(out, "Last full scan", shown(ValueOr(r, "ASfullscan", "not reported")));
    out += "</table>\n";

    out += "<h2>Spies found</h2>\n";
    if (r.spies.empty()) {
        out += "<p id=\"nospies\">No spies were reported.</p>\n";
    } else {
        out += "<table id=\"spies\">\n<thead><tr><th>#</th><th>Type</th><th>Serial id</th>"
               "<th>Name</th></tr></thead>\n<tbody>\n";
        std::size_t n = 0;
        for (const ReportSpy& s : r.spies) {
            out += "<tr><td>" + std::to_string(++n) + "</td><td>";
            // Kind "Adw" with index 3 shows as "Adware (Adw3)"; an unlisted kind reads "Unknown"
            // but keeps its own code in the brackets.
            out += HtmlEscape(std::string(KindName(s.kind)) + " (" + s.kind +
                              std::to_string(s.index) + ")");
            out += "</td><td>";
            out += HtmlEscape(shown(s.serial));
            out += "</td><td>";
            out += HtmlEscape(shown(s.name));
            out += "</td></tr>\n";
        }
        out += "</tbody></table>\n";
    }

    out += "<h2>Counts</h2>\n<table id=\"counts\">\n";
    // These are the counts the report states, not a tally of the table above, so the two can
    // differ.
    Row(out, "Adware (adcount)", ValueOr(r, "adcount"));
    Row(out, "Spy cookies (sccount)", ValueOr(r, "sccount"));
    Row(out, "System monitors (smcount)", ValueOr(r, "smcount"));
    Row(out, "Trojan horses (thcount)", ValueOr(r, "thcount"));
    out += "</table>\n";

    out += "<h2>Raw report</h2>\n<pre id=\"raw\">";
    // The text is converted for display, so the checksum cannot be recomputed from what the page
    // shows.
    out += HtmlEscape(shown(stored.body));
    out += "</pre>\n</body></html>\n";
    return out;
}

} // namespace psvc
