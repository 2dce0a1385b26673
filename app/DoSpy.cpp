/*
 * Fetches the spy definitions, runs the engine's sweep with them and turns what it finds into
 * report text. PrepareMasterFile must succeed before BeginSweep, since it sets the master file and
 * the position from which progress counts; SpyResults and ListTraces then read the engine's
 * statistics. During the sweep the engine's events map their counts to a share of the host's
 * progress bar, using totals estimated beforehand. Those events reach the host's display through
 * FHost.Post. The definitions files are temporary and go once the sweep has started or the
 * preparation has failed.
 */
#include "app/DoSpy.h"

#include <cfenv>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "app/DownloadUrl.h"
#include "app/Texts.h"
#include "defstore/DefFileStream.h"
#include "defstore/TraceSpy.h"
#include "engine/KXEngine.h"
#include "engine/ProcessList.h"
#include "platform/BaseFileSystem.h"
#include "platform/BaseRegistry.h"
#include "platform/Errors.h"
#include "platform/Exceptions.h"
#include "platform/SafeFile.h"
#include "platform/Unicode.h"
#include "platform/WideSysUtils.h"

namespace vm {

namespace {

// Starts with "/" because a service base has none at its end, and ends with "kc=" because
// MasterFileUrl puts the access code right behind it.
constexpr const char* kMasterQuery =
    "/disp0201.php?pc=99278&rc=4046&ps=R&oc=56&mjv=4&mnv=0&cd=&dcc=&drc=&mo=&sid=&lang=en"
    "&loc=USA&rsc=&kc=";

// Rounds to the nearest integer, halves to even, whatever the process's rounding mode.
long RoundHalfEven(double value) {
    // lrint follows the mode in force, so it is set to nearest and put back afterwards: 2.5 gives
    // 2, 3.5 gives 4.
    const int mode = std::fegetround();
    std::fesetround(FE_TONEAREST);
    const long result = std::lrint(value);
    std::fesetround(mode);
    return result;
}

// Guards the list and the flag below it.
std::mutex gCookieLock;
std::vector<std::u16string> gCookieFolders;
// Separate from the list, since a machine without such registry values gives an empty list that is
// nevertheless complete.
bool gCookieFoldersBuilt = false;

std::string PercentEncoded(const std::string& text) {
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    // Unsigned, because a byte from 0x80 up would otherwise be negative and index outside kHex.
    // Letters, digits and "-._~" stay; a blank becomes "%20", and the UTF-8 bytes C3 A9 become
    // "%C3%A9".
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// Terminal and window show what the server sent only as plain text.
std::string Printable(std::string_view text) {
    std::string out;
    // Control bytes become "?" one for one; bytes from 0x80 up pass, so UTF-8 text stays readable.
    for (unsigned char c : text)
        out += c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c);
    return out;
}

bool RemoveFile(const std::u16string& path) {
    // An empty path removes nothing, so DeleteDefinitionsFiles can pass a name that was never set.
    // The callers ignore the result: the file may simply not exist.
    return !path.empty() && BaseFileSystem().DeleteFile(path) != 0;
}

} // namespace

void BuildCookieFolders() {
    std::vector<std::u16string> folders;
    // Drops empty values and lowers the rest. With once set, a folder already in the list is not
    // added again, so CountCookieFiles does not count it twice when the registry names it in
    // several places.
    auto add = [&folders](std::u16string value, bool once) {
        if (value.empty())
            return;
        value = LowerText(value);
        if (once)
            for (const auto& f : folders)
                if (SameText(f, value))
                    return;
        folders.push_back(std::move(value));
    };
    add(ReadRegistryString(
            HKEY_CURRENT_USER,
            u"\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders", u"Cookies")
            .value_or(u""),
        false);
    add(ReadRegistryString(HKEY_LOCAL_MACHINE,
                           u"\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet "
                           u"Settings\\Cache\\Cookies",
                           u"CachePath")
            .value_or(u""),
        true);
    add(ReadRegistryString(HKEY_LOCAL_MACHINE,
                           u"\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet "
                           u"Settings\\Cache\\Special Paths\\Cookies",
                           u"Directory")
            .value_or(u""),
        true);
    // The registry is read before the lock is taken; the finished list and its flag then change
    // together.
    std::lock_guard<std::mutex> guard(gCookieLock);
    gCookieFolders = std::move(folders);
    gCookieFoldersBuilt = true;
}

const std::vector<std::u16string>& CookieFolders() {
    {
        std::lock_guard<std::mutex> guard(gCookieLock);
        if (gCookieFoldersBuilt)
            return gCookieFolders;
    }
    // Called after the lock is released, because BuildCookieFolders takes the same non-recursive
    // mutex.
    BuildCookieFolders();
    return gCookieFolders;
}

std::string MasterFileUrl(const std::string& serviceBase, const std::string& accessCode) {
    return serviceBase + kMasterQuery + PercentEncoded(accessCode) + "&mst=1";
}

std::string MasterDownloadFailedMessage(const THttpResult& result) {
    // The cause is preferred; the detail stands in when there is none.
    std::string cause = result.cause.empty() ? result.detail : result.cause;
    return "The spy definitions master file could not be downloaded: " + Printable(cause) + ".";
}

int DownloadPosition(std::uint32_t bytes, int step, int base) {
    // Takes the file as about a million bytes: 500000 bytes with a step of 30 and a base of 0 give
    // 45 of the download's 90. The cap at 95 percent keeps a larger file from filling the three
    // steps before it is complete; BeginSweep adds them in full.
    const double share = std::min(static_cast<double>(bytes) / 1000000.0, 0.95);
    return static_cast<int>(RoundHalfEven(share * 3 * step)) + base;
}

int StagePosition(std::int32_t position, std::int32_t total, int share, int base) {
    // Nothing was counted for this stage, so there is no scale; EngineStatus leaves the bar alone
    // on -1.
    if (total == 0)
        return -1;
    // The position is made a double first, since an integer division would give 0 until the end.
    // 50 of 200 with a share of 40 and a base of 90 gives 100. A position beyond an estimated
    // total goes beyond the share.
    return static_cast<int>(RoundHalfEven(static_cast<double>(position) / total * share)) + base;
}

std::int32_t FileEstimate(std::uint64_t usedBytes) {
    // Comes to one file per 4.24 million bytes or so: 100 billion used bytes give 23580. The floor
    // of 1000 also keeps the total from being 0 when the disk could not be asked.
    const long estimate = RoundHalfEven(static_cast<double>(usedBytes) * 2.358e-7);
    return static_cast<std::int32_t>(std::max<long>(estimate, 1000));
}

TStageStep StageComplete(std::uint8_t kind, int step) {
    // Gives what follows the stage that ended: the next status text, how far the base moves and
    // the next stage's share. The move equals the share of the ended stage, so the bar goes on
    // where that one stopped. With a step of 30 the four stages take 40, 40, 20 and 20 marks, four
    // steps in all; other steps lose a little to integer division.
    switch (kind) {
    case skMemory:
        return {kTextRegistrySweep, step * 4 / 3, step * 4 / 3};
    case skRegistry:
        return {kTextCookieSweep, step * 4 / 3, step * 4 / 6};
    case skCookie:
        return {kTextFileSweep, step * 4 / 6, step * 4 / 6};
    case skFile:
        return {kTextSweepCompleted, 0, 0};
    default:
        return {};
    }
}

std::string SpyResultsPiece(const std::vector<TSpyEntry>& spies,
                            const std::function<void(const std::string&)>& show) {
    // Indexed by the type code, as are the counters; codes start at 1, so entry 0 is unused.
    static const char* const kTags[5] = {nullptr, "Adw", "Tro", "Sys", "Spy"};
    int counters[5] = {0, 0, 0, 0, 0};
    std::string result;
    for (const TSpyEntry& spy : spies) {
        // The separator comes before the type is known: the collection server reads (and
        // the checksum counts) the empty pair that a spy of an unknown type leaves.
        if (!result.empty())
            result += ";";
        // Also keeps the code within both arrays. Such a spy is shown to the user but not counted.
        // Between two known spies it leaves ";;"; at the very start it leaves nothing.
        if (spy.typeCode < 1 || spy.typeCode > 4) {
            show("unknown spy type: " + spy.category + "(" + std::to_string(spy.typeCode) + ")");
            continue;
        }
        // The index runs from 0 within each type, so the counter ends as the number of spies of
        // that type.
        const std::string k = std::to_string(counters[spy.typeCode]++);
        const std::string tag = kTags[spy.typeCode];
        result += tag + k + "=" + spy.serialId + ";N" + tag + k + "=" + spy.name;
    }
    if (!result.empty())
        result += ";";
    // One adware spy "12" named "Foo" gives
    // "Adw0=12;NAdw0=Foo;adcount=1;sccount=0;smcount=0;thcount=0;". The counters are written even
    // when all are 0, which is how AuditSummary knows that a sweep's result is there.
    result += "adcount=" + std::to_string(counters[1]) + ";sccount=" + std::to_string(counters[4]) +
              ";smcount=" + std::to_string(counters[3]) +
              ";thcount=" + std::to_string(counters[2]) + ";";
    return result;
}

Tdospy::Tdospy(TAuditHost& host, TSpyDriverSettings settings)
    : FHost(host), FSettings(std::move(settings)) {
    FRunning = false;
    FCancel = false;
    FCompleted = false;
    // The engine needs temporary files from the start; when they cannot be made (another
    // user holds the temporary folder's name) the audit says so where it would sweep.
    try {
        FEngine = std::make_unique<TKXEngine>();
    } catch (const std::exception& e) {
        // Kept for PrepareMasterFile, which shows it and refuses. Without an engine SpyResults,
        // ListTraces and GetDefinitionsVersion give empty or zero results.
        FEngineError = e.what();
    }
}

// The engine goes first: a sweep still running is cancelled and waited for, so no event
// reaches a driver that is gone.
Tdospy::~Tdospy() {
    FEngine.reset();
    DeleteDefinitionsFiles();
}

std::u16string Tdospy::text(UINT n) const {
    // n is an offset to the base that BeginSweep stores, so no text may be asked for before that.
    return LoadText(FTextBase + n);
}

void Tdospy::DeleteDefinitionsFiles() {
    // Definitions that lie in a folder the caller gave, and were not downloaded, are not this
    // object's to delete.
    if (!FOwnsFiles)
        return;
    RemoveFile(FMasterFile);
    RemoveFile(FConstFile);
    FOwnsFiles = false;
}

// Without a given folder the constant part is written to the temporary folder; with one it is
// expected there. The master file is downloaded into whichever folder it is, if downloading is on.
// On false nothing owned stays behind.
bool Tdospy::PrepareMasterFile(const std::u16string& folderGiven) {
    // The download's progress is counted from where the bar stands now.
    FBasePosition = FHost.GetProgress();
    if (!FEngine) {
        FHost.ShowMessage("The sweep cannot start: " + FEngineError);
        return false;
    }
    std::u16string folder = folderGiven;
    // Forgets the name from an earlier call, so that DeleteDefinitionsFiles does not act on it
    // when a folder is given.
    FConstFile.clear();
    if (folder.empty()) {
        if (!BaseFileSystem().GetTempPath(folder) || folder.empty()) {
            ReportError(u"Tdospy.PrepareMasterFile: no private temporary folder");
            return false;
        }
        // Joined as it is, so the temporary folder must come with its trailing backslash; a given
        // folder gets one below.
        FConstFile = folder + u"Masters.const";
        // Set before the write, so that a half-written file is deleted when the write fails.
        FOwnsFiles = true;
        RemoveFile(FConstFile);
        const std::string error = WriteFileSafely(
            FConstFile, std::string_view(reinterpret_cast<const char*>(FSettings.constantPart.data),
                                         FSettings.constantPart.size));
        if (!error.empty()) {
            ReportError(u"Tdospy.PrepareMasterFile: cannot write " + FConstFile + u": " +
                        FromUtf8(error));
            DeleteDefinitionsFiles();
            return false;
        }
    }
    FMasterFile = WideIncludeTrailingBackslash(folder) + u"masters.mst";

    if (FDownloadMaster) {
        // Needed here as well: a master file downloaded into a given folder is also deleted
        // afterwards.
        FOwnsFiles = true;
        RemoveFile(FMasterFile);
        // The two callbacks keep the host's messages running during the download, which is how a
        // cancel can arrive before it ends.
        const THttpResult result = DownloadUrl(
            MasterFileUrl(FSettings.serviceBase, FSettings.accessCode), FMasterFile,
            [this] { DownloadProgress(); }, [this] { FHost.ProcessMessages(); });
        if (!result.Ok()) {
            // No message after a cancel: the user asked for it.
            if (result.code != THttpResult::Code::Cancelled && !FCancel)
                FHost.ShowMessage(MasterDownloadFailedMessage(result));
            DeleteDefinitionsFiles();
            return false;
        }
        // Kept for DownloadedMasterUsable, which names it when the file turns out to be unusable.
        FDownloadStatus = result.status;
    }
    FEngine->MasterFileName = FMasterFile;
    return true;
}

bool Tdospy::DownloadedMasterUsable() {
    const int check = FEngine->DefFile.Check(FMasterFile, FEngine->EngineVersion());
    if (check >= 1)
        return true;
    std::u16string why;
    switch (check) {
    case 0:
        why = u"it is missing";
        break;
    case -2:
        why = u"it needs a newer engine";
        break;
    default:
        why = u"it is damaged";
        try {
            // Opened just for the text of the exception it throws; if it opens after all, the
            // message stays at "damaged".
            const TDefFileStream stream(FMasterFile, true, 0, 0);
        } catch (const std::exception& e) {
            why += u" (" + FromUtf8(e.what()) + u")";
        }
        break;
    }
    std::u16string message = u"Tdospy.BeginSweep: the downloaded master file \"" + FMasterFile +
                             u"\" is not usable: " + why;
    // An error page stored under the master file's name would explain the failure, so a status
    // other than 200 is added to the message.
    if (FDownloadStatus != 200 && FDownloadStatus != 0)
        message += u"; the server answered HTTP " + FromUtf8(std::to_string(FDownloadStatus));
    ReportError(message);
    return false;
}

void Tdospy::DownloadProgress() {
    // Computed from the total byte count and the unmoved base, so a missed call costs nothing.
    FHost.SetProgress(DownloadPosition(DownloadedBytes.load(), FStep, FBasePosition));
    FHost.ProcessMessages();
}

bool Tdospy::BeginSweep(UINT textBase, std::function<void()> onDone) {
    FTextBase = textBase;
    // The definitions files live only until the sweep has started, or until the audit
    // stops here.
    struct TCleanUp {
        // Its destructor runs on each way out, exceptions included, and so covers the early
        // returns below.
        Tdospy& spy;
        ~TCleanUp() { spy.DeleteDefinitionsFiles(); }
    } cleanUp{*this};

    if (FCancel)
        return false;
    // EngineSweepComplete calls this straight from the engine's event and not through FHost.Post,
    // so it has to suit the thread on which that event comes.
    FOnDone = std::move(onDone);
    FHost.ShowStatus(text(kTextMemorySweep));
    // A downloaded file that cannot be used is the download's failure: the engine would
    // go on to look for a master file elsewhere and name the last place it looked.
    if (FDownloadMaster && !DownloadedMasterUsable())
        return false;
    if (FEngine->LoadDefinitions() != 0) {
        ReportError(u"Tdospy.BeginSweep: " + FEngine->LoadError);
        return false;
    }
    // Comes after LoadDefinitions because the registry total is counted from the loaded
    // definitions.
    ConfigureEngine();
    // The three steps that DownloadPosition filled up to 95 percent now count in full.
    if (FDownloadMaster)
        FBasePosition += 3 * FStep;
    // The memory stage's share; StageComplete moves the base by the same amount when that stage
    // ends.
    FStageShare = FStep * 4 / 3;
    // Asked again because the counting takes time, and because ConfigureEngine returns before it
    // sets the event handlers when a cancel came.
    if (FCancel)
        return false;
    // Running before the start: the end of a quick sweep may come before StartSweep
    // returns, and must find the flag set to clear it.
    FRunning = true;
    try {
        FEngine->StartSweep();
    } catch (...) {
        // No sweep is running, so a later StopSweep must not try to cancel one.
        FRunning = false;
        throw;
    }
    return true;
}

void Tdospy::ConfigureEngine() {
    TKXEOptions& o = FEngine->Options;
    o.SweepFiles = o.SweepRegistry = o.SweepMemory = o.SweepCookies = true;
    o.AnyDriveCookies = true;
    o.AllUserProfiles = false;
    o.ThoroughMemorySweep = false;
    o.TargetedFileSweep = true;
    o.HashAllFiles = false;

    // The four totals only scale the progress bar; what is swept does not depend on them.
    FCookieTotal = CountCookieFiles();
    FRegistryTotal = CountRegistryDefinitions();
    FMemoryTotal = CountModules();
    FFileTotal = EstimateFiles();
    if (FCancel)
        return;

    // The handlers are in place before StartSweep, so no event of the sweep is missed. A status
    // without info counts as position 0.
    FEngine->OnStatus = [this](TSweepKind kind, TStatusInfo* info) {
        EngineStatus(kind, info ? info->Position : 0);
    };
    FEngine->OnStageComplete = [this](TSweepKind kind, std::int32_t*) {
        EngineStageComplete(kind);
    };
    FEngine->OnSweepComplete = [this](void*) { EngineSweepComplete(); };
    FEngine->SetUserSid(CurrentUserSidText());
}

std::int32_t Tdospy::CountCookieFiles() {
    std::int64_t count = 0;
    for (const std::u16string& folder : CookieFolders()) {
        TWideSearchRec rec;
        // A folder that cannot be listed counts as empty; no search was opened, so there is none
        // to close.
        if (WideFindFirst(folder + u"\\*.*", faAnyFile, rec) != 0)
            continue;
        do
            ++count;
        while (WideFindNext(rec) == 0);
        WideFindClose(rec);
    }
    // Limited before the conversion, so a huge count cannot turn negative.
    return static_cast<std::int32_t>(std::min<std::int64_t>(count, INT32_MAX));
}

std::int32_t Tdospy::CountRegistryDefinitions() {
    int registry = 0;
    int values = 0;
    {
        // Each provider is locked in a block of its own, so the first lock is gone before the
        // second is taken.
        TDefFile::TProviderLock lock(FEngine->DefFile, ttRegistry);
        registry = lock->Count();
    }
    {
        TDefFile::TProviderLock lock(FEngine->DefFile, tt2700);
        values = lock->Count();
    }
    // 600 and 400 definitions give a total of 1390.
    return static_cast<std::int32_t>(RoundHalfEven((registry + values) * 1.39));
}

std::int32_t Tdospy::CountModules() {
    TProcessList list;
    // Only counted here: the memory stage's own listing reports what it could not read.
    list.ReportProblems = false;
    list.Refresh();
    // Each process counts as one, plus its modules: two processes with 10 and 5 modules give 17.
    std::int64_t count = list.Count();
    for (int i = 0; i < list.Count(); ++i)
        count += static_cast<std::int64_t>(list.Items(i).Modules.size());
    return static_cast<std::int32_t>(std::min<std::int64_t>(count, INT32_MAX));
}

std::int32_t Tdospy::EstimateFiles() {
    ULONGLONG freeToCaller = 0, total = 0, totalFree = 0;
    std::uint64_t used = 0;
    // The comparison keeps the unsigned difference from wrapping. If the call fails, used stays 0
    // and FileEstimate answers with its minimum.
    if (BaseFileSystem().GetDiskFreeSpaceEx(u"C:\\", freeToCaller, total, totalFree) &&
        total >= totalFree)
        used = total - totalFree;
    return FileEstimate(used);
}

void Tdospy::EngineStatus(std::uint8_t kind, std::int32_t position) {
    std::int32_t total = 0;
    switch (kind) {
    case skFile:
        total = FFileTotal;
        break;
    case skCookie:
        total = FCookieTotal;
        break;
    case skMemory:
        total = FMemoryTotal;
        break;
    case skRegistry:
        total = FRegistryTotal;
        break;
    default:
        return;
    }
    const int at = StagePosition(position, total, FStageShare, FBasePosition);
    // The position is worked out now and captured by value: by the time the host runs the
    // function, the base and the share may belong to the next stage.
    if (at >= 0)
        FHost.Post([this, at] { FHost.SetProgress(at); });
}

void Tdospy::EngineStageComplete(std::uint8_t kind) {
    // A cancel that has not yet stopped the engine takes effect at the end of the stage, without
    // announcing the next one.
    if (FCancel) {
        StopSweep();
        return;
    }
    const TStageStep next = StageComplete(kind, FStep);
    if (next.status == 0)
        return;
    // Base and share move here, in the event itself, so the next stage's first status already
    // counts from the right place. A share of 0, after the last stage, leaves the old one.
    FBasePosition += next.baseIncrement;
    if (next.share != 0)
        FStageShare = next.share;
    FHost.Post([this, status = next.status] { FHost.ShowStatus(text(status)); });
}

void Tdospy::EngineSweepComplete() {
    // Cleared first, so that a handler which calls StopSweep does not cancel a sweep that is over.
    FRunning = false;
    if (FOnDone)
        FOnDone();
}

void Tdospy::StopSweep() {
    // A second call does nothing, since the first clears the flag.
    if (FRunning)
        FEngine->CancelSweep();
    FRunning = false;
}

std::string Tdospy::SpyResults() {
    std::vector<TSpyEntry> entries;
    if (!FEngine)
        return SpyResultsPiece(entries, {});
    TFoundSpyList& spies = FEngine->Stats.Spies;
    for (int i = 0; i < spies.Count(); ++i) {
        std::unique_ptr<TTraceSpyItem> spy = FEngine->GetSpy(spies.Items(i)->SpyId);
        // The spy is missing from the counters too, since those are counted from the entries.
        if (!spy)
            continue; // the engine has reported it
        // The report's texts are in the target's ANSI code page; the category only goes
        // into a message.
        const UINT codePage = WideAnsiCodePage();
        entries.push_back({spy->GetCardinal(fields::Spy::TypeCode),
                           ToCodePage(spy->Text(fields::Spy::SerialId), codePage),
                           ToCodePage(spy->Text(fields::Spy::SpyName), codePage),
                           ToUtf8(spy->Text(fields::Spy::Category))});
    }
    return SpyResultsPiece(entries, [this](const std::string& m) { FHost.ShowMessage(m); });
}

// Appends to lines and leaves what is already there. The texts are UTF-8, unlike the report's; a
// registry trace reads "REG:spy name:key path:value name".
void Tdospy::ListTraces(std::vector<std::string>& lines) {
    if (!FEngine)
        return;
    TSweepStats& stats = FEngine->Stats;
    auto spyName = [this](std::uint32_t spyId) {
        std::unique_ptr<TTraceSpyItem> spy = FEngine->GetSpy(spyId);
        // A trace whose spy cannot be read is still listed, with an empty name.
        return spy ? ToUtf8(spy->Text(fields::Spy::SpyName)) : std::string();
    };
    for (int i = 0; i < stats.RegistryTraces.Count(); ++i) {
        auto* t = stats.RegistryTraces.Items(i);
        lines.push_back("REG:" + spyName(t->SpyId) + ":" + ToUtf8(t->KeyPath) + ":" +
                        ToUtf8(t->ValueName));
    }
    for (int i = 0; i < stats.CookieTraces.Count(); ++i) {
        auto* t = stats.CookieTraces.Items(i);
        lines.push_back("COOKIE:" + spyName(t->SpyId) + ":" + ToUtf8(t->CookieName));
    }
    for (int i = 0; i < stats.MemoryTraces.Count(); ++i) {
        auto* t = stats.MemoryTraces.Items(i);
        lines.push_back("MEM: " + spyName(t->SpyId) + ":" + ToUtf8(t->Name));
    }
    for (int i = 0; i < stats.FileTraces.Count(); ++i) {
        auto* t = stats.FileTraces.Items(i);
        lines.push_back("FILE: " + spyName(t->SpyId) + ":" + ToUtf8(t->Name));
    }
}

std::int64_t Tdospy::GetDefinitionsVersion() {
    return FEngine ? FEngine->DefinitionsVersion() : 0;
}

SweepDriverFactory SpyDriverFactory(TSpyDriverSettings settings) {
    // The settings are captured by value, so the factory may outlive the caller's copy and be used
    // more than once.
    return [settings](TAuditHost& host) { return std::make_unique<Tdospy>(host, settings); };
}

} // namespace vm
