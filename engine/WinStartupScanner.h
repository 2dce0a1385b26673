// The start-up entries of the target (the Run keys and their kin under HKLM and every
// user profile), matched against files the sweep has found: a found file that is
// started at boot or log-on also gets a registry found item for each such entry.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/WinTypes.h"

namespace vm {

class TFoundTraceFileItem;
class TFoundTraceItem;
class TIdentifyObj;
class TSweepStats;

// One start-up entry: the command it runs and the found item it gives for a file.
class TBaseWinStartupItem {
public:
    virtual ~TBaseWinStartupItem() = default;
    virtual std::unique_ptr<TFoundTraceItem> MakeFoundItem(const TFoundTraceFileItem& found) = 0;

    // The command, lower-cased.
    std::u16string Command;
    // The program the command starts, as a lower-cased long path; empty when the command
    // names no existing file.
    std::u16string Program;
};

// A string value of one of the start-up keys.
class TRegistryWinStartupItem : public TBaseWinStartupItem {
public:
    // A TFoundTraceRegItem of kind 1 with the found file's spy.
    std::unique_ptr<TFoundTraceItem> MakeFoundItem(const TFoundTraceFileItem& found) override;

    HKEY Root = 0;
    std::u16string KeyPath;
    std::u16string ValueName;
};

// The program a start-up command runs: its quoted first part, else the longest part up to
// a space (or the whole) that is an existing file; empty when there is none.
std::u16string StartupCommandProgram(const std::u16string& command);

class TWinStartupScanner {
public:
    explicit TWinStartupScanner(bool adminAllProfiles = false);
    ~TWinStartupScanner();
    TWinStartupScanner(const TWinStartupScanner&) = delete;
    TWinStartupScanner& operator=(const TWinStartupScanner&) = delete;

    TSweepStats* Stats = nullptr;
    // Reports every start-up entry whose command names the found file, as a registry
    // found item delivered through reporter.FoundTrace(item, &info).
    void CheckFile(const TFoundTraceFileItem& found, std::int32_t position, TIdentifyObj& reporter);

    // Reads the entries of the six places under HKLM, then under every profile; done by
    // the first CheckFile.
    void Load();
    bool Loaded() const { return loaded_; }
    const std::vector<std::unique_ptr<TBaseWinStartupItem>>& Entries() const { return entries_; }
    // The first entry that starts the file at path (a lower-cased long path), and the
    // next one after the previous match; null when there is no more. The two share one
    // position: callers other than CheckFile use them from one thread only.
    TBaseWinStartupItem* FindFirst(const std::u16string& path);
    TBaseWinStartupItem* FindNext(const std::u16string& path);

private:
    void LoadEntries();
    void LoadPlaces(HKEY root, const std::u16string& prefix);
    void AddValue(HKEY root, const std::u16string& keyPath, const std::u16string& valueName,
                  const std::u16string& data);

    std::mutex mutex_;
    bool loaded_ = false;
    std::size_t nextIndex_ = 0;
    std::vector<std::unique_ptr<TBaseWinStartupItem>> entries_;
    bool adminAllProfiles_;
    // Items reported while no statistics own them; they must outlive their delivery.
    std::vector<std::unique_ptr<TFoundTraceItem>> unowned_;
};

} // namespace vm
