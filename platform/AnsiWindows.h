// The ANSI (9x family) implementation: the same host calls, with every text passed
// through the target's ANSI code page on the way in and out.
#pragma once

#include "platform/WideWindows.h"

namespace vm {

// A text as it survives a trip through the target's ANSI code page.
std::u16string AnsiRoundTrip(const std::u16string& text);

class TAnsiWindows : public TWideWindows {
public:
    std::u16string GetCommandLine() override;
    DWORD GetEnvironmentVariable(const std::u16string& name, std::u16string& value) override;
    DWORD GetModuleFileName(HMODULE module, std::u16string& path) override;
    DWORD GetModuleFileNameEx(HANDLE process, HMODULE module, std::u16string& path) override;
    HMODULE GetModuleHandle(const std::u16string& name) override;
    DWORD ExpandEnvironmentStrings(const std::u16string& text, std::u16string& result) override;
    HANDLE CreateMutex(void* attributes, BOOL initialOwner, const std::u16string& name) override;
    BOOL GetUserName(std::u16string& name) override;
    BOOL CreateProcess(const std::u16string& application, const std::u16string& commandLine,
                       const std::u16string& currentDirectory, PROCESS_INFORMATION& info) override;
    HMODULE LoadLibrary(const std::u16string& name) override;
    int LoadString(HMODULE module, UINT id, std::u16string& text) override;
    DWORD SearchPath(const std::u16string& path, const std::u16string& file,
                     const std::u16string& extension, std::u16string& found) override;
};

} // namespace vm
