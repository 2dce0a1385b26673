// The results page a user's browser opens after the upload.
#pragma once

#include <string>
#include <string_view>

#include "tools/product-service/ReportStore.h"

namespace psvc {

// The code page of the reports when none is named (--report-code-page).
inline constexpr unsigned kDefaultReportCodePage = 1252;

// Text made safe for HTML element content and quoted attributes. Bytes that are not
// valid UTF-8 (reports may come in a legacy code page) show as U+FFFD, control
// characters as U+FFFD too.
std::string HtmlEscape(std::string_view text);

// The page for one stored report. The report is a byte text of the client system's ANSI
// code page (1252, 932, ...): its texts are shown converted from codePage, its checksum
// is checked on the bytes as they came.
std::string ResultsPage(const StoredReport& stored, unsigned codePage = kDefaultReportCodePage);

// A small page carrying a message, for errors and unknown keys.
std::string MessagePage(std::string_view title, std::string_view message);

} // namespace psvc
