// The registry stage: every registry trace record (a root key, a key path, a value name
// and expected data, each exact or a prefix as the record's flags say) is tested against
// the target's registry; per-user records once in every user profile's hive. The
// registry operations here are shared with the file-reference stage.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/IdentifyClasses.h"
#include "platform/WinTypes.h"

namespace vm {

class TAllUsers;
class TFoundTraceRegItem;
class TFoundTraceRegList;

// The registry flags byte of a registry record.
inline constexpr std::uint8_t kRegFlagBit1 = 0x02;   // carried into the found item
inline constexpr std::uint8_t kRegExactKey = 0x04;   // else the last key component is a prefix
inline constexpr std::uint8_t kRegExactValue = 0x08; // else the value name is a prefix
inline constexpr std::uint8_t kRegExactData = 0x10;  // else the data must contain the text

// The listings of the keys a stage has looked at, kept while the stage runs: many
// records name the same keys, and most name keys that do not exist, which the cached
// listing of a parent tells without opening them. Values are still read from the
// registry itself.
class TRegistryListings {
public:
    struct TListing {
        bool opened = false;                 // the key opened; the lists are empty otherwise
        std::vector<std::u16string> subkeys; // as the registry lists them
        std::unordered_set<std::u16string> lowerSubkeys;
        std::vector<std::u16string> values;
        std::unordered_set<std::u16string> lowerValues;
    };
    // The key's subkeys and values, listed on the first call for the key.
    const TListing& Listing(HKEY root, std::u16string_view keyPath);
    // False only when the listing of an ancestor shows that the key does not exist.
    bool MayExist(HKEY root, std::u16string_view keyPath);
    // The value read as text, once per value; nothing when the key does not open or the
    // value is missing or not text.
    const std::optional<std::u16string>& ValueText(HKEY root, std::u16string_view keyPath,
                                                   const std::u16string& valueName);

private:
    // Keys are known by their root and lower-case path ("2|software\\x").
    struct THash {
        using is_transparent = void;
        std::size_t operator()(std::u16string_view id) const {
            return std::hash<std::u16string_view>()(id);
        }
    };
    template <class T> using TById = std::unordered_map<std::u16string, T, THash, std::equal_to<>>;

    const TListing& ListingOf(std::u16string_view id, HKEY root);
    bool MayExistId(std::u16string_view id, HKEY root);

    TById<TListing> keys_;
    TById<bool> exists_;
    TById<std::optional<std::u16string>> texts_; // key id, a zero unit, lower-case name
};

// The subkeys of keyPath's parent whose names start with its last component (letter
// case ignored), each as "parent\name", in the order the registry lists them. Nothing
// when the path is empty or the parent does not open. A path with a closing backslash,
// as the definitions store them, has an empty last component: every subkey of the key.
void ExpandKeyPattern(HKEY root, const std::u16string& keyPath, std::vector<std::u16string>& out,
                      TRegistryListings* listings = nullptr);
// The value names of the key that start with the pattern (letter case ignored); nothing
// for an empty key path or pattern, or a key that does not open.
void ExpandValuePattern(HKEY root, const std::u16string& keyPath, const std::u16string& pattern,
                        std::vector<std::u16string>& out, TRegistryListings* listings = nullptr);
// Without expected data: the key exists and, for a value name, has that value. With it:
// the value's text equals it (exactData) or contains it, letter case ignored. Values
// that are missing or cannot be read as text do not match.
bool MatchRegistryValue(HKEY root, const std::u16string& keyPath, const std::u16string& valueName,
                        bool exactData, const std::u16string& expected,
                        TRegistryListings* listings = nullptr);

// A key path without its closing backslashes, for comparing keys however they are written.
std::u16string WithoutClosingBackslashes(const std::u16string& path);
// The status text of a record: the key path with a closing backslash, then the value name.
std::u16string RecordStatusText(const std::u16string& keyPath, const std::u16string& valueName);
// Where a per-user record is tested inside one profile's hive under HKEY_USERS.
std::u16string ProfileKeyPath(const std::u16string& profileKeyName, const std::u16string& keyPath);
// The profiles a registry stage sweeps: all of them (loading hives) only for an
// administrator asked for every profile, else those logged on.
void MapProfiles(TAllUsers& users, bool allUserProfiles);

class TIdentifyRegistryObj : public TIdentifyObj {
public:
    using TIdentifyObj::TIdentifyObj;

    // Tests every record of the registry section, adding hits to list (a registry list).
    void Identify(TTraceProvider* section, TFoundTraceList* list) override;
    // Finds the first record naming the item's root, key and value (and data for a value)
    // and takes its spy, kind and id; false for anything but a registry item.
    bool Verify(TFoundTraceItem* item, TTraceProvider* section) override;

    bool AllUserProfiles = false;

private:
    struct TRecord {
        int index;
        std::u16string keyPath;
        std::u16string valueName;
        std::u16string valueData;
        std::uint8_t flags;
        std::u16string statusText;
    };
    void TestRecord(TTraceProvider& section, TFoundTraceRegList& list, const TRecord& record,
                    HKEY root, const std::u16string& keyPath);

    std::int32_t counter_ = 0;
    std::int64_t total_ = 0;
    TRegistryListings listings_;
};

} // namespace vm
