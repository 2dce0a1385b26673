// Found traces: what an identification stage records for every match (which trace, which
// spy, where on this machine). TFoundTraceItem holds what every kind shares.
#pragma once

#include <cstdint>
#include <string>

namespace vm {

class TTraceItem;

class TFoundTraceItem {
public:
    virtual ~TFoundTraceItem() = default;

    // Copies the shared fields of another found trace; a subclass copies its own too
    // when the source is of its kind.
    virtual void Assign(const TFoundTraceItem& source);
    // From the trace that matched: SpyId (its spyId), Kind and TraceId (its id). SpyLabel
    // and Disposition stay as they are.
    virtual void Assign(TTraceItem& source);

    // The serialId text of the trace's spy record, filled in by the stage.
    std::u16string SpyLabel;
    std::uint32_t SpyId = 0;
    // The trace item's kind byte; 2 for memory traces, 1 for start-up registry entries.
    std::uint8_t Kind = 0;
    // The trace record's id; 0 for start-up registry entries.
    std::uint32_t TraceId = 0;
    // Set by the stage (which code means what is the stage's).
    std::uint8_t Disposition = 0;

protected:
    TFoundTraceItem() = default;
    TFoundTraceItem(const TFoundTraceItem&) = default;
    TFoundTraceItem& operator=(const TFoundTraceItem&) = default;
};

} // namespace vm
