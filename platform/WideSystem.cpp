/*
 * Answers command-line, parameter and resource-string queries from BaseWindows(); the TAnsiSystem
 * versions call their TWideSystem counterparts and pass the results through AnsiRoundTrip.
 */
#include "platform/WideSystem.h"

#include "platform/AnsiWindows.h"
#include "platform/BaseWindows.h"

namespace vm {

std::u16string TWideSystem::GetCommandLine() {
    return BaseWindows().GetCommandLine();
}

std::u16string TWideSystem::ParamStr(int index) {
    // Index 0 is the module's path, not parsed from the command line.
    if (index == 0) {
        std::u16string path;
        BaseWindows().GetModuleFileName(0, path);
        return path;
    }
    return CommandLineParam(GetCommandLine(), index);
}

std::u16string TWideSystem::LoadResString(const TResStringRec& rec) {
    // 65535 is still loaded by number; 65536 returns the literal.
    if (rec.identifier > 65535)
        return rec.literal;
    std::u16string text;
    BaseWindows().LoadString(rec.module, static_cast<UINT>(rec.identifier), text);
    return text;
}

std::u16string TAnsiSystem::GetCommandLine() {
    return AnsiRoundTrip(TWideSystem::GetCommandLine());
}

std::u16string TAnsiSystem::ParamStr(int index) {
    // Converts the index 0 path as well.
    return AnsiRoundTrip(TWideSystem::ParamStr(index));
}

std::u16string TAnsiSystem::LoadResString(const TResStringRec& rec) {
    return AnsiRoundTrip(TWideSystem::LoadResString(rec));
}

} // namespace vm
