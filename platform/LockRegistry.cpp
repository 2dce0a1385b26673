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
    const DWORD wait = host::WaitForSingleObject(mutex_, host::INFINITE);
    if (wait != host::WAIT_OBJECT_0 && wait != host::WAIT_ABANDONED) {
        const DWORD code = wait == host::WAIT_FAILED ? GetLastError() : wait;
        host::CloseHandle(mutex_);
        fail(code);
    }
}

TRegistryHiveLock::~TRegistryHiveLock() {
    // Only the thread that took the lock can release it; the handle goes in any case.
    if (thread_ == std::this_thread::get_id())
        host::ReleaseMutex(mutex_);
    host::CloseHandle(mutex_);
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
