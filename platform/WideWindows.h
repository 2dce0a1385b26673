// The wide (NT family) implementation of the Windows-API facade.
#pragma once

#include "platform/BaseWindows.h"

namespace vm {

// Passes texts as std::u16string, so callers give no buffer sizes and outputs come back through
// references. The class has no fields of its own: what outlasts a call lives in the host layer or
// in the resource table.
class TWideWindows : public TBaseWindows {
public:
    std::u16string GetCommandLine() override;
    DWORD GetEnvironmentVariable(const std::u16string& name, std::u16string& value) override;
    DWORD GetModuleFileName(HMODULE module, std::u16string& path) override;
    DWORD GetModuleFileNameEx(HANDLE process, HMODULE module, std::u16string& path) override;
    HMODULE GetModuleHandle(const std::u16string& name) override;
    // Fails for every file, as do the two calls after it, so callers need a path for files without
    // version data.
    DWORD GetFileVersionInfoSize(const std::u16string& file, DWORD& handle) override;
    BOOL GetFileVersionInfo(const std::u16string& file, DWORD handle,
                            std::vector<BYTE>& data) override;
    BOOL VerQueryValue(const std::vector<BYTE>& block, const std::u16string& subBlock,
                       std::vector<BYTE>& value) override;
    HANDLE FindFirstChangeNotification(const std::u16string& path, BOOL watchSubtree,
                                       DWORD filter) override;
    DWORD ExpandEnvironmentStrings(const std::u16string& text, std::u16string& result) override;
    // The attributes are ignored. A non-empty name fails with ERROR_NOT_SUPPORTED, because host
    // events are not shared between processes.
    HANDLE CreateEvent(void* attributes, BOOL manualReset, BOOL initialState,
                       const std::u16string& name) override;
    // If the name was already open, the handle is valid but the last error is
    // ERROR_ALREADY_EXISTS. The caller then does not own the mutex, even with initialOwner set,
    // and must wait on it.
    HANDLE CreateMutex(void* attributes, BOOL initialOwner, const std::u16string& name) override;
    BOOL LookupAccountSid(const std::u16string& system, const std::vector<BYTE>& sid,
                          std::u16string& name, std::u16string& domain, DWORD& use) override;
    BOOL GetUserName(std::u16string& name) override;
    // On success the caller owns info.hProcess and has to close it; info.hThread is 0 and needs no
    // closing.
    BOOL CreateProcess(const std::u16string& application, const std::u16string& commandLine,
                       const std::u16string& currentDirectory, PROCESS_INFORMATION& info) override;
    // Works only with a token of 0, and then behaves exactly like CreateProcess.
    BOOL CreateProcessAsUser(HANDLE token, const std::u16string& application,
                             const std::u16string& commandLine,
                             const std::u16string& currentDirectory,
                             PROCESS_INFORMATION& info) override;
    DWORD FormatMessage(DWORD flags, DWORD messageId, DWORD languageId,
                        std::u16string& text) override;
    BOOL LookupPrivilegeValue(const std::u16string& system, const std::u16string& name,
                              LUID& luid) override;
    HMODULE LoadLibrary(const std::u16string& name) override;
    // Returns the length of the text. A registered but empty text also gives 0, without setting
    // the last error.
    int LoadString(HMODULE module, UINT id, std::u16string& text) override;
    WORD GlobalFindAtom(const std::u16string& name) override;
    HANDLE FindWindow(const std::u16string& className, const std::u16string& windowName) override;
    BOOL SetVolumeLabel(const std::u16string& root, const std::u16string& label) override;
    int MessageBox(HANDLE window, const std::u16string& text, const std::u16string& caption,
                   UINT type) override;
    BOOL CharToOemBuff(const std::u16string& text, std::string& oem) override;
    BOOL OemToCharBuff(const std::string& oem, std::u16string& text) override;
    // Returns the length of found, which is empty when nothing matched.
    DWORD SearchPath(const std::u16string& path, const std::u16string& file,
                     const std::u16string& extension, std::u16string& found) override;
};

// Resource strings compiled into the program, served by LoadString.
void RegisterResourceString(UINT id, std::u16string text);

} // namespace vm
