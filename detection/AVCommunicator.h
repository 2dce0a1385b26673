// The client of an anti-virus product's active-protection server: the file sweep tells
// it which folder or file it is about to read, so that the product's on-access scanner
// stands aside. Without the server every call does nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/WinTypes.h"

namespace vm {

// The server's automation interface, reduced to the calls the client makes; each names
// its place among the interface's own methods.
class TActiveProtection2 {
public:
    virtual ~TActiveProtection2() = default;
    // The first own method.
    virtual void Start() = 0;
    // The third: the thread that will announce paths.
    virtual void RegisterThread(DWORD threadId) = 0;
    // The fourth, with -1 as its second argument.
    virtual void UnregisterThread(DWORD threadId, std::int32_t flags) = 0;
    // The sixteenth: a one-element array holding a path in the ANSI code page (empty when
    // the sweep is done with the path).
    virtual void AnnouncePath(const std::string& ansiPath) = 0;
};

// Reaches the server whose class is registered; null when it cannot be reached.
using TActiveProtectionConnector = std::function<std::unique_ptr<TActiveProtection2>()>;

// One per enumerating thread, used on that thread only.
class TAVCommunicator {
public:
    // The server's class id, looked up under HKEY_CLASSES_ROOT\CLSID of the target.
    static constexpr const char16_t* kClassId = u"{07D393E6-BB61-4063-8B5F-9C3E734D2FEC}";

    // No automation server can be reached from this host: a registered class id is
    // reported once as a warning and the client stays inactive.
    TAVCommunicator();
    // Reaches the server through connect when its class id is registered.
    explicit TAVCommunicator(const TActiveProtectionConnector& connect);
    ~TAVCommunicator();
    TAVCommunicator(const TAVCommunicator&) = delete;
    TAVCommunicator& operator=(const TAVCommunicator&) = delete;

    // Before a folder listing or a file is opened; raises when the server's call fails.
    void BeginPath(const std::u16string& path);
    // After it.
    void EndPath();

    bool Active() const { return FActive; }

private:
    DWORD FThreadId = 0;
    std::unique_ptr<TActiveProtection2> FServer;
    bool FActive = false;
};

} // namespace vm
