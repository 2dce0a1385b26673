/*
 * Implements a registry object on the host registry calls, holding a root key, at most one open
 * current key and the access mask used to open keys. A path with a leading backslash starts at the
 * root key; another path starts at the current key, or at the root while none is open. Value reads
 * and writes go to the current key, so OpenKey or OpenKeyReadOnly has to succeed before them.
 * Typed reads pass through GetData and most typed writes through PutData, which turn error codes
 * into exceptions. Calls that return false instead leave the reason in the thread's last error.
 */
#include "platform/WideRegistry.h"

#include <cstring>

#include "platform/ByteReader.h"
#include "platform/Exceptions.h"
#include "platform/OSVersion.h"
#include "platform/WideClasses.h"
#include "platform/WideSysUtils.h"
#include "platform/host/Host.h"
#include "platform/host/HostRegistry.h"
#include "platform/host/RegistryStore.h"
#include "platform/host/Target.h"

namespace vm {

namespace {

// Read-control, enumerate-subkeys and query-value: enough to test and list a key.
constexpr DWORD kKeyExistsAccess = READ_CONTROL | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE;

// An empty path counts as relative, so opening "" reopens the current key, or the root when no key
// is open.
bool IsRelative(const std::u16string& path) {
    return path.empty() || path[0] != u'\\';
}

// Only one backslash is removed: "\Software\X" becomes "Software\X", the form the registry calls
// get together with a base handle.
std::u16string WithoutLeadingBackslash(const std::u16string& path) {
    return IsRelative(path) ? path : path.substr(1);
}

// Puts a name into an error message. The inserted text is not searched again, so a key or value
// name that itself contains "%s" comes through unchanged.
std::u16string Quoted(const char16_t* format, const std::u16string& name) {
    // Every message here has one "%s".
    std::u16string text = format;
    // A format without "%s" would give npos here, and replace would then throw std::out_of_range
    // instead of building the message.
    const auto at = text.find(u"%s");
    return text.replace(at, 2, name);
}

// Code pages of the Far-East locales, whose double-byte names need twice the room.
bool FarEastLocale() {
    switch (host::GetACP()) {
    case 932:
    case 936:
    case 949:
    case 950:
        return true;
    default:
        return false;
    }
}

// The host path of a hive file named by a Windows path of the target or a host path.
bool HostFileOf(const std::u16string& fileName, std::u16string& hostPath) {
    // The starting value covers the case with no current target, where nothing else sets an error.
    // If the mapping fails but reports 0, the same code is used, so a false result always comes
    // with a non-zero last error.
    DWORD error = ERROR_PATH_NOT_FOUND;
    const auto target = host::CurrentTarget();
    const std::string mapped = target ? target->ToHostPath(fileName, &error) : std::string();
    if (mapped.empty()) {
        SetLastError(error ? error : ERROR_PATH_NOT_FOUND);
        return false;
    }
    hostPath = FromUtf8(mapped);
    return true;
}

// Turns a registry code into a bool. The last error is written only on failure; on success the
// value from an earlier call stays, so callers should look at it only after a false result.
bool Succeeded(LONG rc) {
    if (rc != ERROR_SUCCESS) {
        SetLastError(static_cast<DWORD>(rc));
        return false;
    }
    return true;
}

// Copies every value of one key to another, keeping types and data.
void CopyValues(HKEY from, HKEY to) {
    for (DWORD i = 0;; ++i) {
        std::u16string name;
        DWORD type = 0, size = 0;
        // The first call passes no buffer and learns the name, type and size; the second fetches
        // the data into a buffer of that size. The first index that fails, normally the one past
        // the last value, ends the copy.
        if (host::RegEnumValue(from, i, name, &type, nullptr, &size) != ERROR_SUCCESS)
            return;
        std::vector<BYTE> data(size);
        if (host::RegEnumValue(from, i, name, &type, data.data(), &size) != ERROR_SUCCESS)
            return;
        host::RegSetValueEx(to, name, type, data.data(), size);
    }
}

// Copies the subkeys depth first: for each one the values, then its own subkeys. The caller must
// make sure that the destination is not inside the source, because the recursion has no bound of
// its own.
void CopyKeys(HKEY from, HKEY to) {
    // The names are collected before any key is created or entered, so the index-based enumeration
    // finishes on an unchanged list.
    std::vector<std::u16string> names;
    for (DWORD i = 0;; ++i) {
        std::u16string name;
        if (host::RegEnumKeyEx(from, i, name, nullptr) != ERROR_SUCCESS)
            break;
        names.push_back(std::move(name));
    }
    for (const auto& name : names) {
        HKEY src = 0, dst = 0;
        // A subkey that does not open is skipped and its siblings are still copied.
        if (host::RegOpenKeyEx(from, name, 0, KEY_READ, &src) != ERROR_SUCCESS)
            continue;
        if (host::RegCreateKeyEx(to, name, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, &dst,
                                 nullptr) == ERROR_SUCCESS) {
            CopyValues(src, dst);
            CopyKeys(src, dst);
            host::RegCloseKey(dst);
        }
        host::RegCloseKey(src);
    }
}

// True when `inner` is `outer` or lies below it: copying would then feed on itself.
bool SameOrBelow(HKEY outer, HKEY inner) {
    std::u16string a, b;
    auto& store = host::CurrentRegistry();
    if (store.QueryKeyPath(outer, a) != ERROR_SUCCESS ||
        store.QueryKeyPath(inner, b) != ERROR_SUCCESS)
        return false;
    // The added backslash keeps siblings apart: with outer "A\B", the key "A\B\C" is below it,
    // while "A\BC" merely shares its first letters. The comparison is done as text, since two
    // different handles can name the same key.
    return SameText(a, b) || StartsWithText(a + u"\\", b);
}

} // namespace

// Other types, such as REG_MULTI_SZ, become rdUnknown. That result therefore does not mean the
// value is absent, and code that has to keep the exact type must use the raw DWORD, as RenameValue
// does.
TRegDataType DataTypeToRegData(DWORD type) {
    switch (type) {
    case REG_SZ:
        return rdString;
    case REG_EXPAND_SZ:
        return rdExpandString;
    case REG_DWORD:
        return rdInteger;
    case REG_BINARY:
        return rdBinary;
    default:
        return rdUnknown;
    }
}

TWideRegistry::TWideRegistry(DWORD access) : access_(access) {}

// The current key is closed before the root handle, and the root is closed only when
// RegistryConnect opened it. A root passed to SetRootKey stays the property of the caller.
TWideRegistry::~TWideRegistry() {
    CloseKey();
    if (closeRootKey_)
        host::RegCloseKey(rootKey_);
}

// ---- keys -----------------------------------------------------------------------

void TWideRegistry::SetRootKey(HKEY key) {
    // Setting the same root again changes nothing, so the current key stays open and a root handle
    // owned by this object is kept.
    if (rootKey_ == key)
        return;
    if (closeRootKey_) {
        host::RegCloseKey(rootKey_);
        closeRootKey_ = false;
    }
    rootKey_ = key;
    // The current key was opened under the former root, so it cannot stay open: its stored path
    // would no longer fit the new root.
    CloseKey();
}

// Without lazy writing the key is flushed before its handle is closed. Handle and path are reset
// together, because a handle of 0 is the mark for "no current key" that BaseKey and SetKeyAndPath
// test.
void TWideRegistry::CloseKey() {
    if (currentKey_ == 0)
        return;
    if (!lazyWrite_)
        host::RegFlushKey(currentKey_);
    host::RegCloseKey(currentKey_);
    currentKey_ = 0;
    currentPath_.clear();
}

// The condition groups as (no current key or not relative), so the current key is chosen only when
// one is open and the path has no leading backslash.
HKEY TWideRegistry::BaseKey(bool relative) const {
    return currentKey_ == 0 || !relative ? rootKey_ : currentKey_;
}

// The handle returned belongs to the caller, who must close it; the current key is not changed. It
// is opened with access_, which is why KeyExists can lower the rights by changing that field for a
// moment.
HKEY TWideRegistry::GetKey(const std::u16string& key) {
    const bool relative = IsRelative(key);
    HKEY result = 0;
    if (!Succeeded(host::RegOpenKeyEx(BaseKey(relative), WithoutLeadingBackslash(key), 0, access_,
                                      &result)))
        return 0;
    return result;
}

// Takes ownership of the handle, which CloseKey releases later. The path must not be a reference
// to currentPath_ itself, because CloseKey clears that string before it would be copied.
void TWideRegistry::ChangeKey(HKEY key, const std::u16string& path) {
    CloseKey();
    currentKey_ = key;
    currentPath_ = path;
}

// Builds the full path in a local string first, since ChangeKey wipes currentPath_. With
// "Software" open, the relative path "Vendor" gives "Software\Vendor", while "\Vendor" gives just
// "Vendor".
void TWideRegistry::SetKeyAndPath(bool relative, const std::u16string& subPath, HKEY key) {
    std::u16string path = subPath;
    if (currentKey_ != 0 && relative)
        path = currentPath_ + u"\\" + subPath;
    ChangeKey(key, path);
}

// On failure the former current key remains open with its path; it is replaced only after the new
// handle exists.
bool TWideRegistry::OpenKey(const std::u16string& key, bool canCreate) {
    const bool relative = IsRelative(key);
    const std::u16string sub = WithoutLeadingBackslash(key);
    HKEY temp = 0;
    LONG rc;
    // An empty path names the base key itself, which needs no creating, so it is opened even when
    // canCreate is set.
    if (!canCreate || sub.empty())
        rc = host::RegOpenKeyEx(BaseKey(relative), sub, 0, access_, &temp);
    else
        rc = host::RegCreateKeyEx(BaseKey(relative), sub, REG_OPTION_NON_VOLATILE, access_, &temp,
                                  nullptr);
    if (!Succeeded(rc)) {
        SetLastError(static_cast<DWORD>(rc)); // a missing key, or links that loop
        return false;
    }
    SetKeyAndPath(relative, sub, temp);
    return true;
}

// Tries three access masks in turn, so a key that refuses full read access can still be opened for
// listing or just for querying values.
bool TWideRegistry::OpenKeyReadOnly(const std::u16string& key) {
    const bool relative = IsRelative(key);
    const std::u16string sub = WithoutLeadingBackslash(key);
    LONG first = ERROR_SUCCESS;
    for (const DWORD access : {KEY_READ, kKeyExistsAccess, KEY_QUERY_VALUE}) {
        HKEY temp = 0;
        const LONG rc = host::RegOpenKeyEx(BaseKey(relative), sub, 0, access, &temp);
        if (!Succeeded(rc)) {
            // The error of the first attempt, made with full KEY_READ, is kept and reported if all
            // three fail. The later attempts overwrite the last error, so it is set again after
            // the loop.
            if (first == ERROR_SUCCESS)
                first = rc;
            continue;
        }
        // The mask that worked stays in access_, so later opens through GetKey and OpenKey use
        // these reduced rights until SetAccess changes them.
        access_ = access;
        SetKeyAndPath(relative, sub, temp);
        return true;
    }
    SetLastError(static_cast<DWORD>(first));
    return false;
}

// Creates the key, or opens an existing one, and closes it again without making it current. Full
// access is requested whatever access_ holds. Failure throws, with the code already stored as the
// last error, so the only normal result is true.
bool TWideRegistry::CreateKey(const std::u16string& key) {
    const bool relative = IsRelative(key);
    HKEY temp = 0;
    const LONG rc = host::RegCreateKeyEx(BaseKey(relative), WithoutLeadingBackslash(key),
                                         REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, &temp, nullptr);
    if (rc != ERROR_SUCCESS) {
        SetLastError(static_cast<DWORD>(rc));
        throw ERegistryException(Quoted(u"Failed to create key %s", key));
    }
    host::RegCloseKey(temp);
    return true;
}

// Deletes a key with its whole subtree, by calling itself for each subkey before removing the key.
// If the key cannot be opened, the walk is skipped and the delete call alone decides the result.
bool TWideRegistry::DeleteKey(const std::u16string& key) {
    const bool relative = IsRelative(key);
    const HKEY target = GetKey(key);
    if (target != 0) {
        // The subkeys go first, last to first, each relative to the key being deleted.
        const HKEY oldKey = currentKey_;
        // GetKeyInfo and the nested DeleteKey calls both work on currentKey_, so the key being
        // deleted takes that place for the walk. currentPath_ is left alone, and each way out must
        // put the old handle back.
        currentKey_ = target;
        try {
            TRegKeyInfo info;
            if (GetKeyInfo(info)) {
                // Going from the last index down keeps the remaining indexes valid. With three
                // subkeys the order is 2, 1, 0; counting upward, deleting index 0 would move the
                // others down and one would be missed.
                for (DWORD i = info.NumSubKeys; i-- > 0;) {
                    std::u16string name;
                    if (host::RegEnumKeyEx(target, i, name, nullptr) == ERROR_SUCCESS &&
                        !name.empty())
                        DeleteKey(name);
                }
            }
        } catch (...) {
            currentKey_ = oldKey;
            host::RegCloseKey(target);
            throw;
        }
        currentKey_ = oldKey;
        host::RegCloseKey(target);
    }
    // BaseKey has to be asked after currentKey_ is restored, because a relative name belongs to
    // the key that was current when the call began.
    return Succeeded(host::RegDeleteKey(BaseKey(relative), WithoutLeadingBackslash(key)));
}

// Opens the key with the small access mask instead of access_, so an object set up for full access
// can still detect a key it may only read. False means that the key did not open, and the last
// error says why.
bool TWideRegistry::KeyExists(const std::u16string& key) {
    const DWORD oldAccess = access_;
    access_ = kKeyExistsAccess;
    const HKEY temp = GetKey(key);
    access_ = oldAccess;
    if (temp != 0)
        host::RegCloseKey(temp);
    return temp != 0;
}

bool TWideRegistry::GetKeyInfo(TRegKeyInfo& info) {
    info = TRegKeyInfo{};
    // The query is made on the current key, not on the base that a path would select, so one has
    // to be open.
    if (!Succeeded(host::RegQueryInfoKey(currentKey_, &info.NumSubKeys, &info.MaxSubKeyLen,
                                         &info.NumValues, &info.MaxValueLen, &info.MaxDataLen,
                                         &info.FileTime)))
        return false;
    // On an NT target with a Far-East code page, the two name lengths are doubled for callers that
    // size byte buffers from them: a longest name of 20 is reported as 40. The data length stays
    // as reported.
    if (FarEastLocale() && OSVersion().IsNT()) {
        info.MaxSubKeyLen *= 2;
        info.MaxValueLen *= 2;
    }
    return true;
}

bool TWideRegistry::HasSubKeys() {
    TRegKeyInfo info;
    return GetKeyInfo(info) && info.NumSubKeys > 0;
}

void TWideRegistry::GetKeyNames(TWideStrings& list) {
    list.Clear();
    TRegKeyInfo info;
    if (!GetKeyInfo(info))
        return;
    // A subkey that cannot be enumerated is listed with an empty name, as the counts
    // of RegistrySubtreeSize expect.
    for (DWORD i = 0; i < info.NumSubKeys; ++i) {
        std::u16string name;
        if (host::RegEnumKeyEx(currentKey_, i, name, nullptr) != ERROR_SUCCESS)
            name.clear();
        // Names are limited to 255 characters in the list.
        list.Add(name.substr(0, 255));
    }
}

void TWideRegistry::GetValueNames(TWideStrings& list) {
    list.Clear();
    TRegKeyInfo info;
    if (!GetKeyInfo(info))
        return;
    // The count is taken once at the start, and an entry that cannot be read is still added as an
    // empty string, so list positions match the registry's value indexes.
    for (DWORD i = 0; i < info.NumValues; ++i) {
        std::u16string name;
        if (host::RegEnumValue(currentKey_, i, name, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            name.clear();
        list.Add(name);
    }
}

// Copies a key to a new name and then removes the old one if asked. It does nothing, and reports
// nothing, when the source is missing or the destination already exists, so it does not merge into
// an existing key.
void TWideRegistry::MoveKey(const std::u16string& oldName, const std::u16string& newName,
                            bool deleteOld) {
    if (!KeyExists(oldName) || KeyExists(newName))
        return;
    const HKEY src = GetKey(oldName);
    if (src == 0)
        return;
    bool copied = false, nested = false;
    try {
        CreateKey(newName);
        if (const HKEY dst = GetKey(newName); dst != 0) {
            // A destination inside the source would copy itself without end.
            nested = SameOrBelow(src, dst);
            if (!nested) {
                CopyValues(src, dst);
                CopyKeys(src, dst);
                copied = true;
            }
            host::RegCloseKey(dst);
        }
    } catch (...) {
        host::RegCloseKey(src);
        throw;
    }
    // The source handle is closed before either deletion, and the deletions themselves wait until
    // the copying is over.
    host::RegCloseKey(src);
    if (nested)
        DeleteKey(newName); // it did not exist before
    else if (copied && deleteOld)
        DeleteKey(oldName);
}

// ---- hives ------------------------------------------------------------------------

LONG TWideRegistry::LoadKeyCode(const std::u16string& key, const std::u16string& fileName) {
    // The hive is mounted under the root key even while a current key is open. If the file name
    // cannot be mapped, the code returned is the one HostFileOf stored. Otherwise the last error
    // is overwritten with the result, also with 0 on success.
    std::u16string hostPath;
    if (!HostFileOf(fileName, hostPath))
        return static_cast<LONG>(GetLastError());
    const LONG rc = host::RegLoadKey(rootKey_, WithoutLeadingBackslash(key), hostPath);
    SetLastError(static_cast<DWORD>(rc));
    return rc;
}

LONG TWideRegistry::UnLoadKeyCode(const std::u16string& key) {
    const LONG rc = host::RegUnLoadKey(rootKey_, WithoutLeadingBackslash(key));
    SetLastError(static_cast<DWORD>(rc));
    return rc;
}

bool TWideRegistry::LoadKey(const std::u16string& key, const std::u16string& fileName) {
    return LoadKeyCode(key, fileName) == ERROR_SUCCESS;
}

bool TWideRegistry::UnLoadKey(const std::u16string& key) {
    return UnLoadKeyCode(key) == ERROR_SUCCESS;
}

bool TWideRegistry::SaveKey(const std::u16string& key, const std::u16string& fileName) {
    // The file name is mapped before the key is opened, so a failure here leaves no handle to
    // close.
    std::u16string hostPath;
    if (!HostFileOf(fileName, hostPath))
        return false;
    const HKEY temp = GetKey(key);
    if (temp == 0)
        return false;
    const LONG rc = host::RegSaveKey(temp, hostPath);
    host::RegCloseKey(temp);
    return Succeeded(rc);
}

bool TWideRegistry::ReplaceKey(const std::u16string&, const std::u16string&,
                               const std::u16string&) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return false;
}

bool TWideRegistry::RestoreKey(const std::u16string&, const std::u16string&) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return false;
}

bool TWideRegistry::RegistryConnect(const std::u16string& machine) {
    // The audited target is local: no remote registry service exists on this host.
    if (!machine.empty()) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return false;
    }
    // Reopening the root with an empty path gives a separate handle, which this object owns and
    // must close.
    HKEY temp = 0;
    if (!Succeeded(host::RegOpenKeyEx(rootKey_, u"", 0, KEY_ALL_ACCESS, &temp)))
        return false;
    SetRootKey(temp);
    // Set after SetRootKey, which clears the flag when it closes a root owned from an earlier
    // connect. Set before it, the flag would make SetRootKey close the former root, even one that
    // belongs to the caller.
    closeRootKey_ = true;
    return true;
}

