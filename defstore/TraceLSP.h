// Winsock layered service providers (section type 7): a spy's provider by its file name
// (field 2).
#pragma once

#include "defstore/TraceItem.h"
#include "defstore/TraceNamedProvider.h"

namespace vm {

class TTraceLspItem : public TTraceItem {
public:
    TTraceLspItem(TDefFile& file, int index)
        : TTraceItem("TTraceLspItem", kItemKindLSP, file, ttLSP, index) {}
};

class TTraceLSPProvider : public TTraceNamedProvider {
public:
    using TTraceNamedProvider::TTraceNamedProvider;
    std::unique_ptr<TTraceItem> CreateItem(int index) override { return NewItem(index); }
    std::unique_ptr<TTraceLspItem> NewItem(int index) {
        return std::make_unique<TTraceLspItem>(DefFile(), index);
    }
};

} // namespace vm
