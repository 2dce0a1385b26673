// Sites to add (section type 10); stored and delivered, no stage reads them.
#pragma once

#include "defstore/TraceBaseProvider.h"
#include "defstore/TraceItem.h"

namespace vm {

class TTraceAddSiteItem : public TTraceItem {
public:
    TTraceAddSiteItem(TDefFile& file, int index)
        : TTraceItem("TTraceAddSiteItem", kItemKindNone, file, ttAddSite, index) {}
};

class TTraceAddSiteProvider : public TTraceItemProvider<TTraceAddSiteItem> {
public:
    using TTraceItemProvider::TTraceItemProvider;
};

} // namespace vm
