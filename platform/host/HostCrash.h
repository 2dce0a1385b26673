// The host side of the crash reporter: fatal signals, thread ids, what a code address
// belongs to, and writing a report from inside a signal handler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vm::host {

// The calling thread's id as the system numbers it. Async-signal-safe.
long CurrentThreadId();

// The loaded module (its file path) and the exported symbol an address lies in; null
// where unknown. The texts live as long as the module stays loaded.
struct CodeModule {
    const char* file = nullptr;
    const char* symbol = nullptr;
};
CodeModule ModuleOfAddress(const void* address);

// One source-level frame of a code address. Inlined calls give several, innermost
// first, so that a report names the routine that made the call rather than the one it
// was inlined into.
struct SourceFrame {
    std::string file;
    int line = 0;
    std::string function; // as the debug information or symbol table has it (mangled)
};
// The source frames of a code address from the program's debug information and symbol
// tables; at least one frame, empty where nothing is known.
std::vector<SourceFrame> SourceFramesOf(std::uintptr_t address);

// A fatal signal as its handler describes it to the reporter.
struct FatalSignal {
    const char* name;        // "SIGSEGV"
    const char* description; // "Segmentation fault"
    bool hasFaultAddress;    // the signal names the address that faulted
    std::uintptr_t faultAddress;
    const void* const* frames; // the call stack from the interrupted instruction outwards
    std::size_t frameCount;
};
// Writes the report of a fatal signal. It runs inside the signal handler: only
// async-signal-safe calls, no allocation.
using FatalSignalReporter = void (*)(const FatalSignal& signal);

// Installs the reporter for SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT, on an alternate
// signal stack. The first fatal signal of the process is reported once; one raised by
// another thread meanwhile waits up to three seconds for that report. Then the signal's
// default action ends the process as it would have ended without the handler.
void InstallFatalSignalHandlers(FatalSignalReporter reporter);

// The coming crash is already reported (say by the std::terminate handler): the fatal
// signal that follows only ends the process.
void NoteCrashReported();

// Appends a report to a file with system calls only, for signal handlers: when the file
// would grow past maxSize (0: no limit) it is started anew and the text cut to maxSize.
void AppendCrashReport(const char* path, const char* text, std::size_t size, std::uint32_t maxSize);

} // namespace vm::host
