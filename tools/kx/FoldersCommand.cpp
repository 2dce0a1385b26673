// kx folders: the special-folder table, as the sweep sees it.
#include <cstdio>

#include "platform/CSIDLs.h"
#include "platform/MapAllUsers.h"
#include "platform/Unicode.h"
#include "tools/kx/Commands.h"

namespace kx {

int CmdFolders(const std::vector<std::string>& args) {
    bool allUsers = false;
    for (const auto& a : args) {
        if (a == "--all-users") {
            allUsers = true;
        } else {
            std::fprintf(stderr, "kx folders: unexpected argument \"%s\"\n", a.c_str());
            return 2;
        }
    }
    // Hives an interrupted run left loaded would count as logged-on users.
    vm::CleanStaleProfileHives();
    vm::TCSIDLs& csidls = vm::CSIDLs();
    // Without --all-users: the profiles of users logged on, as an ordinary account sees
    // them; with it, whatever this process's rights allow.
    if (!allUsers)
        csidls.SetAdministratorOverride(false);
    {
        vm::TCSIDLsLock table(csidls);
        for (int id = vm::kFirstFolderId; id <= vm::kLastFolderId; ++id) {
            const std::string name = vm::ToUtf8(vm::CSIDLName(id));
            const vm::TWideCacheStringList& paths = table.Folder(id);
            for (int i = 0; i < paths.Count(); ++i)
                std::printf("%4d  %-30s  %s\n", id, name.c_str(), vm::ToUtf8(paths.Get(i)).c_str());
        }
    }
    vm::CleanStaleProfileHives();
    return 0;
}

} // namespace kx
