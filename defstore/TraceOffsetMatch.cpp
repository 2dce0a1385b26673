#include "defstore/TraceOffsetMatch.h"

#include "defstore/RecordLayouts.h"

#include <string>

namespace vm {

std::vector<std::uint8_t> TTraceOffsetMatchItem::Pattern() {
    std::string hex;
    GetAnsiText(3, hex);
    std::vector<std::uint8_t> bytes;
    bytes.reserve(hex.size() / 2);
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        const int high = HexDigit(hex[i]);
        const int low = HexDigit(hex[i + 1]);
        if (high < 0 || low < 0)
            break;
        bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return bytes;
}

} // namespace vm