// ---- values -----------------------------------------------------------------------

bool TWideRegistry::DeleteValue(const std::u16string& name) {
    return Succeeded(host::RegDeleteValue(currentKey_, name));
}

// Asks for type and size without a buffer, so no data is copied. GetDataSize, GetDataType and
// ValueExists are all built on this query.
bool TWideRegistry::GetDataInfo(const std::u16string& name, TRegDataInfo& info) {
    info = TRegDataInfo{};
    DWORD type = REG_NONE;
    if (!Succeeded(host::RegQueryValueEx(currentKey_, name, &type, nullptr, &info.DataSize))) {
        info.DataSize = 0;
        return false;
    }
    info.RegData = DataTypeToRegData(type);
    return true;
}

// The result is -1 for a value that cannot be queried and 0 for one that exists but is empty.
int TWideRegistry::GetDataSize(const std::u16string& name) {
    TRegDataInfo info;
    return GetDataInfo(name, info) ? static_cast<int>(info.DataSize) : -1;
}

// rdUnknown is the answer both for a missing value and for a type without a kind of its own;
// ValueExists tells the two apart.
TRegDataType TWideRegistry::GetDataType(const std::u16string& name) {
    TRegDataInfo info;
    return GetDataInfo(name, info) ? info.RegData : rdUnknown;
}

