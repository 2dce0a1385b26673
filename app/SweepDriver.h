// The audit's client of the scan engine, as the audit core and the shell see it: it
// fetches the definitions the engine needs, starts one sweep, reports its progress to
// the window and, once the sweep has ended, turns the findings into the report's sweep
// piece and the lines of the traces-found window.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/WinTypes.h"

namespace vm {

class TSweepDriver {
public:
    virtual ~TSweepDriver() = default;

    // Puts the master file (and the constant part) into folder, the private temporary
    // folder when empty; false when the audit cannot go on (nothing is shown).
    virtual bool PrepareMasterFile(const std::u16string& folder) = 0;
    // Starts the sweep with the texts of the language at textBase; onDone is called,
    // from any thread, once the sweep has ended (also after a cancel). False when the
    // sweep was not started.
    virtual bool BeginSweep(UINT textBase, std::function<void()> onDone) = 0;
    // Asks a running sweep to stop; its end is still reported through onDone.
    virtual void StopSweep() = 0;
    // The report's sweep piece.
    virtual std::string SpyResults() = 0;
    // One line per trace found, for the traces-found window.
    virtual void ListTraces(std::vector<std::string>& lines) = 0;
    virtual std::int64_t GetDefinitionsVersion() = 0;

    // Progress units of one budget step, and whether the master file is downloaded; the
    // audit core sets both before PrepareMasterFile.
    int FStep = 200;
    bool FDownloadMaster = true;
    // The shell has accepted the end of the sweep (the upload waits for it).
    std::atomic<bool> FCompleted{false};
    // A sweep has been started and has not ended yet.
    std::atomic<bool> FRunning{false};
    // The user cancelled.
    std::atomic<bool> FCancel{false};
};

} // namespace vm
