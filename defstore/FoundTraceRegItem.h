// A found registry key or value, and for a key the size of its subtree.
#pragma once

#include <cstdint>

#include "defstore/FoundTraceItem.h"
#include "platform/WinTypes.h"

namespace vm {

class TFoundTraceRegItem : public TFoundTraceItem {
public:
    TFoundTraceRegItem() = default;

    void Assign(const TFoundTraceItem& source) override;
    // Also the key, root key, value name, value data, flag and text of a registry trace.
    void Assign(TTraceItem& source) override;

    // For a key (no ValueName): its values and subkeys, recursively; otherwise 0.
    void UpdateExtraCount();

    std::u16string KeyPath;
    // 0x80000000 + the root key number.
    HKEY RootKey = 0;
    // Empty for a key trace.
    std::u16string ValueName;
    std::u16string ValueData;
    // Bit 0x02 of the trace's registry flags.
    bool FlagBit1 = false;
    // The trace's text field.
    std::u16string AuxText;
    std::int32_t ExtraCount = 0;
};

} // namespace vm
