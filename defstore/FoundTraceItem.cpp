/*
 * Copies the fields that found traces of different kinds share, either from another found trace
 * or, for the ids and the kind alone, from the trace that matched.
 */
#include "defstore/FoundTraceItem.h"

#include "defstore/TraceItem.h"

namespace vm {

void TFoundTraceItem::Assign(const TFoundTraceItem& source) {
    if (&source == this)
        return;
    SpyLabel = source.SpyLabel;
    SpyId = source.SpyId;
    Kind = source.Kind;
    TraceId = source.TraceId;
    Disposition = source.Disposition;
}

void TFoundTraceItem::Assign(TTraceItem& source) {
    SpyId = static_cast<std::uint32_t>(source.GetInteger(fields::Trace::SpyId));
    Kind = source.Kind();
    TraceId = static_cast<std::uint32_t>(source.GetInteger(fields::Trace::Id));
}

} // namespace vm
