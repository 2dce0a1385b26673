// The Tool Help facade: process and module snapshots in their wide record layout.
#pragma once

#include "platform/WinTypes.h"

namespace vm {

class TBaseTlHelp32 {
public:
    virtual ~TBaseTlHelp32() = default;
    virtual BOOL Module32First(HANDLE snapshot, MODULEENTRY32W& entry) = 0;
    virtual BOOL Module32Next(HANDLE snapshot, MODULEENTRY32W& entry) = 0;
    virtual BOOL Process32First(HANDLE snapshot, PROCESSENTRY32W& entry) = 0;
    virtual BOOL Process32Next(HANDLE snapshot, PROCESSENTRY32W& entry) = 0;
};

TBaseTlHelp32& BaseTlHelp32();

// The snapshot itself (TH32CS_SNAPPROCESS or TH32CS_SNAPMODULE of one process).
HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD processId);

// A snapshot that is closed however the walk over it ends.
class TToolhelpSnapshot {
public:
    TToolhelpSnapshot(DWORD flags, DWORD processId)
        : handle_(CreateToolhelp32Snapshot(flags, processId)) {}
    ~TToolhelpSnapshot();
    TToolhelpSnapshot(const TToolhelpSnapshot&) = delete;
    TToolhelpSnapshot& operator=(const TToolhelpSnapshot&) = delete;
    bool Valid() const { return handle_ != 0 && handle_ != INVALID_HANDLE_VALUE; }
    HANDLE Handle() const { return handle_; }

private:
    HANDLE handle_;
};

} // namespace vm
