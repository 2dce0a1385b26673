// The wide and ANSI implementations of the system-unit facade.
#pragma once

#include "platform/BaseSystem.h"

namespace vm {

class TWideSystem : public TBaseSystem {
public:
    std::u16string GetCommandLine() override;
    std::u16string ParamStr(int index) override;
    std::u16string LoadResString(const TResStringRec& rec) override;
};

class TAnsiSystem : public TWideSystem {
public:
    std::u16string GetCommandLine() override;
    std::u16string ParamStr(int index) override;
    std::u16string LoadResString(const TResStringRec& rec) override;
};

} // namespace vm
