// velmora-audit: the one-shot spyware audit. Fetches the definitions, detects the
// anti-spyware product, sweeps the target, uploads the one-line report and opens the
// results page; in a window when a display is available, on the console otherwise.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "app/AuditDetector.h"
#include "app/AuditSettings.h"
#include "app/ConsoleView.h"
#include "app/DoSpy.h"
#include "app/MainForm.h"
#include "app/WindowView.h"
#include "diskenum/FileNameCompressor.h"
#include "platform/BaseWindows.h"
#include "platform/CrashReporter.h"
#include "platform/Errors.h"
#include "platform/Exceptions.h"
#include "platform/KernelHandles.h"
#include "platform/MapAllUsers.h"
#include "platform/Platform.h"
#include "platform/Unicode.h"

// The constant part of the definitions, compiled in at build time.
extern const unsigned char vm_masters_const[];
extern const std::size_t vm_masters_const_size;

namespace {

constexpr const char* kUsage =
    R"(Usage: velmora-audit [--console] [--no-browser] [--target PATH] [--user NAME]
Runs the audit against the product service (setting AUDIT_SERVICE, default
http://127.0.0.1:8043) and opens the results page.
Options:
  --console      run on the console even when a display is available
  --no-browser   print the results address instead of opening a browser
  --target PATH  the audited target: a Wine prefix folder, a Windows installation (a
                 mounted Windows partition, audited read-only) or a target description
                 file (default: $AUDIT_TARGET, else $WINEPREFIX, else ~/.wine)
  --user NAME    the current user of a Windows installation, by profile name
                 (default: $AUDIT_USER, else the most recently used profile)
  --version      the program's version
  -h, --help     this text
Exit codes: 0 report uploaded (or another copy is already running), 1 the audit stopped
on an error, 2 cancelled by the user, 3 usage or target error.
)";

// The name that keeps a second copy for the same user from starting.
constexpr const char16_t* kInstanceName = u"---- Velmora Audit ----";

bool HasDisplay() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* v = std::getenv(name);
        if (v && *v)
            return true;
    }
    return false;
}

} // namespace

int main(int argc, char** argv) {
    vm::InstallCrashHandlers();
    vm::ShowReportsOnStderr("velmora-audit");

    bool console = false;
    bool noBrowser = false;
    bool haveTarget = false;
    std::string targetSetting;
    std::optional<std::string> user;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--console") {
            console = true;
        } else if (a == "--no-browser") {
            noBrowser = true;
        } else if (a == "--target" && i + 1 < argc) {
            targetSetting = argv[++i];
            haveTarget = true;
        } else if (a.rfind("--target=", 0) == 0) {
            targetSetting = a.substr(9);
            haveTarget = true;
        } else if (a == "--user" && i + 1 < argc) {
            user = argv[++i];
        } else if (a.rfind("--user=", 0) == 0) {
            user = a.substr(7);
        } else if (a == "--version") {
            const vm::TFileVersion v = vm::ProgramFileVersion();
            std::printf("velmora-audit %d.%d.%d.%d\n", v.major, v.minor, v.release, v.build);
            return 0;
        } else if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else {
            std::fprintf(stderr, "velmora-audit: unknown option \"%s\"\n\n%s", a.c_str(), kUsage);
            return 3;
        }
    }
    const bool window = !console && HasDisplay();

    // One copy per user: a second one beeps and leaves without showing anything.
    vm::HANDLE instance = vm::BaseWindows().CreateMutex(nullptr, 0, kInstanceName);
    if (instance && vm::GetLastError() == vm::ERROR_ALREADY_EXISTS) {
        if (window) {
            vm::WindowBeep();
        } else {
            std::fputc('\a', stderr);
            std::fflush(stderr);
        }
        return 0;
    }

    try {
        for (const auto& w : vm::InitializePlatformForTarget(
                 haveTarget ? std::optional<std::string>(targetSetting) : std::nullopt, user))
            std::fprintf(stderr, "velmora-audit: warning: %s\n", w.c_str());
    } catch (const vm::WideException& e) {
        std::fprintf(stderr, "velmora-audit: %s\n", e.what());
        return 3;
    }
    vm::CleanStaleProfileHives();
    vm::BuildCookieFolders();

    std::unique_ptr<vm::TMainView> view;
    if (window)
        view = vm::CreateWindowView(!noBrowser);
    if (!view)
        view = std::make_unique<vm::TConsoleView>(vm::ConsoleOptionsForProcess(noBrowser));

    vm::TMainFormOptions options;
    options.settings = vm::ReadAuditSettings();
    options.makeDriver = vm::SpyDriverFactory({options.settings.serviceBase,
                                               options.settings.accessCode,
                                               {vm_masters_const, vm_masters_const_size}});
    options.makeDetector = vm::CreateDetector;
    vm::TAuditOutcome outcome;
    {
        vm::TMainForm form(*view, std::move(options));
        view->Run();
        outcome = form.Outcome();
    }
    view.reset();
    // A Windows installation is audited read-only: nothing is written back to it.
    if (vm::DescribeTarget().readOnly)
        std::fprintf(stderr, "velmora-audit: the target is read-only; the file-name statistics "
                             "are not saved\n");
    else
        vm::SaveFileNameDistribution();
    vm::CleanStaleProfileHives();
    vm::CloseHandle(instance);
    return vm::ExitStatus(outcome);
}
