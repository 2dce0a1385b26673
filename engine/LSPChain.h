// The Winsock layered service providers installed in the target: the protocol catalog
// as Windows keeps it in the registry (one PackedCatalogItem value per entry: the
// provider DLL path, then the protocol-info record), and the distinct provider files.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vm {

// One entry of the protocol catalog.
struct TLSPCatalogEntry {
    std::u16string KeyName; // the catalog subkey ("000000000001")
    std::uint32_t CatalogEntryId = 0;
    std::int32_t AddressFamily = 0;
    std::int32_t Protocol = 0;
    std::u16string ProtocolName; // szProtocol of the record
    std::u16string ProviderPath; // as the catalog stores it (may hold %variables%)
};

// The catalog key below HKEY_LOCAL_MACHINE.
inline constexpr const char16_t* kLSPCatalogKey =
    u"\\System\\CurrentControlSet\\Services\\WinSock2\\Parameters\\Protocol_Catalog9\\"
    u"Catalog_Entries";
// A packed item: a 260-byte zero-terminated ANSI path, then a 628-byte WSAPROTOCOL_INFOW.
inline constexpr std::size_t kLSPPathField = 260;
inline constexpr std::size_t kLSPProtocolInfoSize = 628;

// Decodes one PackedCatalogItem value; raises EByteReadError for a value too short and
// WideException for a path field without its terminating zero.
TLSPCatalogEntry ParsePackedCatalogItem(std::span<const std::uint8_t> value);

class TLSPChain {
public:
    // Reads the target's catalog and fills Files. Raises "Error: Winsock2 not present."
    // when the target has no catalog; a damaged entry is reported as a warning and left out.
    TLSPChain();

    bool WinsockStarted = false;
    std::int32_t ProtocolCount = 0;
    std::vector<TLSPCatalogEntry> Entries;
    // The distinct provider files as upper-cased full paths, in catalog order.
    std::vector<std::u16string> Files;

    // The full path of a provider path as Files keeps it: a bare file name is looked up
    // on the search path, else taken from the system folder; variables expanded.
    static std::u16string ProviderFile(const std::u16string& providerPath);

private:
    void PopulateLSPChainFiles();
};

} // namespace vm
