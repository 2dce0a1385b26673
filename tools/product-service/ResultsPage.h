// The results page a user's browser opens after the upload.
#pragma once

#include <string>
#include <string_view>

#include "tools/product-service/ReportStore.h"

namespace psvc {

// Text made safe for HTML element content and quoted attributes. Bytes that are not
// valid UTF-8 (reports may come in a legacy code page) show as U+FFFD, control
// characters as U+FFFD too.
std::string HtmlEscape(std::string_view text);

// The page for one stored report.
std::string ResultsPage(const StoredReport& stored);

// A small page carrying a message, for errors and unknown keys.
std::string MessagePage(std::string_view title, std::string_view message);

} // namespace psvc
