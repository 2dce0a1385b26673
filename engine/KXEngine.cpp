#include "engine/KXEngine.h"

#include <cstdio>

#include "defstore/TraceSpy.h"
#include "engine/SweepThread.h"
#include "engine/WorkerThread.h"
#include "platform/BaseRegistry.h"
#include "platform/BaseWindows.h"
#include "platform/ByteReader.h"
#include "platform/Errors.h"
#include "platform/Exceptions.h"
#include "platform/Unicode.h"
#include "platform/WideSysUtils.h"

namespace vm {

namespace {

constexpr char16_t kMasterFileName[] = u"masters.mst";
constexpr char16_t kCommonFilesSubfolder[] = u"Velmora\\Kestrelix\\";

// Set while a sweep thread runs its engine's termination handler, so that an engine
// destroyed from OnSweepComplete does not wait for the thread it runs on.
thread_local bool tEndingSweep = false;

} // namespace

TKXEngine::TKXEngine() {
    DefFile.SetOnChange([this](TDefFile& sender) {
        if (OnDefinitionsChanged)
            OnDefinitionsChanged(&sender);
    });
}

TKXEngine::~TKXEngine() {
    DefFile.SetOnChange(nullptr);
    std::shared_ptr<TThreadLatch> finished;
    {
        std::lock_guard guard(sweepLock_);
        if (sweepThread_)
            sweepThread_->Cancel();
        finished = sweepFinished_;
    }
    // The sweep uses Stats, DefFile and the termination handler until it has ended.
    if (finished && !tEndingSweep)
        finished->Wait();
}

std::uint8_t TKXEngine::LoadDefinitions() {
    if (DefinitionsLoaded)
        return 0;
    LoadError.clear();
    TriedMasterFiles.clear();
    if (LocateMasterFile() < 1) {
        LoadError = u"no usable master file (last tried: \"" + MasterFileName + u"\")";
        return 2;
    }
    try {
        DefFile.Open(MasterFileName, EngineVersion());
    } catch (const WideException& e) {
        LoadError = e.Message();
        return 2;
    } catch (const std::exception& e) {
        LoadError = FromUtf8(e.what());
        return 2;
    }
    DefinitionsLoaded = true;
    return 0;
}

int TKXEngine::LocateMasterFile() {
    const std::u16string version = EngineVersion();
    const auto check = [&] {
        TriedMasterFiles.push_back(MasterFileName);
        try {
            return DefFile.Check(MasterFileName, version);
        } catch (...) {
            return -1;
        }
    };
    int result = check();
    if (result > 0)
        return result;
    const std::u16string common =
        ReadRegistryString(HKEY_LOCAL_MACHINE, u"Software\\Microsoft\\Windows\\CurrentVersion",
                           u"CommonFilesDir")
            .value_or(u"");
    // Without the value there is no common-files location to try.
    if (!common.empty())
        MasterFileName =
            WideIncludeTrailingBackslash(common) + kCommonFilesSubfolder + kMasterFileName;
    result = check();
    if (result > 0)
        return result;
    std::u16string program;
    BaseWindows().GetModuleFileName(0, program);
    MasterFileName = WideExtractFilePath(program) + kMasterFileName;
    return check();
}

std::u16string TKXEngine::EngineVersion() {
    TBaseWindows& windows = BaseWindows();
    HMODULE module = windows.GetModuleHandle(u"vmkxsdk.dll");
    if (!module)
        module = windows.GetModuleHandle(u"vmkxsdk.exe");
    if (!module)
        return u"Unknown";
    std::u16string file;
    windows.GetModuleFileName(module, file);
    std::uint32_t high = 0;
    std::uint32_t low = 0;
    DWORD handle = 0;
    std::vector<BYTE> block;
    std::vector<BYTE> fixed;
    // The fixed file information: signature, structure version, then the version words.
    if (windows.GetFileVersionInfoSize(file, handle) != 0 &&
        windows.GetFileVersionInfo(file, handle, block) &&
        windows.VerQueryValue(block, u"\\", fixed)) {
        const TByteReader info(fixed);
        if (const auto h = info.TryU32(8), l = info.TryU32(12); h && l) {
            high = *h;
            low = *l;
        }
    }
    if (high == 0 && low == 0)
        return u"Unknown";
    char text[64];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", high >> 16, high & 0xFFFF, low >> 16,
                  low & 0xFFFF);
    return FromUtf8(text);
}

void TKXEngine::StartSweep() {
    std::lock_guard guard(sweepLock_);
    if (SweepState.load() != 0)
        throw WideException(u"Sweep already in progress");
    auto thread = std::make_unique<TSweepThread>(DefFile, Stats, Options);
    thread->UserSid = UserSid;
    thread->ImpersonateProcessId = ImpersonateProcessId;
    thread->CallbackInterval = CallbackInterval;
    thread->OnStatus = OnStatus;
    thread->OnFoundTrace = OnFoundTrace;
    thread->OnStageComplete = OnStageComplete;
    thread->OnSpyFound = OnSpyFound;
    thread->ObjectFactory = IdentifyObjFactory;
    thread->OnTerminate = [this](TWorkerThread& sender) {
        SweepEnded(static_cast<TSweepThread&>(sender));
    };
    thread->FreeOnTerminate = true;
    // Running before the thread exists: the handler that ends the sweep cannot come
    // first, and it waits for this lock.
    SweepState.store(1);
    sweepFinished_ = thread->Finished();
    sweepThread_ = thread.release();
    sweepThread_->Resume();
}

void TKXEngine::CancelSweep() {
    std::lock_guard guard(sweepLock_);
    if (sweepThread_)
        sweepThread_->Cancel();
}

void TKXEngine::WaitForSweep() {
    std::shared_ptr<TThreadLatch> finished;
    {
        std::lock_guard guard(sweepLock_);
        finished = sweepFinished_;
    }
    if (finished)
        finished->Wait();
}

void TKXEngine::SweepEnded(TSweepThread& thread) {
    tEndingSweep = true;
    TEngineNotifyEvent complete;
    {
        // Forgetting the thread and going idle are one step: a sweep started from
        // OnSweepComplete must not be forgotten afterwards, and a cancel must never reach
        // a thread that is freeing itself.
        std::lock_guard guard(sweepLock_);
        if (sweepThread_ == &thread)
            sweepThread_ = nullptr;
        SweepState.store(0);
        complete = OnSweepComplete;
    }
    if (complete)
        complete(nullptr);
    tEndingSweep = false;
}

std::unique_ptr<TTraceSpyItem> TKXEngine::GetSpy(std::uint32_t spyId) {
    {
        TDefFile::TProviderLock spies(DefFile, ttSpy);
        int index = -1;
        if (spies->IndexOfID(spyId, index))
            return DefFile.SpyProvider().SpyItem(index);
    }
    ReportWarning(u"Could not find a spy with ID \"" + FromUtf8(std::to_string(spyId)) + u"\"", 0);
    return nullptr;
}

} // namespace vm
