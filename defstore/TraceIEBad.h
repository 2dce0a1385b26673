// Browser URLs known as bad (section type 8); stored and delivered, no stage reads them.
#pragma once

#include "defstore/TraceBaseProvider.h"
#include "defstore/TraceItem.h"

namespace vm {

class TTraceIEBadItem : public TTraceItem {
public:
    TTraceIEBadItem(TDefFile& file, int index)
        : TTraceItem("TTraceIEBadItem", kItemKindNone, file, ttIEBad, index) {}
};

class TTraceIEBadProvider : public TTraceItemProvider<TTraceIEBadItem> {
public:
    using TTraceItemProvider::TTraceItemProvider;
};

} // namespace vm
