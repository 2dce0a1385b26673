// kx cache: the entries of the browser's URL cache indexes of the target's profiles, and
// the deletion of one.
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <optional>

#include "platform/Errors.h"
#include "platform/IECache.h"
#include "platform/MapAllUsers.h"
#include "platform/Unicode.h"
#include "platform/WideSysUtils.h"
#include "tools/kx/Commands.h"

namespace kx {

namespace {

// Lists the URL cache entries of the target's user profiles, or deletes the entry of one URL.
// CmdCache parses its options, maps the users, gathers the index files that exist for the wanted
// profiles and hands them to one TIECache, which then either deletes or enumerates. Stale hives
// are cleaned before the users are mapped and again once the paths are gathered, since from then
// on only the file list is needed.
constexpr int kContentFolder = 32, kCookiesFolder = 33, kHistoryFolder = 34;

std::string TimeText(const vm::FILETIME& time) {
    // The high half is widened before the shift, because shifting a 32-bit value by 32 is
    // undefined.
    const std::uint64_t ticks = (std::uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
    constexpr std::uint64_t k1970 = 116444736000000000ULL;
    // Earlier times, an unset zero among them, print as "-"; without this check the unsigned
    // subtraction below would wrap around.
    if (ticks < k1970)
        return "-";
    using namespace std::chrono;
    // Ticks are 100 ns long, so ten million make a second: k1970 + 864000000000 gives 86400 s,
    // printed as "1970-01-02 00:00:00". The time is UTC; no time zone is applied.
    const sys_seconds at{seconds(static_cast<long long>((ticks - k1970) / 10000000ULL))};
    const auto day = floor<days>(at);
    const year_month_day date{day};
    const hh_mm_ss clock{at - day};
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d:%02d", int(date.year()),
                  unsigned(date.month()), unsigned(date.day()), int(clock.hours().count()),
                  int(clock.minutes().count()), int(clock.seconds().count()));
    return text;
}

const char* TypeName(vm::DWORD flags) {
    // The cookie flag is tested first, so an entry with both flags shows as a cookie; one with
    // neither is content.
    if (flags & vm::kCookieCacheEntry)
        return "cookie";
    if (flags & vm::kUrlHistoryCacheEntry)
        return "history";
    return "content";
}

int Usage(const std::string& problem) {
    std::fprintf(stderr, "kx cache: %s\nusage: kx cache [--profile NAME] [--delete URL]\n",
                 problem.c_str());
    return 2;
}

} // namespace

int CmdCache(const std::vector<std::string>& args) {
    std::optional<std::string> profile, remove;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // An option in last place has no value and is reported as unexpected. The word after an
        // option is taken as its value whatever it looks like, and a repeated option keeps the
        // last one.
        if ((a == "--profile" || a == "--delete") && i + 1 < args.size())
            (a == "--profile" ? profile : remove) = args[++i];
        else
            return Usage("unexpected argument \"" + a + "\"");
    }
    // Hives an interrupted run left loaded would count as logged-on users.
    vm::CleanStaleProfileHives();
    std::vector<std::u16string> files;
    {
        vm::TAllUsers users;
        users.SetSkipUnloaded(false);
        users.Map();
        bool matched = false;
        for (int i = 0; i < users.Count(); ++i) {
            vm::TAllUserItem& item = users.Items(i);
            // The trailing backslash goes first, since the file name part of "C:\Users\Ann\" would
            // otherwise be empty instead of "Ann".
            const std::u16string name =
                vm::WideExtractFileName(vm::WideExcludeTrailingBackslash(item.ProfilePath()));
            if (profile && !vm::SameText(name, vm::FromUtf8(*profile)) &&
                !vm::SameText(item.Sid(), vm::FromUtf8(*profile)))
                continue;
            // Set before looking for files, so a profile without index files ends in a count of
            // zero, not in the "no profile" error.
            matched = true;
            for (const std::u16string& file :
                 vm::CacheIndexFiles(vm::UserFolderPath(item, kCookiesFolder),
                                     vm::UserFolderPath(item, kHistoryFolder),
                                     vm::UserFolderPath(item, kContentFolder)))
                if (vm::WideFileExists(file))
                    files.push_back(file);
        }
        if (profile && !matched) {
            vm::CleanStaleProfileHives();
            std::fprintf(stderr, "kx cache: no profile \"%s\"\n", profile->c_str());
            return 2;
        }
    }
    vm::CleanStaleProfileHives();
    vm::TIECache cache(files);
    if (remove) {
        const vm::DWORD code = cache.DeleteEntry(vm::FromUtf8(*remove));
        if (code == vm::ERROR_SUCCESS) {
            std::printf("deleted %s\n", remove->c_str());
            return 0;
        }
        std::fprintf(stderr, "kx cache: %s\n", cache.LastError().c_str());
        // 1 tells a caller that the URL had no entry; other failures share 2 with usage errors.
        return code == vm::ERROR_FILE_NOT_FOUND ? 1 : 2;
    }
    cache.SetTypeSet(0x1FF);
    int count = 0;
    std::u16string index;
    cache.OnEntry = [&](vm::TIECache& c, bool&) {
        const vm::TEntryInfo& e = c.Entry();
        // A heading is printed whenever the index file differs from that of the entry before, so
        // an index without entries gets none, though the final count of files includes it.
        if (e.IndexFile != index) {
            index = e.IndexFile;
            std::printf("%s\n", vm::ToUtf8(index).c_str());
        }
        ++count;
        std::printf("  url       %s\n", vm::ToUtf8(e.SourceUrl).c_str());
        std::printf("  file      %s\n",
                    e.LocalFileName.empty() ? "-" : vm::ToUtf8(e.LocalFileName).c_str());
        std::printf("  modified  %s\n", TimeText(e.LastModified).c_str());
        std::printf("  accessed  %s\n", TimeText(e.LastAccess).c_str());
        std::printf("  expires   %s\n", TimeText(e.Expire).c_str());
        // The raw flags stand beside the name because TypeName reduces them to three words.
        std::printf("  type      %s (0x%08" PRIx32 ")  hits %" PRIu32 "  size %" PRIu32 "\n",
                    TypeName(e.EntryType), e.EntryType, e.HitRate, e.Size);
    };
    cache.Enumerate(0);
    std::printf("%d entries in %zu index files\n", count, files.size());
    return 0;
}

} // namespace kx
