// The identify framework: every sweep stage is an identify thread (the stage's inputs,
// its three callbacks and a thread of its own) running an identify object (the stage's
// matching logic). The object reports found traces, statuses and, when the thread ends,
// the number of items it examined.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/EngineTypes.h"
#include "engine/WorkerThread.h"

namespace vm {

class TDefFile;
class TFoundTraceList;
class TSweepStats;
class TTraceProvider;
class TIdentifyThread;
class TWinStartupScanner;

// The six stages, in the order a sweep runs them.
enum class TStage { LSP, FileRef, Memory, Registry, Cookie, File };
const char* StageName(TStage stage);

// A folder the file stage walks, with the suspect-folder record's flags byte (recursive).
struct TSweepFolder {
    std::u16string Path;
    std::uint8_t Flags = 0;
};

// What a stage gets from the sweep; each stage reads the fields it needs.
struct TStageInputs {
    TDefFile* Definitions = nullptr;         // where the sections come from
    TTraceProvider* Section = nullptr;       // the stage's main section
    TTraceProvider* DetailSection = nullptr; // memory stage: the offset details
    TFoundTraceList* FoundList = nullptr;
    TFoundTraceList* SecondFoundList = nullptr; // file-reference stage: registry traces
    TSweepStats* Stats = nullptr;               // where start-up entries found on the way go
    bool AllUserProfiles = false;
    std::u16string UserSid;
    std::u16string Drives;
    std::u16string Exclusions;
    bool AnyDriveCookies = false;
    std::int32_t ImpersonateProcessId = -1;
    bool GentleMode = false;
    std::vector<TSweepFolder> Folders;
    bool NameMatchedOnly = true;
    bool TargetedFileSweep = false;
    bool NoRawDiskAccess = false;
    // The sweep's start-up scanner (file and memory stages); not owned.
    TWinStartupScanner* StartupScanner = nullptr;
};

class TIdentifyObj {
public:
    explicit TIdentifyObj(TIdentifyThread* thread = nullptr) : Thread(thread) {}
    virtual ~TIdentifyObj() = default;
    TIdentifyObj(const TIdentifyObj&) = delete;
    TIdentifyObj& operator=(const TIdentifyObj&) = delete;

    // False without a thread, else the thread's cancel flag; tested between items.
    virtual bool Cancelled();
    virtual void FoundTrace(TFoundTraceItem* item, TFoundInfo* info);
    virtual void Status(TStatusInfo* info);
    virtual void ReportCount();
    // Runs the stage over the section, adding what it finds to the list.
    virtual void Identify(TTraceProvider* section, TFoundTraceList* list) = 0;
    // Re-identifies one found item from its stored fields against the section.
    virtual bool Verify(TFoundTraceItem* item, TTraceProvider* section) = 0;

    // The serialId text of the spy record with the id, read through the provider's
    // master file; empty when there is no such spy.
    static std::u16string LookupSpyLabel(std::uint32_t spyId, TTraceProvider& provider);
    static std::u16string LookupSpyLabel(std::uint32_t spyId, TDefFile& file);

    // The thread's Counter: the number of items examined.
    std::int32_t* CounterRef = nullptr;
    TIdentifyThread* Thread = nullptr;
};

// An object that examines nothing, so its stage reports a count of 0: every stage has
// its own object now, so this serves tests that need a stage without matching.
class TEmptyIdentifyObj : public TIdentifyObj {
public:
    using TIdentifyObj::TIdentifyObj;
    void Identify(TTraceProvider*, TFoundTraceList*) override {}
    bool Verify(TFoundTraceItem*, TTraceProvider*) override { return false; }
};

// Makes a stage's identify object; set on a sweep to replace the built-in ones.
using TIdentifyObjFactory = std::function<std::unique_ptr<TIdentifyObj>(TIdentifyThread& thread)>;

class TIdentifyThread : public TWorkerThread {
public:
    explicit TIdentifyThread(TStage stage) : stage_(stage) {}
    // A thread that never ran is started only to end at once.
    ~TIdentifyThread() override;

    TStage Stage() const { return stage_; }
    const TStageInputs& Inputs() const { return inputs_; }

    virtual void DoFoundTrace(TFoundTraceItem* item, TFoundInfo* info);
    virtual void DoStatus(TStatusInfo* info);
    virtual void DoCount();

    // Stores the inputs and the callbacks and resumes the thread.
    void Start(TStageInputs inputs, TIdentifyStatusCallback onStatus,
               TIdentifyCountCallback onCount, TIdentifyFoundCallback onFound);

    // Set by the engine's cancel from another thread; read between items.
    std::atomic<bool> Cancel{false};
    TIdentifyFoundCallback OnFound;
    TIdentifyCountCallback OnCount;
    TIdentifyStatusCallback OnItemStatus;
    // Items examined; the identify object writes it through CounterRef.
    std::int32_t Counter = 0;
    // Replaces the stage's built-in identify object when set (before Start).
    TIdentifyObjFactory ObjectFactory;

protected:
    void Execute() override;
    // Reports the count, then the termination event.
    void DoTerminate() override;
    virtual std::unique_ptr<TIdentifyObj> CreateIdentifyObj();

private:
    TStage stage_;
    TStageInputs inputs_;
};

// One class per stage, so that a stage's own object can come with its thread.
class TIdentifyLSPThread : public TIdentifyThread {
public:
    TIdentifyLSPThread() : TIdentifyThread(TStage::LSP) {}
};
class TIdentify2700Thread : public TIdentifyThread {
public:
    TIdentify2700Thread() : TIdentifyThread(TStage::FileRef) {}
};
class TIdentifyMemThread : public TIdentifyThread {
public:
    TIdentifyMemThread() : TIdentifyThread(TStage::Memory) {}
};
class TIdentifyRegThread : public TIdentifyThread {
public:
    TIdentifyRegThread() : TIdentifyThread(TStage::Registry) {}
};
class TIdentifyCookieThread : public TIdentifyThread {
public:
    TIdentifyCookieThread() : TIdentifyThread(TStage::Cookie) {}
};
class TIdentifyFileThread : public TIdentifyThread {
public:
    TIdentifyFileThread() : TIdentifyThread(TStage::File) {}
};

} // namespace vm
