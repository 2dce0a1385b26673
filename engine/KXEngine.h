// The scan engine as its client sees it: it owns the definitions, the sweep options and
// the sweep statistics, finds and opens a master file, runs one sweep at a time on a
// thread of its own and passes the sweep's events to the client.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "defstore/DefFile.h"
#include "defstore/SweepStats.h"
#include "engine/EngineTypes.h"
#include "engine/IdentifyClasses.h"
#include "engine/KXEOptions.h"

namespace vm {

class TSweepThread;
class TThreadLatch;
class TTraceSpyItem;

class TKXEngine {
public:
    TKXEngine();
    // Cancels a running sweep and waits until its thread has ended.
    virtual ~TKXEngine();
    TKXEngine(const TKXEngine&) = delete;
    TKXEngine& operator=(const TKXEngine&) = delete;

    void SetUserSid(const std::u16string& sid) { UserSid = sid; }
    // 0 when definitions are loaded (also when they were already), 2 when no usable
    // master file was found or it could not be opened (LoadError then says why).
    std::uint8_t LoadDefinitions();
    std::uint16_t DefinitionsVersion() const { return DefFile.DefVersion(); }
    // Starts a sweep with the options and events as they are now; raises "Sweep already
    // in progress" while one runs. SweepState is 1 before the sweep thread starts, so
    // the end of even the quickest sweep comes after it.
    void StartSweep();
    // Asks the running sweep to stop; it ends on its own and OnSweepComplete follows.
    // Does nothing when no sweep runs.
    void CancelSweep();
    // Waits until the last sweep started has ended completely. Not from the engine's
    // own events.
    void WaitForSweep();
    bool SweepRunning() const { return SweepState.load() != 0; }
    // The spy record of the id, owned by the caller; null (and a warning) when unknown.
    std::unique_ptr<TTraceSpyItem> GetSpy(std::uint32_t spyId);
    // "a.b.c.d" of the engine library module loaded in the process, else "Unknown".
    std::u16string EngineVersion();

    TDefFile DefFile;
    // A process whose user the memory stage impersonates when it starts the browser.
    std::int32_t ImpersonateProcessId = -1;
    std::u16string UserSid;
    bool DefinitionsLoaded = false;
    // 0 idle, 1 sweep running.
    std::atomic<std::uint8_t> SweepState{0};
    TKXEOptions Options;
    TSweepStats Stats;
    // The master file to load; LoadDefinitions leaves the path it tried last here.
    std::u16string MasterFileName;
    // Why the last LoadDefinitions gave 2.
    std::u16string LoadError;
    // Every path the last LoadDefinitions looked at, in order, for a client's message.
    std::vector<std::u16string> TriedMasterFiles;
    // Least milliseconds between two status deliveries.
    std::uint16_t CallbackInterval = 0;
    TStageCompleteEvent OnStageComplete;
    TFoundTraceEvent OnFoundTrace;
    TStatusEvent OnStatus;
    TSpyFoundEvent OnSpyFound;
    // On the sweep thread once the sweep has ended; the sender is null.
    TEngineNotifyEvent OnSweepComplete;
    // After the definitions were reloaded; the sender is the TDefFile.
    TEngineNotifyEvent OnDefinitionsChanged;
    // Replaces the stages' built-in identify objects of the next sweeps when set.
    TIdentifyObjFactory IdentifyObjFactory;

private:
    // Tries the set path, the common-files location, then the program's folder; the
    // result of the last Check made.
    int LocateMasterFile();
    // The termination handler, on the sweep thread.
    void SweepEnded(TSweepThread& thread);

    std::mutex sweepLock_;
    TSweepThread* sweepThread_ = nullptr;
    std::shared_ptr<TThreadLatch> sweepFinished_;
};

} // namespace vm
