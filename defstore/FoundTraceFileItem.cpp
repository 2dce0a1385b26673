/*
 * Copies found file traces and counts what lies below a found folder. Both Assign methods let the
 * base copy first and add file fields only if the source is of the matching kind. UpdateExtraCount
 * depends on FixedLocation and Name, so they must be set before it runs.
 */
#include "defstore/FoundTraceFileItem.h"

#include <limits>

#include "defstore/TraceFile.h"
#include "platform/WideSysUtils.h"

namespace vm {

namespace {

// Deeper than any real tree: a link loop must not recurse without end.
constexpr int kMaxDepth = 512;

// Expects a trailing backslash on the folder. A subfolder counts as 1 plus its contents, so a file
// and a subfolder holding one file give 1 + (1 + 1) = 3. A folder that cannot be listed or lies
// too deep adds no contents.
std::int64_t CountEntries(const std::u16string& folder, int depth) {
    if (depth > kMaxDepth)
        return 0;
    std::int64_t count = 0;
    TWideSearchRec rec;
    if (WideFindFirst(folder + u"*.*", faAnyFile, rec) != 0)
        return 0;
    do {
        if (rec.Name.empty())
            continue;
        if (rec.Attr & faDirectory) {
            // "." and ".." among them.
            if (rec.Name[0] == u'.')
                continue;
            count += 1 + CountEntries(folder + rec.Name + u'\\', depth + 1);
        } else {
            // The leading-dot rule is for folders only; a file named ".x" is counted.
            ++count;
        }
    } while (WideFindNext(rec) == 0);
    WideFindClose(rec);
    return count;
}

} // namespace

void TFoundTraceFileItem::Assign(const TFoundTraceItem& source) {
    TFoundTraceItem::Assign(source);
    if (const auto* file = dynamic_cast<const TFoundTraceFileItem*>(&source);
        file && file != this) {
        Name = file->Name;
        Location = file->Location;
        FixedLocation = file->FixedLocation;
        IsLsp = file->IsLsp;
        ExtraCount = file->ExtraCount;
    }
}

void TFoundTraceFileItem::Assign(TTraceItem& source) {
    TFoundTraceItem::Assign(source);
    if (auto* file = dynamic_cast<TTraceFileItem*>(&source))
        Name = file->Text(fields::File::FileName);
}

void TFoundTraceFileItem::UpdateExtraCount() {
    ExtraCount = 0;
    if (!FixedLocation || Name.empty() || !WideDirectoryExists(Name))
        return;
    const std::int64_t count = CountEntries(WideIncludeTrailingBackslash(Name), 0);
    // Clamped first, because a larger count would not survive the cast to 32 bits.
    ExtraCount = static_cast<std::int32_t>(
        std::min<std::int64_t>(count, std::numeric_limits<std::int32_t>::max()));
}

} // namespace vm
