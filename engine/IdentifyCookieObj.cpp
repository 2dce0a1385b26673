/*
 * Matches the cookie files of the users' cookie folders against a section of known cookies and
 * ties each hit to its browser cache entry. Identify finds the folders, has ListCache collect the
 * cookie URLs of their index files, then passes each file to CheckCookieFile. MatchCookie looks
 * the name up by its domain keys and takes the matching URL out of cacheUrls_, so what remains
 * there afterwards is what RemoveOrphans has to examine. Verify runs the same match for one stored
 * item. The cache and URL list are shared between these steps, so ListCache must come before
 * MatchCookie and RemoveOrphans after the last file.
 */
#include "engine/IdentifyCookieObj.h"

#include <algorithm>
#include <mutex>

#include "defstore/FoundTraceList.h"
#include "defstore/TraceCookie.h"
#include "engine/IdentifyRegistryObj.h"
#include "platform/Errors.h"
#include "platform/Exceptions.h"
#include "platform/IECache.h"
#include "platform/MapAllUsers.h"
#include "platform/OSVersion.h"
#include "platform/Unicode.h"
#include "platform/WideSysUtils.h"

namespace vm {

namespace {

// One cookie sweep at a time in the process: the cache index is shared.
std::mutex gCookieSweep;

constexpr int kCookiesFolderId = 33;

// Parts are trimmed and empty ones dropped: "C:\, ,D:\" gives "C:\" and "D:\". The last part runs
// to the end of the text, after which start lies past the size and ends the loop.
std::vector<std::u16string> SplitList(const std::u16string& text) {
    std::vector<std::u16string> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t comma = text.find(u',', start);
        if (comma == std::u16string::npos)
            comma = text.size();
        const std::u16string part = WideTrim(text.substr(start, comma - start));
        if (!part.empty())
            parts.push_back(part);
        start = comma + 1;
    }
    return parts;
}

// An empty list matches nothing: no drives lets no folder through, no exclusions rejects none.
bool StartsWithAny(const std::u16string& path, const std::vector<std::u16string>& prefixes) {
    return std::any_of(prefixes.begin(), prefixes.end(),
                       [&](const std::u16string& prefix) { return StartsWithText(prefix, path); });
}

} // namespace

std::u16string CookieFolderFileName(const std::u16string& localFile,
                                    const std::u16string& indexFile) {
    // Only a file right in the cookie folder of the index is that folder's cookie: an entry
    // that names a subfolder or climbs out with ".." belongs to no cookie this stage swept.
    const std::u16string folder = WideExtractFilePath(indexFile);
    // The length test rejects the folder path itself and keeps the substr calls below within the
    // text.
    if (folder.empty() || localFile.size() <= folder.size() ||
        !SameText(localFile.substr(0, folder.size()), folder))
        return {};
    std::u16string name = localFile.substr(folder.size());
    if (name.find_first_of(u"\\/:") != std::u16string::npos || name == u"." || name == u"..")
        return {};
    return name;
}

std::vector<std::u16string> CookieKeys(const std::u16string& fileName) {
    const std::size_t at = fileName.find(u'@');
    std::u16string key = u".";
    key += at == std::u16string::npos ? std::u16string_view(fileName)
                                      : std::u16string_view(fileName).substr(at + 1);
    if (const std::size_t open = key.find(u'['); open != std::u16string::npos) {
        if (const std::size_t close = key.find(u']', open + 1); close != std::u16string::npos)
            key.erase(open, close - open + 1);
    }
    std::vector<std::u16string> keys;
    while (!key.empty()) {
        keys.push_back(key);
        // The search starts at 1 to step over the leading dot; from 0 it would find that dot and
        // never shorten the key.
        const std::size_t next = key.find(u'.', 1);
        if (next == std::u16string::npos)
            break;
        key.erase(0, next);
        if (SameText(key, u".txt"))
            break;
    }
    return keys;
}

TIdentifyCookieObj::TIdentifyCookieObj(TIdentifyThread* thread) : TIdentifyObj(thread) {}

// Defined here because the header only declares TIECache, and destroying cache_ needs the complete
// type.
TIdentifyCookieObj::~TIdentifyCookieObj() = default;

