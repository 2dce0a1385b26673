/*
 * Runs the sweep stages as threads, each with a matching object made for its stage. Start stores
 * the inputs and callbacks and resumes the thread; Execute then takes the definitions' read lock,
 * has CreateIdentifyObj build and fill the object, and calls its Identify. What the object reports
 * goes back through its Thread pointer to the DoFoundTrace, DoStatus and DoCount methods, which
 * call the stored callbacks where set. The object shares the thread's Counter through CounterRef,
 * and DoTerminate reports that number before the base class ends the thread.
 */
#include "engine/IdentifyClasses.h"

#include <optional>

#include "defstore/DefFile.h"
#include "defstore/FoundTraceList.h"
#include "defstore/TraceBaseProvider.h"
#include "defstore/TraceSpy.h"
#include "engine/Identify2700Obj.h"
#include "engine/IdentifyCookieObj.h"
#include "engine/IdentifyFileObj.h"
#include "engine/IdentifyLSPObj.h"
#include "engine/IdentifyMemObj.h"
#include "engine/IdentifyRegistryObj.h"
#include "platform/Errors.h"

namespace vm {

const char* StageName(TStage stage) {
    switch (stage) {
    case TStage::LSP:
        return "lsp";
    case TStage::FileRef:
        return "file-reference";
    case TStage::Memory:
        return "memory";
    case TStage::Registry:
        return "registry";
    case TStage::Cookie:
        return "cookie";
    case TStage::File:
        return "file";
    }
    return "?";
}

// An object without a thread counts as not cancelled, so it can run on its own; FoundTrace, Status
// and ReportCount then do nothing.
bool TIdentifyObj::Cancelled() {
    return Thread && Thread->Cancel.load();
}

void TIdentifyObj::FoundTrace(TFoundTraceItem* item, TFoundInfo* info) {
    if (Thread)
        Thread->DoFoundTrace(item, info);
}

void TIdentifyObj::Status(TStatusInfo* info) {
    if (Thread)
        Thread->DoStatus(info);
}

void TIdentifyObj::ReportCount() {
    if (Thread)
        Thread->DoCount();
}

std::u16string TIdentifyObj::LookupSpyLabel(std::uint32_t spyId, TTraceProvider& provider) {
    // The cast is the way to the master file; a provider that is not a TTraceBaseProvider gives an
    // empty label.
    auto* base = dynamic_cast<TTraceBaseProvider*>(&provider);
    return base ? LookupSpyLabel(spyId, base->DefFile()) : std::u16string();
}

std::u16string TIdentifyObj::LookupSpyLabel(std::uint32_t spyId, TDefFile& file) {
    // Held until the text has been read, because the index found by IndexOfID is used in a second
    // access to the spy section.
    TDefFile::TProviderLock spies(file, ttSpy);
    int index = -1;
    if (!spies->IndexOfID(spyId, index))
        return {};
    return file.SpyProvider().SpyItem(index)->Text(fields::Spy::SerialId);
}

TIdentifyThread::~TIdentifyThread() {
    // Called here rather than left to the base destructor, at which point the callbacks, inputs_
    // and this class's Execute and DoTerminate would already be gone.
    Shutdown();
}

void TIdentifyThread::DoFoundTrace(TFoundTraceItem* item, TFoundInfo* info) {
    if (OnFound)
        OnFound(item, info);
}

void TIdentifyThread::DoStatus(TStatusInfo* info) {
    if (OnItemStatus)
        OnItemStatus(info);
}

void TIdentifyThread::DoCount() {
    if (OnCount)
        OnCount(&Counter);
}

void TIdentifyThread::Start(TStageInputs inputs, TIdentifyStatusCallback onStatus,
                            TIdentifyCountCallback onCount, TIdentifyFoundCallback onFound) {
    // All four are stored before Resume, since the thread may read them as soon as it runs.
    inputs_ = std::move(inputs);
    OnItemStatus = std::move(onStatus);
    OnCount = std::move(onCount);
    OnFound = std::move(onFound);
    Resume();
}

std::unique_ptr<TIdentifyObj> TIdentifyThread::CreateIdentifyObj() {
    // The factory is asked first and its answer is final: if it returns null, Execute ends without
    // sweeping and the built-in object is not tried.
    if (ObjectFactory)
        return ObjectFactory(*this);
    switch (stage_) {
    case TStage::Registry: {
        auto object = std::make_unique<TIdentifyRegistryObj>(this);
        object->AllUserProfiles = inputs_.AllUserProfiles;
        return object;
    }
    case TStage::Cookie: {
        auto object = std::make_unique<TIdentifyCookieObj>(this);
        object->AllUserProfiles = inputs_.AllUserProfiles;
        object->UserSid = inputs_.UserSid;
        object->Exclusions = inputs_.Exclusions;
        object->Drives = inputs_.Drives;
        object->AnyDriveCookies = inputs_.AnyDriveCookies;
        return object;
    }
    case TStage::FileRef: {
        auto object = std::make_unique<TIdentify2700Obj>(this);
        // Each cast gives null when the list is of another type; the two lists must be passed as
        // file traces first and registry traces second.
        object->FileFoundList = dynamic_cast<TFoundTraceFileList*>(inputs_.FoundList);
        object->RegFoundList = dynamic_cast<TFoundTraceRegList*>(inputs_.SecondFoundList);
        object->Provider = inputs_.Section;
        object->AllUserProfiles = inputs_.AllUserProfiles;
        return object;
    }
    case TStage::File: {
        auto object = std::make_unique<TIdentifyFileObj>(this);
        object->StartupScanner = inputs_.StartupScanner;
        object->TargetedFileSweep = inputs_.TargetedFileSweep;
        object->Drives = inputs_.Drives;
        object->SetExclusions(inputs_.Exclusions);
        object->SuspectFolders = inputs_.Folders;
        object->NameMatchedOnly = inputs_.NameMatchedOnly;
        object->NoRawDiskAccess = inputs_.NoRawDiskAccess;
        return object;
    }
    case TStage::LSP:
        return std::make_unique<TIdentifyLSPObj>(this);
    case TStage::Memory: {
        auto object = std::make_unique<TIdentifyMemObj>(this);
        object->FileProvider = inputs_.Section;
        object->OffsetProvider = inputs_.DetailSection;
        object->FoundList = dynamic_cast<TFoundTraceMemList*>(inputs_.FoundList);
        object->StartupScanner = inputs_.StartupScanner;
        object->Gentle = inputs_.GentleMode;
        object->ImpersonateProcessId = inputs_.ImpersonateProcessId;
        return object;
    }
    }
    // Each stage has its case above, so that the compiler names a new one left out; a
    // value outside the enumeration sweeps nothing.
    return std::make_unique<TEmptyIdentifyObj>(this);
}

// Runs the stage on the worker thread. An exception ends it at the handler below, after unwinding
// has freed the object and then the lock; Counter keeps whatever was last written to it.
void TIdentifyThread::Execute() {
    // A thread freed without having been started ends here without doing anything.
    if (Terminated())
        return;
    try {
        // The sweep thread holds the sections' read lock for the stage; this thread holds
        // it too, so that what the stage locks later (a folder table, a provider's own
        // lock) always comes after the read lock, as in loading.
        std::optional<TDefFile::TReadLock> definitions;
        // Declared before the object, so the object is destroyed first and the lock is released
        // after it.
        if (inputs_.Definitions)
            definitions.emplace(*inputs_.Definitions);
        std::unique_ptr<TIdentifyObj> object = CreateIdentifyObj();
        if (!object)
            return;
        // Both links must be set before Identify, which reports and tests for cancellation through
        // Thread and writes its count through CounterRef.
        object->Thread = this;
        object->CounterRef = &Counter;
        object->Identify(inputs_.Section, inputs_.FoundList);
    } catch (...) {
        ReportError(u"", 0);
    }
}

void TIdentifyThread::DoTerminate() {
    try {
        // Has its own handler so that a count callback that throws cannot keep the base class's
        // DoTerminate from running.
        DoCount();
    } catch (...) {
        ReportError(u"", 0);
    }
    TWorkerThread::DoTerminate();
}

} // namespace vm
