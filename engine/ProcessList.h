// A snapshot of the running processes: for each its id, executable path and loaded
// modules (base, size, path). Paths of files inside the target's drives are Windows
// paths; a Windows program running under Wine appears with its own Windows path.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/WinTypes.h"

namespace vm {

class TModule {
public:
    TModule(std::uintptr_t base, std::u16string path, std::uint32_t size)
        : Base(base), Path(std::move(path)), Size(size) {}
    std::uintptr_t Base = 0;
    std::u16string Path;
    std::uint32_t Size = 0;
};

class TProcess {
public:
    // Stores the id and the executable name and loads the process's modules.
    TProcess(std::uint32_t processId, std::u16string path);
    // For tests and callers that supply modules themselves: nothing is loaded.
    TProcess(std::uint32_t processId, std::u16string path, bool loadModules);

    // Adds a module of the process; the process's own image sets ImageBase and the
    // full Path instead (its file name equals the executable's, letter case ignored).
    void AddModule(std::uintptr_t base, const std::u16string& path, std::uint32_t size);

    // Base of the process's own executable module.
    std::uintptr_t ImageBase = 0;
    // The lowest base among the other modules; all ones while there is none.
    std::uintptr_t LowestModuleBase = ~std::uintptr_t(0);
    std::uint32_t ProcessId = 0;
    std::vector<std::unique_ptr<TModule>> Modules;
    std::u16string Path;

    // Reads the modules; ERROR_SUCCESS or the error of the module snapshot
    // (ERROR_INVALID_PARAMETER: the process has ended).
    DWORD ReadModules();

private:
    void LoadModules();
};

// The warning of a module snapshot that failed, for one process and as many others;
// for processes that could not be read it starts with how many and, for an ordinary
// user, that running as root includes them.
void ReportModuleFailure(std::uint32_t processId, int others, DWORD code);

class TProcessList {
public:
    // Fills the list anew. Problems with single processes are reported as warnings;
    // nothing is raised.
    void Refresh();
    // False: Refresh reports nothing (a listing that only counts, whose problems the
    // memory stage's own listing reports).
    bool ReportProblems = true;
    int Count() const { return static_cast<int>(items_.size()); }
    TProcess& Items(int index) { return *items_.at(static_cast<std::size_t>(index)); }
    // Index of the process with the id, or -1 (sorts the list by id first if needed).
    int IndexOfProcessId(std::uint32_t processId);
    // Takes the process.
    void Add(std::unique_ptr<TProcess> process);
    void Clear();

private:
    void AddFromSnapshot(bool onlyMissing);

    std::vector<std::unique_ptr<TProcess>> items_;
    bool changed_ = false;
    int denied_ = 0;
    std::uint32_t firstDenied_ = 0;
};

} // namespace vm
