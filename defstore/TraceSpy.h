// Spies (section type 11): the record every trace's field 1 names, with its serial id,
// name, description and type code.
#pragma once

#include "defstore/TraceBaseProvider.h"
#include "defstore/TraceItem.h"

namespace vm {

class TTraceSpyItem : public TTraceItem {
public:
    TTraceSpyItem(TDefFile& file, int index)
        : TTraceItem("TTraceSpyItem", kItemKindNone, file, ttSpy, index) {}
};

class TTraceSpyProvider : public TTraceItemProvider<TTraceSpyItem> {
public:
    using TTraceItemProvider::TTraceItemProvider;
    std::unique_ptr<TTraceSpyItem> SpyItem(int index) { return NewItem(index); }
};

} // namespace vm
