// Good folders (section type 1): folders where a file trace (field 0 its id) is not a spy.
#pragma once

#include "defstore/TraceBaseProvider.h"
#include "defstore/TraceItem.h"

namespace vm {

class TTraceGoodFolderItem : public TTraceItem {
public:
    TTraceGoodFolderItem(TDefFile& file, int index)
        : TTraceItem("TTraceGoodFolderItem", kItemKindNone, file, ttGoodFolder, index) {}
};

class TTraceGoodFolderProvider : public TTraceItemProvider<TTraceGoodFolderItem> {
public:
    using TTraceItemProvider::TTraceItemProvider;
};

} // namespace vm
