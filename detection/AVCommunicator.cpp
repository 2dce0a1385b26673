#include "detection/AVCommunicator.h"

#include <mutex>

#include "platform/BaseRegistry.h"
#include "platform/Errors.h"
#include "platform/OSVersion.h"
#include "platform/Platform.h"
#include "platform/Unicode.h"
#include "platform/WideSysUtils.h"

namespace vm {

namespace {

bool ClassRegistered() {
    // Read rights suffice for the look-up, and all access fails for ordinary users.
    auto registry = CreateRegistry(KEY_READ);
    registry->SetRootKey(HKEY_CLASSES_ROOT);
    return registry->KeyExists(std::u16string(u"CLSID\\") + TAVCommunicator::kClassId);
}

// Every enumerating thread makes a client: one warning for the run is enough.
void WarnUnreachableOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        ReportWarning(std::u16string(u"TAVCommunicator.Create: the active-protection server ") +
                      TAVCommunicator::kClassId +
                      u" is registered but cannot be reached from this host; the sweep goes on "
                      u"without it");
    });
}

} // namespace

TAVCommunicator::TAVCommunicator() : TAVCommunicator(TActiveProtectionConnector()) {}

TAVCommunicator::TAVCommunicator(const TActiveProtectionConnector& connect)
    : FThreadId(CurrentThreadId()) {
    try {
        if (!ClassRegistered())
            return;
        FServer = connect ? connect() : nullptr;
        if (!FServer) {
            WarnUnreachableOnce();
            return;
        }
        FServer->Start();
        if (OSVersion().IsNT())
            FServer->RegisterThread(FThreadId);
        FActive = true;
    } catch (...) {
        FActive = false;
        FServer.reset();
    }
}

TAVCommunicator::~TAVCommunicator() {
    if (FActive && OSVersion().IsNT()) {
        try {
            FServer->UnregisterThread(FThreadId, -1);
        } catch (...) {
            // The server went away: nothing left to unregister from.
        }
    }
}

void TAVCommunicator::BeginPath(const std::u16string& path) {
    // On the NT family the registered thread is enough; the 9x server wants each path.
    if (!FActive || OSVersion().IsNT())
        return;
    FServer->AnnouncePath(ToCodePage(path, WideAnsiCodePage()));
}

void TAVCommunicator::EndPath() {
    BeginPath(std::u16string());
}

} // namespace vm
