/*
 * Copies found cookie traces, or fills one from a matching trace, by running the base Assign first
 * and adding cookie fields only when a dynamic_cast shows that the source has them.
 */
#include "defstore/FoundTraceCookieItem.h"

#include "defstore/TraceCookie.h"

namespace vm {

void TFoundTraceCookieItem::Assign(const TFoundTraceItem& source) {
    TFoundTraceItem::Assign(source);
    if (const auto* cookie = dynamic_cast<const TFoundTraceCookieItem*>(&source);
        cookie && cookie != this) {
        CookieName = cookie->CookieName;
        CacheEntry = cookie->CacheEntry;
        Location = cookie->Location;
    }
}

void TFoundTraceCookieItem::Assign(TTraceItem& source) {
    TFoundTraceItem::Assign(source);
    if (auto* cookie = dynamic_cast<TTraceCookieItem*>(&source))
        CookieName = cookie->Text(fields::Cookie::CookieName);
}

} // namespace vm
