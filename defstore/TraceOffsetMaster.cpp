/*
 * Gathers the offset matches of one detail record by scanning the raw match records for its id,
 * and keeps the finished list for later calls.
 */
#include "defstore/TraceOffsetMaster.h"

#include "defstore/DefFile.h"

namespace vm {

TTraceOffsetMatchList& TTraceOffsetMasterItem::Matches() {
    if (matches_)
        return *matches_;
    auto matches = std::make_unique<TTraceOffsetMatchList>();
    const std::uint32_t id = Id();
    {
        TDefFile::TProviderLock provider(DefFile(), ttOffsetMatch);
        const int count = provider->Count();
        std::uint8_t record[TTraceProvider::kMaxRecordSize];
        // Only the records of this detail become items.
        for (int i = 0; i < count; ++i) {
            if (!provider->GetRecord(i, record))
                break;
            if (RecordField(record, ttOffsetMatch, fields::OffsetMatch::DetailId) == id)
                matches->push_back(std::make_unique<TTraceOffsetMatchItem>(DefFile(), i));
        }
    }
    // Stored only once complete: if making an item raises, matches_ stays null and the next call
    // scans again.
    matches_ = std::move(matches);
    return *matches_;
}

} // namespace vm
