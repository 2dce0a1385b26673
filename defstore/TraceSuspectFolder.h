// Suspect folders (section type 0): folders the file stage walks, by folder id and path.
#pragma once

#include "defstore/TraceBaseProvider.h"
#include "defstore/TraceItem.h"

namespace vm {

class TTraceSuspectFolderItem : public TTraceItem {
public:
    TTraceSuspectFolderItem(TDefFile& file, int index)
        : TTraceItem("TTraceSuspectFolderItem", kItemKindNone, file, ttSuspectFolder, index) {}
};

class TTraceSuspectFolderProvider : public TTraceItemProvider<TTraceSuspectFolderItem> {
public:
    using TTraceItemProvider::TTraceItemProvider;
};

} // namespace vm
