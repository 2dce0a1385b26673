// The registry of the audited target: hive trees mounted into one name space, and the
// Win32-like key and value operations over them (HostRegistry.h forwards to these).
//
// Name space: HKEY_LOCAL_MACHINE and HKEY_USERS always exist; hives are mounted at full
// names ("HKEY_LOCAL_MACHINE", "HKEY_USERS\.DEFAULT", "HKEY_USERS\S-1-5-21-...").
// Keys outside any hive are virtual: readable, never writable. HKEY_CURRENT_USER is
// HKEY_USERS\<current user SID>; HKEY_CLASSES_ROOT merges HKCU\Software\Classes (first,
// winning on name clashes, receiving writes where its key exists) with
// HKLM\Software\Classes; HKEY_CURRENT_CONFIG is
// HKLM\System\CurrentControlSet\Hardware Profiles\Current. Link keys (#link, REG_LINK
// "SymbolicLinkValue" = \Registry\Machine\... or \Registry\User\...) are followed when a
// path is opened, up to kMaxLinkDepth links.
//
// Changes stay in memory until Flush(), FlushKey() or Unmount() saves the dirty hives,
// each in the form it was read from (Wine text, or a UTF-16 regedit export); a hive read
// from a binary file is never written, and its changes end with the run.
//
// Thread safety: one shared mutex for the whole store; readers share it, writers hold it
// alone. Diagnostics and save-blocker callbacks run under that lock and must not call
// back into the store. Open handles keep their keys alive; a key deleted or unmounted
// under a handle makes further calls on it fail with ERROR_KEY_DELETED.
//
// Not done: Wow64 redirection. KEY_WOW64_32KEY and KEY_WOW64_64KEY are accepted and
// ignored; every caller sees the 64-bit view.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/WinTypes.h"
#include "platform/host/RegFile.h"

namespace vm::host {

inline constexpr DWORD ERROR_BAD_PATHNAME = 161;
inline constexpr DWORD REG_OPTION_VOLATILE = 0x1;
inline constexpr DWORD REG_OPTION_CREATE_LINK = 0x2;
inline constexpr DWORD REG_OPTION_OPEN_LINK = 0x8;
inline constexpr DWORD KEY_DELETE = 0x00010000; // the standard DELETE right
inline constexpr DWORD MAXIMUM_ALLOWED = 0x02000000;
inline constexpr DWORD GENERIC_ALL = 0x10000000;
inline constexpr DWORD GENERIC_EXECUTE = 0x20000000;
inline constexpr std::size_t kMaxLinkDepth = 16;

struct HiveOptions {
    // Damaged lines while loading, and failed saves, are reported here.
    RegDiagnostics diagnostics;
    // Returns a non-empty reason when the hive's file must not be written now (for
    // example: the prefix's wineserver runs and would overwrite it).
    std::function<std::string()> saveBlocker;
    // Refuse every change (ERROR_ACCESS_DENIED) and never write the file.
    bool readOnly = false;
};

// One mounted hive.
struct Hive {
    std::u16string mountPath; // normalised full name
    std::string hostFile;     // empty: a hive with no file
    HiveOptions options;
    RegFileInfo info;
    std::shared_ptr<RegKey> root;
    bool dirty = false;
};

class RegistryStore {
public:
    RegistryStore();
    ~RegistryStore();
    RegistryStore(const RegistryStore&) = delete;
    RegistryStore& operator=(const RegistryStore&) = delete;

