/*
 * Copies found registry traces, fills one from a matching registry trace, and sizes the subtree of
 * a found key. UpdateExtraCount reads ValueName, RootKey and KeyPath, so it belongs after the step
 * that sets them.
 */
#include "defstore/FoundTraceRegItem.h"

#include "defstore/TraceReg.h"
#include "platform/BaseRegistry.h"

namespace vm {

void TFoundTraceRegItem::Assign(const TFoundTraceItem& source) {
    TFoundTraceItem::Assign(source);
    if (const auto* reg = dynamic_cast<const TFoundTraceRegItem*>(&source); reg && reg != this) {
        KeyPath = reg->KeyPath;
        RootKey = reg->RootKey;
        ValueName = reg->ValueName;
        ValueData = reg->ValueData;
        FlagBit1 = reg->FlagBit1;
        AuxText = reg->AuxText;
        ExtraCount = reg->ExtraCount;
    }
}

void TFoundTraceRegItem::Assign(TTraceItem& source) {
    TFoundTraceItem::Assign(source);
    // ExtraCount is not set here and keeps its earlier value until UpdateExtraCount runs.
    if (auto* reg = dynamic_cast<TTraceRegItem*>(&source)) {
        KeyPath = reg->Text(fields::Registry::KeyPath);
        RootKey = reg->RootKey();
        ValueName = reg->Text(fields::Registry::ValueName);
        ValueData = reg->Text(fields::Registry::ValueData);
        // Tests a single bit: flags 0x06 give true, 0x05 give false.
        FlagBit1 = (reg->GetRegistryFlags(fields::Registry::RegFlags) & 0x02) != 0;
        AuxText = reg->Text(fields::Registry::Text);
    }
}

void TFoundTraceRegItem::UpdateExtraCount() {
    ExtraCount = ValueName.empty() ? RegistrySubtreeSize(RootKey, KeyPath) : 0;
}

} // namespace vm
