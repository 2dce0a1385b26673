// The registry object: one operation set over the registry, a wide implementation for
// the NT family and an ANSI one for the 9x family. A root key, at most one open current
// key, relative or absolute key paths, typed reads and writes with strict type checks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/WinTypes.h"

namespace vm {

class TWideStrings;

// The value kinds the typed operations speak of.
enum TRegDataType : std::uint8_t {
    rdUnknown = 0,
    rdString = 1,
    rdExpandString = 2,
    rdInteger = 3,
    rdBinary = 4,
};

struct TRegDataInfo {
    TRegDataType RegData = rdUnknown;
    DWORD DataSize = 0;
};

struct TRegKeyInfo {
    DWORD NumSubKeys = 0;
    DWORD MaxSubKeyLen = 0;
    DWORD NumValues = 0;
    DWORD MaxValueLen = 0;
    DWORD MaxDataLen = 0;
    FILETIME FileTime;
};

class TBaseRegistry {
public:
    virtual ~TBaseRegistry() = default;
    virtual HKEY GetCurrentKey() = 0;
    virtual std::u16string GetCurrentPath() = 0;
    virtual bool GetLazyWrite() = 0;
    virtual void SetLazyWrite(bool value) = 0;
    virtual HKEY GetRootKey() = 0;
    virtual void SetRootKey(HKEY key) = 0;
    virtual DWORD GetAccess() = 0;
    virtual void SetAccess(DWORD access) = 0;
    virtual void CloseKey() = 0;
    virtual bool CreateKey(const std::u16string& key) = 0;
    virtual bool DeleteKey(const std::u16string& key) = 0;
    virtual bool DeleteValue(const std::u16string& name) = 0;
    virtual bool GetDataInfo(const std::u16string& name, TRegDataInfo& info) = 0;
    virtual int GetDataSize(const std::u16string& name) = 0;
    virtual TRegDataType GetDataType(const std::u16string& name) = 0;
    virtual bool GetKeyInfo(TRegKeyInfo& info) = 0;
    virtual void GetKeyNames(TWideStrings& list) = 0;
    virtual void GetValueNames(TWideStrings& list) = 0;
    virtual bool HasSubKeys() = 0;
    virtual bool KeyExists(const std::u16string& key) = 0;
    virtual bool LoadKey(const std::u16string& key, const std::u16string& fileName) = 0;
    virtual void MoveKey(const std::u16string& oldName, const std::u16string& newName,
                         bool deleteOld) = 0;
    virtual bool OpenKey(const std::u16string& key, bool canCreate) = 0;
    virtual bool OpenKeyReadOnly(const std::u16string& key) = 0;
    // Currency: a 64-bit fixed-point value with four decimal places.
    virtual std::int64_t ReadCurrency(const std::u16string& name) = 0;
    virtual int ReadBinaryData(const std::u16string& name, void* buffer, int bufSize) = 0;
    virtual bool ReadBool(const std::u16string& name) = 0;
    virtual double ReadDate(const std::u16string& name) = 0;
    virtual double ReadDateTime(const std::u16string& name) = 0;
    virtual double ReadFloat(const std::u16string& name) = 0;
    virtual int ReadInteger(const std::u16string& name) = 0;
    virtual std::u16string ReadString(const std::u16string& name) = 0;
    virtual double ReadTime(const std::u16string& name) = 0;
    virtual void ReadMultiString(const std::u16string& name, TWideStrings& list) = 0;
    virtual bool RegistryConnect(const std::u16string& machine) = 0;
    virtual void RenameValue(const std::u16string& oldName, const std::u16string& newName) = 0;
    virtual bool ReplaceKey(const std::u16string& key, const std::u16string& fileName,
                            const std::u16string& backupFileName) = 0;
    virtual bool RestoreKey(const std::u16string& key, const std::u16string& fileName) = 0;
    virtual bool SaveKey(const std::u16string& key, const std::u16string& fileName) = 0;
    virtual bool UnLoadKey(const std::u16string& key) = 0;
    virtual bool ValueExists(const std::u16string& name) = 0;
    virtual void WriteCurrency(const std::u16string& name, std::int64_t value) = 0;
    virtual void WriteBinaryData(const std::u16string& name, const void* buffer, int bufSize) = 0;
    virtual void WriteBool(const std::u16string& name, bool value) = 0;
    virtual void WriteDate(const std::u16string& name, double value) = 0;
    virtual void WriteDateTime(const std::u16string& name, double value) = 0;
    virtual void WriteFloat(const std::u16string& name, double value) = 0;
    virtual void WriteInteger(const std::u16string& name, int value) = 0;
    virtual void WriteString(const std::u16string& name, const std::u16string& value) = 0;
    virtual void WriteExpandString(const std::u16string& name, const std::u16string& value) = 0;
    virtual void WriteTime(const std::u16string& name, double value) = 0;
    virtual void WriteMultiString(const std::u16string& name, const TWideStrings& list) = 0;
};

// A registry object for the target's family (ANSI below NT); the caller owns it.
std::unique_ptr<TBaseRegistry> CreateRegistry(DWORD access = KEY_ALL_ACCESS);
// A locked registry object: holds the machine-wide registry-hive lock for its lifetime.
std::unique_ptr<TBaseRegistry> CreateLockRegistry();

// Values plus subkeys plus, recursively, each subkey's own subtree size.
int RegistrySubtreeSize(HKEY root, const std::u16string& keyPath);

// A string value of root\keyPath, read-only; nothing when the key or the value is
// missing or the value cannot be read as a string.
std::optional<std::u16string> ReadRegistryString(HKEY root, const std::u16string& keyPath,
                                                 const std::u16string& name);

} // namespace vm
