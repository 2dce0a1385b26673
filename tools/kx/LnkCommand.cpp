// kx lnk: the target each shortcut file points at, as the file stage resolves it.
#include <cstdio>
#include <string>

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
        // What is no file has no target, and says why; a FIFO is never opened.
        const std::string problem = kx::FileProblem(file);
        const std::u16string target =
            problem.empty() ? vm::ResolveShortcut(vm::FromUtf8(file)) : std::u16string();
        std::printf("%s\t%s\n", file.c_str(), vm::ToUtf8(target).c_str());
        if (!problem.empty()) {
            std::fflush(stdout);
            std::fprintf(stderr, "kx lnk: %s: %s\n", file.c_str(), problem.c_str());
        }
        if (target.empty())
            rc = 1;
    }
    return rc;
}

} // namespace kx
