// URL cache index files for the tests, written by tests/tools/make_index_dat.py (the
// generator the command-line tests and the sample target use too).
#pragma once

#include <string>

namespace vm::test {

// Writes the index a JSON description gives (see the generator) to hostPath, creating
// its folders; fails the test when the generator fails.
void MakeIndexDat(const std::string& hostPath, const std::string& specJson);

} // namespace vm::test