    // ---- hives ----------------------------------------------------------------
    // Loads a Wine registry file or regedit export as the hive at `mountPath` (a full
    // name; "HKLM"/"HKU" are accepted for the root). Throws RegFileFormatError for an
    // unknown header, EWideOSError when the file cannot be read, WideException when the
    // mount point is taken or invalid. Damaged lines go to options.diagnostics.
    void MountFile(const std::u16string& mountPath, const std::string& hostFile,
                   HiveOptions options = {});
    // An empty hive with no file behind it (never saved).
    void MountEmpty(const std::u16string& mountPath, HiveOptions options = {});
    // Saves the hive if dirty (a failure is reported through its diagnostics), then
    // removes it, and any hive mounted below it. False when nothing is mounted there.
    bool Unmount(const std::u16string& mountPath);
    bool IsMounted(const std::u16string& mountPath) const;
    // Makes keyPath (a full name inside a hive) a volatile link to target
    // ("\Registry\Machine\..."), as Windows does for the links it makes when it loads
    // hives (CurrentControlSet, the user's Classes). The hive is not marked changed. An
    // existing key gives way only when it is empty; false when it holds data, is a link,
    // or the parent is missing.
    bool AddLink(const std::u16string& keyPath, const std::u16string& target);
    std::vector<std::u16string> MountPoints() const;
    // Saves every dirty hive; false when one could not be saved (reported through its
    // diagnostics).
    bool Flush();
    // The options of hives loaded through LoadKey.
    void SetLoadOptions(HiveOptions options);

    void SetCurrentUserSid(const std::u16string& sid);
    std::u16string CurrentUserSid() const;

    // ---- keys and values (Win32 semantics, results as Win32 error codes) ---------
    LONG OpenKey(HKEY key, std::u16string_view subKey, DWORD options, DWORD access, HKEY* result);
    LONG CreateKey(HKEY key, std::u16string_view subKey, DWORD options, DWORD access, HKEY* result,
                   DWORD* disposition);
    LONG CloseKey(HKEY key);
    LONG QueryValue(HKEY key, std::u16string_view name, DWORD* type, BYTE* data, DWORD* size);
    LONG SetValue(HKEY key, std::u16string_view name, DWORD type, const BYTE* data, DWORD size);
    LONG DeleteValue(HKEY key, std::u16string_view name);
    // Deletes a key without subkeys (ERROR_ACCESS_DENIED otherwise). An empty subKey
    // deletes the handle's own key. A link key is deleted itself, not its target.
    LONG DeleteKey(HKEY key, std::u16string_view subKey);
    LONG EnumKey(HKEY key, DWORD index, std::u16string& name, FILETIME* lastWrite);
    LONG EnumValue(HKEY key, DWORD index, std::u16string& name, DWORD* type, BYTE* data,
                   DWORD* size);
    LONG QueryInfoKey(HKEY key, DWORD* subKeys, DWORD* maxSubKeyLen, DWORD* values,
                      DWORD* maxValueNameLen, DWORD* maxValueLen, FILETIME* lastWrite);
    LONG FlushKey(HKEY key);
    // Mounts a host file at root\subKey (root: HKEY_USERS or HKEY_LOCAL_MACHINE).
    LONG LoadKey(HKEY root, std::u16string_view subKey, const std::string& hostFile);
    LONG UnLoadKey(HKEY root, std::u16string_view subKey);
    // Writes a regedit export of the key's subtree to a new host file.
    LONG SaveKey(HKEY key, const std::string& hostFile);
    // The full name of the key a handle designates ("HKEY_LOCAL_MACHINE\Software").
    LONG QueryKeyPath(HKEY key, std::u16string& path);
    // The rights a key grants, as its security descriptor would: opening it (OpenKey, or
    // CreateKey of the existing key) asking for any other right fails with
    // ERROR_ACCESS_DENIED. `keyPath` is a full name ("HKEY_LOCAL_MACHINE\Software\X").
    // False when no such key exists. Only registry objects' fallbacks care; Wine prefixes
    // carry no per-key security.
    bool RestrictKeyAccess(const std::u16string& keyPath, DWORD granted);

private:
    // What a handle designates: one key, or for HKEY_CLASSES_ROOT the user's and the
    // machine's key of the same path (either may be missing).
    struct View {
        std::shared_ptr<RegKey> key; // merged: the user's part
        std::shared_ptr<RegKey> machine;
        bool merged = false;
        RegKey* Target() const { return key ? key.get() : machine.get(); }
        // The key whose value of that name a query finds: the user's part first.
        RegKey* KeyHolding(std::u16string_view valueName) const {
            if (key && key->FindValue(valueName))
                return key.get();
            if (merged && machine && machine->FindValue(valueName))
                return machine.get();
            return nullptr;
        }
    };
    struct Handle {
        View view;
        DWORD access = 0;
    };
    struct MergedList {
        std::uint64_t generation = 0;
        std::vector<std::shared_ptr<RegKey>> keys;
    };
    using Parts = std::vector<std::u16string_view>;

