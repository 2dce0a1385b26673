// The wide and ANSI implementations of the Tool Help facade.
#pragma once

#include "platform/BaseTlHelp32.h"

namespace vm {

class TWideTlHelp32 : public TBaseTlHelp32 {
public:
    BOOL Module32First(HANDLE snapshot, MODULEENTRY32W& entry) override;
    BOOL Module32Next(HANDLE snapshot, MODULEENTRY32W& entry) override;
    BOOL Process32First(HANDLE snapshot, PROCESSENTRY32W& entry) override;
    BOOL Process32Next(HANDLE snapshot, PROCESSENTRY32W& entry) override;
};

// Copies the numeric head and converts the names through the ANSI code page.
class TAnsiTlHelp32 : public TWideTlHelp32 {
public:
    BOOL Module32First(HANDLE snapshot, MODULEENTRY32W& entry) override;
    BOOL Module32Next(HANDLE snapshot, MODULEENTRY32W& entry) override;
    BOOL Process32First(HANDLE snapshot, PROCESSENTRY32W& entry) override;
    BOOL Process32Next(HANDLE snapshot, PROCESSENTRY32W& entry) override;
};

} // namespace vm
