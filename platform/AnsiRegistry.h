// The registry object of the 9x family: the same operations, with key names, value
// names and string data passed through the target's ANSI code page, as the ANSI
// registry calls pass them. Characters the code page cannot hold become '?'.
#pragma once

#include <memory>
#include <string>

#include "platform/BaseRegistry.h"
#include "platform/WideRegistry.h"

namespace vm {

class TAnsiRegistry : public TBaseRegistry {
public:
    explicit TAnsiRegistry(DWORD access = KEY_ALL_ACCESS);
    ~TAnsiRegistry() override;
    TAnsiRegistry(const TAnsiRegistry&) = delete;
    TAnsiRegistry& operator=(const TAnsiRegistry&) = delete;

    HKEY GetCurrentKey() override;
    std::u16string GetCurrentPath() override;
    bool GetLazyWrite() override;
    void SetLazyWrite(bool value) override;
    HKEY GetRootKey() override;
    void SetRootKey(HKEY key) override;
    DWORD GetAccess() override;
    void SetAccess(DWORD access) override;
    void CloseKey() override;
    bool CreateKey(const std::u16string& key) override;
    bool DeleteKey(const std::u16string& key) override;
    bool DeleteValue(const std::u16string& name) override;
    // String sizes are those of the ANSI data (one byte per character of the code page).
    bool GetDataInfo(const std::u16string& name, TRegDataInfo& info) override;
    int GetDataSize(const std::u16string& name) override;
    TRegDataType GetDataType(const std::u16string& name) override;
    bool GetKeyInfo(TRegKeyInfo& info) override;
    void GetKeyNames(TWideStrings& list) override;
    void GetValueNames(TWideStrings& list) override;
    bool HasSubKeys() override;
    bool KeyExists(const std::u16string& key) override;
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
    bool RegistryConnect(const std::u16string& machine) override;
    void RenameValue(const std::u16string& oldName, const std::u16string& newName) override;
    bool ReplaceKey(const std::u16string& key, const std::u16string& fileName,
                    const std::u16string& backupFileName) override;
    bool RestoreKey(const std::u16string& key, const std::u16string& fileName) override;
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
    // One byte per character of the code page; stored as the ANSI call stores it.
    void WriteMultiString(const std::u16string& name, const TWideStrings& list) override;

    // As TWideRegistry's, with the names passed through the code page.
    LONG LoadKeyCode(const std::u16string& key, const std::u16string& fileName);
    LONG UnLoadKeyCode(const std::u16string& key);

private:
    // Text as it comes back from a trip through the ANSI code page.
    static std::u16string A(const std::u16string& text);
    // The value as the ANSI query returns it: string kinds as code page bytes.
    LONG QueryValueA(const std::u16string& name, DWORD& type, std::string& data);

    // Every operation runs on this object; this class converts on the way in and out.
    std::unique_ptr<TWideRegistry> registry_;
};

} // namespace vm
