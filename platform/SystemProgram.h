// Programs of the machine the audit runs on (not of the audited target), such as the
// browser launcher that opens the results page.
#pragma once

#include <string>
#include <vector>

namespace vm {

// Runs a program found on the search path with the given arguments, without a shell,
// in the program's own environment, and waits for it. Its exit code; -1 when it could
// not be started or did not end normally.
int RunSystemProgram(const std::string& program, const std::vector<std::string>& args);

} // namespace vm
