/*
 * Narrows the inherited wide host calls to the text an ANSI code page can carry. Texts going in
 * are converted before the TWideWindows call, texts coming back afterwards, mostly through Out.
 * Handles, ids and flags pass straight through. The class adds no state of its own, since the code
 * page is asked from the host at each conversion.
 */
#include "platform/AnsiWindows.h"

#include "platform/Unicode.h"
#include "platform/host/Host.h"

namespace vm {

std::u16string AnsiRoundTrip(const std::u16string& text) {
    // Read once, so both directions use the same page. The trip loses what the page lacks: under
    // code page 1252 a Cyrillic letter does not come back as itself.
    const UINT cp = host::GetACP();
    return FromCodePage(ToCodePage(text, cp), cp);
}

namespace {
// Converts a result text in place and passes the call's result through.
template <typename R> R Out(R result, std::u16string& text) {
    // The wide call has already finished here, as its result is an argument, and text is a
    // reference, so this sees what the call stored. The conversion runs whether or not the call
    // succeeded.
    text = AnsiRoundTrip(text);
    return result;
}
} // namespace

std::u16string TAnsiWindows::GetCommandLine() {
    return AnsiRoundTrip(TWideWindows::GetCommandLine());
}

DWORD TAnsiWindows::GetEnvironmentVariable(const std::u16string& name, std::u16string& value) {
    return Out(TWideWindows::GetEnvironmentVariable(AnsiRoundTrip(name), value), value);
}

DWORD TAnsiWindows::GetModuleFileName(HMODULE module, std::u16string& path) {
    return Out(TWideWindows::GetModuleFileName(module, path), path);
}

DWORD TAnsiWindows::GetModuleFileNameEx(HANDLE process, HMODULE module, std::u16string& path) {
    return Out(TWideWindows::GetModuleFileNameEx(process, module, path), path);
}

HMODULE TAnsiWindows::GetModuleHandle(const std::u16string& name) {
    return TWideWindows::GetModuleHandle(AnsiRoundTrip(name));
}

DWORD TAnsiWindows::ExpandEnvironmentStrings(const std::u16string& text, std::u16string& result) {
    return Out(TWideWindows::ExpandEnvironmentStrings(AnsiRoundTrip(text), result), result);
}

HANDLE TAnsiWindows::CreateMutex(void* attributes, BOOL initialOwner, const std::u16string& name) {
    return TWideWindows::CreateMutex(attributes, initialOwner, AnsiRoundTrip(name));
}

BOOL TAnsiWindows::GetUserName(std::u16string& name) {
    return Out(TWideWindows::GetUserName(name), name);
}

BOOL TAnsiWindows::CreateProcess(const std::u16string& application,
                                 const std::u16string& commandLine,
                                 const std::u16string& currentDirectory,
                                 PROCESS_INFORMATION& info) {
    return TWideWindows::CreateProcess(AnsiRoundTrip(application), AnsiRoundTrip(commandLine),
                                       AnsiRoundTrip(currentDirectory), info);
}

HMODULE TAnsiWindows::LoadLibrary(const std::u16string& name) {
    return TWideWindows::LoadLibrary(AnsiRoundTrip(name));
}

int TAnsiWindows::LoadString(HMODULE module, UINT id, std::u16string& text) {
    const int n = TWideWindows::LoadString(module, id, text);
    text = AnsiRoundTrip(text);
    // Counted again after the conversion, because a round trip may change the number of units; a 0
    // from the wide call stays 0.
    return n ? static_cast<int>(text.size()) : 0;
}

DWORD TAnsiWindows::SearchPath(const std::u16string& path, const std::u16string& file,
                               const std::u16string& extension, std::u16string& found) {
    return Out(TWideWindows::SearchPath(AnsiRoundTrip(path), AnsiRoundTrip(file),
                                        AnsiRoundTrip(extension), found),
               found);
}

} // namespace vm