bool TWideRegistry::ValueExists(const std::u16string& name) {
    TRegDataInfo info;
    return GetDataInfo(name, info);
}

void TWideRegistry::ReadError(const std::u16string& name) {
    throw ERegistryException(Quoted(u"Invalid data type for '%s'", name));
}

int TWideRegistry::GetData(const std::u16string& name, void* buffer, DWORD bufSize,
                           TRegDataType& kind, TRegDataType expected) {
    DWORD type = REG_NONE;
    // Goes in as the room in the buffer and comes back as the size of the data, which is the
    // result.
    DWORD size = bufSize;
    const LONG rc =
        host::RegQueryValueEx(currentKey_, name, &type, static_cast<BYTE*>(buffer), &size);
    if (rc != ERROR_SUCCESS) {
        SetLastError(static_cast<DWORD>(rc));
        // A value of the wrong kind is reported as such even when it is too large.
        const TRegDataType actual = DataTypeToRegData(type);
        const bool stringWanted = expected == rdString || expected == rdExpandString;
        const bool stringFound = actual == rdString || actual == rdExpandString;
        // Example: ReadInteger offers 4 bytes, and a 20-byte REG_SZ does not fit, so the kinds are
        // compared and "Invalid data type" is raised. A 2-byte REG_SZ does fit, so the call
        // succeeds and ReadInteger has to check the kind itself. The two string kinds count as
        // equal, and rdUnknown turns the check off.
        if (rc == ERROR_MORE_DATA && expected != rdUnknown && actual != expected &&
            !(stringWanted && stringFound))
            ReadError(name);
        throw ERegistryException(Quoted(u"Failed to get data for '%s'", name));
    }
    kind = DataTypeToRegData(type);
    return static_cast<int>(size);
}

