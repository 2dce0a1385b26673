// Every test program sends bug reports to a scratch folder, never beside the binary.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

#include "platform/CrashReporter.h"
#include "platform/Errors.h"
#include "platform/Unicode.h"

namespace {

class BugReportEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        const char* base = std::getenv("TMPDIR");
        folder_ = std::string(base && *base ? base : "/tmp") + "/vm-bugreports-" +
                  std::to_string(::getpid());
        std::filesystem::create_directories(folder_);
        vm::GeneralError(); // its default handler sets the reporter's file first
        vm::CrashReporter::Instance().SetBugReportFile(vm::FromUtf8(folder_ + "/bugreport.txt"));
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }

private:
    std::string folder_;
};

// Defaults for the variables the tests read; a value set by the caller wins. The tests
// never audit the developer's own Wine prefix.
[[maybe_unused]] const bool kDefaults = [] {
    ::setenv("VM_WINE_PREFIX", VM_DEFAULT_WINE_PREFIX, 0);
    ::setenv("VM_TEST_DATA", VM_DEFAULT_TEST_DATA, 0);
    ::setenv("VM_SAMPLES", VM_DEFAULT_SAMPLES, 0);
    // The master file and constant part built from the sample spy definitions.
    ::setenv("VM_MASTERS", VM_DEFAULT_MASTERS, 0);
    if (*VM_DEFAULT_PRODUCT_SERVICE)
        ::setenv("VM_PRODUCT_SERVICE", VM_DEFAULT_PRODUCT_SERVICE, 0);
    ::setenv("AUDIT_TARGET", "none", 0);
    return true;
}();

[[maybe_unused]] const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new BugReportEnvironment);

} // namespace
