// Registry objects that hold the machine-wide registry-hive lock for their lifetime, so
// that loading and unloading user hives never overlaps, not even across processes.
#pragma once

#include <string>
#include <thread>

#include "platform/AnsiRegistry.h"
#include "platform/WideRegistry.h"

namespace vm {

// The hive operations of the locked objects, which report the registry call's error
// code (0 for success) instead of a Boolean: LoadKey (path, file) and UnLoadKey (path)
// on RootKey, one leading backslash of the path removed. (They cannot share the names
// of the Boolean operations in C++; reach them with AsLockRegistry.)
class TLockRegistry {
public:
    virtual ~TLockRegistry() = default;
    virtual LONG LoadHive(const std::u16string& key, const std::u16string& fileName) = 0;
    virtual LONG UnLoadHive(const std::u16string& key) = 0;

protected:
    TLockRegistry() = default;
    TLockRegistry(const TLockRegistry&) = default;
    TLockRegistry& operator=(const TLockRegistry&) = default;
};

// The mutex "Global\KX_SDK_TLockRegistry" ("KX_SDK_TLockRegistry" before Windows 2000),
// owned from the end of construction to destruction, which must happen on the
// constructing thread. Raises "<className>.Create: %s (%d)" when there is no mutex.
class TRegistryHiveLock {
public:
    explicit TRegistryHiveLock(const char* className);
    ~TRegistryHiveLock();
    TRegistryHiveLock(const TRegistryHiveLock&) = delete;
    TRegistryHiveLock& operator=(const TRegistryHiveLock&) = delete;

private:
    HANDLE mutex_ = 0;
    std::thread::id thread_;
};

class TWideLockRegistry : public TWideRegistry, public TLockRegistry {
public:
    // Full access (F003F); blocks without limit until the lock is free.
    TWideLockRegistry();
    ~TWideLockRegistry() override;
    LONG LoadHive(const std::u16string& key, const std::u16string& fileName) override {
        return LoadKeyCode(key, fileName);
    }
    LONG UnLoadHive(const std::u16string& key) override { return UnLoadKeyCode(key); }

private:
    TRegistryHiveLock lock_;
};

class TAnsiLockRegistry : public TAnsiRegistry, public TLockRegistry {
public:
    TAnsiLockRegistry();
    ~TAnsiLockRegistry() override;
    LONG LoadHive(const std::u16string& key, const std::u16string& fileName) override {
        return LoadKeyCode(key, fileName);
    }
    LONG UnLoadHive(const std::u16string& key) override { return UnLoadKeyCode(key); }

private:
    TRegistryHiveLock lock_;
};

// The hive operations of a registry object made by CreateLockRegistry; nullptr for
// an object without the lock.
TLockRegistry* AsLockRegistry(TBaseRegistry* registry);

} // namespace vm
