#include "platform/LockRegistry.h"

#include "platform/BaseWindows.h"
#include "platform/Dacl.h"
#include "platform/Exceptions.h"
#include "platform/OSVersion.h"
#include "platform/WideSysUtils.h"
#include "platform/host/Host.h"

namespace vm {

namespace {

constexpr DWORD kLockRegistryAccess = 0xF003F;

// This thread's hold on the hive lock. Windows counts a second acquisition by the
// owning thread; this host's handles of one name are separate file locks, so a second
// wait on the same thread would never return. Later objects of the owning thread
// therefore count here, and the handle that took the lock stays open until the last
// of them is gone.
struct ThreadHold {
    int depth = 0;
    HANDLE owner = 0;
};
thread_local ThreadHold tHold;

} // namespace

TRegistryHiveLock::TRegistryHiveLock(const char* className) : thread_(std::this_thread::get_id()) {
    SECURITY_ATTRIBUTES attributes;
    SECURITY_DESCRIPTOR descriptor;
    NullDacl(attributes, descriptor);
    const std::u16string name = OSVersion().Product() >= prWin2000 ? u"Global\\KX_SDK_TLockRegistry"
                                                                   : u"KX_SDK_TLockRegistry";
    auto fail = [&](DWORD code) {
        throw WideException(FromUtf8(className) + u".Create: " + WideSysErrorMessage(code) + u" (" +
                            WideIntToStr(static_cast<std::int32_t>(code)) + u")");
    };
    mutex_ = BaseWindows().CreateMutex(&attributes, 0, name);
    if (mutex_ == 0)
        fail(GetLastError());
    if (tHold.depth > 0) {
        ++tHold.depth;
        return;
    }
    const DWORD wait = host::WaitForSingleObject(mutex_, host::INFINITE);
    if (wait != host::WAIT_OBJECT_0 && wait != host::WAIT_ABANDONED) {
        const DWORD code = wait == host::WAIT_FAILED ? GetLastError() : wait;
        host::CloseHandle(mutex_);
        fail(code);
    }
    tHold.depth = 1;
    tHold.owner = mutex_;
}

TRegistryHiveLock::~TRegistryHiveLock() {
    if (thread_ != std::this_thread::get_id() || tHold.depth <= 0) {
        // Not the owning thread: the lock cannot be released from here.
        host::CloseHandle(mutex_);
        return;
    }
    if (--tHold.depth == 0) {
        host::ReleaseMutex(tHold.owner);
        host::CloseHandle(tHold.owner);
        if (mutex_ != tHold.owner)
            host::CloseHandle(mutex_);
        tHold.owner = 0;
    } else if (mutex_ != tHold.owner) {
        host::CloseHandle(mutex_);
    }
}

// The registry object comes first and goes last: the lock is taken after the object is
// built and released before it is destroyed.
TWideLockRegistry::TWideLockRegistry()
    : TWideRegistry(kLockRegistryAccess), lock_("TWideLockRegistry") {}

TWideLockRegistry::~TWideLockRegistry() = default;

TAnsiLockRegistry::TAnsiLockRegistry()
    : TAnsiRegistry(kLockRegistryAccess), lock_("TAnsiLockRegistry") {}

TAnsiLockRegistry::~TAnsiLockRegistry() = default;

TLockRegistry* AsLockRegistry(TBaseRegistry* registry) {
    return dynamic_cast<TLockRegistry*>(registry);
}

} // namespace vm
