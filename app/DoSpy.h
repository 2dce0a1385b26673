// The audit's client of the scan engine: writes the constant part and fetches the master
// file, configures and starts one sweep, turns the engine's progress and stage events
// into status texts and progress positions for the window, and afterwards turns the
// findings into the report's sweep piece and the traces-found listing.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/AuditCore.h"
#include "app/HttpClient.h"
#include "app/SweepDriver.h"

namespace vm {

class TKXEngine;

// The cookie folders of the target: the user's "Cookies" shell folder, the cache's
// cookie path and the special cookie path, lower-cased, each once. Built on first use
// (BuildCookieFolders rebuilds it, for a new target).
const std::vector<std::u16string>& CookieFolders();
void BuildCookieFolders();

// The constant part of the definitions the program carries (compiled in at build time).
struct TConstantPart {
    const unsigned char* data = nullptr;
    std::size_t size = 0;
};

// Where the driver's numbers come from, so that tests can set them.
struct TSpyDriverSettings {
    std::string serviceBase; // "http://host[:port]", no trailing "/"
    std::string accessCode;  // the master-file access code
    TConstantPart constantPart;
};

// The master file's address: fixed values, the access code, "&mst=1".
std::string MasterFileUrl(const std::string& serviceBase, const std::string& accessCode);

// Progress of the master download: round(min(bytes / 1,000,000, 0.95) x 3 x step) + base,
// halves to even.
int DownloadPosition(std::uint32_t bytes, int step, int base);
// Progress within a stage: round(position / total x share) + base; nullopt-like -1 when
// total is 0 (the bar stays).
int StagePosition(std::int32_t position, std::int32_t total, int share, int base);
// The file stage's estimate from the used bytes of drive C:, at least 1000.
std::int32_t FileEstimate(std::uint64_t usedBytes);

// What the end of a stage does: the status shown, how far the stage's base moves and the
// share of the next stage; unknown kinds give status 0.
struct TStageStep {
    UINT status = 0;
    int baseIncrement = 0;
    int share = 0; // 0: unchanged
};
TStageStep StageComplete(std::uint8_t kind, int step);

// A spy found, as the report's sweep piece needs it.
struct TSpyEntry {
    std::uint32_t typeCode = 0; // 1 adware, 2 trojan, 3 system monitor, 4 spyware
    std::string serialId;
    std::string name;
    std::string category;
};
// The sweep piece: one entry pair per spy, then the four counts. An unknown type code is
// shown through show and adds nothing.
std::string SpyResultsPiece(const std::vector<TSpyEntry>& spies,
                            const std::function<void(const std::string&)>& show);

// The message of a master download that did not finish, naming its cause.
std::string MasterDownloadFailedMessage(const THttpResult& result);

class Tdospy : public TSweepDriver {
public:
    Tdospy(TAuditHost& host, TSpyDriverSettings settings);
    ~Tdospy() override;

    bool PrepareMasterFile(const std::u16string& folder) override;
    bool BeginSweep(UINT textBase, std::function<void()> onDone) override;
    void StopSweep() override;
    std::string SpyResults() override;
    void ListTraces(std::vector<std::string>& lines) override;
    std::int64_t GetDefinitionsVersion() override;

    TKXEngine& Engine() { return *FEngine; }

    // The estimated item counts of the stages (after BeginSweep).
    std::int32_t FCookieTotal = 0;
    std::int32_t FRegistryTotal = 0;
    std::int32_t FMemoryTotal = 0;
    std::int32_t FFileTotal = 0;
    std::u16string FMasterFile;
    std::u16string FConstFile;

private:
    void DownloadProgress();
    void ConfigureEngine();
    std::int32_t CountCookieFiles();
    std::int32_t CountRegistryDefinitions();
    std::int32_t CountModules();
    std::int32_t EstimateFiles();
    void EngineStatus(std::uint8_t kind, std::int32_t position);
    void EngineStageComplete(std::uint8_t kind);
    void EngineSweepComplete();
    void DeleteDefinitionsFiles();
    // False, with the reason reported, when the downloaded master file cannot be used.
    bool DownloadedMasterUsable();
    std::u16string text(UINT n) const;

    TAuditHost& FHost;
    TSpyDriverSettings FSettings;
    // Null when the engine could not be created; FEngineError then says why.
    std::unique_ptr<TKXEngine> FEngine;
    std::string FEngineError;
    long FDownloadStatus = 0; // HTTP status of the master file's answer
    std::function<void()> FOnDone;
    std::atomic<UINT> FTextBase{1000};
    std::atomic<int> FBasePosition{0};
    std::atomic<int> FStageShare{0};
    // The definitions files were put there by this driver (and are its to delete).
    bool FOwnsFiles = false;
};

// A driver factory for the audit core.
SweepDriverFactory SpyDriverFactory(TSpyDriverSettings settings);

} // namespace vm
