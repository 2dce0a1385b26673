/*
 * Keeps one process-wide set of platform objects and swaps it as a whole when a target is chosen.
 * The InitializePlatform functions end in Install, which selects the target, identifies its
 * version and builds the matching wide or ANSI facades. The accessors go through State, which
 * installs the current target on first use. gMutex guards installation and that first-use check.
 */
#include "platform/Platform.h"

#include <mutex>

#include "platform/AnsiWindows.h"
#include "platform/OSVersion.h"
#include "platform/WideFileSystem.h"
#include "platform/WideSystem.h"
#include "platform/WideTlHelp32.h"
#include "platform/WideWindows.h"
#include "platform/host/Host.h"
#include "platform/host/HostCrash.h"
#include "platform/host/Target.h"

namespace vm {

namespace {

struct PlatformState {
    std::unique_ptr<TOSVersion> version;
    std::unique_ptr<TBaseWindows> windows;
    std::unique_ptr<TBaseSystem> system;
    std::unique_ptr<TBaseFileSystem> fileSystem;
    std::unique_ptr<TBaseTlHelp32> tlHelp32;
};

// Recursive, so that a thread already holding it inside Install can reach an accessor without
// deadlocking on itself.
std::recursive_mutex gMutex;
PlatformState gState;

void Install(std::shared_ptr<host::Target> target) {
    auto previous = host::CurrentTarget();
    // Selection comes before the version object is built, because that object identifies the
    // selected target. If it throws, the previous target is selected again.
    host::SelectTarget(target);
    PlatformState next;
    try {
        next.version = std::make_unique<TOSVersion>();
    } catch (...) {
        host::SelectTarget(previous);
        throw;
    }
    if (next.version->IsNT()) {
        next.windows = std::make_unique<TWideWindows>();
        next.system = std::make_unique<TWideSystem>();
        next.fileSystem = std::make_unique<TWideFileSystem>();
        next.tlHelp32 = std::make_unique<TWideTlHelp32>();
    } else {
        next.windows = std::make_unique<TAnsiWindows>();
        next.system = std::make_unique<TAnsiSystem>();
        next.fileSystem = std::make_unique<TAnsiFileSystem>();
        next.tlHelp32 = std::make_unique<TAnsiTlHelp32>();
    }
    // Nothing touches gState until the new set is complete, so an exception above leaves the old
    // one in use. The move destroys the old objects: references obtained from the accessors
    // earlier must be fetched again.
    gState = std::move(next);
}

PlatformState& State() {
    std::lock_guard lock(gMutex);
    if (!gState.version)
        Install(host::CurrentTarget());
    return gState;
}

} // namespace

void InitializePlatform(std::shared_ptr<host::Target> target) {
    std::lock_guard lock(gMutex);
    Install(std::move(target));
}

void InitializePlatformFromEnvironment() {
    InitializePlatform(host::Target::FromEnvironment());
}

std::vector<std::string> InitializePlatformForTarget(const std::optional<std::string>& setting,
                                                     const std::optional<std::string>& user) {
    // The pointer is passed on as a copy, not moved, since the warnings are read from it
    // afterwards.
    auto target =
        setting ? host::Target::Open(*setting, user) : host::Target::FromEnvironment(user);
    InitializePlatform(target);
    return target->Warnings();
}

const TOSVersion& OSVersion() {
    return *State().version;
}
TBaseWindows& BaseWindows() {
    return *State().windows;
}
TBaseSystem& BaseSystem() {
    return *State().system;
}
TBaseFileSystem& BaseFileSystem() {
    return *State().fileSystem;
}
DWORD CurrentProcessId() {
    return host::GetCurrentProcessId();
}
DWORD CurrentThreadId() {
    return static_cast<DWORD>(host::CurrentThreadId());
}
bool FileTimeToLocalFileTime(const FILETIME& utc, FILETIME& local) {
    return host::FileTimeToLocalFileTime(utc, local) != 0;
}

TBaseTlHelp32& BaseTlHelp32() {
    return *State().tlHelp32;
}

} // namespace vm