std::vector<std::u16string> TIdentifyCookieObj::FindCookieFolders() {
    TAllUsers users;
    MapProfiles(users, AllUserProfiles);
    std::vector<std::u16string> found;
    // Paths are normalised and lower-cased before the comparison, so two profiles that share a
    // folder list it once. Missing folders are dropped.
    const auto keep = [&found](const std::u16string& path) {
        if (path.empty() || !WideDirectoryExists(path))
            return;
        const std::u16string folder = LowerText(NormalizePath(path));
        if (std::find(found.begin(), found.end(), folder) == found.end())
            found.push_back(folder);
    };
    // Covers all mapped profiles by their registry value; the other branch asks for the folder of
    // the one user named by UserSid, and an unknown SID gives no folder.
    if (AllUserProfiles || !OSVersion().IsNT()) {
        for (int i = 0; i < users.Count(); ++i) {
            TUserValue value;
            ReadUserValue(users.Items(i),
                          u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders",
                          uvString, value, u"Cookies");
            keep(value.AsString());
        }
    } else if (TAllUserItem* item = users.FindUser(UserSid)) {
        keep(UserFolderPath(*item, kCookiesFolderId));
    }
    std::vector<std::u16string> folders;
    const std::vector<std::u16string> drives = SplitList(Drives);
    const std::vector<std::u16string> exclusions = SplitList(Exclusions);
    for (const std::u16string& folder : found) {
        // Unless AnyDriveCookies is set, a folder must start with one of the listed drives; an
        // empty Drives then leaves nothing to sweep. Exclusions apply in both cases.
        if (!AnyDriveCookies && !StartsWithAny(folder, drives))
            continue;
        if (StartsWithAny(folder, exclusions))
            continue;
        folders.push_back(folder);
    }
    return folders;
}

// Rebuilds cache_ and cacheUrls_ for the given folders. They must end in a backslash, as the index
// file name is appended directly.
void TIdentifyCookieObj::ListCache(const std::vector<std::u16string>& folders) {
    std::vector<std::u16string> indexFiles;
    for (const std::u16string& folder : folders)
        indexFiles.push_back(folder + u"index.dat");
    cache_ = std::make_unique<TIECache>(std::move(indexFiles));
    // Set only when given, so that the cache otherwise keeps its own rule.
    if (CacheWriteBlocker)
        cache_->WriteBlocker = CacheWriteBlocker;
    cache_->SearchKind = TIECache::skCookies;
    cacheUrls_.clear();
    // Only URLs are noted during the enumeration. Entries are read again by URL later, and
    // deletions wait until the enumeration is over.
    cache_->OnEntry = [this](TIECache& cache, bool& stop) {
        if (Cancelled()) {
            stop = true;
            return;
        }
        cacheUrls_.push_back(cache.Entry().SourceUrl);
    };
    cache_->Enumerate(0);
}

void TIdentifyCookieObj::Identify(TTraceProvider* section, TFoundTraceList* list) {
    provider_ = dynamic_cast<TTraceCookieProvider*>(section);
    list_ = dynamic_cast<TFoundTraceCookieList*>(list);
    if (!provider_ || !list_)
        throw WideException(u"TIdentifyCookieObj.Identify: a cookie section and a cookie found "
                            u"list are needed");
    // Taken after the type checks and held to the end, so it covers the cache listing, the
    // matching and the removal of orphans.
    const std::lock_guard lock(gCookieSweep);
    std::int32_t count = 0;
    const std::vector<std::u16string> folders = FindCookieFolders();
    ListCache(folders);
    for (const std::u16string& folder : folders) {
        if (Cancelled())
            break;
        // The names are gathered and the search closed before any matching starts, which also
        // allows them to be sorted.
        std::vector<std::u16string> names;
        TWideSearchRec rec;
        if (WideFindFirst(folder + u"*.*", faAnyFile, rec) == 0) {
            do {
                // In a do loop, continue goes on to the WideFindNext condition, so a skipped entry
                // still advances the search.
                if (rec.Name.empty() || rec.Name[0] == u'.' || (rec.Attr & faVolumeID) ||
                    (rec.Attr & faDirectory))
                    continue;
                names.push_back(rec.Name);
            } while (WideFindNext(rec) == 0);
            WideFindClose(rec);
        }
        // In the order Windows lists a folder, whatever the host file system does.
        std::sort(names.begin(), names.end(), [](const std::u16string& a, const std::u16string& b) {
            return CompareText(a, b) < 0;
        });
        for (const std::u16string& name : names) {
            if (Cancelled())
                break;
            CheckCookieFile(name, folder, ++count);
        }
    }
    // Must follow the file loop: a URL still listed before then may belong to a file not yet
    // reached. After a cancel, RemoveOrphans stops at its own test.
    RemoveOrphans();
    cache_.reset();
    if (CounterRef)
        *CounterRef = count;
}

