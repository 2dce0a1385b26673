// Offset detail records (section type 12): each groups the offset matches (section type
// 13) whose field 1 is its id.
#pragma once

#include <memory>
#include <vector>

#include "defstore/TraceBaseProvider.h"
#include "defstore/TraceItem.h"
#include "defstore/TraceOffsetMatch.h"

namespace vm {

// Owns its items.
using TTraceOffsetMatchList = std::vector<std::unique_ptr<TTraceOffsetMatchItem>>;

class TTraceOffsetMasterItem : public TTraceItem {
public:
    TTraceOffsetMasterItem(TDefFile& file, int index)
        : TTraceItem("TTraceOffsetMasterItem", kItemKindNone, file, ttOffsetDetail, index) {}

    // The items of the offset matches that belong to this record, in record order; built
    // on first use under the store's read lock.
    TTraceOffsetMatchList& Matches();

private:
    std::unique_ptr<TTraceOffsetMatchList> matches_;
};

class TTraceOffsetMasterProvider : public TTraceItemProvider<TTraceOffsetMasterItem> {
public:
    using TTraceItemProvider::TTraceItemProvider;
};

} // namespace vm
