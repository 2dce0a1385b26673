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

[[maybe_unused]] const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new BugReportEnvironment);

} // namespace
