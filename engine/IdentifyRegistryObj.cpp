/*
 * Sweeps the registry for trace records and matches found items back to records. Identify turns a
 * per-user record into one test per mapped profile under HKEY_USERS; TestRecord expands prefixes
 * into real key and value names, puts each pair to MatchRegistryValue and adds the hits to the
 * list. These lookups share one TRegistryListings, replaced when a run starts, so within a run a
 * key is listed at most once. The free functions read the registry directly when given no cache.
 * Verify goes the other way, comparing an item with the section's records without opening a key.
 */
#include "engine/IdentifyRegistryObj.h"

#include "defstore/FoundTraceList.h"
#include "defstore/TraceReg.h"
#include "platform/BaseRegistry.h"
#include "platform/Exceptions.h"
#include "platform/MapAllUsers.h"
#include "platform/Unicode.h"
#include "platform/WideClasses.h"
#include "platform/WideSysUtils.h"

namespace vm {

namespace {

// The result is a view into the caller's text, so that text must outlive it. A path of nothing but
// backslashes gives an empty view.
std::u16string_view WithoutLeadingBackslashes(std::u16string_view path) {
    const std::size_t start = path.find_first_not_of(u'\\');
    return start == std::u16string_view::npos ? std::u16string_view() : path.substr(start);
}

std::u16string_view Trimmed(std::u16string_view path) {
    path = WithoutLeadingBackslashes(path);
    while (!path.empty() && path.back() == u'\\')
        path.remove_suffix(1);
    return path;
}

// A fresh read-only registry object on root\path; null when the key does not open.
std::unique_ptr<TBaseRegistry> OpenReadOnly(HKEY root, std::u16string_view path) {
    // Callers may pass a path with or without leading backslashes, as ExpandKeyPattern and the
    // records do; it is opened with exactly one. An empty path becomes "\", the root key itself.
    path = WithoutLeadingBackslashes(path);
    auto registry = CreateRegistry(KEY_READ);
    registry->SetRootKey(root);
    std::u16string absolute = u"\\";
    absolute += path;
    if (!registry->OpenKeyReadOnly(absolute))
        return nullptr;
    return registry;
}

// An empty part is found at position 0 of any text, so MatchRegistryValue settles empty expected
// data before it gets here.
bool ContainsText(const std::u16string& text, const std::u16string& part) {
    return UpperText(text).find(UpperText(part)) != std::u16string::npos;
}

// The cache key: one character from the root's low byte, a bar, then the trimmed lower-case path.
// HKEY_LOCAL_MACHINE (0x80000002) with "\Software\X\" gives "2|software\x". ListingOf and
// MayExistId rely on the prefix being exactly two units long.
std::u16string KeyId(HKEY root, std::u16string_view keyPath) {
    std::u16string id(1, static_cast<char16_t>(u'0' + (root & 0xFF)));
    id += u'|';
    id += LowerText(Trimmed(keyPath));
    return id;
}

} // namespace

const TRegistryListings::TListing& TRegistryListings::Listing(HKEY root,
                                                              std::u16string_view keyPath) {
    return ListingOf(KeyId(root, keyPath), root);
}

const TRegistryListings::TListing& TRegistryListings::ListingOf(std::u16string_view id, HKEY root) {
    if (const auto it = keys_.find(id); it != keys_.end())
        return it->second;
    // The entry is made before the key is opened, so a key that does not open is remembered too,
    // with opened false and empty lists. References to unordered_map elements survive later
    // insertions, which lets callers keep the returned listing while other keys are added.
    TListing& listing = keys_[std::u16string(id)];
    // One open per key gives both lists; the registry ignores letter case.
    const auto registry = OpenReadOnly(root, id.substr(2));
    listing.opened = registry != nullptr;
    if (registry) {
        TWideStringList names;
        registry->GetKeyNames(names);
        for (int i = 0; i < names.Count(); ++i) {
            listing.subkeys.push_back(names.Get(i));
            listing.lowerSubkeys.insert(LowerText(names.Get(i)));
        }
        registry->GetValueNames(names);
        for (int i = 0; i < names.Count(); ++i) {
            listing.values.push_back(names.Get(i));
            listing.lowerValues.insert(LowerText(names.Get(i)));
        }
    }
    return listing;
}

bool TRegistryListings::MayExist(HKEY root, std::u16string_view keyPath) {
    return MayExistId(KeyId(root, keyPath), root);
}

// Works from the root downwards by recursion: a key may exist if its parent may and the parent's
// listing names it. For "2|software\x\y" the root is listed first, then "2|software", then
// "2|software\x"; the first missing name ends the search, and nothing below it is opened.
bool TRegistryListings::MayExistId(std::u16string_view id, HKEY root) {
    if (id.size() <= 2)
        return true; // the root itself
    if (const auto it = exists_.find(id); it != exists_.end())
        return it->second;
    const std::size_t slash = id.rfind(u'\\');
    // Splits off the last component. "2|software\x" has its backslash at 10, giving parent
    // "2|software" and name "x"; "2|software" has none, so the cut falls after the prefix, giving
    // parent "2|" and name "software".
    const std::size_t cut = slash == std::u16string_view::npos || slash < 2 ? 2 : slash;
    const std::u16string_view parent = id.substr(0, cut);
    const std::u16string name(id.substr(cut == 2 ? 2 : cut + 1));
    bool result = false;
    if (MayExistId(parent, root)) {
        const TListing& listing = ListingOf(parent, root);
        // A parent that cannot be listed tells nothing about its subkeys.
        result = !listing.opened || listing.lowerSubkeys.count(name) > 0;
    }
    // Negative answers are kept as well, so further records below the same missing key are settled
    // from this map.
    exists_.emplace(std::u16string(id), result);
    return result;
}

const std::optional<std::u16string>& TRegistryListings::ValueText(HKEY root,
                                                                  std::u16string_view keyPath,
                                                                  const std::u16string& valueName) {
    std::u16string id = KeyId(root, keyPath);
    // The zero unit keeps the path and the value name apart: key "a" with value "bc" and key "ab"
    // with value "c" would otherwise share one entry.
    id += u'\0';
    id += LowerText(valueName);
    if (const auto it = texts_.find(id); it != texts_.end())
        return it->second;
    // Creates an empty entry before reading, so a missing or unreadable value is cached as no text
    // and is not tried again during the run.
    std::optional<std::u16string>& text = texts_[id];
    const auto registry = OpenReadOnly(root, keyPath);
    if (registry && registry->ValueExists(valueName)) {
        try {
            text = registry->ReadString(valueName);
        } catch (const WideException&) {
            // not a string, or unreadable: no text
        }
    }
    return text;
}

// Splits at the last backslash: "Software\Foo" looks through the subkeys of "Software" and yields,
// say, "Software\Foobar", while "Software\Foo\" yields every named subkey of "Software\Foo". A
// path without a backslash searches the root's own subkeys, and its results begin with a
// backslash, which KeyId and OpenReadOnly strip.
void ExpandKeyPattern(HKEY root, const std::u16string& keyPath, std::vector<std::u16string>& out,
                      TRegistryListings* listings) {
    const std::size_t slash = keyPath.rfind(u'\\');
    const std::u16string parent = slash == std::u16string::npos ? u"" : keyPath.substr(0, slash);
    const std::u16string component =
        slash == std::u16string::npos ? keyPath : keyPath.substr(slash + 1);
    // Both parts are empty for "" and for "\"; without this return the empty prefix would match
    // every subkey of the root.
    if (parent.empty() && component.empty())
        return;
    const auto add = [&](const std::u16string& name) {
        // A subkey that could not be listed has no name to open.
        if (!name.empty() && StartsWithText(component, name))
            out.push_back(parent + u"\\" + name);
    };
    if (listings) {
        // Asking MayExist first spares an attempt to open a parent whose absence an ancestor's
        // listing already shows.
        if (!listings->MayExist(root, parent))
            return;
        for (const std::u16string& name : listings->Listing(root, parent).subkeys)
            add(name);
        return;
    }
    const auto registry = OpenReadOnly(root, parent);
    if (!registry)
        return;
    TWideStringList names;
    registry->GetKeyNames(names);
    for (int i = 0; i < names.Count(); ++i)
        add(names.Get(i));
}

void ExpandValuePattern(HKEY root, const std::u16string& keyPath, const std::u16string& pattern,
                        std::vector<std::u16string>& out, TRegistryListings* listings) {
    // An empty pattern is a prefix of every name, but here it selects none. A record about a key
    // alone therefore needs the exact-value flag to be tested at all.
    if (keyPath.empty() || pattern.empty())
        return;
    if (listings) {
        if (!listings->MayExist(root, keyPath))
            return;
        for (const std::u16string& name : listings->Listing(root, keyPath).values)
            if (StartsWithText(pattern, name))
                out.push_back(name);
        return;
    }
    const auto registry = OpenReadOnly(root, keyPath);
    if (!registry)
        return;
    TWideStringList names;
    registry->GetValueNames(names);
    for (int i = 0; i < names.Count(); ++i) {
        const std::u16string name = names.Get(i);
        if (StartsWithText(pattern, name))
            out.push_back(name);
    }
}

// The cached and the direct branch must give the same answers; a change to the matching rules
// belongs in both.
bool MatchRegistryValue(HKEY root, const std::u16string& keyPath, const std::u16string& valueName,
                        bool exactData, const std::u16string& expected,
                        TRegistryListings* listings) {
    if (listings) {
        if (!listings->MayExist(root, keyPath))
            return false;
        const auto& listing = listings->Listing(root, keyPath);
        // MayExist also says true when the parent could not be listed, so only the key's own
        // listing proves that it opened.
        if (!listing.opened)
            return false;
        // An empty value name counts as listed because the key's existence is all that is asked
        // when no data is expected. With data expected, ValueText still has to find a value under
        // the empty name.
        const bool listed =
            valueName.empty() || listing.lowerValues.count(LowerText(valueName)) > 0;
        if (expected.empty() || !listed)
            return listed;
        const auto& text = listings->ValueText(root, keyPath, valueName);
        // With expected text "bad", a value "C:\Bad\x.dll" matches when containment is enough but
        // not when exactData is set. An empty optional, for a missing or unreadable value, never
        // matches.
        return text && (exactData ? SameText(*text, expected) : ContainsText(*text, expected));
    }
    const auto registry = OpenReadOnly(root, keyPath);
    if (!registry)
        return false;
    if (expected.empty())
        return valueName.empty() || registry->ValueExists(valueName);
    if (!registry->ValueExists(valueName))
        return false;
    std::u16string text;
    try {
        text = registry->ReadString(valueName);
    } catch (const WideException&) {
        return false; // not a string, or unreadable
    }
    return exactData ? SameText(text, expected) : ContainsText(text, expected);
}

std::u16string WithoutClosingBackslashes(const std::u16string& path) {
    std::size_t end = path.size();
    while (end > 0 && path[end - 1] == u'\\')
        --end;
    return path.substr(0, end);
}

std::u16string RecordStatusText(const std::u16string& keyPath, const std::u16string& valueName) {
    return WideIncludeTrailingBackslash(keyPath) + valueName;
}

// Joins with a single backslash whichever way the record is written: profile "P" with "Software\X"
// or "\Software\X" gives "P\Software\X". A closing backslash is kept, since ExpandKeyPattern gives
// it meaning.
std::u16string ProfileKeyPath(const std::u16string& profileKeyName, const std::u16string& keyPath) {
    if (!keyPath.empty() && keyPath.front() == u'\\')
        return profileKeyName + keyPath;
    return profileKeyName + u"\\" + keyPath;
}

void MapProfiles(TAllUsers& users, bool allUserProfiles) {
    // Unloaded profiles are skipped unless both conditions hold. The setting has to precede Map,
    // which does the sweep of profiles.
    users.SetSkipUnloaded(!(allUserProfiles && IsAdministrator()));
    users.Map();
}

void TIdentifyRegistryObj::Identify(TTraceProvider* section, TFoundTraceList* list) {
    auto* provider = dynamic_cast<TTraceRegProvider*>(section);
    auto* found = dynamic_cast<TFoundTraceRegList*>(list);
    // A failed cast and a null argument both end here, before any state of the previous run is
    // touched.
    if (!provider || !found)
        throw WideException(u"TIdentifyRegistryObj.Identify: a registry section and a registry "
                            u"found list are needed");
    TAllUsers users;
    MapProfiles(users, AllUserProfiles);
    counter_ = 0;
    // Starts with an empty cache, because keys may have changed since an earlier run and old
    // listings would hide that.
    listings_ = TRegistryListings();
    // Only this stage adds to the list while it runs.
    total_ = found->TotalCount();
    const int count = provider->Count();
    // Cancelling is checked between records and between profiles; a TestRecord call already begun
    // runs to its end. The counter is still handed out afterwards.
    for (int i = 0; i < count && !Cancelled(); ++i) {
        const auto item = provider->NewItem(i);
        // The key path as stored, closing backslash included: without the exact-key flag
        // that makes every subkey of the named key a candidate.
        TRecord record{i,
                       item->Text(fields::Registry::KeyPath),
                       item->Text(fields::Registry::ValueName),
                       item->Text(fields::Registry::ValueData),
                       item->GetRegistryFlags(fields::Registry::RegFlags),
                       {}};
        // Built once per record and kept in it, because the status passed on by TestRecord holds
        // only a pointer to this text.
        record.statusText = RecordStatusText(record.keyPath, record.valueName);
        const HKEY root = item->RootKey();
        if (root == HKEY_CURRENT_USER) {
            for (int p = 0; p < users.Count() && !Cancelled(); ++p)
                TestRecord(*provider, *found, record, HKEY_USERS,
                           ProfileKeyPath(users.Items(p).KeyName(), record.keyPath));
        } else {
            TestRecord(*provider, *found, record, root, record.keyPath);
        }
    }
    if (CounterRef)
        *CounterRef = counter_;
}

void TIdentifyRegistryObj::TestRecord(TTraceProvider& section, TFoundTraceRegList& list,
                                      const TRecord& record, HKEY root,
                                      const std::u16string& keyPath) {
    // An exact key goes into the list without a check that it exists; MatchRegistryValue turns a
    // missing one down.
    std::vector<std::u16string> keys;
    if (record.flags & kRegExactKey)
        keys.push_back(keyPath);
    else
        ExpandKeyPattern(root, keyPath, keys, &listings_);
    for (const std::u16string& key : keys) {
        std::vector<std::u16string> names;
        if (record.flags & kRegExactValue)
            names.push_back(record.valueName);
        else
            ExpandValuePattern(root, key, record.valueName, names, &listings_);
        for (const std::u16string& name : names) {
            // Counts candidate pairs of key and value name, matching or not, rather than records:
            // a prefix that expands to three keys with one exact value name adds 3.
            ++counter_;
            TStatusInfo status{counter_, record.statusText.c_str()};
            Status(&status);
            if (!MatchRegistryValue(root, key, name, (record.flags & kRegExactData) != 0,
                                    record.valueData, &listings_))
                continue;
            auto& provider = static_cast<TTraceRegProvider&>(section);
            const auto trace = provider.NewItem(record.index);
            auto hit = std::make_unique<TFoundTraceRegItem>();
            // Assign comes first: SpyId is needed for the label lookup, and the fields set below
            // replace the record's pattern with the concrete key, name and root that matched.
            hit->Assign(*trace);
            hit->SpyLabel = LookupSpyLabel(hit->SpyId, section);
            hit->KeyPath = key;
            hit->ValueName = name;
            hit->RootKey = root;
            // The record's expected data, not the text read from the registry; Verify compares
            // this field with the records' data.
            hit->ValueData = record.valueData;
            hit->FlagBit1 = (record.flags & kRegFlagBit1) != 0;
            hit->AuxText = trace->Text(fields::Registry::Text);
            hit->UpdateExtraCount();
            constexpr std::uint8_t exact = kRegExactKey | kRegExactValue | kRegExactData;
            // The three exact flags make 0x1C. Flags 0x1E contain them all and give 2; flags 0x0C
            // lack exact data and give 1.
            hit->Disposition = (record.flags & exact) == exact ? 2 : 1;
            // The pointer is taken before the move below empties hit; FoundTrace needs it once the
            // list owns the item.
            TFoundTraceRegItem* added = hit.get();
            // The list's whole count after the addition (items and their sub-entries),
            // kept here: recounting the list for every hit would grow with its square.
            total_ += 1 + hit->ExtraCount;
            list.Add(std::move(hit));
            TFoundInfo info{record.index, static_cast<std::int32_t>(total_)};
            FoundTrace(added, &info);
        }
    }
}

bool TIdentifyRegistryObj::Verify(TFoundTraceItem* item, TTraceProvider* section) {
    auto* found = dynamic_cast<TFoundTraceRegItem*>(item);
    auto* provider = dynamic_cast<TTraceRegProvider*>(section);
    if (!found || !provider)
        return false;
    // Cleared before the search, so an item that matches no record does not keep the identity it
    // came with.
    found->SpyId = 0;
    found->TraceId = 0;
    found->Kind = kItemKindRegistry;
    // Key paths compare without their closing backslash: items of other stages name keys
    // without one.
    const std::u16string itemKey = WithoutClosingBackslashes(found->KeyPath);
    // A per-user item's key starts with its profile's key name, which no record holds.
    const std::size_t slash = itemKey.find(u'\\');
    // Drops the first component, so "P\Software\X" is compared as "Software\X". A key without a
    // backslash leaves this empty.
    const std::u16string inProfile =
        slash == std::u16string::npos ? std::u16string() : itemKey.substr(slash + 1);
    const int count = provider->Count();
    // Records are tried in section order and the first match wins, so their order decides between
    // records naming the same value.
    for (int i = 0; i < count; ++i) {
        const auto record = provider->NewItem(i);
        const HKEY root = record->RootKey();
        const std::u16string key =
            WithoutClosingBackslashes(record->Text(fields::Registry::KeyPath));
        bool keyMatches = false;
        if (root == found->RootKey)
            keyMatches = SameText(key, itemKey);
        else if (root == HKEY_CURRENT_USER && found->RootKey == HKEY_USERS && AllUserProfiles)
            keyMatches = SameText(WithoutLeadingBackslashes(key), inProfile);
        if (!keyMatches)
            continue;
        const std::u16string name = record->Text(fields::Registry::ValueName);
        // A record without a value name matches on its key alone, whatever value name and data the
        // item carries; the data is compared only for a named value.
        if (!name.empty() && !SameText(name, found->ValueName))
            continue;
        if (!name.empty() && !SameText(record->Text(fields::Registry::ValueData), found->ValueData))
            continue;
        found->SpyId = record->GetCardinal(fields::Registry::SpyId);
        found->Kind = record->Kind();
        found->TraceId = record->Id();
        return true;
    }
    return false;
}

} // namespace vm
