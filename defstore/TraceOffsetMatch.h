// Offset matches (section type 13): a byte pattern at an offset of a module, belonging to
// the offset detail record whose id is field 1.
#pragma once

#include <cstdint>
#include <vector>

#include "defstore/TraceBaseProvider.h"
#include "defstore/TraceItem.h"

namespace vm {

class TTraceOffsetMatchItem : public TTraceItem {
public:
    TTraceOffsetMatchItem(TDefFile& file, int index)
        : TTraceItem("TTraceOffsetMatchItem", kItemKindOffsetMatch, file, ttOffsetMatch, index) {}

    // The pattern text read as pairs of hexadecimal digits in the ANSI code page; the bytes
    // end at the first pair that is not two digits (and a lone last digit is dropped).
    std::vector<std::uint8_t> Pattern();
    std::uint8_t Mode() { return GetByte(fields::OffsetMatch::Mode); }
    std::uint8_t Flag5() { return GetByte(fields::OffsetMatch::Byte17); }
};

class TTraceOffsetMatchProvider : public TTraceItemProvider<TTraceOffsetMatchItem> {
public:
    using TTraceItemProvider::TTraceItemProvider;
};

} // namespace vm
