// One sweep: takes the process-wide sweep lock, starts the callback delivery thread,
// clears the statistics and runs the six stages one after another, each on its own
// identify thread. It turns the stages' reports into statistics and queued client
// callbacks and keeps the list of distinct spies found.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/CallbackMgr.h"
#include "engine/EngineTypes.h"
#include "engine/IdentifyClasses.h"
#include "engine/KXEOptions.h"
#include "engine/WorkerThread.h"

namespace vm {

class TDefFile;
class TSweepStats;
class TWinStartupScanner;

class TSweepThread : public TWorkerThread {
public:
    // Created suspended, with its six identify threads; the engine copies the settings
    // in and resumes it.
    TSweepThread(TDefFile& defFile, TSweepStats& stats, const TKXEOptions& options);
    ~TSweepThread() override;

    // Stops the sweep: the sweep thread itself and the file, memory, registry and cookie
    // stages. The LSP and file-reference stages run to their end.
    void Cancel();
    bool Cancelled() const { return cancelled_.load(); }

    // The folders of the suspect-folder records, one per profile path of each record's
    // folder id, in record order (the file stage's folder list).
    static std::vector<TSweepFolder> SuspectFolders(TDefFile& defFile);

    // The engine's options as they were at the start; the other settings are copied in
    // before Resume.
    const TKXEOptions Options;
    std::u16string UserSid;
    std::int32_t ImpersonateProcessId = -1;
    std::uint16_t CallbackInterval = 0;
    TSpyFoundEvent OnSpyFound;
    TStageCompleteEvent OnStageComplete;
    TFoundTraceEvent OnFoundTrace;
    TStatusEvent OnStatus;
    // Replaces the stages' built-in identify objects when set.
    TIdentifyObjFactory ObjectFactory;

protected:
    void Execute() override;

private:
    void RunStages();
    void RunStage(TIdentifyThread& thread, std::initializer_list<int> sections, TStageInputs inputs,
                  TSweepKind statusKind, bool withStatus, TSweepKind countKind, bool withCount);
    std::atomic<std::int32_t>& Counter(TSweepKind kind);
    void StatusAdapter(TSweepKind kind, TStatusInfo* info);
    void CountAdapter(TSweepKind kind, std::int32_t* count);
    // On the identify thread: classifies the item and queues its delivery.
    void FoundAdapter(TFoundTraceItem* item, TFoundInfo* info);
    // On the callback thread.
    void DeliverFound(TSweepKind kind, TFoundTraceItem* item, TFoundInfo* info);

    TDefFile& defFile_;
    TSweepStats& stats_;
    std::atomic<bool> cancelled_{false};
    std::unique_ptr<TCallbackMgrThread> callbackMgr_;
    // The delivery handler; its address is the key of the found-trace callbacks.
    TFoundTraceEvent deliverFound_;
    // Owned stages, created in this order and freed in it.
    std::unique_ptr<TIdentify2700Thread> fileRefThread_;
    std::unique_ptr<TIdentifyLSPThread> lspThread_;
    std::unique_ptr<TIdentifyMemThread> memThread_;
    std::unique_ptr<TIdentifyRegThread> regThread_;
    std::unique_ptr<TIdentifyCookieThread> cookieThread_;
    std::unique_ptr<TIdentifyFileThread> fileThread_;
    // Looks every found file up among the start-up entries (file and memory stages).
    std::unique_ptr<TWinStartupScanner> startupScanner_;
};

} // namespace vm
