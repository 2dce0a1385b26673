/*
 * Turns the record's hexadecimal pattern text into bytes.
 */
#include "defstore/TraceOffsetMatch.h"

#include "platform/Hex.h"

#include <string>

namespace vm {

std::vector<std::uint8_t> TTraceOffsetMatchItem::Pattern() {
    std::string hex;
    GetAnsiText(fields::OffsetMatch::Pattern, hex);
    std::vector<std::uint8_t> bytes;
    bytes.reserve(hex.size() / 2);
    // Testing i + 1 keeps both digits in range: "0AF" runs for i = 0 only and gives 0x0A.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        const int value = HexByteValue(hex[i], hex[i + 1]);
        if (value < 0)
            break;
        bytes.push_back(static_cast<std::uint8_t>(value));
    }
    return bytes;
}

} // namespace vm
