/*
 * Matches the files of the Winsock provider chain against the LSP section and turns hits into
 * memory trace items. IdentifyLSPFile does the lookup for both entry points. Identify walks a
 * fresh TLSPChain, hands each hit to the found list and announces it, while Verify repeats the
 * lookup for one existing item and assigns the result to it.
 */
#include "engine/IdentifyLSPObj.h"

#include "defstore/FoundTraceList.h"
#include "defstore/FoundTraceMemItem.h"
#include "defstore/TraceLSP.h"
#include "engine/LSPChain.h"
#include "platform/Errors.h"
#include "platform/Exceptions.h"
#include "platform/MapAllUsers.h"
#include "platform/WideSysUtils.h"

namespace vm {

std::unique_ptr<TFoundTraceMemItem> TIdentifyLSPObj::IdentifyLSPFile(const std::u16string& path,
                                                                     TTraceProvider& section) {
    auto* provider = dynamic_cast<TTraceLSPProvider*>(&section);
    if (!provider)
        throw WideException(u"TIdentifyLSPObj.IdentifyLSPFile: not an LSP section");
    // The folder plays no part in the match: C:\a\x.dll and C:\b\x.dll find the same record.
    const int index = provider->FindByName(WideExtractFileName(path));
    if (index < 0)
        return nullptr;
    const auto record = provider->NewItem(index);
    auto found = std::make_unique<TFoundTraceMemItem>();
    found->ProcessId = 0;
    found->ModuleBase = 0;
    found->InModule = true;
    // The full path goes into Name, because Verify passes Name back to this method.
    found->Name = path;
    found->Location = NormalizePath(WideExtractFilePath(path));
    found->IsLsp = true;
    found->SpyId = record->GetCardinal(fields::Lsp::SpyId);
    found->TraceId = record->GetCardinal(fields::Lsp::Id);
    found->Kind = 0;
    found->Disposition = 0;
    found->SpyLabel = LookupSpyLabel(found->SpyId, section);
    return found;
}

void TIdentifyLSPObj::Identify(TTraceProvider* section, TFoundTraceList* list) {
    try {
        auto* found = dynamic_cast<TFoundTraceMemList*>(list);
        if (!section || !found)
            throw WideException(u"TIdentifyLSPObj.Identify: the stage has no section or list");
        const TLSPChain chain;
        for (std::size_t i = 0; i < chain.Files.size() && !Cancelled(); ++i) {
            auto hit = IdentifyLSPFile(chain.Files[i], *section);
            if (!hit)
                continue;
            // The raw pointer is taken before the move: the list owns the item afterwards, but
            // FoundTrace still needs it. Positions start at 1, so index 0 is announced as 1.
            TFoundTraceMemItem* item = hit.get();
            const std::int32_t count = found->Add(std::move(hit));
            TFoundInfo info{static_cast<std::int32_t>(i + 1), count};
            FoundTrace(item, &info);
        }
    } catch (const std::exception& e) {
        // Hits added before the failure stay in the list.
        const auto* wide = dynamic_cast<const WideException*>(&e);
        ReportWarning(
            u"LSP sweep failed to execute.  " + (wide ? wide->Message() : FromUtf8(e.what())), 0);
    }
}

bool TIdentifyLSPObj::Verify(TFoundTraceItem* item, TTraceProvider* section) {
    auto* mem = dynamic_cast<TFoundTraceMemItem*>(item);
    // Testing the section type here keeps IdentifyLSPFile from throwing on a section of another
    // kind.
    if (!mem || !section || !dynamic_cast<TTraceLSPProvider*>(section))
        return false;
    auto hit = IdentifyLSPFile(mem->Name, *section);
    if (!hit)
        return false;
    mem->Assign(*hit);
    return true;
}

} // namespace vm
