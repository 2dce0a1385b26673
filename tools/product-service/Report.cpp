/*
 * Turns the text of an audit report into a Report, or refuses it with a reason. ParseReport checks
 * the size and the prefix, computes the checksum over the raw bytes, splits the rest into pairs
 * and then builds the spy list from those pairs in two passes. A checksum that is absent or
 * differs is no ground for refusal: it is recorded in the result, and the caller decides through
 * ChecksumMatches.
 */
#include "tools/product-service/Report.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <map>

namespace psvc {

namespace {

constexpr std::string_view kPrefix = "data=";
constexpr std::array<std::string_view, 4> kSpyKinds = {"Adw", "Tro", "Sys", "Spy"};

// "Adw12" -> kind "Adw", index 12. The name pairs carry an "N" in front.
bool SplitSpyKey(std::string_view key, std::string_view& kind, unsigned& index) {
    // The size test asks for at least one character after the kind, so a bare "Adw" is no spy key.
    // Nine digits at most keep the index within 32 bits. Leading zeros are accepted: "Adw007" and
    // "Adw7" both give index 7.
    for (std::string_view k : kSpyKinds) {
        if (key.size() > k.size() && key.substr(0, k.size()) == k) {
            std::string_view digits = key.substr(k.size());
            if (digits.size() > 9 || !std::all_of(digits.begin(), digits.end(),
                                                  [](char c) { return c >= '0' && c <= '9'; }))
                return false;
            std::from_chars(digits.data(), digits.data() + digits.size(), index);
            // Points into the constant table, not into the key, so the map in ParseReport can hold
            // it after the key's view is gone.
            kind = k;
            return true;
        }
    }
    return false;
}

} // namespace

// Reads bytes as unsigned, so values above 127 add rather than subtract. For "a=1;" the sum is 97
// + 61 + 49 + 59 = 266, which gives 10.
unsigned ReportChecksum(std::string_view afterData) {
    unsigned sum = 0;
    for (unsigned char c : afterData)
        sum = (sum + c) % 256;
    return sum;
}

std::optional<std::string> Report::Value(std::string_view key) const {
    for (const auto& [k, v] : pairs)
        if (k == key)
            return v;
    return std::nullopt;
}

std::optional<Report> ParseReport(std::string_view body, std::string& why) {
    if (body.size() > kMaxReportBytes) {
        why = "report larger than " + std::to_string(kMaxReportBytes) + " bytes";
        return std::nullopt;
    }
    if (body.substr(0, kPrefix.size()) != kPrefix) {
        why = "report does not begin with \"data=\"";
        return std::nullopt;
    }
    if (body.find('\0') != std::string_view::npos) {
        why = "report holds a zero byte";
        return std::nullopt;
    }
    Report r;
    std::string_view rest = body.substr(kPrefix.size());
    // The checksum covers everything up to the final "chk=" pair.
    std::size_t chk = rest.rfind("chk=");
    // The pair must start the data or follow a ";", so "xchk=" doesn't count. The ";" before it is
    // part of the sum: "a=1;chk=10" matches.
    if (chk != std::string_view::npos && (chk == 0 || rest[chk - 1] == ';')) {
        r.checksumPresent = true;
        r.computedChecksum = ReportChecksum(rest.substr(0, chk));
    } else {
        r.computedChecksum = ReportChecksum(rest);
    }

    std::size_t pos = 0;
    while (pos < rest.size()) {
        std::size_t end = rest.find(';', pos);
        if (end == std::string_view::npos)
            end = rest.size();
        std::string_view item = rest.substr(pos, end - pos);
        pos = end + 1;
        // Doubled or trailing separators are let through without making a pair.
        if (item.empty())
            continue;
        std::size_t eq = item.find('=');
        // Splits at the first "=", so "a=b=c" has the value "b=c". An empty value is allowed, an
        // empty key is not.
        if (eq == std::string_view::npos || eq == 0) {
            why = "malformed pair in report (no key)";
            return std::nullopt;
        }
        if (eq > kMaxKeyBytes) {
            why = "key longer than " + std::to_string(kMaxKeyBytes) + " bytes in report";
            return std::nullopt;
        }
        if (r.pairs.size() == kMaxPairs) {
            why = "report holds more than " + std::to_string(kMaxPairs) + " pairs";
            return std::nullopt;
        }
        r.pairs.emplace_back(std::string(item.substr(0, eq)), std::string(item.substr(eq + 1)));
    }

    if (r.checksumPresent && !r.pairs.empty() && r.pairs.back().first == "chk") {
        const std::string& v = r.pairs.back().second;
        unsigned n = 0;
        auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
        // The whole value must be a number in range; for "10x" the checksum stays unset and can't
        // match.
        if (!v.empty() && ec == std::errc() && p == v.data() + v.size())
            r.checksum = n;
    }

    // Spies: "Adw0=serial" with its "NAdw0=name", in the order the serial pairs arrive.
    std::map<std::pair<std::string_view, unsigned>, std::size_t> byKey;
    for (const auto& [k, v] : r.pairs) {
        std::string_view kind;
        unsigned index = 0;
        if (SplitSpyKey(k, kind, index)) {
            // The map holds positions in r.spies. For a repeated key the first serial stays.
            auto [it, fresh] = byKey.try_emplace({kind, index}, r.spies.size());
            if (fresh)
                r.spies.push_back({std::string(kind), index, v, {}});
        }
    }
    // A second pass, because a name may arrive before its serial. A repeated name overwrites the
    // earlier one, and a name without a serial gets an entry after those with one.
    for (const auto& [k, v] : r.pairs) {
        std::string_view kind;
        unsigned index = 0;
        if (k.size() > 1 && k[0] == 'N' &&
            SplitSpyKey(std::string_view(k).substr(1), kind, index)) {
            auto it = byKey.find({kind, index});
            if (it != byKey.end()) {
                r.spies[it->second].name = v;
            } else {
                byKey.emplace(std::pair{kind, index}, r.spies.size());
                r.spies.push_back({std::string(kind), index, {}, v});
            }
        }
    }
    return r;
}

} // namespace psvc
