// kx lsp: the target's Winsock protocol catalog as the LSP stage reads it: each entry
// with its protocol and provider path, then the distinct provider files.
#include <cstdio>

#include "engine/LSPChain.h"
#include "platform/Unicode.h"
#include "tools/kx/Commands.h"

namespace kx {

int CmdLsp(const std::vector<std::string>& args) {
    if (!args.empty()) {
        std::fprintf(stderr, "kx lsp: unexpected argument \"%s\"\n", args[0].c_str());
        return 2;
    }
    // A target without a catalog raises its message, which main prints.
    vm::TLSPChain chain;
    for (const auto& e : chain.Entries)
        std::printf("%s  %u  %s  %s\n", vm::ToUtf8(e.KeyName).c_str(),
                    static_cast<unsigned>(e.CatalogEntryId), vm::ToUtf8(e.ProtocolName).c_str(),
                    vm::ToUtf8(e.ProviderPath).c_str());
    for (const auto& file : chain.Files)
        std::printf("provider %s\n", vm::ToUtf8(file).c_str());
    std::printf("%d entries, %zu providers\n", chain.ProtocolCount, chain.Files.size());
    return 0;
}

} // namespace kx
