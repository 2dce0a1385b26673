// Registry traces (section type 5): a key, or a value of it, under a root key.
#pragma once

#include "defstore/TraceBaseProvider.h"
#include "defstore/TraceItem.h"
#include "platform/WinTypes.h"

namespace vm {

// The handle of root key number n (0 HKEY_CLASSES_ROOT, 1 HKEY_CURRENT_USER, ...).
inline HKEY RootKeyHandle(std::uint8_t number) {
    return static_cast<HKEY>(0x80000000u | number);
}

class TTraceRegItem : public TTraceItem {
public:
    TTraceRegItem(TDefFile& file, int index)
        : TTraceItem("TTraceRegItem", kItemKindRegistry, file, ttRegistry, index) {}
    HKEY RootKey() { return RootKeyHandle(GetByte(fields::Registry::RootKey)); }
};

class TTraceRegProvider : public TTraceItemProvider<TTraceRegItem> {
public:
    using TTraceItemProvider::TTraceItemProvider;
};

} // namespace vm
