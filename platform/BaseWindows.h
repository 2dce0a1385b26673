// The Windows-API facade: one operation set with an ANSI and a wide implementation.
// Strings cross it as UTF-16; results and errors are those of the underlying call
// (the error in the thread's last-error value). A facade never raises.
#pragma once

#include <string>
#include <vector>

#include "platform/WinTypes.h"

namespace vm {

struct PROCESS_INFORMATION {
    HANDLE hProcess = 0;
    HANDLE hThread = 0;
    DWORD dwProcessId = 0;
    DWORD dwThreadId = 0;
};

struct LUID {
    DWORD LowPart = 0;
    LONG HighPart = 0;
};

class TBaseWindows {
public:
    virtual ~TBaseWindows() = default;
    virtual std::u16string GetCommandLine() = 0;
    // Returns the value's length; 0 with ERROR_ENVVAR_NOT_FOUND for an unknown name.
    virtual DWORD GetEnvironmentVariable(const std::u16string& name, std::u16string& value) = 0;
    // 260-character buffer: longer paths are cut and ERROR_INSUFFICIENT_BUFFER is set.
    virtual DWORD GetModuleFileName(HMODULE module, std::u16string& path) = 0;
    virtual DWORD GetModuleFileNameEx(HANDLE process, HMODULE module, std::u16string& path) = 0;
    // An empty name gives the program itself.
    virtual HMODULE GetModuleHandle(const std::u16string& name) = 0;
    virtual DWORD GetFileVersionInfoSize(const std::u16string& file, DWORD& handle) = 0;
    virtual BOOL GetFileVersionInfo(const std::u16string& file, DWORD handle,
                                    std::vector<BYTE>& data) = 0;
    virtual BOOL VerQueryValue(const std::vector<BYTE>& block, const std::u16string& subBlock,
                               std::vector<BYTE>& value) = 0;
    virtual HANDLE FindFirstChangeNotification(const std::u16string& path, BOOL watchSubtree,
                                               DWORD filter) = 0;
    // Returns the length of the result including its terminating NUL (as the API does).
    virtual DWORD ExpandEnvironmentStrings(const std::u16string& text, std::u16string& result) = 0;
    virtual HANDLE CreateEvent(void* attributes, BOOL manualReset, BOOL initialState,
                               const std::u16string& name) = 0;
    virtual HANDLE CreateMutex(void* attributes, BOOL initialOwner, const std::u16string& name) = 0;
    virtual BOOL LookupAccountSid(const std::u16string& system, const std::vector<BYTE>& sid,
                                  std::u16string& name, std::u16string& domain, DWORD& use) = 0;
    // 512-character buffer.
    virtual BOOL GetUserName(std::u16string& name) = 0;
    virtual BOOL CreateProcess(const std::u16string& application, const std::u16string& commandLine,
                               const std::u16string& currentDirectory,
                               PROCESS_INFORMATION& info) = 0;
    virtual BOOL CreateProcessAsUser(HANDLE token, const std::u16string& application,
                                     const std::u16string& commandLine,
                                     const std::u16string& currentDirectory,
                                     PROCESS_INFORMATION& info) = 0;
    virtual DWORD FormatMessage(DWORD flags, DWORD messageId, DWORD languageId,
                                std::u16string& text) = 0;
    virtual BOOL LookupPrivilegeValue(const std::u16string& system, const std::u16string& name,
                                      LUID& luid) = 0;
    virtual HMODULE LoadLibrary(const std::u16string& name) = 0;
    // Returns the length of the string, 0 when there is none.
    virtual int LoadString(HMODULE module, UINT id, std::u16string& text) = 0;
    virtual WORD GlobalFindAtom(const std::u16string& name) = 0;
    virtual HANDLE FindWindow(const std::u16string& className,
                              const std::u16string& windowName) = 0;
    virtual BOOL SetVolumeLabel(const std::u16string& root, const std::u16string& label) = 0;
    virtual int MessageBox(HANDLE window, const std::u16string& text, const std::u16string& caption,
                           UINT type) = 0;
    virtual BOOL CharToOemBuff(const std::u16string& text, std::string& oem) = 0;
    virtual BOOL OemToCharBuff(const std::string& oem, std::u16string& text) = 0;
    // Returns the length of the found path, 0 when not found.
    virtual DWORD SearchPath(const std::u16string& path, const std::u16string& file,
                             const std::u16string& extension, std::u16string& found) = 0;
};

TBaseWindows& BaseWindows();

} // namespace vm