void TIdentifyCookieObj::CheckCookieFile(const std::u16string& fileName,
                                         const std::u16string& folder, std::int32_t count) {
    auto item = std::make_unique<TFoundTraceCookieItem>();
    item->CookieName = fileName;
    item->Location = folder;
    // A named variable because status keeps a bare pointer to its characters, which must live
    // through the Status call.
    const std::u16string text = folder + fileName;
    TStatusInfo status{count, text.c_str()};
    Status(&status);
    if (MatchCookie(*item) < 0)
        return;
    // The pointer is taken before the move, which leaves item empty; the found callback needs the
    // item once it is in the list.
    TFoundTraceCookieItem* added = item.get();
    const int total = list_->Add(std::move(item));
    TFoundInfo info{count, total};
    FoundTrace(added, &info);
}

// Fills the item from the matching record and returns the record's index, or returns -1 and leaves
// the item unchanged. Used by the sweep and by Verify.
int TIdentifyCookieObj::MatchCookie(TFoundTraceCookieItem& item) {
    const int index = FindCookieRecord(item.CookieName);
    if (index < 0)
        return -1;
    // Saved before Assign fills the item from the record, then written back, so that the item
    // names the real file and not the record's key.
    const std::u16string name = item.CookieName;
    const std::u16string location = NormalizePath(item.Location);
    const auto record = provider_->NewItem(index);
    item.Assign(*record);
    item.SpyLabel = LookupSpyLabel(item.SpyId, *provider_);
    item.CookieName = name;
    item.Location = location;
    item.Disposition = 0;
    if (!cache_)
        return index;
    // Both sides are compared in lower case. The first entry that names this file is claimed: it
    // is stored in the item and erased from the list, which keeps RemoveOrphans from considering
    // it.
    const std::u16string path = LowerText(location + name);
    for (auto url = cacheUrls_.begin(); url != cacheUrls_.end(); ++url) {
        if (cache_->ReadEntry(*url) == ERROR_SUCCESS &&
            LowerText(cache_->Entry().LocalFileName) == path) {
            item.CacheEntry = *url;
            cacheUrls_.erase(url);
            break;
        }
    }
    return index;
}

int TIdentifyCookieObj::FindCookieRecord(const std::u16string& fileName) {
    for (const std::u16string& key : CookieKeys(fileName))
        if (const int index = provider_->FindByName(key); index >= 0)
            return index;
    return -1;
}

void TIdentifyCookieObj::RemoveOrphans() {
    for (const std::u16string& url : cacheUrls_) {
        if (Cancelled())
            break;
        if (cache_->ReadEntry(url) != ERROR_SUCCESS)
            continue;
        const std::u16string local = cache_->Entry().LocalFileName;
        const std::u16string name = CookieFolderFileName(local, cache_->Entry().IndexFile);
        // Three conditions must hold before an entry is deleted: its file lies right in the
        // index's folder, its name matches a known cookie, and the file no longer exists.
        if (name.empty() || FindCookieRecord(name) < 0 || WideFileExists(local))
            continue;
        if (cache_->DeleteEntry(url) == ERROR_SUCCESS)
            ReportDebug(u"removed the cache entry of a deleted tracking cookie: " + url);
        else
            ReportWarning(FromUtf8(cache_->LastError()));
    }
}

// Repeats the name match for one item and refreshes its fields from the record. It lists the cache
// of that item's folder alone, adds nothing to a found list and removes no entries.
bool TIdentifyCookieObj::Verify(TFoundTraceItem* item, TTraceProvider* section) {
    auto* cookie = dynamic_cast<TFoundTraceCookieItem*>(item);
    provider_ = dynamic_cast<TTraceCookieProvider*>(section);
    if (!cookie || !provider_)
        return false;
    const std::lock_guard lock(gCookieSweep);
    ListCache({LowerText(NormalizePath(cookie->Location))});
    const bool matched = MatchCookie(*cookie) >= 0;
    cache_.reset();
    return matched;
}

} // namespace vm
