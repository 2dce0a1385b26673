/*
 * Builds the list of Winsock provider DLLs from the protocol catalog in the registry. Constructing
 * the chain does all the work: it lists the catalog's subkeys, decodes each packed value into an
 * entry, and then turns the entries' provider paths into distinct full file paths. A WideException
 * raised for one subkey costs only that entry, while an absent or empty catalog makes construction
 * itself fail. Files is derived from Entries after the loop, so the order of the sorted subkeys
 * carries through to both.
 */
#include "engine/LSPChain.h"

#include <algorithm>
#include <memory>

#include "platform/BaseRegistry.h"
#include "platform/BaseWindows.h"
#include "platform/ByteReader.h"
#include "platform/Errors.h"
#include "platform/Exceptions.h"
#include "platform/Unicode.h"
#include "platform/WideClasses.h"
#include "platform/WideSysUtils.h"

namespace vm {

namespace {

// Offsets inside WSAPROTOCOL_INFOW.
constexpr std::size_t kCatalogEntryIdAt = 36;
constexpr std::size_t kAddressFamilyAt = 76;
constexpr std::size_t kProtocolAt = 92;
constexpr std::size_t kProtocolNameAt = 116;
constexpr std::size_t kProtocolNameUnits = 256;
// Values longer than this are not catalog items; reading them whole would only waste memory.
constexpr int kLargestItem = 4096;

// A path without a separator comes back whole, which is how ProviderFile recognises a bare file
// name. The colon counts as a separator, so "C:x.dll" gives "x.dll".
std::u16string LastComponent(const std::u16string& path) {
    const auto cut = path.find_last_of(u"\\/:");
    return cut == std::u16string::npos ? path : path.substr(cut + 1);
}

} // namespace

TLSPCatalogEntry ParsePackedCatalogItem(std::span<const std::uint8_t> value) {
    const TByteReader reader(value, "PackedCatalogItem");
    // The slice must come before value.first(), which does not check the span's length. It needs
    // 260 + 628 = 888 bytes, so a shorter value has already raised by then.
    const TByteReader info = reader.Slice(kLSPPathField, kLSPProtocolInfoSize, "protocol info");
    const auto path = value.first(kLSPPathField);
    const auto end = std::find(path.begin(), path.end(), std::uint8_t{0});
    if (end == path.end())
        throw WideException(u"PackedCatalogItem: the provider path has no terminating zero");
    TLSPCatalogEntry entry;
    entry.ProviderPath = FromCodePage(std::string(path.begin(), end), WideAnsiCodePage());
    entry.CatalogEntryId = info.U32(kCatalogEntryIdAt, "dwCatalogEntryId");
    entry.AddressFamily = static_cast<std::int32_t>(info.U32(kAddressFamilyAt, "iAddressFamily"));
    entry.Protocol = static_cast<std::int32_t>(info.U32(kProtocolAt, "iProtocol"));
    // The name ends at its first zero or after 256 units. Since 116 + 2 * 256 = 628, a name that
    // fills the whole field still stays inside the record.
    for (std::size_t i = 0; i < kProtocolNameUnits; ++i) {
        const char16_t c = info.U16(kProtocolNameAt + 2 * i, "szProtocol");
        if (c == 0)
            break;
        entry.ProtocolName += c;
    }
    return entry;
}

TLSPChain::TLSPChain() {
    PopulateLSPChainFiles();
    WinsockStarted = true;
}

std::u16string TLSPChain::ProviderFile(const std::u16string& providerPath) {
    std::u16string path = providerPath;
    if (SameText(LastComponent(path), path)) {
        std::u16string found;
        if (BaseWindows().SearchPath(u"", path, u"", found) > 0)
            path = found;
        else
            path = u"%systemroot%\\system32\\" + path;
    }
    // Expansion comes after the lookup because the system folder fallback above brings in a
    // variable of its own.
    path = ExpandEnvironment(path);
    const std::u16string full = WideExpandFileName(path);
    // Upper-casing lets the exact comparison in PopulateLSPChainFiles treat paths that differ only
    // in case as one file.
    return UpperText(full.empty() ? path : full);
}

void TLSPChain::PopulateLSPChainFiles() {
    Files.clear();
    Entries.clear();
    ProtocolCount = 0;
    std::unique_ptr<TBaseRegistry> registry = CreateRegistry(KEY_READ);
    registry->SetRootKey(HKEY_LOCAL_MACHINE);
    // Windows keeps the catalog in the registry; a target without it has no Winsock 2.
    if (!registry->OpenKeyReadOnly(kLSPCatalogKey))
        throw WideException(u"Error: Winsock2 not present.");
    TWideStringList names;
    registry->GetKeyNames(names);
    // Wine keeps the key but no entries: no provider can be asked for a socket.
    if (names.GetCount() == 0)
        throw WideException(u"Error: Winsock2 not present.");
    std::vector<std::u16string> keys;
    for (int i = 0; i < names.GetCount(); ++i)
        keys.push_back(names.Get(i));
    // Catalog order is the order of the numbered subkeys.
    std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
        // Shorter names sort first, so unpadded numbers keep their numeric order: "9" comes before
        // "10", which a plain text comparison would reverse.
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    for (const auto& key : keys) {
        const std::u16string itemKey = std::u16string(kLSPCatalogKey) + u"\\" + key;
        try {
            if (!registry->OpenKeyReadOnly(itemKey))
                continue;
            const int size = registry->GetDataSize(u"PackedCatalogItem");
            if (size < 0)
                continue;
            if (size > kLargestItem)
                throw WideException(u"PackedCatalogItem: " + FromUtf8(std::to_string(size)) +
                                    u" bytes is too large");
            std::vector<std::uint8_t> value(static_cast<std::size_t>(size));
            const int read = registry->ReadBinaryData(u"PackedCatalogItem", value.data(), size);
            // Cut to what was really read, a negative count becoming zero, so that the parser
            // rejects a short value instead of decoding the buffer's zero filling.
            value.resize(static_cast<std::size_t>(std::max(read, 0)));
            TLSPCatalogEntry entry = ParsePackedCatalogItem(value);
            entry.KeyName = key;
            Entries.push_back(std::move(entry));
        } catch (const WideException& e) {
            ReportWarning(u"Winsock catalog entry " + key + u" skipped: " + e.Message(), 0);
        }
    }
    // This counts entries, not files: three entries that share two DLLs give 3 here and two paths
    // in Files.
    ProtocolCount = static_cast<std::int32_t>(Entries.size());
    for (const auto& entry : Entries) {
        const std::u16string file = ProviderFile(entry.ProviderPath);
        if (std::find(Files.begin(), Files.end(), file) == Files.end())
            Files.push_back(file);
    }
}

} // namespace vm
