// The LSP stage: every provider file of the target's Winsock catalog is looked up by its
// file name in the LSP section; a hit is a memory trace marked as a provider.
#pragma once

#include <memory>
#include <string>

#include "engine/IdentifyClasses.h"

namespace vm {

class TFoundTraceMemItem;

class TIdentifyLSPObj : public TIdentifyObj {
public:
    using TIdentifyObj::TIdentifyObj;

    // A target without a catalog, or any other failure, is one warning; the sweep goes on.
    void Identify(TTraceProvider* section, TFoundTraceList* list) override;
    // For a memory item: looks its Name up again and takes the record's fields.
    bool Verify(TFoundTraceItem* item, TTraceProvider* section) override;

    // The found item of a provider file (full path), or nothing when no record names it.
    static std::unique_ptr<TFoundTraceMemItem> IdentifyLSPFile(const std::u16string& path,
                                                               TTraceProvider& section);
};

} // namespace vm
