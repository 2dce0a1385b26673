// The URL cache index: reading the generator's indexes, deleting an entry as the
// browser does, damaged indexes (truncated, looping hash chains) and refused changes.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/ByteReader.h"
#include "platform/IECache.h"
#include "platform/Unicode.h"
#include "tests/support/IndexDat.h"
#include "tests/support/TestTarget.h"

namespace vm {
namespace {

// A cookie, a history entry, a content entry in the second cache directory, a redirect.
const char* const kSpec = R"({"directories": ["ABCD1234", "EFGH5678"],
 "entries": [
  {"url": "Cookie:user@ads.example/", "file": "user@ads.example[1].txt", "dir": 254,
   "flags": 1048577, "size": 100, "hits": 4},
  {"url": "Visited: user@http://www.example.com/", "dir": 254, "flags": 2097153},
  {"url": "http://www.example.com/logo.gif", "file": "logo[1].gif", "dir": 1, "flags": 1,
   "size": 2048, "headers": "HTTP/1.1 200 OK\r\n", "extension": "gif"},
  {"redirect": "http://example.com/"}]})";

// Copies by length, so zero bytes inside the text survive, as in the zero-padded input of
// WhatIsNoIndexIsRefused.
std::vector<std::uint8_t> Bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

// Keeps the index's record order and marks redirects with "REDR ", so that one vector comparison
// checks kind, URL and order together.
std::vector<std::string> Urls(const TCacheIndex& index) {
    std::vector<std::string> urls;
    for (const auto& r : index.Records)
        urls.push_back((r.Redirect ? "REDR " : "") + r.Url);
    return urls;
}

// Each test gets its own freshly generated index.dat, so a test may change or damage the file
// without touching another's.
class CacheIndex : public ::testing::Test {
protected:
    // The body runs after the member initialisers, so file_ already holds its path when the index
    // is written there.
    CacheIndex() { test::MakeIndexDat(file_, kSpec); }
    // Goes back to the disk on each call, which is what lets a test compare the bytes before and
    // after a change.
    std::vector<std::uint8_t> Read() const { return Bytes(test::ReadFile(file_)); }
    // Must stay declared before file_, whose initialiser uses it: members are initialised in
    // declaration order.
    test::ScratchDir dir_;
    std::string file_ = dir_ / "index.dat";
};

