// "FILEVAL": a file's existence, times, size or name, with the wildcard pick of
// FindDatedFile.
#include <cstdint>

#include "detection/HandlerSupport.h"
#include "detection/ValueHandlers.h"
#include "platform/BaseFileSystem.h"
#include "platform/KernelHandles.h"
#include "platform/Platform.h"
#include "platform/WideSysUtils.h"

namespace vm {

namespace {

// FindDatedFile skips an entry that has none of these four bits, which leaves out a plain
// directory.
constexpr DWORD kCountingAttributes = faReadOnly | faHidden | faSysFile | faArchive;
constexpr std::uint64_t kTicksPerMillisecond = 10000;
constexpr std::uint64_t kMillisecondsPerDay = 86400000;
// 1 January 1601, where file times start, as a day count from 30 December 1899.
constexpr double kFileTimeEpochDate = -109205.0;

enum class TFileDate { None, Creation, LastWrite, LastAccess };

// FILENAME maps to the last write time so that a wildcard pick has a date to rank by, although the
// result is then a path. Kinds without a date, such as FILESIZE or CHECKFILE, give None.
TFileDate DateOfData(const std::u16string& data) {
    if (IsKind(data, u"CREATION"))
        return TFileDate::Creation;
    if (IsKind(data, u"MODIFIED") || IsKind(data, u"FILENAME"))
        return TFileDate::LastWrite;
    if (IsKind(data, u"LASTACCESS"))
        return TFileDate::LastAccess;
    return TFileDate::None;
}

// A file time (UTC) as a local date-time, to the millisecond; false when the time zone
// conversion fails.
bool LocalDateTime(const FILETIME& utc, double& value) {
    FILETIME local;
    if (!FileTimeToLocalFileTime(utc, local))
        return false;
    // The two 32-bit halves join into one count of 100-nanosecond ticks, hence 10000 to the
    // millisecond.
    const std::uint64_t ticks =
        (static_cast<std::uint64_t>(local.dwHighDateTime) << 32) | local.dwLowDateTime;
    const std::uint64_t ms = ticks / kTicksPerMillisecond;
    // 1 January 1970 is 134774 whole days after the file time epoch, and -109205 + 134774 = 25569,
    // which equals kUnixEpochDate.
    const double days = kFileTimeEpochDate + static_cast<double>(ms / kMillisecondsPerDay);
    const double time = static_cast<double>(ms % kMillisecondsPerDay) / kMillisecondsPerDay;
    // File times can precede 30 December 1899, where the day count is negative and a plain sum
    // would be wrong: day -1 at 06:00 is -1.25, not -0.75.
    value = CombineDateTime(days, time);
    return true;
}

bool DateOfEntry(const WIN32_FIND_DATAW& entry, TFileDate kind, double& value) {
    switch (kind) {
    case TFileDate::Creation:
        return LocalDateTime(entry.ftCreationTime, value);
    case TFileDate::LastWrite:
        return LocalDateTime(entry.ftLastWriteTime, value);
    case TFileDate::LastAccess:
        return LocalDateTime(entry.ftLastAccessTime, value);
    case TFileDate::None:
        break;
    }
    return false;
}

// The directory entry of a path (the first match of a wildcard path).
bool ReadEntry(const std::u16string& path, WIN32_FIND_DATAW& entry) {
    const HANDLE find = BaseFileSystem().FindFirstFile(path, entry);
    if (find == INVALID_HANDLE_VALUE || find == 0)
        return false;
    // The search is needed for one entry only, and that has been copied out, so the handle is
    // closed at once.
    BaseFileSystem().FindClose(find);
    return true;
}

// Resolves the path, narrows a wildcard to one file, then lets DATA choose what to return. Early
// returns skip EQUAL, so a DEFAULT text or an existence check is handed back as it is; only a
// size, name or date reaches ApplyEqual.
void FileValueBody(const THandlerInputs& in, TVariant& result) {
    std::u16string path = in.FileParam(u"FILE");
    const std::u16string data = in.Attr(u"DATA");
    const std::u16string filter = in.Attr(u"FILTER");
    const std::u16string defaultText = in.Attr(u"DEFAULT");
    if (path.find(u'*') != std::u16string::npos)
        FindDatedFile(path, filter, data);
    if (path.empty()) {
        in.Log([&] { return u"*ERROR " + in.Name() + u": Can't resolve filename"; });
        result = DefaultOrNull(defaultText);
        return;
    }
    if (data.empty()) {
        // DEFAULT is not used here: result keeps the Null that FileValue gave it.
        in.Log([&] { return u"NOT FOUND " + in.Name() + u": DATA attribute missing."; });
        return;
    }
    // Existence checks take no "EQUAL".
    if (IsKind(data, u"CHECKFILE")) {
        result = TVariant::Boolean(WideFileExists(path));
        return;
    }
    if (IsKind(data, u"CHECKDIR")) {
        result = TVariant::Boolean(WideDirectoryExists(path));
        return;
    }
    WIN32_FIND_DATAW entry;
    // The existence test comes first, so entry is filled, and later read, only for a path that
    // passed it.
    if (!WideFileExists(path) || !ReadEntry(path, entry)) {
        in.Log([&] { return u"NOT FOUND: File not found (" + path + u")"; });
        result = DefaultOrNull(defaultText);
        return;
    }
    if (IsKind(data, u"FILESIZE")) {
        // The low half less the high half: the size itself below 4 GiB.
        result =
            TVariant::Integer(static_cast<std::int32_t>(entry.nFileSizeLow - entry.nFileSizeHigh));
    } else if (IsKind(data, u"FILENAME")) {
        result = TVariant::String(path);
    } else if (const TFileDate kind = DateOfData(data); kind != TFileDate::None) {
        // If the conversion fails, result stays Null without falling back to DEFAULT, and
        // ApplyEqual leaves a Null alone.
        double date = 0;
        if (DateOfEntry(entry, kind, date))
            result = TVariant::Date(date);
    } else {
        in.Log([&] { return u"*ERROR " + in.Name() + u": Unknown DATA value (" + data + u")"; });
        result = DefaultOrNull(defaultText);
        return;
    }
    ApplyEqual(in.Attr(u"EQUAL"), result);
}

} // namespace

// Replaces a wildcard path by the full name of one match. An empty filter takes the first counting
// entry, LASTDATE the newest and FIRSTDATE the oldest by the date that data names. When nothing
// qualifies, path keeps its wildcard.
void FindDatedFile(std::u16string& path, const std::u16string& filter, const std::u16string& data) {
    const std::size_t cut = path.rfind(u'\\');
    const std::u16string folder =
        cut == std::u16string::npos ? std::u16string() : path.substr(0, cut);
    const bool latest = IsKind(filter, u"LASTDATE");
    const bool earliest = IsKind(filter, u"FIRSTDATE");
    const TFileDate kind = DateOfData(data);
    // The starting bounds also limit the pick: LASTDATE ignores dates before day 0, FIRSTDATE
    // those after 1 January 2200.
    double best = 0;
    if (earliest)
        TryEncodeDate(2200, 1, 1, best);
    std::u16string chosen;
    TWideSearchRec rec;
    for (DWORD r = WideFindFirst(path, kCountingAttributes, rec); r == 0; r = WideFindNext(rec)) {
        if ((rec.Attr & kCountingAttributes) == 0)
            continue;
        if (filter.empty()) {
            chosen = rec.Name;
            break;
        }
        double date = 0;
        // Another filter text, or a data kind without a date, rejects each entry here, so nothing
        // is chosen.
        if (!(latest || earliest) || !DateOfEntry(rec.FindData, kind, date))
            continue;
        // Equal dates replace the earlier choice, so of two files both dated 45000.5 the one
        // listed later wins.
        if (latest ? date >= best : date <= best) {
            best = date;
            chosen = rec.Name;
        }
    }
    WideFindClose(rec);
    if (!chosen.empty())
        path = folder + u"\\" + chosen;
}

void FileValue(TAVValue& value, TVariant& result, const TAVLogProc& log, void* target) {
    // Set before the body runs, so a branch that returns without assigning gives Null and not the
    // caller's old value.
    result = TVariant::Null();
    FileValueBody(THandlerInputs(value, log, target), result);
}

} // namespace vm
