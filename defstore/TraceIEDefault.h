// Browser default URLs (section type 9); stored and delivered, no stage reads them.
#pragma once

#include "defstore/TraceBaseProvider.h"
#include "defstore/TraceItem.h"

namespace vm {

class TTraceIEDefaultItem : public TTraceItem {
public:
    TTraceIEDefaultItem(TDefFile& file, int index)
        : TTraceItem("TTraceIEDefaultItem", kItemKindNone, file, ttIEDefault, index) {}
};

class TTraceIEDefaultProvider : public TTraceItemProvider<TTraceIEDefaultItem> {
public:
    using TTraceItemProvider::TTraceItemProvider;
};

} // namespace vm