    // A handle's keys, reached under the store's lock, which this holds while it lives:
    // shared for a call that only reads the tree, exclusive for one that changes it.
    struct OpenedKey {
        std::shared_lock<std::shared_mutex> readLock;
        std::unique_lock<std::shared_mutex> writeLock;
        View view;
        DWORD access = 0; // the rights the handle was opened with
        Parts subKey;     // the subkey the call names, split at its backslashes
    };
    enum class LockFor { Reading, Writing };

    // The way every key and value call reaches its handle: takes the lock, resolves the
    // handle, refuses (ERROR_ACCESS_DENIED) one that lacks a right of `needed`, and splits
    // the subkey path the call names (ERROR_BAD_PATHNAME, ERROR_INVALID_PARAMETER).
    LONG OpenHandle(HKEY hkey, LockFor lockFor, DWORD needed, OpenedKey& out,
                    std::u16string_view subKey = {});
    // The handle's keys and rights; the caller holds the store's lock.
    LONG Resolve(HKEY hkey, View& view, DWORD& access) const;
    LONG Walk(std::shared_ptr<RegKey> from, const Parts& parts, bool openLinkLast,
              std::shared_ptr<RegKey>& out, std::size_t depth) const;
    LONG FollowLink(const RegKey& link, std::size_t depth, std::shared_ptr<RegKey>& out) const;
    LONG WalkView(const View& from, const Parts& parts, bool openLinkLast, View& out) const;
    LONG WalkCreate(std::shared_ptr<RegKey> from, const Parts& parts, DWORD options,
                    std::shared_ptr<RegKey>& out, bool& created);
    std::shared_ptr<RegKey> FindAbsolute(const std::vector<std::u16string>& parts) const;
    std::vector<std::shared_ptr<RegKey>> SubkeysOf(HKEY hkey, const View& view) const;
    std::vector<const RegValue*> ValuesOf(const View& view) const;
    HKEY AddHandle(View view, DWORD access);
    void Touch(RegKey& key);
    std::u16string PathOf(const RegKey& key) const;

    LONG Mount(const std::u16string& mountPath, const std::string* hostFile, HiveOptions options,
               std::string& message);
    bool UnmountLocked(const std::u16string& normalized);
    bool SaveHive(Hive& hive);
    // ERROR_ACCESS_DENIED when a key of the view grants less than `access` asks.
    LONG CheckGranted(const View& view, DWORD access) const;

    mutable std::shared_mutex mutex_;
    std::shared_ptr<RegKey> top_; // parent of HKEY_LOCAL_MACHINE and HKEY_USERS
    std::vector<std::unique_ptr<Hive>> hives_;
    std::u16string userSid_;
    HiveOptions loadOptions_;
    std::uint64_t generation_ = 1; // bumped on every change of the tree
    struct Restriction {
        std::weak_ptr<RegKey> key;
        DWORD granted = 0;
    };
    std::vector<Restriction> restrictions_;

    mutable std::mutex handleMutex_; // guards the two maps below
    std::unordered_map<HKEY, Handle> handles_;
    mutable std::unordered_map<HKEY, MergedList> mergedCache_;
    HKEY nextHandle_ = 1;
};

// The store the Reg* functions of HostRegistry.h work on. Starts as an empty store.
// CurrentRegistry()'s reference stays valid after a switch: replaced stores are kept
// alive (not flushed) until the program ends.
RegistryStore& CurrentRegistry();
std::shared_ptr<RegistryStore> CurrentRegistryPtr();
void SetCurrentRegistry(std::shared_ptr<RegistryStore> store);

} // namespace vm::host
