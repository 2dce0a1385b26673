// The Winsock catalog entry (a PackedCatalogItem value) from outside bytes: decoded, or
// refused with the system's own message; a decoded provider path stops at its field.
#include <cstddef>
#include <cstdint>

#include "engine/LSPChain.h"
#include "platform/Exceptions.h"
#include "tests/fuzz/FuzzSupport.h"

using namespace vm;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const TLSPCatalogEntry entry = ParsePackedCatalogItem(fuzz::Bytes(data, size));
        fuzz::Check(size >= kLSPPathField + kLSPProtocolInfoSize, "a short value was decoded");
        fuzz::Check(entry.ProviderPath.size() < kLSPPathField, "the path ran past its field");
        fuzz::Check(entry.ProviderPath.find(u'\0') == std::u16string::npos,
                    "a provider path holding a NUL");
        TLSPChain::ProviderFile(entry.ProviderPath);
    } catch (const WideException&) {
        // A refusal with the system's own message is the expected end of bad input.
    }
    return 0;
}
