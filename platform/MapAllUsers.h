// The user profiles of the target: their registry hives under HKEY_USERS (loading those
// of users who are not logged on) and the special folders of each profile.
//
// On this host a user is logged on when the hive is present under HKEY_USERS: the
// target mounts its current user's hive at HKEY_USERS\<SID>. Profiles are the
// ProfileList keys of HKEY_LOCAL_MACHINE; a hive file named there may be any registry
// file format the target's registry reads (a Wine registry file, a regedit export).
// A Wine prefix need not list its own user there: when the target's current user is
// logged on without a ProfileList key, it is a profile all the same, whose profile
// folder is the target's USERPROFILE.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "platform/BaseRegistry.h"
#include "platform/WinTypes.h"

namespace vm {

// The error AdjustTokenPrivileges leaves when the account does not hold a privilege.
inline constexpr DWORD ERROR_NOT_ALL_ASSIGNED = 1300;

// The key name prefix of hives this program loaded under HKEY_USERS.
inline constexpr std::u16string_view kProfileHivePrefix = u"VMKX_Profile_";

// The value kinds ReadUserValue reads, numbered as the variant types that hold them.
enum TUserValueKind : std::uint16_t {
    uvEmpty = 0,
    uvInteger = 3,
    uvFloat = 5,
    uvDate = 7,
    uvBoolean = 11,
    uvString = 256,
};

// A small variant: unassigned, or one value of a TUserValueKind.
class TUserValue {
public:
    TUserValue() = default;
    std::uint16_t Kind() const { return kind_; }
    bool Assigned() const { return kind_ != uvEmpty; }
    void Clear() {
        kind_ = uvEmpty;
        value_ = std::monostate{};
    }
    void SetInteger(std::int32_t value) { Set(uvInteger, value); }
    void SetFloat(double value) { Set(uvFloat, value); }
    // Days since 30 December 1899, the fraction being the time of day.
    void SetDate(double value) { Set(uvDate, value); }
    void SetBoolean(bool value) { Set(uvBoolean, value); }
    void SetString(const std::u16string& value) { Set(uvString, value); }
    // Each gives the kind's zero value when the variant holds another kind.
    std::int32_t AsInteger() const;
    double AsFloat() const; // floats and dates
    bool AsBoolean() const;
    std::u16string AsString() const; // only strings; other kinds give empty text

private:
    template <class T> void Set(std::uint16_t kind, T value) {
        kind_ = kind;
        value_ = std::move(value);
    }
    std::uint16_t kind_ = uvEmpty;
    std::variant<std::monostate, std::int32_t, double, bool, std::u16string> value_;
};

class TAllUsers;

// One user profile whose hive is under HKEY_USERS while the item is mounted.
class TAllUserItem {
public:
    // Creates the item's locked registry object (rooted at HKEY_USERS, full access): the
    // machine-wide registry-hive lock is held for the item's lifetime.
    TAllUserItem();
    // Unmounts.
    virtual ~TAllUserItem();
    TAllUserItem(const TAllUserItem&) = delete;
    TAllUserItem& operator=(const TAllUserItem&) = delete;

    // The hive file this program loaded; empty for hives already present.
    const std::u16string& HiveFile() const { return hiveFile_; }
    // The profile's SID text (the key name without the load prefix).
    const std::u16string& Sid() const { return sid_; }
    TBaseRegistry& Registry() { return *registry_; }
    // The hive's key under HKEY_USERS; kProfileHivePrefix + name while this program has
    // the hive loaded.
    const std::u16string& KeyName() const { return keyName_; }
    // The profile's "ProfileImagePath" as the registry holds it.
    const std::u16string& ProfilePath() const { return profilePath_; }
    bool AlreadyLoaded() const { return alreadyLoaded_; }
    bool Mounted() const { return mounted_; }