TEST_F(CacheIndex, ReadsEveryRecordKind) {
    const TCacheIndex index = ParseCacheIndex(Read());
    EXPECT_FALSE(index.Damaged());
    EXPECT_EQ(index.Directories, (std::vector<std::string>{"ABCD1234", "EFGH5678"}));
    EXPECT_EQ(Urls(index), (std::vector<std::string>{
                               "Cookie:user@ads.example/", "Visited: user@http://www.example.com/",
                               "http://www.example.com/logo.gif", "REDR http://example.com/"}));
    // Records come in the order of kSpec, so 0 is the cookie and 2 is the image.
    const TCacheRecord& cookie = index.Records[0];
    EXPECT_EQ(cookie.FileName, "user@ads.example[1].txt");
    // The cookie's "dir" of 254 names no cache directory, so the name stays empty. The image's
    // "dir" of 1 picks the second entry, EFGH5678.
    EXPECT_EQ(cookie.Directory, "");
    // The 1048577 in kSpec is 0x100001, which is two flag bits.
    EXPECT_EQ(cookie.Flags, kCookieCacheEntry | kNormalCacheEntry);
    EXPECT_EQ(cookie.Size, 100u);
    EXPECT_EQ(cookie.Hits, 4u);
    const TCacheRecord& content = index.Records[2];
    EXPECT_EQ(content.Directory, "EFGH5678");
    EXPECT_EQ(content.Headers, "HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(content.Extension, "gif");
}

// Even skAll expects three entries from the four records: the redirect is parsed into the index
// but is not handed to OnEntry.
TEST_F(CacheIndex, SearchKindsAndLocalFiles) {
    struct Case {
        std::uint8_t kind;
        std::vector<std::string> entries; // url|local file
    };
    const std::u16string folder = FromUtf8(dir_.Path()) + u"/";
    // A local name is the index's own folder, then the cache directory and a backslash, then the
    // file. The cookie has no directory and so lies beside index.dat, and the history entry has no
    // file and gives an empty name.
    const std::string host = dir_.Path() + "/";
    const std::vector<Case> cases = {
        {TIECache::skAll,
         {"Cookie:user@ads.example/|" + host + "user@ads.example[1].txt",
          "Visited: user@http://www.example.com/|",
          "http://www.example.com/logo.gif|" + host + "EFGH5678\\logo[1].gif"}},
        {TIECache::skCookies, {"Cookie:user@ads.example/|" + host + "user@ads.example[1].txt"}},
        {TIECache::skHistory, {"Visited: user@http://www.example.com/|"}},
    };
    for (const auto& c : cases) {
        // A new cache for each kind, so that no state of an earlier listing, such as StopFlag,
        // carries over.
        TIECache cache({FromUtf8(file_)});
        cache.SearchKind = c.kind;
        std::vector<std::string> seen;
        // The stop argument is left alone here, so the listing runs to its end.
        cache.OnEntry = [&](TIECache& self, bool&) {
            seen.push_back(U8(self.Entry().SourceUrl) + "|" + U8(self.Entry().LocalFileName));
        };
        cache.Enumerate();
        EXPECT_EQ(seen, c.entries) << int(c.kind);
    }
}

TEST_F(CacheIndex, StopFlagEndsTheListingAtOnce) {
    TIECache cache({FromUtf8(file_)});
    int calls = 0;
    // This assigns the result of the comparison: false on the first call, true on the second.
    // Three entries could be listed, so a count of 2 shows that the third is not delivered.
    cache.OnEntry = [&](TIECache&, bool& stop) { stop = ++calls == 2; };
    cache.Enumerate();
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(cache.StopFlag);
}

TEST_F(CacheIndex, DeleteUpdatesHashRecordAndBitmap) {
    const auto before = Read();
    const TCacheIndex index = ParseCacheIndex(before);
    // Parsed from the bytes before the deletion, because the offset and block count are needed
    // below, when the record is gone from the index.
    const TCacheRecord cookie = index.Records[0];
    TIECache cache({FromUtf8(file_)});
    // An empty string means that nothing forbids the write; a text would be the reason for a
    // refusal, as in RefusedChangesLeaveTheIndexAlone.
    cache.WriteBlocker = [] { return std::string(); };
    ASSERT_EQ(cache.DeleteEntry(u"Cookie:user@ads.example/"), ERROR_SUCCESS) << cache.LastError();
    const auto after = Read();
    const TCacheIndex changed = ParseCacheIndex(after);
    EXPECT_FALSE(changed.Damaged());
    EXPECT_EQ(Urls(changed), (std::vector<std::string>{"Visited: user@http://www.example.com/",
                                                       "http://www.example.com/logo.gif",
                                                       "REDR http://example.com/"}));
    const TByteReader was{std::span<const std::uint8_t>(before)},
        now{std::span<const std::uint8_t>(after)};
    // The header's count of allocated blocks falls by as many blocks as the record took.
    EXPECT_EQ(now.U32(0x28, "allocated"), was.U32(0x28, "allocated") - cookie.Blocks);
    // The first four bytes of the freed record are overwritten with this marker.
    EXPECT_EQ(now.U32(cookie.Offset, "record"), 0x0BADF00Du);
    // Bitmap bits are numbered from the first block at kCacheBlocksStart, not from the start of
    // the file.
    const std::size_t block = (cookie.Offset - kCacheBlocksStart) / kCacheBlockSize;
    for (std::size_t b = block; b < block + cookie.Blocks; ++b) {
        // Block b is bit b % 8 of byte b / 8: block 10 is mask 4 in byte 1. Checking that the bit
        // was set before keeps the next check from passing on a block that had been free all
        // along.
        EXPECT_TRUE(was.U8(kCacheBitmapOffset + b / 8, "bitmap") & (1u << (b % 8)));
        EXPECT_FALSE(now.U8(kCacheBitmapOffset + b / 8, "bitmap") & (1u << (b % 8)));
    }
    // Nothing outside the header, the bitmap, the hash table and the record changed.
    const std::size_t hashEnd = was.U32(0x20, "hash") + 32 * kCacheBlockSize;
    // The header, the bitmap and the hash table lie below hashEnd and may differ, so the
    // comparison starts there and skips only the record's own blocks.
    for (std::size_t i = hashEnd; i < before.size(); ++i) {
        if (i < cookie.Offset || i >= cookie.Offset + cookie.Blocks * kCacheBlockSize) {
            ASSERT_EQ(before[i], after[i]) << "offset " << i;
        }
    }
    // Deleting a content entry also lowers its directory's file count and the cache size.
    ASSERT_EQ(cache.DeleteEntry(u"http://www.example.com/logo.gif"), ERROR_SUCCESS);
    const std::string lastBytes = test::ReadFile(file_);
    const TByteReader last(lastBytes);
    // The value in "was" dates from before both deletions, so a drop of exactly 2048, the image's
    // size, also shows that deleting the 100-byte cookie left the cache size alone.
    EXPECT_EQ(last.U64(0x38, "cache size"), was.U64(0x38, "cache size") - 2048);
    // Directory entries are 12 bytes apart from 0x4C on, so this is the file count of the second
    // one, EFGH5678.
    EXPECT_EQ(last.U32(0x4C + 12, "files"), was.U32(0x4C + 12, "files") - 1);
    EXPECT_EQ(cache.DeleteEntry(u"Cookie:user@ads.example/"), ERROR_FILE_NOT_FOUND);
}

TEST_F(CacheIndex, DamagedIndexesAreListedAsFarAsTheyGoAndNeverChanged) {
    struct Case {
        std::string damage;
        std::string warning;
        std::size_t records;
    };
    // 20836 is 0x5164, which cuts the file 100 bytes into the record at 0x5100 and leaves one
    // whole record before it. 16400 is 0x4010, just 16 bytes into the hash table, so no record can
    // be found. The looping chain still yields all four records, each listed once.
    const std::vector<Case> cases = {
        // The first records lie in the first blocks after the hash table.
        {R"({"truncate": 20836})", "the record at offset 0x5100 runs past the end", 1},
        {R"({"truncate": 16400})", "the hash table at offset 0x4000 runs past the end", 0},
        {R"({"loop": true})", "the hash table chain loops back to offset 0x4000", 4},
    };
    for (const auto& c : cases) {
        std::string spec = kSpec;
        // The last brace closes the whole spec, so the damage becomes one more member of the same
        // JSON object.
        spec.insert(spec.rfind('}'), ", \"damage\": " + c.damage);
        test::MakeIndexDat(file_, spec);
        const auto before = Read();
        const TCacheIndex index = ParseCacheIndex(before);
        ASSERT_TRUE(index.Damaged()) << c.damage;
        EXPECT_TRUE(std::any_of(index.Warnings.begin(), index.Warnings.end(),
                                [&](const std::string& w) { return w.find(c.warning) != w.npos; }))
            << c.damage << ": " << index.Warnings.back();
        EXPECT_EQ(index.Records.size(), c.records) << c.damage;
        TIECache cache({FromUtf8(file_)});
        // Writing is allowed here, so a refusal can only come from the damage.
        cache.WriteBlocker = [] { return std::string(); };
        if (c.records > 0) {
            EXPECT_EQ(cache.DeleteEntry(u"Cookie:user@ads.example/"), ERROR_INVALID_DATA);
            EXPECT_NE(cache.LastError().find("damaged"), std::string::npos) << cache.LastError();
        }
        EXPECT_EQ(Read(), before) << c.damage;
    }
}

TEST(CacheIndexBytes, WhatIsNoIndexIsRefused) {
    // Nothing at all, a signature with nothing after it, enough bytes without a signature, and
    // enough bytes with another version number.
    const std::vector<std::string> inputs = {
        "", "Client UrlCache MMF Ver 5.2", std::string(0x250, 'x'),
        "Client UrlCache MMF Ver 4.7" + std::string(0x250, '\0')};
    for (const auto& input : inputs)
        EXPECT_THROW(ParseCacheIndex(Bytes(input)), EByteReadError) << input.substr(0, 30);
}

TEST_F(CacheIndex, RefusedChangesLeaveTheIndexAlone) {
    const auto before = Read();
    TIECache cache({FromUtf8(file_)});
    cache.WriteBlocker = [] { return std::string("the target is only read"); };
    // The blocker's text turns into an access error, and LastError carries both that text and the
    // name of the index.
    EXPECT_EQ(cache.DeleteEntry(u"Cookie:user@ads.example/"), ERROR_ACCESS_DENIED);
    EXPECT_NE(cache.LastError().find("the target is only read"), std::string::npos);
    EXPECT_NE(cache.LastError().find("index.dat"), std::string::npos);
    EXPECT_EQ(Read(), before);
}

} // namespace
} // namespace vm
