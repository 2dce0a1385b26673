// "TASKVAL": whether a process runs, by its executable's name or whole path.
#include "detection/HandlerSupport.h"
#include "detection/ValueHandlers.h"
#include "platform/BaseTlHelp32.h"
#include "platform/KernelHandles.h"
#include "platform/WideSysUtils.h"

namespace vm {

namespace {

std::u16string FileNamePart(const std::u16string& path) {
    const std::size_t cut = path.find_last_of(u"\\/");
    return cut == std::u16string::npos ? path : path.substr(cut + 1);
}

// The whole path of a process's executable: its module whose file name is the entry's
// executable name (the process entry itself carries the file name only).
std::u16string ExecutablePath(DWORD processId, const std::u16string& exeName) {
    TToolhelpSnapshot modules(TH32CS_SNAPMODULE, processId);
    if (!modules.Valid())
        return exeName;
    MODULEENTRY32W module;
    for (BOOL more = BaseTlHelp32().Module32First(modules.Handle(), module); more;
         more = BaseTlHelp32().Module32Next(modules.Handle(), module)) {
        const std::u16string path(module.szExePath);
        if (WideUpperCase(FileNamePart(path)) == WideUpperCase(exeName))
            return path;
    }
    return exeName;
}

} // namespace

bool IsTaskRunning(const std::u16string& name) {
    const std::u16string wanted = WideUpperCase(name);
    // Only a name with a folder can equal a whole path.
    const bool whole = name.find_first_of(u"\\/") != std::u16string::npos;
    const std::u16string wantedFile = FileNamePart(wanted);
    TToolhelpSnapshot processes(TH32CS_SNAPPROCESS, 0);
    if (!processes.Valid())
        return false;
    PROCESSENTRY32W entry;
    for (BOOL more = BaseTlHelp32().Process32First(processes.Handle(), entry); more;
         more = BaseTlHelp32().Process32Next(processes.Handle(), entry)) {
        const std::u16string exe = WideUpperCase(std::u16string(entry.szExeFile));
        if (exe == wanted || FileNamePart(exe) == wanted)
            return true;
        if (whole && FileNamePart(exe) == wantedFile &&
            WideUpperCase(ExecutablePath(entry.th32ProcessID, FileNamePart(exe))) == wanted)
            return true;
    }
    return false;
}

void TaskValue(TAVValue& value, TVariant& result, const TAVLogProc& log, void* target) {
    result = TVariant::Null();
    const THandlerInputs in(value, log, target);
    const std::u16string taskName = in.Param(u"TASKNAME");
    if (taskName.empty()) {
        in.Log([&] { return u"*SYNTAX ERROR " + in.Name() + u": TASKNAME missing"; });
        return;
    }
    result = TVariant::Boolean(IsTaskRunning(taskName));
}

} // namespace vm
