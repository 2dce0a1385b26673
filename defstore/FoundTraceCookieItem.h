// A found tracking cookie: its file, folder and the browser cache entry that names it.
#pragma once

#include "defstore/FoundTraceItem.h"

namespace vm {

class TFoundTraceCookieItem : public TFoundTraceItem {
public:
    TFoundTraceCookieItem() = default;

    void Assign(const TFoundTraceItem& source) override;
    // Also CookieName = the trace's cookieName text when the source is a cookie trace.
    void Assign(TTraceItem& source) override;

    std::u16string CookieName;
    // The cookie folder with a trailing backslash.
    std::u16string Location;
    // The browser cache entry that refers to the cookie file, when one was found.
    std::u16string CacheEntry;
};

} // namespace vm
