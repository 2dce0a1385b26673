// kx ps: the running processes with their modules, as the memory stage sees them.
#include <cinttypes>
#include <cstdio>

#include "engine/ProcessList.h"
#include "platform/Unicode.h"
#include "tools/kx/Commands.h"

namespace kx {

// Refreshes the process list once and prints each process as a line with its id and path, followed
// by its image base and modules unless --no-modules is given. Any other argument ends it with 2
// before the list is read.
int CmdPs(const std::vector<std::string>& args) {
    bool modules = true;
    for (const auto& a : args) {
        if (a == "--no-modules") {
            modules = false;
        } else {
            std::fprintf(stderr, "kx ps: unexpected argument \"%s\"\n", a.c_str());
            return 2;
        }
    }
    vm::TProcessList list;
    list.Refresh();
    for (int i = 0; i < list.Count(); ++i) {
        vm::TProcess& p = list.Items(i);
        std::printf("%7" PRIu32 "  %s\n", p.ProcessId, vm::ToUtf8(p.Path).c_str());
        if (!modules)
            continue;
        // A process whose ImageBase is 0 gets no image line; its modules are still listed.
        if (p.ImageBase != 0)
            std::printf("         image  0x%012" PRIxPTR "\n", p.ImageBase);
        for (const auto& m : p.Modules)
            std::printf("         0x%012" PRIxPTR "  %10" PRIu32 "  %s\n", m->Base, m->Size,
                        vm::ToUtf8(m->Path).c_str());
    }
    std::printf("%d processes\n", list.Count());
    return 0;
}

} // namespace kx
