// kx lnk: the target each shortcut file points at, as the file stage resolves it.
#include <cstdio>

#include "engine/ShellLink.h"
#include "platform/Unicode.h"
#include "tools/kx/Commands.h"

namespace kx {

int CmdLnk(const std::vector<std::string>& args) {
    if (args.empty()) {
        std::fputs("kx lnk: no shortcut file named\n", stderr);
        return 2;
    }
    int rc = 0;
    for (const auto& file : args) {
        const std::u16string target = vm::ResolveShortcut(vm::FromUtf8(file));
        std::printf("%s\t%s\n", file.c_str(), vm::ToUtf8(target).c_str());
        if (target.empty())
            rc = 1;
    }
    return rc;
}

} // namespace kx