void TWideRegistry::PutData(const std::u16string& name, const void* buffer, DWORD bufSize,
                            DWORD type) {
    const LONG rc =
        host::RegSetValueEx(currentKey_, name, type, static_cast<const BYTE*>(buffer), bufSize);
    if (rc != ERROR_SUCCESS) {
        SetLastError(static_cast<DWORD>(rc));
        throw ERegistryException(Quoted(u"Failed to set data for '%s'", name));
    }
}

int TWideRegistry::ReadInteger(const std::u16string& name) {
    std::int32_t value = 0;
    TRegDataType kind = rdUnknown;
    GetData(name, &value, sizeof value, kind, rdInteger);
    if (kind != rdInteger)
        ReadError(name);
    return value;
}

bool TWideRegistry::ReadBool(const std::u16string& name) {
    return ReadInteger(name) != 0;
}

// Floats and dates are stored as the raw 8 bytes of a double in a REG_BINARY value. A shorter
// value would fill just part of the variable, so a size other than 8 is refused.
double TWideRegistry::ReadEightBytes(const std::u16string& name) {
    double value = 0;
    TRegDataType kind = rdUnknown;
    const int size = GetData(name, &value, sizeof value, kind, rdBinary);
    if (size != 8 || kind != rdBinary)
        ReadError(name);
    return value;
}

