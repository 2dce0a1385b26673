// The system-unit facade: command line, parameters and resource strings.
#pragma once

#include <string>

#include "platform/WinTypes.h"

namespace vm {

// A resource string: an identifier above 65535 holds a literal text instead.
struct TResStringRec {
    HMODULE module = 0;
    std::uintptr_t identifier = 0;
    std::u16string literal;
};

class TBaseSystem {
public:
    virtual ~TBaseSystem() = default;
    virtual std::u16string GetCommandLine() = 0;
    // 0: the program's module file name; n: the n-th parameter; past the last: empty.
    virtual std::u16string ParamStr(int index) = 0;
    virtual std::u16string LoadResString(const TResStringRec& rec) = 0;
};

TBaseSystem& BaseSystem();

// Splits a command line the way ParamStr counts parameters.
std::u16string CommandLineParam(const std::u16string& commandLine, int index);

} // namespace vm
