// Programs of the machine the audit runs on (not of the audited target), such as the
// browser launcher that opens the results page.
#pragma once

#include <string>
#include <vector>

namespace vm {

// Where a program's standard output and error go.
enum class TProgramOutput {
    Inherited, // this process's streams
    Discarded, // nowhere: what a browser prints must not mix into this program's output
};

// Runs a program found on the search path with the given arguments, without a shell,
// in the program's own environment, and waits for it. Its exit code; -1 when it could
// not be started or did not end normally.
int RunSystemProgram(const std::string& program, const std::vector<std::string>& args,
                     TProgramOutput output = TProgramOutput::Inherited);

} // namespace vm