double TWideRegistry::ReadFloat(const std::u16string& name) {
    return ReadEightBytes(name);
}

double TWideRegistry::ReadDateTime(const std::u16string& name) {
    return ReadEightBytes(name);
}

double TWideRegistry::ReadDate(const std::u16string& name) {
    return ReadDateTime(name);
}

double TWideRegistry::ReadTime(const std::u16string& name) {
    return ReadDateTime(name);
}

// Takes the 8 stored bytes as a 64-bit integer without scaling, the counterpart of WriteCurrency.
std::int64_t TWideRegistry::ReadCurrency(const std::u16string& name) {
    std::int64_t value = 0;
    TRegDataType kind = rdUnknown;
    const int size = GetData(name, &value, sizeof value, kind, rdBinary);
    if (size != 8 || kind != rdBinary)
        ReadError(name);
    return value;
}

std::u16string TWideRegistry::ReadString(const std::u16string& name) {
    const int size = GetDataSize(name);
    // Covers both a missing value (-1) and an empty one (0): each gives an empty string and no
    // exception.
    if (size < 1)
        return {};
    std::vector<BYTE> bytes(static_cast<std::size_t>(size));
    TRegDataType kind = rdUnknown;
    const int got = GetData(name, bytes.data(), static_cast<DWORD>(size), kind, rdString);
    if (kind != rdString && kind != rdExpandString)
        ReadError(name);
    // Half the byte count, rounded down, so an odd last byte is dropped: 7 bytes give 3
    // characters. The text then ends at the first null, or at the end of the data when there is
    // none.
    std::u16string text(static_cast<std::size_t>(got) / 2, u'\0');
    std::memcpy(text.data(), bytes.data(), text.size() * 2);
    return text.substr(0, text.find(u'\0'));
}

