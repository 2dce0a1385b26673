/*
 * Picks the registry implementation by the target's product and builds two reading helpers on it.
 * Both helpers create an object, set its root key and then open the path, in that order. A key
 * that does not open gives an empty optional or a size of 0.
 */
#include "platform/BaseRegistry.h"

#include "platform/Exceptions.h"

#include "platform/AnsiRegistry.h"
#include "platform/LockRegistry.h"
#include "platform/OSVersion.h"
#include "platform/WideClasses.h"
#include "platform/WideRegistry.h"

namespace vm {

std::unique_ptr<TBaseRegistry> CreateRegistry(DWORD access) {
    if (OSVersion().Product() < prWinNT)
        return std::make_unique<TAnsiRegistry>(access);
    return std::make_unique<TWideRegistry>(access);
}

std::unique_ptr<TBaseRegistry> CreateLockRegistry() {
    if (OSVersion().Product() < prWinNT)
        return std::make_unique<TAnsiLockRegistry>();
    return std::make_unique<TWideLockRegistry>();
}

std::optional<std::u16string> ReadRegistryString(HKEY root, const std::u16string& keyPath,
                                                 const std::u16string& name) {
    try {
        auto registry = CreateRegistry(KEY_READ);
        registry->SetRootKey(root);
        // The value is looked up only once the key is open, since value names refer to the current
        // key.
        if (!registry->OpenKeyReadOnly(keyPath) || !registry->ValueExists(name))
            return std::nullopt;
        return registry->ReadString(name);
    } catch (const WideException&) {
        // Only a WideException is turned into "no value"; other exceptions reach the caller.
        return std::nullopt;
    }
}

int RegistrySubtreeSize(HKEY root, const std::u16string& keyPath) {
    if (keyPath.empty())
        return 0;
    const auto registry = CreateRegistry();
    registry->SetRootKey(root);
    if (!registry->OpenKeyReadOnly(keyPath))
        return 0;
    TRegKeyInfo info;
    if (!registry->GetKeyInfo(info))
        return 0;
    // Subkeys are counted here and their contents below: 2 values and 1 subkey holding 3 values
    // give 2 + 1 + 3 = 6. A named subkey that cannot be opened still counts as 1.
    int size = static_cast<int>(info.NumValues + info.NumSubKeys);
    TWideStringList names;
    registry->GetKeyNames(names);
    // Closed before recursing, so a deep tree does not hold one open key per level.
    registry->CloseKey();
    // A key path may keep its closing backslash; doubling it would name no key.
    const std::u16string joined = keyPath.back() == u'\\' ? keyPath : keyPath + u'\\';
    // A subkey that could not be listed by name counts once too many above.
    for (int i = 0; i < names.Count(); ++i)
        size +=
            names.Strings(i).empty() ? -1 : RegistrySubtreeSize(root, joined + names.Strings(i));
    return size;
}

} // namespace vm
