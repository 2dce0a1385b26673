/*
 * Reads start-up commands from the registry, reduces each to the path of the program it starts,
 * and matches found files against those paths. LoadEntries empties entries_ and refills it through
 * LoadPlaces and AddValue. CheckFile triggers that under mutex_ when nothing is loaded yet, then
 * walks the matches with FindFirst and FindNext, which share nextIndex_. Both sides of the
 * comparison go through ConvertedPath, so they agree in form and case. A match becomes a registry
 * item that is owned by Stats or unowned_ before the reporter sees a raw pointer to it.
 */
#include "engine/WinStartupScanner.h"

#include <array>

#include "defstore/FoundTraceFileItem.h"
#include "defstore/FoundTraceList.h"
#include "defstore/FoundTraceRegItem.h"
#include "defstore/SweepStats.h"
#include "engine/IdentifyClasses.h"
#include "engine/IdentifyRegistryObj.h"
#include "platform/BaseFileSystem.h"
#include "platform/BaseRegistry.h"
#include "platform/Errors.h"
#include "platform/MapAllUsers.h"
#include "platform/Unicode.h"
#include "platform/WideClasses.h"
#include "platform/WideSysUtils.h"

namespace vm {

namespace {

// Keys whose every string value is a command run at start-up.
constexpr std::array<const char16_t*, 4> kRunKeys = {
    u"Software\\Microsoft\\Windows\\CurrentVersion\\Run",
    u"Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce",
    u"Software\\Microsoft\\Windows\\CurrentVersion\\RunOnceEx",
    u"Software\\Microsoft\\Windows\\CurrentVersion\\RunServices",
};
// The old-style "run=" and "load=" lines, kept as two values of one key.
constexpr const char16_t* kWindowsKey = u"Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows";
constexpr std::array<const char16_t*, 2> kWindowsValues = {u"Run", u"Load"};

// A folder does not count, so cutting an unquoted command at a space cannot settle on a directory.
bool IsExistingFile(const std::u16string& path) {
    const DWORD attributes = BaseFileSystem().GetFileAttributes(path);
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The long form of an existing path, lower-cased; empty for anything else. Short (8.3)
// names do not exist on this host, so both sides of a comparison stay long paths.
std::u16string ConvertedPath(const std::u16string& path) {
    if (path.empty())
        return {};
    std::u16string converted;
    // Zero means the call failed. The empty result is harmless to the search: FindNext passes over
    // entries with an empty Program and returns null for an empty search path.
    if (BaseFileSystem().GetShortPathName(path, converted) == 0)
        return {};
    return WideLowerCase(converted);
}

bool IsStringType(TBaseRegistry& registry, const std::u16string& name) {
    const TRegDataType type = registry.GetDataType(name);
    return type == rdString || type == rdExpandString;
}

// A fixed-location item and a memory stage's module keep the whole path as the name.
std::u16string FullPathOf(const TFoundTraceFileItem& found) {
    if (found.FixedLocation || found.Name.find(u'\\') != std::u16string::npos)
        return found.Name;
    // Location C:\Tools and Name a.exe give C:\Tools\a.exe, with or without a backslash at the end
    // of Location.
    return WideIncludeTrailingBackslash(found.Location) + found.Name;
}

} // namespace

// The spy comes from the found file, the registry place from this entry. ValueData receives the
// lower-cased Command, not the spelling held in the registry.
std::unique_ptr<TFoundTraceItem>
TRegistryWinStartupItem::MakeFoundItem(const TFoundTraceFileItem& found) {
    auto item = std::make_unique<TFoundTraceRegItem>();
    item->SpyId = found.SpyId;
    item->SpyLabel = found.SpyLabel;
    item->TraceId = 0;
    item->Kind = 1;
    item->RootKey = Root;
    item->KeyPath = KeyPath;
    item->ValueName = ValueName;
    item->ValueData = Command;
    item->UpdateExtraCount();
    return item;
}

std::u16string StartupCommandProgram(const std::u16string& command) {
    const std::u16string text = WideTrim(command);
    if (text.empty())
        return {};
    // A quoted program is returned without a check that it exists; AddValue's ConvertedPath does
    // that later. "C:\App\a.exe" /s gives C:\App\a.exe, and a missing closing quote takes the rest
    // of the text.
    if (text.front() == u'"') {
        const std::size_t close = text.find(u'"', 1);
        return text.substr(1, close == std::u16string::npos ? std::u16string::npos : close - 1);
    }
    // Unquoted paths may hold spaces themselves: try the whole text, then each shorter
    // part that ends before a space.
    for (std::size_t end = text.size(); end != 0 && end != std::u16string::npos;
         end = text.find_last_of(u' ', end - 1)) {
        const std::u16string candidate = WideTrimRight(text.substr(0, end));
        if (!candidate.empty() && IsExistingFile(candidate))
            return candidate;
    }
    return {};
}

TWinStartupScanner::TWinStartupScanner(bool adminAllProfiles)
    : adminAllProfiles_(adminAllProfiles) {}

TWinStartupScanner::~TWinStartupScanner() = default;

// An entry is stored even when its program cannot be resolved; it then shows in Entries() but
// matches no file.
void TWinStartupScanner::AddValue(HKEY root, const std::u16string& keyPath,
                                  const std::u16string& valueName, const std::u16string& data) {
    auto entry = std::make_unique<TRegistryWinStartupItem>();
    entry->Root = root;
    entry->KeyPath = keyPath;
    entry->ValueName = valueName;
    entry->Command = WideLowerCase(data);
    // Converted once: the file system does not change while a sweep runs.
    entry->Program = ConvertedPath(StartupCommandProgram(data));
    entries_.push_back(std::move(entry));
}

// An empty prefix reads the keys directly under root, as for HKLM; otherwise the prefix names a
// profile's key and ProfileKeyPath builds the path.
void TWinStartupScanner::LoadPlaces(HKEY root, const std::u16string& prefix) {
    auto place = [&](const std::u16string& key) {
        return prefix.empty() ? key : ProfileKeyPath(prefix, key);
    };
    // Read-only: the entries are only looked at, and a user without rights to change the
    // machine's keys must still see them.
    auto registry = CreateRegistry(KEY_READ);
    registry->SetRootKey(root);
    for (const char16_t* key : kRunKeys) {
        const std::u16string path = place(key);
        try {
            // A key that does not open is passed over without a warning; only exceptions are
            // reported.
            if (!registry->OpenKeyReadOnly(u"\\" + path))
                continue;
            TWideStringList names;
            registry->GetValueNames(names);
            for (int i = 0; i < names.Count(); ++i) {
                const std::u16string name = names.Strings(i);
                // The inner try limits a failure to one value, so the remaining values of the key
                // are still read.
                try {
                    if (IsStringType(*registry, name))
                        AddValue(root, path, name, registry->ReadString(name));
                } catch (const std::exception& e) {
                    ReportWarning(u"TWinStartupScanner.Load: " + FromUtf8(e.what()));
                }
            }
            registry->CloseKey();
        } catch (const std::exception& e) {
            ReportWarning(u"TWinStartupScanner.Load: " + FromUtf8(e.what()));
        }
    }
    const std::u16string windows = place(kWindowsKey);
    try {
        if (registry->OpenKeyReadOnly(u"\\" + windows)) {
            // Only these two values are commands here, so the key is not enumerated as the Run
            // keys are.
            for (const char16_t* name : kWindowsValues)
                if (registry->ValueExists(name) && IsStringType(*registry, name))
                    AddValue(root, windows, name, registry->ReadString(name));
            registry->CloseKey();
        }
    } catch (const std::exception& e) {
        ReportWarning(u"TWinStartupScanner.Load: " + FromUtf8(e.what()));
    }
}

void TWinStartupScanner::Load() {
    const std::lock_guard guard(mutex_);
    LoadEntries();
}

// The caller must hold mutex_. It is not recursive, which is why CheckFile calls this method and
// not Load.
void TWinStartupScanner::LoadEntries() {
    // Set before reading, so a load that throws is not started again by the next CheckFile.
    loaded_ = true;
    // Destroys the old entries, and with them the targets of pointers that FindFirst or FindNext
    // returned earlier.
    entries_.clear();
    nextIndex_ = 0;
    LoadPlaces(HKEY_LOCAL_MACHINE, {});
    TAllUsers users;
    MapProfiles(users, adminAllProfiles_);
    for (int p = 0; p < users.Count(); ++p)
        LoadPlaces(HKEY_USERS, users.Items(p).KeyName());
}

TBaseWinStartupItem* TWinStartupScanner::FindFirst(const std::u16string& path) {
    nextIndex_ = 0;
    return FindNext(path);
}

TBaseWinStartupItem* TWinStartupScanner::FindNext(const std::u16string& path) {
    // An empty string is found in every Program, so without this test a file that cannot be
    // resolved would match every resolved entry.
    if (path.empty())
        return nullptr;
    while (nextIndex_ < entries_.size()) {
        // The position moves on before the test, so the next call resumes behind this match.
        TBaseWinStartupItem* entry = entries_[nextIndex_++].get();
        if (!entry->Program.empty() && entry->Program.find(path) != std::u16string::npos)
            return entry;
    }
    return nullptr;
}

// The lock is held during reporter.FoundTrace as well, so the reporter must not call Load or
// CheckFile on this scanner.
void TWinStartupScanner::CheckFile(const TFoundTraceFileItem& found, std::int32_t position,
                                   TIdentifyObj& reporter) {
    // The file and the memory stage share one scanner.
    const std::lock_guard guard(mutex_);
    if (!loaded_)
        LoadEntries();
    const std::u16string path = ConvertedPath(FullPathOf(found));
    for (TBaseWinStartupItem* entry = FindFirst(path); entry; entry = FindNext(path)) {
        std::unique_ptr<TFoundTraceItem> item = entry->MakeFoundItem(found);
        // Taken before ownership moves, because item is empty after either branch below.
        TFoundTraceItem* reported = item.get();
        TFoundInfo info{position, 0};
        // The entry's type vouches for the static_cast: TRegistryWinStartupItem makes a
        // TFoundTraceRegItem. Without Stats, FoundCount stays 0.
        if (Stats && dynamic_cast<TRegistryWinStartupItem*>(entry)) {
            info.FoundCount = Stats->RegistryTraces.Add(std::unique_ptr<TFoundTraceRegItem>(
                static_cast<TFoundTraceRegItem*>(item.release())));
        } else {
            unowned_.push_back(std::move(item));
        }
        reporter.FoundTrace(reported, &info);
    }
}

} // namespace vm