// A missing value returns 0, while data larger than the buffer raises the type error. Types
// without a kind of their own, such as REG_MULTI_SZ, are accepted as raw bytes, which is why
// GetData is called with rdUnknown.
int TWideRegistry::ReadBinaryData(const std::u16string& name, void* buffer, int bufSize) {
    TRegDataInfo info;
    if (!GetDataInfo(name, info))
        return 0;
    const int size = static_cast<int>(info.DataSize);
    if ((info.RegData != rdBinary && info.RegData != rdUnknown) || size > bufSize || size < 0)
        ReadError(name);
    TRegDataType kind = rdUnknown;
    return GetData(name, buffer, static_cast<DWORD>(size), kind, rdUnknown);
}

void TWideRegistry::ReadMultiString(const std::u16string& name, TWideStrings& list) {
    list.Clear();
    DWORD type = REG_NONE, size = 0;
    LONG rc = host::RegQueryValueEx(currentKey_, name, &type, nullptr, &size);
    // For another type rc is still ERROR_SUCCESS, so the code passes both blocks and ends at
    // "String list expected"; a failed call ends at the message with the system error.
    if (rc == ERROR_SUCCESS && type == REG_MULTI_SZ) {
        std::vector<BYTE> bytes(size);
        rc = host::RegQueryValueEx(currentKey_, name, &type, bytes.data(), &size);
        bytes.resize(size);
        if (rc == ERROR_SUCCESS) {
            std::u16string text;
            for (const char16_t c : TByteReader(bytes).Utf16(0, bytes.size() / 2, "value")) {
                // Each null becomes a line break, so "a", null, "b", null, null turns into "a" and
                // "b" on separate lines, followed by an empty line.
                if (c == u'\0')
                    text += u"\r\n";
                else
                    text += c;
            }
            list.SetText(text);
            return;
        }
    }
    if (rc != ERROR_SUCCESS) {
        SetLastError(static_cast<DWORD>(rc));
        throw ERegistryException(
            Quoted(u"Unable read MULTI_SZ value: %s", WideSysErrorMessage(static_cast<DWORD>(rc))));
    }
    throw ERegistryException(u"String list expected");
}

