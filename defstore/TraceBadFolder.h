// Bad folders (section type 2): the only folders where a file trace with flag 0x08 (field 0
// its id) is a spy.
#pragma once

#include "defstore/TraceBaseProvider.h"
#include "defstore/TraceItem.h"

namespace vm {

class TTraceBadFolderItem : public TTraceItem {
public:
    TTraceBadFolderItem(TDefFile& file, int index)
        : TTraceItem("TTraceBadFolderItem", kItemKindNone, file, ttBadFolder, index) {}
};

class TTraceBadFolderProvider : public TTraceItemProvider<TTraceBadFolderItem> {
public:
    using TTraceItemProvider::TTraceItemProvider;
};

} // namespace vm
