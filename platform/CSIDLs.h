// The process-wide special-folder table, built on first use and rebuilt every hour.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/CSIDLList.h"
#include "platform/CSIDLRefreshThread.h"

namespace vm {

class TCSIDLsAbstract {
public:
    virtual ~TCSIDLsAbstract() = default;
    // Takes the table's lock and returns the table with the lock still held.
    virtual TCSIDLList& Acquire() = 0;
    virtual void Release() = 0;
    // Refills the table in place.
    virtual void Rebuild() = 0;
};

class TCSIDLs : public TCSIDLsAbstract {
public:
    // Starts the refresh thread (minute: its interval unit, shorter only in tests).
    explicit TCSIDLs(std::chrono::milliseconds minute = std::chrono::minutes(1));
    // Stops the refresh thread before the table goes.
    ~TCSIDLs() override;
    TCSIDLs(const TCSIDLs&) = delete;
    TCSIDLs& operator=(const TCSIDLs&) = delete;

    // Builds the table on first use. The lock is re-entrant for its owning thread; every
    // Acquire needs its Release.
    TCSIDLList& Acquire() override;
    void Release() override;
    // Only once the table exists: every id's list anew, per-user ids from every profile
    // the process may see (all profiles, loading their hives, when it runs as an
    // administrator; only those logged on otherwise).
    void Rebuild() override;
    // The refresh thread's callback: Rebuild.
    virtual void Refresh();

    // Who decides how many profiles a rebuild maps: the administrator test (nullopt,
    // the default), or the given answer (kx's view of one user, tests).
    void SetAdministratorOverride(std::optional<bool> administrator);
    TCSIDLRefreshThread& RefreshThread() { return *refreshThread_; }

private:
    std::recursive_mutex lock_;
    std::unique_ptr<TCSIDLList> table_;
    std::optional<bool> administrator_;
    std::unique_ptr<TCSIDLRefreshThread> refreshThread_;
};

// The process's instance, made on first use and freed at exit.
TCSIDLs& CSIDLs();

// Acquire in the constructor, Release in the destructor.
class TCSIDLsLock {
public:
    explicit TCSIDLsLock(TCSIDLsAbstract& csidls = CSIDLs())
        : csidls_(csidls), table_(csidls.Acquire()) {}
    ~TCSIDLsLock() { csidls_.Release(); }
    TCSIDLsLock(const TCSIDLsLock&) = delete;
    TCSIDLsLock& operator=(const TCSIDLsLock&) = delete;
    TCSIDLList& Table() { return table_; }
    TWideCacheStringList& Folder(int id) { return table_.Folder(id); }

private:
    TCSIDLsAbstract& csidls_;
    TCSIDLList& table_;
};

} // namespace vm