// Leaves everything as it is when the old name is missing, the new one is taken or the value holds
// no data. The raw type goes through to PutData, so types that DataTypeToRegData does not know are
// kept.
void TWideRegistry::RenameValue(const std::u16string& oldName, const std::u16string& newName) {
    if (!ValueExists(oldName) || ValueExists(newName))
        return;
    DWORD type = REG_NONE, size = 0;
    if (host::RegQueryValueEx(currentKey_, oldName, &type, nullptr, &size) != ERROR_SUCCESS ||
        size == 0)
        return;
    std::vector<BYTE> data(size);
    if (!Succeeded(host::RegQueryValueEx(currentKey_, oldName, &type, data.data(), &size)))
        throw ERegistryException(Quoted(u"Failed to get data for '%s'", oldName));
    DeleteValue(oldName);
    PutData(newName, data.data(), size, type);
}

void TWideRegistry::WriteInteger(const std::u16string& name, int value) {
    // A fixed 32-bit copy makes the data 4 bytes long, the size ReadInteger offers as its buffer.
    const std::int32_t v = value;
    PutData(name, &v, sizeof v, REG_DWORD);
}

void TWideRegistry::WriteBool(const std::u16string& name, bool value) {
    WriteInteger(name, value ? 1 : 0);
}

void TWideRegistry::WriteFloat(const std::u16string& name, double value) {
    PutData(name, &value, sizeof value, REG_BINARY);
}

