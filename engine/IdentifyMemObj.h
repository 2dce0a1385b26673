// The memory stage: Browser Helper Objects registered in the target, the target's
// running processes and the modules each has loaded. Each candidate file is identified
// as a file first (the file stage's Verify); failing that, a thorough sweep tests the
// image with offset-and-pattern signatures, on disk for a helper object and in the
// process's memory for processes and modules.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/IdentifyClasses.h"
#include "platform/WinTypes.h"

namespace vm {

class TFoundTraceMemItem;
class TFoundTraceMemList;
class TOffsetMatcher;
class TProcess;
class TProcessList;
class TWinStartupScanner;

class TIdentifyMemObj : public TIdentifyObj {
public:
    explicit TIdentifyMemObj(TIdentifyThread* thread = nullptr);
    ~TIdentifyMemObj() override;

    // section: the file section; list: the memory found list.
    void Identify(TTraceProvider* section, TFoundTraceList* list) override;
    // For a memory item: identifies it again as a candidate against the file section.
    bool Verify(TFoundTraceItem* item, TTraceProvider* section) override;

    TTraceProvider* FileProvider = nullptr;
    TFoundTraceMemList* FoundList = nullptr;
    TTraceProvider* OffsetProvider = nullptr;
    TWinStartupScanner* StartupScanner = nullptr;
    bool Gentle = true;
    std::int32_t ImpersonateProcessId = 0;
    std::int32_t Examined = 0;

    // Fills the process list; the target's processes unless replaced (tests do).
    std::function<void(TProcessList&)> LoadProcesses;
    // The Winsock provider files whose names mark a module as a provider; the target's
    // catalog unless replaced. May raise.
    std::function<std::vector<std::u16string>()> LSPFiles;

    // Identifies a candidate: as a file, else (thorough sweeps) by offset patterns.
    bool IdentifyCandidate(TFoundTraceMemItem& candidate);
    // Starts the target's browser on a blank page; its process id, or 0.
    std::uint32_t LaunchBrowser();

private:
    void BHOPass();
    void ProcessPass();
    void ModulePass(TProcess& process);
    void ReportMemory(TFoundTraceMemItem& candidate, const std::u16string& path, bool inShell,
                      std::int32_t position, bool inModule, std::uint64_t base,
                      std::uint32_t processId);
    bool IsLSPModule(const std::u16string& path);
    void Pause() const;
    void ReportStatus(const std::u16string& text);

    std::unique_ptr<TOffsetMatcher> matcher_;
    std::optional<std::vector<std::u16string>> lspNames_;
    bool memoryWarned_ = false;
    std::uint32_t browserProcess_ = 0;
    HANDLE browserHandle_ = 0;
};

// A candidate for a file path: Name its last component, Location its folder normalised.
std::unique_ptr<TFoundTraceMemItem> MemoryCandidate(const std::u16string& path);

} // namespace vm
