// "2700" traces (section type 6): registry values that name a spy's files, read by the
// registry file-reference stage.
#pragma once

#include "defstore/TraceBaseProvider.h"
#include "defstore/TraceItem.h"
#include "defstore/TraceReg.h"

namespace vm {

class TTrace2700Item : public TTraceItem {
public:
    TTrace2700Item(TDefFile& file, int index)
        : TTraceItem("TTrace2700Item", kItemKind2700, file, tt2700, index) {}
    HKEY RootKey() { return RootKeyHandle(GetByte(fields::Trace2700::RootKey)); }
};

class TTrace2700Provider : public TTraceItemProvider<TTrace2700Item> {
public:
    using TTraceItemProvider::TTraceItemProvider;
};

} // namespace vm
