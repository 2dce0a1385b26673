// The cookie stage: the cookie files of the users' cookie folders are looked up by a
// domain key made from their names; hits are reported with the browser cache entry
// that names the file. Cache entries of known tracking cookies whose file is gone are
// removed from the cache index.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/IdentifyClasses.h"

namespace vm {

class TFoundTraceCookieItem;
class TFoundTraceCookieList;
class TIECache;
class TTraceCookieProvider;

// The keys a cookie file name is looked up by, in order: the name after the first "@"
// with a "." in front and its first "[...]" removed, then shortened at each further "."
// (never to ".txt" alone). "user@cdn.ads.example[1].txt" gives .cdn.ads.example.txt,
// .ads.example.txt, .example.txt.
std::vector<std::u16string> CookieKeys(const std::u16string& fileName);

// The name of a cache entry's local file when that file lies right in the folder of the
// entry's index file; empty otherwise.
std::u16string CookieFolderFileName(const std::u16string& localFile,
                                    const std::u16string& indexFile);

class TIdentifyCookieObj : public TIdentifyObj {
public:
    explicit TIdentifyCookieObj(TIdentifyThread* thread = nullptr);
    ~TIdentifyCookieObj() override;

    // Sweeps the cookie folders with the cookie section, adding hits to list (a cookie
    // list); one cookie sweep at a time per process.
    void Identify(TTraceProvider* section, TFoundTraceList* list) override;
    // Whether a cookie item still names a known tracking cookie; false for anything else.
    bool Verify(TFoundTraceItem* item, TTraceProvider* section) override;

    // The cookie folders to sweep: lower-case, normalised, each once.
    std::vector<std::u16string> FindCookieFolders();

    bool AllUserProfiles = false;
    std::u16string UserSid;
    std::u16string Exclusions; // comma-separated folders
    std::u16string Drives;     // comma-separated drive roots ("C:\,D:\")
    bool AnyDriveCookies = false;
    // Asked before the cache index is changed (the target's rule unless set).
    std::function<std::string()> CacheWriteBlocker;

private:
    void ListCache(const std::vector<std::u16string>& folders);
    void CheckCookieFile(const std::u16string& fileName, const std::u16string& folder,
                         std::int32_t count);
    int MatchCookie(TFoundTraceCookieItem& item);
    int FindCookieRecord(const std::u16string& fileName);
    void RemoveOrphans();

    TTraceCookieProvider* provider_ = nullptr;
    TFoundTraceCookieList* list_ = nullptr;
    std::unique_ptr<TIECache> cache_;
    // The cookie URLs of the cache not yet tied to a cookie file found.
    std::vector<std::u16string> cacheUrls_;
};

} // namespace vm