    // Sets the fields as a profile addition gives them (Sid from the key name).
    void Assign(const std::u16string& keyName, const std::u16string& hiveFile,
                const std::u16string& profilePath, bool alreadyLoaded);
    // Loads the hive file under HKEY_USERS unless it is already loaded. A failure is
    // reported as a warning; false then.
    bool Mount();
    // Unloads a hive this item loaded; failures are reported as errors.
    void Unmount();

private:
    std::u16string hiveFile_;
    std::u16string sid_;
    std::unique_ptr<TBaseRegistry> registry_;
    std::u16string keyName_;
    std::u16string profilePath_;
    bool alreadyLoaded_ = false;
    bool mounted_ = false;
};

// The target's user profiles; hives this object loaded are unloaded when it goes.
class TAllUsers {
public:
    TAllUsers();
    virtual ~TAllUsers();
    TAllUsers(const TAllUsers&) = delete;
    TAllUsers& operator=(const TAllUsers&) = delete;

    // Ignore profiles whose hives are not present under HKEY_USERS.
    bool SkipUnloaded() const { return skipUnloaded_; }
    void SetSkipUnloaded(bool value) { skipUnloaded_ = value; }

    // Lists the profiles: logged-on ones first (from the last profile key to the first),
    // then, unless SkipUnloaded, those whose hive file exists, loading it. True when every
    // profile was added without error.
    bool Map();
    // Unmounts and frees every item; true when all were unmounted.
    bool UnmapAll();
    // A new, empty item at the end.
    TAllUserItem& Add();
    // Adds a profile and mounts it; on a mount failure the item is freed and the result
    // is false.
    bool AddProfile(const std::u16string& keyName, const std::u16string& hiveFile,
                    const std::u16string& profilePath, bool alreadyLoaded);
    int Count() const { return static_cast<int>(items_.size()); }
    // Raises WideException for an index outside the collection.
    TAllUserItem& Items(int index);
    // The first item whose Sid or KeyName is the text (letter case ignored), or null.
    TAllUserItem* FindUser(const std::u16string& text);

private:
    std::vector<std::unique_ptr<TAllUserItem>> items_;
    bool skipUnloaded_ = false;
};

// The path of a special folder for one profile: the per-user ids from the profile's
// "Shell Folders", else its "User Shell Folders" (empty when both are missing); 40 its
// profile folder (normalised: Windows keeps it with variables such as %SystemDrive%);
// -4 its "Local Settings" followed by "temp"; other ids as SpecialFolderPath.
std::u16string UserFolderPath(TAllUserItem& item, int id);
// Reads a value of the profile's hive (keyPath relative to the hive's key) as the kind
// says; value stays unassigned when the key or the value is missing or unreadable.
void ReadUserValue(TAllUserItem& item, const std::u16string& keyPath, std::uint16_t kind,
                   TUserValue& value, const std::u16string& valueName);
// A special folder's path as the Windows shell gives it to the current user, in long
// form; empty when there is none. The pseudo-ids raise "GetWindowsTempDir error %d: %s"
// and its two sisters when the folder cannot be found.
std::u16string SpecialFolderPath(int id);
// The ids that have one path per profile.
bool IsPerUserFolder(int id);
// Empty stays empty; otherwise a final backslash, no "\??\" prefix, "\SystemRoot\"
// replaced by the Windows folder and environment variables expanded.
std::u16string NormalizePath(const std::u16string& path);
// Enables or disables a privilege of the process token. True exactly when the last error
// afterwards is 0: root holds every privilege on this host, other accounts none of the
// named administrative ones (false with ERROR_NOT_ALL_ASSIGNED); an unknown name gives
// false with ERROR_NONE_MAPPED.
bool EnablePrivilege(const std::u16string& name, bool enable);
// Unloads every hive named kProfileHivePrefix + ... under HKEY_USERS, left by a run
// that did not finish; each failure is reported as an error. The program calls it when
// it starts and when it ends.
void CleanStaleProfileHives();

} // namespace vm