void TWideRegistry::WriteDateTime(const std::u16string& name, double value) {
    PutData(name, &value, sizeof value, REG_BINARY);
}

void TWideRegistry::WriteDate(const std::u16string& name, double value) {
    WriteDateTime(name, value);
}

void TWideRegistry::WriteTime(const std::u16string& name, double value) {
    WriteDateTime(name, value);
}

void TWideRegistry::WriteCurrency(const std::u16string& name, std::int64_t value) {
    PutData(name, &value, sizeof value, REG_BINARY);
}

void TWideRegistry::WriteBinaryData(const std::u16string& name, const void* buffer, int bufSize) {
    if (bufSize < 0)
        throw ERegistryException(Quoted(u"Failed to set data for '%s'", name));
    PutData(name, buffer, static_cast<DWORD>(bufSize), REG_BINARY);
}

void TWideRegistry::WriteString(const std::u16string& name, const std::u16string& value) {
    // The size counts bytes and includes the terminating null, which c_str guarantees: "ab" is
    // written as 6 bytes.
    PutData(name, value.c_str(), static_cast<DWORD>((value.size() + 1) * 2), REG_SZ);
}

void TWideRegistry::WriteExpandString(const std::u16string& name, const std::u16string& value) {
    PutData(name, value.c_str(), static_cast<DWORD>((value.size() + 1) * 2), REG_EXPAND_SZ);
}

void TWideRegistry::WriteMultiString(const std::u16string& name, const TWideStrings& list) {
    // The replacement is built with a count because a literal holding just a null would convert to
    // an empty string and remove the breaks. The text "a", break, "b", break becomes a, null, b,
    // null, and the null added below closes the list: 5 characters, 10 bytes.
    std::u16string text =
        WideStringReplace(list.Text(), u"\r\n", std::u16string(1, u'\0'), rfReplaceAll);
    text += u'\0';
    const LONG rc = host::RegSetValueEx(currentKey_, name, REG_MULTI_SZ,
                                        reinterpret_cast<const BYTE*>(text.data()),
                                        static_cast<DWORD>(text.size() * 2));
    if (rc != ERROR_SUCCESS) {
        SetLastError(static_cast<DWORD>(rc));
        throw ERegistryException(Quoted(u"Unable to write MULTI_SZ value: %s",
                                        WideSysErrorMessage(static_cast<DWORD>(rc))));
    }
}

} // namespace vm
