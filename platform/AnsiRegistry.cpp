/*
 * Gives callers the registry as ANSI calls would show it, while a TWideRegistry does the
 * underlying work. Names, and strings to be written, make a round trip through the code page in A
 * before they reach that object; lists coming back are treated the same way by Convert. Sizes,
 * types, single strings and binary data are read by QueryValueA, which asks the host directly on
 * the wide object's current key. A key therefore has to be opened through this object before its
 * values are read or written.
 */
#include "platform/AnsiRegistry.h"

#include <algorithm>
#include <cstring>

#include "platform/Exceptions.h"
#include "platform/Unicode.h"
#include "platform/WideClasses.h"
#include "platform/WideSysUtils.h"
#include "platform/host/Host.h"
#include "platform/host/HostRegistry.h"

namespace vm {

namespace {

// Picks the types whose data QueryValueA converts; data of other types keeps its stored bytes.
bool IsStringType(DWORD type) {
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// Copies whole UTF-16 units and drops an odd last byte: 7 bytes give 3 units. Copying avoids
// reading the byte buffer through a char16_t pointer.
std::u16string Utf16Of(const std::string& bytes) {
    std::u16string text(bytes.size() / 2, u'\0');
    std::memcpy(text.data(), bytes.data(), text.size() * 2);
    return text;
}

// The format must contain %s, since replace throws when find returns npos. Only the first %s is
// replaced, and percent signs inside name are left as they are.
std::u16string Quoted(const char16_t* format, const std::u16string& name) {
    std::u16string text = format;
    return text.replace(text.find(u"%s"), 2, name);
}

// Gives list entries the same round trip that A gives single names. The results are collected in a
// second list, because the source must stay intact until its last entry has been read.
void Convert(TWideStrings& list) {
    TWideStringList converted;
    for (int i = 0; i < list.Count(); ++i)
        converted.Add(FromCodePage(ToCodePage(list.Strings(i), host::GetACP()), host::GetACP()));
    list.Clear();
    list.AddStrings(converted);
}

} // namespace

TAnsiRegistry::TAnsiRegistry(DWORD access) : registry_(std::make_unique<TWideRegistry>(access)) {}

TAnsiRegistry::~TAnsiRegistry() = default;

// Text the code page can hold comes back unchanged. Both directions must use the same code page,
// so it is fetched once.
std::u16string TAnsiRegistry::A(const std::u16string& text) {
    const UINT acp = host::GetACP();
    return FromCodePage(ToCodePage(text, acp), acp);
}

// Returns the error code and leaves reporting to the caller: GetDataInfo and ReadBinaryData turn
// it into a failure result, ReadString into an exception. On failure, data is not to be used.
LONG TAnsiRegistry::QueryValueA(const std::u16string& name, DWORD& type, std::string& data) {
    const HKEY key = registry_->GetCurrentKey();
    DWORD size = 0;
    // The first call passes no buffer and only learns the type and the byte count, which sizes the
    // buffer for the second.
    LONG rc = host::RegQueryValueEx(key, A(name), &type, nullptr, &size);
    if (rc != ERROR_SUCCESS)
        return rc;
    data.assign(size, '\0');
    rc = host::RegQueryValueEx(key, A(name), &type, reinterpret_cast<BYTE*>(data.data()), &size);
    if (rc != ERROR_SUCCESS)
        return rc;
    // The second call sets size to the bytes it delivered, which may be fewer than the first call
    // announced.
    data.resize(size);
    // The ANSI call hands string data over in the code page, NULs included.
    if (IsStringType(type))
        data = ToCodePage(Utf16Of(data), host::GetACP());
    return ERROR_SUCCESS;
}

// ---- forwarded as they are ------------------------------------------------------------

HKEY TAnsiRegistry::GetCurrentKey() {
    return registry_->GetCurrentKey();
}
// Needs no conversion, as OpenKey and OpenKeyReadOnly hand over names that have already been
// through A.
std::u16string TAnsiRegistry::GetCurrentPath() {
    return registry_->GetCurrentPath();
}
bool TAnsiRegistry::GetLazyWrite() {
    return registry_->GetLazyWrite();
}
void TAnsiRegistry::SetLazyWrite(bool value) {
    registry_->SetLazyWrite(value);
}
HKEY TAnsiRegistry::GetRootKey() {
    return registry_->GetRootKey();
}
void TAnsiRegistry::SetRootKey(HKEY key) {
    registry_->SetRootKey(key);
}
DWORD TAnsiRegistry::GetAccess() {
    return registry_->GetAccess();
}
void TAnsiRegistry::SetAccess(DWORD access) {
    registry_->SetAccess(access);
}
void TAnsiRegistry::CloseKey() {
    registry_->CloseKey();
}
bool TAnsiRegistry::GetKeyInfo(TRegKeyInfo& info) {
    return registry_->GetKeyInfo(info);
}
bool TAnsiRegistry::HasSubKeys() {
    return registry_->HasSubKeys();
}

// ---- names through the code page ------------------------------------------------------

bool TAnsiRegistry::CreateKey(const std::u16string& key) {
    return registry_->CreateKey(A(key));
}
bool TAnsiRegistry::DeleteKey(const std::u16string& key) {
    return registry_->DeleteKey(A(key));
}
bool TAnsiRegistry::DeleteValue(const std::u16string& name) {
    return registry_->DeleteValue(A(name));
}
// The names are fetched in wide form and then converted in place, so names differing only in
// characters outside the code page come back alike.
void TAnsiRegistry::GetKeyNames(TWideStrings& list) {
    registry_->GetKeyNames(list);
    Convert(list);
}
void TAnsiRegistry::GetValueNames(TWideStrings& list) {
    registry_->GetValueNames(list);
    Convert(list);
}
bool TAnsiRegistry::KeyExists(const std::u16string& key) {
    return registry_->KeyExists(A(key));
}
// Reduces the result to success or failure; a caller that needs the error code uses LoadKeyCode.
bool TAnsiRegistry::LoadKey(const std::u16string& key, const std::u16string& fileName) {
    return LoadKeyCode(key, fileName) == ERROR_SUCCESS;
}
bool TAnsiRegistry::UnLoadKey(const std::u16string& key) {
    return UnLoadKeyCode(key) == ERROR_SUCCESS;
}
// The file name is converted as well as the key, so the file that is opened is the one the code
// page form names.
LONG TAnsiRegistry::LoadKeyCode(const std::u16string& key, const std::u16string& fileName) {
    return registry_->LoadKeyCode(A(key), A(fileName));
}
LONG TAnsiRegistry::UnLoadKeyCode(const std::u16string& key) {
    return registry_->UnLoadKeyCode(A(key));
}
// Both names are converted before the wide object sees them, so source and target follow the same
// rule.
void TAnsiRegistry::MoveKey(const std::u16string& oldName, const std::u16string& newName,
                            bool deleteOld) {
    registry_->MoveKey(A(oldName), A(newName), deleteOld);
}
bool TAnsiRegistry::OpenKey(const std::u16string& key, bool canCreate) {
    return registry_->OpenKey(A(key), canCreate);
}
bool TAnsiRegistry::OpenKeyReadOnly(const std::u16string& key) {
    return registry_->OpenKeyReadOnly(A(key));
}
bool TAnsiRegistry::RegistryConnect(const std::u16string& machine) {
    return registry_->RegistryConnect(A(machine));
}
void TAnsiRegistry::RenameValue(const std::u16string& oldName, const std::u16string& newName) {
    registry_->RenameValue(A(oldName), A(newName));
}
bool TAnsiRegistry::ReplaceKey(const std::u16string& key, const std::u16string& fileName,
                               const std::u16string& backupFileName) {
    return registry_->ReplaceKey(A(key), A(fileName), A(backupFileName));
}
bool TAnsiRegistry::RestoreKey(const std::u16string& key, const std::u16string& fileName) {
    return registry_->RestoreKey(A(key), A(fileName));
}
bool TAnsiRegistry::SaveKey(const std::u16string& key, const std::u16string& fileName) {
    return registry_->SaveKey(A(key), A(fileName));
}

// ---- numbers and binary data: the same bytes either way ----------------------------------

std::int64_t TAnsiRegistry::ReadCurrency(const std::u16string& name) {
    return registry_->ReadCurrency(A(name));
}
bool TAnsiRegistry::ReadBool(const std::u16string& name) {
    return registry_->ReadBool(A(name));
}
double TAnsiRegistry::ReadDate(const std::u16string& name) {
    return registry_->ReadDate(A(name));
}
double TAnsiRegistry::ReadDateTime(const std::u16string& name) {
    return registry_->ReadDateTime(A(name));
}
double TAnsiRegistry::ReadFloat(const std::u16string& name) {
    return registry_->ReadFloat(A(name));
}
int TAnsiRegistry::ReadInteger(const std::u16string& name) {
    return registry_->ReadInteger(A(name));
}
double TAnsiRegistry::ReadTime(const std::u16string& name) {
    return registry_->ReadTime(A(name));
}
void TAnsiRegistry::WriteCurrency(const std::u16string& name, std::int64_t value) {
    registry_->WriteCurrency(A(name), value);
}
// The buffer is passed on untouched, even if it holds text. This matches the reading side, where
// only string types are converted.
void TAnsiRegistry::WriteBinaryData(const std::u16string& name, const void* buffer, int bufSize) {
    registry_->WriteBinaryData(A(name), buffer, bufSize);
}
void TAnsiRegistry::WriteBool(const std::u16string& name, bool value) {
    registry_->WriteBool(A(name), value);
}
void TAnsiRegistry::WriteDate(const std::u16string& name, double value) {
    registry_->WriteDate(A(name), value);
}
void TAnsiRegistry::WriteDateTime(const std::u16string& name, double value) {
    registry_->WriteDateTime(A(name), value);
}
void TAnsiRegistry::WriteFloat(const std::u16string& name, double value) {
    registry_->WriteFloat(A(name), value);
}
void TAnsiRegistry::WriteInteger(const std::u16string& name, int value) {
    registry_->WriteInteger(A(name), value);
}
void TAnsiRegistry::WriteTime(const std::u16string& name, double value) {
    registry_->WriteTime(A(name), value);
}

// The ANSI call converts string data to the store's UTF-16, so a string written here
// reads back as it came through the code page.
void TAnsiRegistry::WriteString(const std::u16string& name, const std::u16string& value) {
    // The value is converted as well as the name, so what lands in the store is already limited to
    // the code page.
    registry_->WriteString(A(name), A(value));
}
void TAnsiRegistry::WriteExpandString(const std::u16string& name, const std::u16string& value) {
    registry_->WriteExpandString(A(name), A(value));
}

// ---- string data as the ANSI calls see it ---------------------------------------------------

bool TAnsiRegistry::GetDataInfo(const std::u16string& name, TRegDataInfo& info) {
    info = TRegDataInfo{};
    DWORD type = REG_NONE;
    std::string data;
    if (const LONG rc = QueryValueA(name, type, data); rc != ERROR_SUCCESS) {
        SetLastError(static_cast<DWORD>(rc));
        return false;
    }
    info.RegData = DataTypeToRegData(type);
    // Counts bytes after conversion, the terminator included: "abc" stored with its NUL takes 8
    // bytes in UTF-16 but gives 4 here.
    info.DataSize = static_cast<DWORD>(data.size());
    return true;
}

// A failed query gives -1, which keeps it apart from a value that exists with no data, whose size
// is 0.
int TAnsiRegistry::GetDataSize(const std::u16string& name) {
    TRegDataInfo info;
    return GetDataInfo(name, info) ? static_cast<int>(info.DataSize) : -1;
}

// A failed query gives rdUnknown; ValueExists tells whether the value could be read at all.
TRegDataType TAnsiRegistry::GetDataType(const std::u16string& name) {
    TRegDataInfo info;
    return GetDataInfo(name, info) ? info.RegData : rdUnknown;
}

// Any failed query counts as absence, not only a missing name. The data is fetched too, as
// GetDataInfo needs its converted size.
bool TAnsiRegistry::ValueExists(const std::u16string& name) {
    TRegDataInfo info;
    return GetDataInfo(name, info);
}

std::u16string TAnsiRegistry::ReadString(const std::u16string& name) {
    // A missing value (-1) and an empty one (0) both give an empty string without an exception.
    // The throw below is left for a value that fails on the second query, after this one
    // succeeded.
    if (GetDataSize(name) < 1)
        return {};
    DWORD type = REG_NONE;
    std::string data;
    if (const LONG rc = QueryValueA(name, type, data); rc != ERROR_SUCCESS) {
        SetLastError(static_cast<DWORD>(rc));
        throw ERegistryException(Quoted(u"Failed to get data for '%s'", name));
    }
    // Multi-strings are refused here although QueryValueA converts them; ReadMultiString handles
    // those.
    if (type != REG_SZ && type != REG_EXPAND_SZ)
        throw ERegistryException(Quoted(u"Invalid data type for '%s'", name));
    // Cuts at the first NUL, or keeps everything when there is none, since find then returns npos.
    // The stored bytes "ab", NUL, "c" give "ab".
    return FromCodePage(data.substr(0, data.find('\0')), host::GetACP());
}

// Returns the number of bytes copied. Unlike ReadString, a failed query gives 0 and sets the last
// error, so 0 can also mean a value without data.
int TAnsiRegistry::ReadBinaryData(const std::u16string& name, void* buffer, int bufSize) {
    DWORD type = REG_NONE;
    std::string data;
    if (const LONG rc = QueryValueA(name, type, data); rc != ERROR_SUCCESS) {
        SetLastError(static_cast<DWORD>(rc));
        return 0;
    }
    const TRegDataType kind = DataTypeToRegData(type);
    // Data larger than the buffer is refused as a whole and never cut to fit. A negative bufSize
    // is taken as 0; without that, the cast to size_t would turn it into a huge limit.
    if ((kind != rdBinary && kind != rdUnknown) ||
        data.size() > static_cast<std::size_t>(std::max(bufSize, 0)))
        throw ERegistryException(Quoted(u"Invalid data type for '%s'", name));
    if (!data.empty())
        std::memcpy(buffer, data.data(), data.size());
    return static_cast<int>(data.size());
}

// The wide object splits the data into entries first; each entry is then converted on its own.
void TAnsiRegistry::ReadMultiString(const std::u16string& name, TWideStrings& list) {
    registry_->ReadMultiString(A(name), list);
    Convert(list);
}

void TAnsiRegistry::WriteMultiString(const std::u16string& name, const TWideStrings& list) {
    const UINT acp = host::GetACP();
    // The line breaks become the separators of the stored list. The text "a\r\nb\r\n" turns into
    // a, NUL, b, NUL, and the NUL added below closes the list: 5 characters, stored as 10 bytes.
    std::u16string text =
        WideStringReplace(list.Text(), u"\r\n", std::u16string(1, u'\0'), rfReplaceAll);
    text += u'\0';
    const std::string ansi = ToCodePage(text, acp); // one byte per character
    // What the ANSI call stores: the same text in the store's UTF-16.
    const std::u16string stored = FromCodePage(ansi, acp);
    // Written directly to the host, since the text already has its final layout. The size is in
    // bytes, hence the doubling, and it includes the NULs.
    const LONG rc = host::RegSetValueEx(registry_->GetCurrentKey(), A(name), REG_MULTI_SZ,
                                        reinterpret_cast<const BYTE*>(stored.data()),
                                        static_cast<DWORD>(stored.size() * 2));
    if (rc != ERROR_SUCCESS) {
        SetLastError(static_cast<DWORD>(rc));
        throw ERegistryException(Quoted(u"Unable to write MULTI_SZ value: %s",
                                        WideSysErrorMessage(static_cast<DWORD>(rc))));
    }
}

} // namespace vm
