// The registry object of the NT family, written directly on the wide registry calls.
#pragma once

#include <string>
#include <vector>

#include "platform/BaseRegistry.h"

namespace vm {

class TWideRegistry : public TBaseRegistry {
public:
    explicit TWideRegistry(DWORD access = KEY_ALL_ACCESS);
    ~TWideRegistry() override;
    TWideRegistry(const TWideRegistry&) = delete;
    TWideRegistry& operator=(const TWideRegistry&) = delete;

    HKEY GetCurrentKey() override { return currentKey_; }
    std::u16string GetCurrentPath() override { return currentPath_; }
    bool GetLazyWrite() override { return lazyWrite_; }
    void SetLazyWrite(bool value) override { lazyWrite_ = value; }
    HKEY GetRootKey() override { return rootKey_; }
    void SetRootKey(HKEY key) override;
    DWORD GetAccess() override { return access_; }
    void SetAccess(DWORD access) override { access_ = access; }
    void CloseKey() override;
    bool CreateKey(const std::u16string& key) override;
    bool DeleteKey(const std::u16string& key) override;
    bool DeleteValue(const std::u16string& name) override;
    bool GetDataInfo(const std::u16string& name, TRegDataInfo& info) override;
    int GetDataSize(const std::u16string& name) override;
    TRegDataType GetDataType(const std::u16string& name) override;
    bool GetKeyInfo(TRegKeyInfo& info) override;
    void GetKeyNames(TWideStrings& list) override;
    void GetValueNames(TWideStrings& list) override;
    bool HasSubKeys() override;
    bool KeyExists(const std::u16string& key) override;
    // The file is a Windows path of the target or a host path; any hive format the
    // registry store reads is accepted.
    bool LoadKey(const std::u16string& key, const std::u16string& fileName) override;
    void MoveKey(const std::u16string& oldName, const std::u16string& newName,
                 bool deleteOld) override;
    bool OpenKey(const std::u16string& key, bool canCreate) override;
    bool OpenKeyReadOnly(const std::u16string& key) override;
    std::int64_t ReadCurrency(const std::u16string& name) override;
    int ReadBinaryData(const std::u16string& name, void* buffer, int bufSize) override;
    bool ReadBool(const std::u16string& name) override;
    double ReadDate(const std::u16string& name) override;
    double ReadDateTime(const std::u16string& name) override;
    double ReadFloat(const std::u16string& name) override;
    int ReadInteger(const std::u16string& name) override;
    std::u16string ReadString(const std::u16string& name) override;
    double ReadTime(const std::u16string& name) override;
    void ReadMultiString(const std::u16string& name, TWideStrings& list) override;
    // Only the local machine (an empty name) is reachable from this host.
    bool RegistryConnect(const std::u16string& machine) override;
    void RenameValue(const std::u16string& oldName, const std::u16string& newName) override;
    // Replacing and restoring hive files is not available on this host: false with
    // ERROR_NOT_SUPPORTED.
    bool ReplaceKey(const std::u16string& key, const std::u16string& fileName,
                    const std::u16string& backupFileName) override;
    bool RestoreKey(const std::u16string& key, const std::u16string& fileName) override;
    // Writes a regedit export of the key's subtree to a new file.
    bool SaveKey(const std::u16string& key, const std::u16string& fileName) override;
    bool UnLoadKey(const std::u16string& key) override;
    bool ValueExists(const std::u16string& name) override;
    void WriteCurrency(const std::u16string& name, std::int64_t value) override;
    void WriteBinaryData(const std::u16string& name, const void* buffer, int bufSize) override;
    void WriteBool(const std::u16string& name, bool value) override;
    void WriteDate(const std::u16string& name, double value) override;
    void WriteDateTime(const std::u16string& name, double value) override;
    void WriteFloat(const std::u16string& name, double value) override;
    void WriteInteger(const std::u16string& name, int value) override;
    void WriteString(const std::u16string& name, const std::u16string& value) override;
    void WriteExpandString(const std::u16string& name, const std::u16string& value) override;
    void WriteTime(const std::u16string& name, double value) override;
    void WriteMultiString(const std::u16string& name, const TWideStrings& list) override;

    // The registry call's error code (0 for success) of a hive load or unload under
    // RootKey, one leading backslash of the path removed; also the thread's last error.
    LONG LoadKeyCode(const std::u16string& key, const std::u16string& fileName);
    LONG UnLoadKeyCode(const std::u16string& key);

private:
    HKEY BaseKey(bool relative) const;
    // Opens a path with Access; 0 when it does not open.
    HKEY GetKey(const std::u16string& key);
    void ChangeKey(HKEY key, const std::u16string& path);
    void SetKeyAndPath(bool relative, const std::u16string& subPath, HKEY key);
    // Reads a value into buffer and returns its size; raises "Failed to get data", or
    // "Invalid data type" when a value of another kind than `expected` does not fit.
    int GetData(const std::u16string& name, void* buffer, DWORD bufSize, TRegDataType& kind,
                TRegDataType expected);
    void PutData(const std::u16string& name, const void* buffer, DWORD bufSize, DWORD type);
    double ReadEightBytes(const std::u16string& name);
    [[noreturn]] static void ReadError(const std::u16string& name);

    HKEY currentKey_ = 0;
    HKEY rootKey_ = HKEY_CURRENT_USER;
    bool lazyWrite_ = true;
    std::u16string currentPath_;
    bool closeRootKey_ = false;
    DWORD access_;
};

// The registry's value types as the typed operations see them.
TRegDataType DataTypeToRegData(DWORD type);

} // namespace vm
