/*
 * Builds a URL cache index by writing the JSON description to a temporary file beside the wanted
 * index and running the Python generator on it through the shell.
 */
#include "tests/support/IndexDat.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "tests/support/TestTarget.h"

namespace vm::test {

void MakeIndexDat(const std::string& hostPath, const std::string& specJson) {
    // A failed ASSERT returns from this function only; the calling test runs on unless it checks
    // for the failure.
    const char* data = std::getenv("VM_TEST_DATA");
    ASSERT_NE(data, nullptr);
    std::filesystem::create_directories(std::filesystem::path(hostPath).parent_path());
    const std::string spec = hostPath + ".json";
    WriteFile(spec, specJson);
    const std::string command = "python3 '" + std::string(data) + "/tools/make_index_dat.py' '" +
                                hostPath + "' '" + spec + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::filesystem::remove(spec);
}

} // namespace vm::test
