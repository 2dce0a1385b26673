/*
 * Finds the user profiles of a machine, brings their registry hives under HKEY_USERS and turns
 * folder ids into paths. Map matches the ProfileList names against the hives already present and
 * has an item mount those that are missing; UnmapAll, also run by the collection's destructor,
 * lets them go again. A mounted item's key name is the root for ReadUserValue, which
 * UserFolderPath uses to look up that profile's shell folders. Other ids go through
 * SpecialFolderPath to the current user's or the machine's settings. EnablePrivilege brackets the
 * loading and unloading and changes the last error, so hive calls hand back their code before it
 * runs again.
 */
#include "platform/MapAllUsers.h"

#include <exception>
#include <optional>

#include "platform/BaseFileSystem.h"
#include "platform/BaseWindows.h"
#include "platform/CSIDLList.h"
#include "platform/Errors.h"
#include "platform/Exceptions.h"
#include "platform/LockRegistry.h"
#include "platform/OSVersion.h"
#include "platform/Unicode.h"
#include "platform/WideClasses.h"
#include "platform/WideSysUtils.h"

namespace vm {

namespace {

const std::u16string kShellFolders =
    u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
const std::u16string kUserShellFolders =
    u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
const std::u16string kCurrentVersion = u"Software\\Microsoft\\Windows\\CurrentVersion";
// Windows demands this privilege for loading and unloading a hive, so it is switched on just
// around those calls.
constexpr const char16_t* kRestorePrivilege = u"SeRestorePrivilege";

// A true result means the name is at least as long as the prefix, so callers can cut the prefix
// off with substr without a length check of their own.
bool HasHivePrefix(const std::u16string& name) {
    return name.size() >= kProfileHivePrefix.size() && StartsWithText(kProfileHivePrefix, name);
}

// The locked registry's hive calls, which give the registry call's error code.
LONG LoadHive(TBaseRegistry& registry, const std::u16string& key, const std::u16string& file) {
    // A locked registry returns the error code itself. Any other registry object gives only
    // success or failure, and the code then has to come from the last error.
    if (TLockRegistry* locked = AsLockRegistry(&registry))
        return locked->LoadHive(key, file);
    if (registry.LoadKey(key, file))
        return ERROR_SUCCESS;
    // A failure that left the last error at 0 becomes ERROR_INVALID_FUNCTION. Returning the 0
    // would equal ERROR_SUCCESS, and Mount would take the hive for loaded.
    return GetLastError() != ERROR_SUCCESS ? static_cast<LONG>(GetLastError())
                                           : static_cast<LONG>(ERROR_INVALID_FUNCTION);
}

// Keeps the same contract as LoadHive: a failure comes back as a nonzero code, because Unmount and
// CleanStaleProfileHives decide by comparing with ERROR_SUCCESS.
LONG UnloadHive(TBaseRegistry& registry, const std::u16string& key) {
    if (TLockRegistry* locked = AsLockRegistry(&registry))
        return locked->UnLoadHive(key);
    if (registry.UnLoadKey(key))
        return ERROR_SUCCESS;
    return GetLastError() != ERROR_SUCCESS ? static_cast<LONG>(GetLastError())
                                           : static_cast<LONG>(ERROR_INVALID_FUNCTION);
}

// A string value of an absolute key path; nothing when the key or value is missing or
// holds another kind of data.
std::optional<std::u16string> ReadKeyString(TBaseRegistry& registry, const std::u16string& key,
                                            const std::u16string& name) {
    // One registry object serves several reads in a row, so a key still open from earlier use is
    // closed before the next one is opened.
    registry.CloseKey();
    if (!registry.OpenKeyReadOnly(u"\\" + key))
        return std::nullopt;
    std::optional<std::u16string> value;
    // A value of another kind makes ReadString raise. Catching it here leaves the result unset and
    // still lets CloseKey run below.
    try {
        if (registry.ValueExists(name))
            value = registry.ReadString(name);
    } catch (const ERegistryException&) {
    }
    registry.CloseKey();
    return value;
}

std::u16string EnvironmentValue(const std::u16string& name) {
    std::u16string value;
    // A result of 0 becomes empty text, so callers need to test only for emptiness.
    if (BaseWindows().GetEnvironmentVariable(name, value) == 0)
        return {};
    return value;
}

// Where the shell finds each special folder it knows.
enum class Source {
    None,           // a virtual folder or an unused number: no file-system path
    UserShell,      // the current user's "Shell Folders", else "User Shell Folders"
    CommonShell,    // the machine's "Shell Folders", else "User Shell Folders"
    CurrentVersion, // a value of HKLM\Software\Microsoft\Windows\CurrentVersion
    WindowsSub,     // a folder in the Windows folder
    Windows,
    System,
    SystemX86,
    Profile,
};

// Entries may leave out the names: Windows, System, SystemX86, Profile and None are resolved
// without a registry value, so both pointers stay null for them.
struct ShellFolder {
    Source source;
    const char16_t* name = nullptr;
    // Tried when name gives nothing: the spelling of another Windows release, or the
    // native value where the x86 one is missing.
    const char16_t* alternative = nullptr;
};

ShellFolder ShellFolderOf(int id) {
    // The ids are the shell's CSIDL numbers in hexadecimal, while UserShellFolderName lists its
    // share of them in decimal: 0x1A here is 26 there, and 0x28 is the 40 of UserFolderPath.
    switch (id) {
    case 0x00: // CSIDL_DESKTOP: the desktop folder of the file system
    case 0x10:
        return {Source::UserShell, u"Desktop"};
    case 0x02:
        return {Source::UserShell, u"Programs"};
    case 0x05:
    case 0x0C: // CSIDL_MYDOCUMENTS is CSIDL_PERSONAL's folder
        return {Source::UserShell, u"Personal"};
    case 0x06:
        return {Source::UserShell, u"Favorites"};
    case 0x07:
        return {Source::UserShell, u"Startup"};
    case 0x08:
        return {Source::UserShell, u"Recent"};
    case 0x09:
        return {Source::UserShell, u"SendTo"};
    case 0x0B:
        return {Source::UserShell, u"Start Menu"};
    case 0x0D:
        return {Source::UserShell, u"My Music"};
    case 0x0E:
        // ShellPath asks for "My Video" first and goes on to "My Videos" only when that gives an
        // empty path.
        return {Source::UserShell, u"My Video", u"My Videos"};
    case 0x13:
        return {Source::UserShell, u"NetHood"};
    case 0x14:
        return {Source::WindowsSub, u"Fonts"};
    case 0x15:
        return {Source::UserShell, u"Templates"};
    case 0x16:
        return {Source::CommonShell, u"Common Start Menu"};
    case 0x17:
        return {Source::CommonShell, u"Common Programs"};
    case 0x18:
        return {Source::CommonShell, u"Common Startup"};
    case 0x19:
        return {Source::CommonShell, u"Common Desktop"};
    case 0x1A:
        return {Source::UserShell, u"AppData"};
    case 0x1B:
        return {Source::UserShell, u"PrintHood"};
    case 0x1C:
        return {Source::UserShell, u"Local AppData"};
    case 0x1D:
        return {Source::UserShell, u"AltStartup"};
    case 0x1E:
        return {Source::CommonShell, u"Common AltStartup"};
    case 0x1F:
        return {Source::CommonShell, u"Common Favorites"};
    case 0x20:
        return {Source::UserShell, u"Cache"};
    case 0x21:
        return {Source::UserShell, u"Cookies"};
    case 0x22:
        return {Source::UserShell, u"History"};
    case 0x23:
        return {Source::CommonShell, u"Common AppData"};
    case 0x24:
        return {Source::Windows};
    case 0x25:
        return {Source::System};
    case 0x26:
        return {Source::CurrentVersion, u"ProgramFilesDir"};
    case 0x27:
        return {Source::UserShell, u"My Pictures"};
    case 0x28:
        return {Source::Profile};
    case 0x29:
        return {Source::SystemX86};
    case 0x2A:
        // Where the x86 value is missing, the native "ProgramFilesDir" answers for this id, so
        // 0x2A then gives the same folder as 0x26.
        return {Source::CurrentVersion, u"ProgramFilesDir (x86)", u"ProgramFilesDir"};
    case 0x2B:
        return {Source::CurrentVersion, u"CommonFilesDir"};
    case 0x2C:
        return {Source::CurrentVersion, u"CommonFilesDir (x86)", u"CommonFilesDir"};
    case 0x2D:
        return {Source::CommonShell, u"Common Templates"};
    case 0x2E:
        return {Source::CommonShell, u"Common Documents"};
    case 0x2F:
        return {Source::CommonShell, u"Common Administrative Tools"};
    case 0x30:
        return {Source::UserShell, u"Administrative Tools"};
    case 0x35:
        return {Source::CommonShell, u"CommonMusic"};
    case 0x36:
        return {Source::CommonShell, u"CommonPictures"};
    case 0x37:
        return {Source::CommonShell, u"CommonVideo"};
    case 0x38:
        return {Source::WindowsSub, u"Resources"};
    case 0x3A:
        return {Source::CommonShell, u"OEM Links"};
    case 0x3B:
        return {Source::UserShell, u"CD Burning"};
    // An id without a case, such as 0x03, is not an error: ShellPath answers it with empty text.
    default:
        return {Source::None};
    }
}

std::u16string ShellFolderValue(TBaseRegistry& registry, HKEY root, const std::u16string& name) {
    registry.SetRootKey(root);
    // A value that exists but is empty counts as missing here, so the lookup goes on to the second
    // key.
    if (auto value = ReadKeyString(registry, kShellFolders, name); value && !value->empty())
        return *value;
    // "Shell Folders" is only the shell's cache of the expanded "User Shell Folders".
    if (auto value = ReadKeyString(registry, kUserShellFolders, name))
        return ExpandEnvironment(*value);
    return {};
}

std::u16string ShellPath(int id) {
    const ShellFolder folder = ShellFolderOf(id);
    switch (folder.source) {
    case Source::None:
        return {};
    case Source::Windows:
        return GetWindowsWinDir();
    case Source::System:
        return GetWindowsSysDir();
    case Source::WindowsSub:
        // The backslash is ensured before the name is joined on: C:\Windows and Fonts give
        // C:\Windows\Fonts.
        return WideIncludeTrailingBackslash(GetWindowsWinDir()) + folder.name;
    case Source::SystemX86: {
        // A 64-bit Windows keeps its 32-bit system files apart.
        const std::u16string wow = WideIncludeTrailingBackslash(GetWindowsWinDir()) + u"SysWOW64";
        return WideDirectoryExists(wow) ? wow : GetWindowsSysDir();
    }
    case Source::Profile:
        return EnvironmentValue(u"USERPROFILE");
    case Source::UserShell:
    case Source::CommonShell:
    case Source::CurrentVersion:
        // These three sources need a registry lookup, which follows the switch; the other cases
        // have returned by now.
        break;
    }
    auto registry = CreateRegistry(KEY_READ);
    // The names are tried in order and the first path that is not empty wins. For 0x2A that means
    // "ProgramFilesDir (x86)", then "ProgramFilesDir"; an entry without an alternative passes over
    // the null pointer.
    for (const char16_t* name : {folder.name, folder.alternative}) {
        if (name == nullptr)
            continue;
        std::u16string path;
        if (folder.source == Source::CurrentVersion) {
            registry->SetRootKey(HKEY_LOCAL_MACHINE);
            path = ReadKeyString(*registry, kCurrentVersion, name).value_or(u"");
        } else {
            // The same value lookup serves both kinds of shell folder; the root key alone decides
            // whether the current user's or the machine's settings are read.
            path = ShellFolderValue(
                *registry,
                folder.source == Source::UserShell ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE, name);
        }
        if (!path.empty())
            return path;
    }
    return {};
}

// The value names of the per-user folders in a profile's "Shell Folders".
const char16_t* UserShellFolderName(int id) {
    // A non-null name is also what makes an id count as per-user in IsPerUserFolder, so an entry
    // added here changes both that answer and the path UserFolderPath gives. Ids left out, such as
    // 8, are answered by SpecialFolderPath instead.
    switch (id) {
    case 0:
    case 16:
        return u"Desktop";
    case 2:
        return u"Programs";
    case 5:
        return u"Personal";
    case 6:
        return u"Favorites";
    case 7:
        return u"Startup";
    case 11:
        return u"Start Menu";
    case 26:
        return u"AppData";
    case 28:
        return u"Local AppData";
    case 32:
        return u"Cache";
    case 33:
        return u"Cookies";
    case 34:
        return u"History";
    default:
        return nullptr;
    }
}

std::u16string ProfileListKey() {
    // The NT family keeps its profile list below "Windows NT", the older line below "Windows"; Map
    // builds every profile key path from this text.
    return OSVersion().IsNT() ? u"Software\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList"
                              : u"Software\\Microsoft\\Windows\\CurrentVersion\\ProfileList";
}

} // namespace

// ---- TUserValue --------------------------------------------------------------------

std::int32_t TUserValue::AsInteger() const {
    // get_if gives null when the variant holds another type, so a mismatch yields zero where
    // std::get would throw. Nothing is converted: a stored float 2.5 reads as integer 0.
    const auto* v = std::get_if<std::int32_t>(&value_);
    return v ? *v : 0;
}

double TUserValue::AsFloat() const {
    // Dates are stored as doubles too, so this returns them as well; Kind tells the two apart.
    const auto* v = std::get_if<double>(&value_);
    return v ? *v : 0.0;
}

bool TUserValue::AsBoolean() const {
    const auto* v = std::get_if<bool>(&value_);
    return v ? *v : false;
}

std::u16string TUserValue::AsString() const {
    // Missing values and values of other kinds both give empty text, which ProfileShellFolder
    // relies on to move to its second key.
    const auto* v = std::get_if<std::u16string>(&value_);
    return v ? *v : std::u16string();
}

// ---- TAllUserItem ------------------------------------------------------------------

TAllUserItem::TAllUserItem() : registry_(CreateLockRegistry()) {
    // Key paths built from KeyName are relative to this root, so it has to stay HKEY_USERS for as
    // long as the item is in use.
    registry_->SetRootKey(HKEY_USERS);
}

TAllUserItem::~TAllUserItem() {
    try {
        Unmount();
    } catch (...) {
        // A destructor never raises; Unmount reports its own failures.
    }
}

void TAllUserItem::Assign(const std::u16string& keyName, const std::u16string& hiveFile,
                          const std::u16string& profilePath, bool alreadyLoaded) {
    // The key name may come with or without the load prefix, and the SID text is the same in both
    // cases: VMKX_Profile_S-1-5-21 and S-1-5-21 both give S-1-5-21.
    sid_ = HasHivePrefix(keyName) ? keyName.substr(kProfileHivePrefix.size()) : keyName;
    keyName_ = keyName;
    profilePath_ = profilePath;
    hiveFile_ = hiveFile;
    alreadyLoaded_ = alreadyLoaded;
}

bool TAllUserItem::Mount() {
    // Set before the early return, so an item whose hive was already present also counts as
    // mounted. A failed load takes it back below.
    mounted_ = true;
    if (alreadyLoaded_)
        return true;
    // The host keeps no 8.3 names: the short form is the long path itself.
    std::u16string file;
    // A result of 0 means no short form could be had, and the path is then used as it was given.
    if (BaseFileSystem().GetShortPathName(hiveFile_, file) == 0)
        file = hiveFile_;
    // The prefix marks the hive as loaded by this program, which is how CleanStaleProfileHives
    // recognises leftovers. S-1-5-21 is loaded as VMKX_Profile_S-1-5-21.
    const std::u16string key = std::u16string(kProfileHivePrefix) + keyName_;
    EnablePrivilege(kRestorePrivilege, true);
    // The code is kept in a variable because switching the privilege off again may overwrite the
    // last error.
    const LONG code = LoadHive(*registry_, key, file);
    EnablePrivilege(kRestorePrivilege, false);
    if (code != ERROR_SUCCESS) {
        ReportWarningCode(static_cast<DWORD>(code));
        mounted_ = false;
        return false;
    }
    // The name changes only after a successful load, so KeyName refers to the key that really
    // exists under HKEY_USERS. Sid keeps the plain form throughout.
    keyName_ = key;
    return true;
}

void TAllUserItem::Unmount() {
    // A hive that was present beforehand belongs to a logged-on user or to someone else and must
    // not be unloaded here. The second test makes a repeated call, such as the one from the
    // destructor, do nothing.
    if (alreadyLoaded_ || !mounted_)
        return;
    // Windows refuses to unload a hive while a key in it is open, so the item's own key has to be
    // closed first.
    registry_->CloseKey();
    EnablePrivilege(kRestorePrivilege, true);
    const LONG code = UnloadHive(*registry_, keyName_);
    EnablePrivilege(kRestorePrivilege, false);
    if (code != ERROR_SUCCESS)
        ReportErrorCode(static_cast<DWORD>(code));
    else if (HasHivePrefix(keyName_))
        keyName_ = keyName_.substr(kProfileHivePrefix.size());
    mounted_ = false;
}

// ---- TAllUsers ---------------------------------------------------------------------

TAllUsers::TAllUsers() = default;

TAllUsers::~TAllUsers() {
    UnmapAll();
}

TAllUserItem& TAllUsers::Add() {
    // The list holds pointers, so a reference returned here stays valid while the list grows. It
    // ends when the item is removed or UnmapAll clears the list.
    items_.push_back(std::make_unique<TAllUserItem>());
    return *items_.back();
}

bool TAllUsers::AddProfile(const std::u16string& keyName, const std::u16string& hiveFile,
                           const std::u16string& profilePath, bool alreadyLoaded) {
    // The item has to be in the list before it is mounted, and Assign has to come before Mount,
    // which reads the fields it sets.
    TAllUserItem& item = Add();
    item.Assign(keyName, hiveFile, profilePath, alreadyLoaded);
    if (item.Mount())
        return true;
    // The failed item is still the last one, so pop_back removes exactly that one. Its destructor
    // unloads nothing, because Mount has reset the mounted flag.
    items_.pop_back();
    return false;
}

TAllUserItem& TAllUsers::Items(int index) {
    // The test for negative values comes before the cast to size_t, which would turn -1 into a
    // huge index.
    if (index < 0 || index >= Count())
        throw WideException(u"TAllUsers.Items: index out of bounds (" + WideIntToStr(index) + u")");
    return *items_[static_cast<std::size_t>(index)];
}

TAllUserItem* TAllUsers::FindUser(const std::u16string& text) {
    // Comparing both names lets a caller find a profile by its plain SID or by its prefixed key
    // name, whichever it has.
    for (const auto& item : items_)
        if (SameText(item->Sid(), text) || SameText(item->KeyName(), text))
            return item.get();
    return nullptr;
}

bool TAllUsers::UnmapAll() {
    bool result = true;
    // Unmounting reports its failures; an item that could not be unloaded stays mounted.
    for (const auto& item : items_) {
        item->Unmount();
        if (item->Mounted())
            result = false;
    }
    // This frees the items, so pointers and references obtained from Add, Items or FindUser must
    // not be used afterwards.
    items_.clear();
    return result;
}

bool TAllUsers::Map() {
    // A second call starts afresh: hives loaded by the previous one are released before the
    // profiles are listed again.
    UnmapAll();
    bool result = true;
    const bool nt = OSVersion().IsNT();
    const std::u16string listKey = ProfileListKey();
    const std::u16string hiveName = nt ? u"NTUser.dat" : u"User.dat";

    auto machine = CreateRegistry(KEY_READ);
    machine->SetRootKey(HKEY_LOCAL_MACHINE);
    TWideStringList profiles;
    // A profile list that cannot be opened is not fatal. The list stays empty, and the current
    // user may still be added below.
    if (machine->OpenKeyReadOnly(u"\\" + listKey)) {
        machine->GetKeyNames(profiles);
        machine->CloseKey();
    }
    if (!nt)
        profiles.Add(u".DEFAULT");

    auto users = CreateRegistry(KEY_READ);
    users->SetRootKey(HKEY_USERS);
    // Without the list of loaded hives, present and missing ones cannot be told apart, so mapping
    // stops here with no items.
    if (!users->OpenKeyReadOnly(u"\\")) {
        ReportError(u"", 0);
        return false;
    }
    TWideStringList loaded;
    users->GetKeyNames(loaded);
    users->CloseKey();

    // A Wine prefix need not register its user's profile; the user is logged on all the
    // same, with the profile folder the target's environment names.
    const std::u16string currentSid = nt ? CurrentUserSidText() : std::u16string();
    if (!currentSid.empty() && profiles.IndexOf(currentSid) < 0 && loaded.IndexOf(currentSid) >= 0)
        profiles.Add(currentSid);

    // Runs backwards because matched names are deleted on the way; going forwards, each deletion
    // would shift the next name into the slot just passed.
    for (int i = profiles.Count() - 1; i >= 0; --i) {
        const std::u16string name = profiles.Get(i);
        int found = -1;
        for (int b = 0; b < loaded.Count() && found < 0; ++b) {
            const std::u16string key = loaded.Get(b);
            // A hive counts as present under its plain name or under the load prefix, so one left
            // loaded by an earlier run is taken over and not loaded a second time.
            if (SameText(key, name) ||
                (HasHivePrefix(key) && SameText(key.substr(kProfileHivePrefix.size()), name)))
                found = b;
        }
        if (found < 0)
            continue;
        const std::u16string profileKey = u"\\" + listKey + u"\\" + name;
        std::u16string profilePath;
        if (machine->KeyExists(profileKey))
            profilePath =
                ReadKeyString(*machine, listKey + u"\\" + name, u"ProfileImagePath").value_or(u"");
        else if (SameText(name, currentSid))
            profilePath = EnvironmentValue(u"USERPROFILE");
        // The name found under HKEY_USERS is passed, prefix included, since that is the key to
        // read from. With alreadyLoaded true, the item will not unload the hive.
        if (!AddProfile(loaded.Get(found), u"", profilePath, true))
            result = false;
        // What remains in the list after this loop are the profiles without a present hive, the
        // input of the second pass.
        profiles.Delete(i);
    }

    if (!skipUnloaded_) {
        for (int i = 0; i < profiles.Count(); ++i) {
            const std::u16string name = profiles.Get(i);
            if (!machine->KeyExists(u"\\" + listKey + u"\\" + name))
                continue;
            const std::u16string profilePath =
                ReadKeyString(*machine, listKey + u"\\" + name, u"ProfileImagePath").value_or(u"");
            // The normalised folder is used only to find the hive file; the item keeps the path as
            // the registry holds it.
            const std::u16string folder = NormalizePath(profilePath);
            if (folder.empty())
                continue;
            const std::u16string hiveFile = folder + hiveName;
            // A profile whose hive file does not exist is passed over without changing the result;
            // only a failed mount makes it false.
            if (WideFileExists(hiveFile) && !AddProfile(name, hiveFile, profilePath, false))
                result = false;
        }
    }
    return result;
}

// ---- folders -----------------------------------------------------------------------

void ReadUserValue(TAllUserItem& item, const std::u16string& keyPath, std::uint16_t kind,
                   TUserValue& value, const std::u16string& valueName) {
    // Cleared first, so each early return leaves the value unassigned and no result of an earlier
    // read shows through.
    value.Clear();
    TBaseRegistry& registry = item.Registry();
    registry.CloseKey();
    // A backslash is put between key name and path only when the path does not bring its own:
    // Software\X and \Software\X both give \S-1-5-21\Software\X.
    const std::u16string path =
        u"\\" + item.KeyName() + (!keyPath.empty() && keyPath[0] == u'\\' ? u"" : u"\\") + keyPath;
    // Read access is all a reading needs, and all a read-only hive file gives.
    if (!registry.OpenKey(path, false) && !registry.OpenKeyReadOnly(path))
        return;
    try {
        if (registry.ValueExists(valueName)) {
            // A kind outside the list reads nothing, and the value stays unassigned.
            switch (kind) {
            case uvInteger:
                value.SetInteger(registry.ReadInteger(valueName));
                break;
            case uvFloat:
                value.SetFloat(registry.ReadFloat(valueName));
                break;
            case uvDate:
                value.SetDate(registry.ReadDate(valueName));
                break;
            case uvBoolean:
                value.SetBoolean(registry.ReadBool(valueName));
                break;
            case uvString:
                value.SetString(registry.ReadString(valueName));
                break;
            default:
                break;
            }
        }
    } catch (const std::exception&) {
        // A value of another kind reads as missing.
        value.Clear();
    }
    registry.CloseKey();
}

namespace {

// A folder of a profile's "Shell Folders". Windows writes that key only as a cache of
// "User Shell Folders", so a hive without it still names its folders there; those
// values are expanded with the profile's own folder for %USERPROFILE%.
std::u16string ProfileShellFolder(TAllUserItem& item, const std::u16string& name) {
    TUserValue value;
    ReadUserValue(item, kShellFolders, uvString, value, name);
    if (!value.AsString().empty())
        return value.AsString();
    ReadUserValue(item, kUserShellFolders, uvString, value, name);
    std::u16string path = value.AsString();
    if (path.empty())
        return path;
    // Must be replaced before the general expansion below, which would fill in the USERPROFILE of
    // the running process instead of this profile's folder.
    if (WideContainsText(path, u"%USERPROFILE%")) {
        const std::u16string profile =
            WideExcludeTrailingBackslash(NormalizePath(item.ProfilePath()));
        // Another user's folders are never the current user's.
        if (profile.empty())
            return {};
        path = WideStringReplace(path, u"%USERPROFILE%", profile, rfReplaceAll | rfIgnoreCase);
    }
    return ExpandEnvironment(path);
}

} // namespace

std::u16string UserFolderPath(TAllUserItem& item, int id) {
    // Per-user names are tried first, so ids 0 to 34 in that table are read from the item's hive,
    // and what no test here claims is answered without regard to the item.
    if (const char16_t* name = UserShellFolderName(id))
        return ProfileShellFolder(item, name);
    if (id == 40)
        return NormalizePath(item.ProfilePath());
    if (id == fidTemp)
        return NormalizePath(ProfileShellFolder(item, u"Local Settings")) + u"temp";
    return SpecialFolderPath(id);
}

std::u16string SpecialFolderPath(int id) {
    // The ids handled here bypass the shell folder table and have to be caught first, because
    // ShellPath has no entries for them.
    switch (id) {
    case fidNone:
        return {};
    case fidTemp:
        return GetWindowsTempDir();
    case fidSystemDrive:
        return WideExpandLongPath(ExpandEnvironment(u"%systemdrive%"));
    case fidWindows:
        return GetWindowsWinDir();
    case fidSystem:
        return GetWindowsSysDir();
    default:
        break;
    }
    std::u16string path = ShellPath(id);
    if (path.empty() && OSVersion().Product() == prWin98) {
        if (id == 36)
            path = GetWindowsWinDir();
        else if (id == 37)
            path = GetWindowsSysDir();
    }
    // The cut to MAX_PATH characters is made before the long form is built.
    if (path.size() > MAX_PATH)
        path.resize(MAX_PATH);
    return path.empty() ? path : WideExpandLongPath(path);
}

bool IsPerUserFolder(int id) {
    // The temporary folder has no shell folder name, so the product decides: on Windows 98 and ME
    // it is shared by all users. The mask sets one bit for each product number.
    if (id == fidTemp)
        return !OSVersion().IsProductIn((1u << prWin98) | (1u << prWinME));
    return id == 40 || UserShellFolderName(id) != nullptr;
}

std::u16string NormalizePath(const std::u16string& path) {
    return NormalizeFolder(path);
}

bool EnablePrivilege(const std::u16string& name, bool enable) {
    (void)enable; // holding a privilege is all that decides the result on this host
    // Windows versions outside the NT family have no privileges, so the call succeeds without
    // touching the last error.
    if (!OSVersion().IsNT())
        return true;
    LUID luid;
    // When the name is unknown, the error left by the lookup stays in place and makes the result
    // false. When it is known, the last error is set explicitly, so an older error cannot leak
    // into the result.
    if (BaseWindows().LookupPrivilegeValue(u"", name, luid))
        SetLastError(IsAdministrator() ? ERROR_SUCCESS : ERROR_NOT_ALL_ASSIGNED);
    return GetLastError() == ERROR_SUCCESS;
}

void CleanStaleProfileHives() {
    auto registry = CreateLockRegistry();
    registry->SetRootKey(HKEY_USERS);
    if (!registry->OpenKeyReadOnly(u"\\"))
        return;
    TWideStringList names;
    // The names are copied and the key is closed before anything is unloaded, so the enumeration
    // does not run over a list that changes under it.
    registry->GetKeyNames(names);
    registry->CloseKey();
    for (int i = 0; i < names.Count(); ++i) {
        const std::u16string name = names.Get(i);
        // Hives without the prefix belong to logged-on users or the system and are left alone.
        if (!HasHivePrefix(name))
            continue;
        EnablePrivilege(kRestorePrivilege, true);
        const LONG code = UnloadHive(*registry, name);
        EnablePrivilege(kRestorePrivilege, false);
        // One failure is reported and the loop goes on, so a single busy hive does not keep the
        // others loaded.
        if (code != ERROR_SUCCESS)
            ReportErrorCode(static_cast<DWORD>(code));
    }
}

} // namespace vm
