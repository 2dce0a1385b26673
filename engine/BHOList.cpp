/*
 * Collects, on construction, the server path of each class that is listed under one machine-wide
 * registry key and has such a server key. The subkey names are gathered first, then looked up one
 * by one under HKEY_CLASSES_ROOT with the same registry object.
 */
#include "engine/BHOList.h"

#include <memory>

#include "platform/BaseRegistry.h"
#include "platform/WideClasses.h"
#include "platform/WideSysUtils.h"

namespace vm {

namespace {
constexpr std::size_t kMaxPath = 260;
}

TBHOList::TBHOList() {
    std::unique_ptr<TBaseRegistry> registry = CreateRegistry(KEY_READ);
    registry->SetRootKey(HKEY_LOCAL_MACHINE);
    if (!registry->OpenKeyReadOnly(
            u"\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Browser Helper Objects"))
        return;
    TWideStringList classes;
    registry->GetKeyNames(classes);
    registry->CloseKey();
    registry->SetRootKey(HKEY_CLASSES_ROOT);
    for (int i = 0; i < classes.GetCount(); ++i) {
        if (!registry->OpenKeyReadOnly(u"\\CLSID\\" + classes.Get(i) + u"\\InprocServer32"))
            continue;
        std::u16string path;
        try {
            path = ExpandEnvironment(registry->ReadString(u""));
        } catch (const std::exception&) {
            // A default value that is not text names no server.
            path.clear();
        }
        registry->CloseKey();
        // find gives npos when there is no zero, so min falls back to 260; a zero at index 20
        // keeps 20 characters. An empty path is still added.
        path = path.substr(0, std::min(path.find(u'\0'), kMaxPath));
        Paths.push_back(path);
    }
}

} // namespace vm
