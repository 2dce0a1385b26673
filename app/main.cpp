// velmora-audit: the one-shot spyware audit. Fetches the definitions, detects the
// anti-spyware product, sweeps the target, uploads the one-line report and opens the
// results page; in a window when a display is available, on the console otherwise.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/AuditCore.h"
#include "app/AuditDetector.h"
#include "app/AuditSettings.h"
#include "app/ConsoleView.h"
#include "app/DoSpy.h"
#include "app/MainForm.h"
#include "app/Texts.h"
#include "app/WindowView.h"
#include "diskenum/FileNameCompressor.h"
#include "platform/BaseWindows.h"
#include "platform/CrashReporter.h"
#include "platform/Errors.h"
#include "platform/Exceptions.h"
#include "platform/KernelHandles.h"
#include "platform/MapAllUsers.h"
#include "platform/Platform.h"
#include "platform/TargetAdvice.h"
#include "platform/Unicode.h"

// The constant part of the definitions, compiled in at build time.
extern const unsigned char vm_masters_const[];
// The size travels as its own symbol because sizeof cannot be taken of an extern array without a
// bound; main hands the two on together as one block.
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
                 file (default: $AUDIT_TARGET, else $WINEPREFIX, else ~/.wine when it
                 exists, else an empty environment: no drives and an empty registry,
                 announced on start; "none" chooses it)
  --user NAME    the current user of a Windows installation, by profile name
                 (default: $AUDIT_USER, else the most recently used profile)
  --version      the program's version
  -h, --help     this text
The codes rc and sid of the report come from the program's name (AUDIT1968_4711.EXE:
rc 1968, sid 4711), read after the last "/", "\" or ":" of the whole command line:
with such a copy choose the target with AUDIT_TARGET rather than --target.
On the console the audit ends with a summary: target, product found, spies by kind,
results address and exit status.
Exit codes: 0 report uploaded (or another copy is already running), 1 the audit stopped
on an error, 2 cancelled by the user, 3 usage or target error.
)";

// The name that keeps a second copy for the same user from starting.
constexpr const char16_t* kInstanceName = u"---- Velmora Audit ----";

// The codes the program's name carries, when an argument hides them: only the part of
// the whole command line after its last "/", "\" or ":" counts.
void WarnOfHiddenCodes(const char* programPath) {
    // Compares two readings of the codes: one from the program's own file name, one from the whole
    // command line, which is what the report uses. With "/opt/AUDIT1968_4711.EXE --target
    // /data/wine" the command line's last part is "wine", so the codes of the name are out of
    // reach.
    std::string name = programPath;
    // Without a "/" find_last_of gives npos, and npos + 1 wraps to 0, so the whole name is kept.
    name = name.substr(name.find_last_of('/') + 1);
    const vm::AuditCodes own = vm::ParseCodes(vm::FromUtf8(name));
    const vm::AuditCodes used = vm::ParseCodes(vm::ProcessCommandLine());
    // Only a difference in the codes matters: an argument with a separator causes no warning when
    // both readings give the same pair.
    if (own == used)
        return;
    std::fprintf(stderr,
                 "velmora-audit: warning: an argument holding \"/\", \"\\\" or \":\" hides the "
                 "codes of the program name \"%s\" (rc %u sid %u): the report carries rc %u "
                 "sid %u; name the target with AUDIT_TARGET=PATH instead of --target\n",
                 name.c_str(), own.rc, own.sid, used.rc, used.sid);
}

// Text for a message box: lines longer than width break at blanks, so that the box
// stays narrower than a small screen.
std::string Wrapped(const std::string& text, std::size_t width = 72) {
    // Copies the text and turns blanks into line breaks in place, so out always has as many
    // characters as were read. With width 8, "alpha beta gamma" goes over the limit at the "t" of
    // "beta", and the blank before that word becomes the break.
    std::string out;
    std::size_t lineStart = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        out += text[i];
        if (text[i] == '\n') {
            lineStart = out.size();
        } else if (out.size() - lineStart > width) {
            const std::size_t blank = out.rfind(' ', out.size() - 1);
            // A blank at or before lineStart cannot shorten the current line. A word longer than
            // width, such as a long path, therefore stays whole, and the line breaks at the first
            // blank after it.
            if (blank != std::string::npos && blank > lineStart) {
                out[blank] = '\n';
                lineStart = blank + 1;
            }
        }
    }
    return out;
}

bool HasDisplay() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        // A variable that is set but empty counts as no display. A true result is only a hint,
        // since opening the window can still fail, and main then falls back to the console.
        const char* v = std::getenv(name);
        if (v && *v)
            return true;
    }
    return false;
}

} // namespace

int main(int argc, char** argv) {
    // Comes before the options are read, so that a crash anywhere later in main is covered.
    vm::InstallCrashHandlers();
    vm::ShowReportsOnStderr("velmora-audit");

    bool console = false;
    bool noBrowser = false;
    bool haveTarget = false;
    std::string targetSetting;
    // Stays without a value unless the option is given, which keeps "no --user" distinct from an
    // empty name as in "--user=".
    std::optional<std::string> user;
    // Options take effect from left to right: a repeated one replaces the earlier value, and
    // --version or --help ends the program before later arguments are looked at.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--console") {
            console = true;
        } else if (a == "--no-browser") {
            noBrowser = true;
        } else if (a == "--target" || a == "--user") {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "velmora-audit: %s needs a value\n\n%s", a.c_str(), kUsage);
                return 3;
            }
            if (a == "--user") {
                user = argv[++i];
                continue;
            }
            // The increment consumes the value, so that the loop does not read it as an option of
            // its own.
            targetSetting = argv[++i];
            haveTarget = true;
        } else if (a.rfind("--target=", 0) == 0) {
            // 9 is the length of "--target=": "--target=none" gives "none", and further "=" signs
            // stay part of the path.
            targetSetting = a.substr(9);
            haveTarget = true;
        } else if (a.rfind("--user=", 0) == 0) {
            user = a.substr(7);
        } else if (a == "--version") {
            // The four-part version, and the product text the window shows for it, which
            // leaves out the third part.
            const vm::TFileVersion v = vm::ProgramFileVersion();
            const std::string title = vm::ToUtf8(vm::LoadText(vm::kBaseEnglish + vm::kTextTitle));
            const std::string ver = vm::ToUtf8(vm::LoadText(vm::kBaseEnglish + vm::kTextVersion));
            std::printf("velmora-audit %d.%d.%d.%d (%s %s %d.%d.%d)\n", v.major, v.minor, v.release,
                        v.build, title.c_str(), ver.c_str(), v.major, v.minor, v.build);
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

    // One copy per user: a second one beeps, says why on stderr and leaves without
    // showing anything.
    vm::HANDLE instance = vm::BaseWindows().CreateMutex(nullptr, 0, kInstanceName);
    // Creating a mutex whose name exists still returns a valid handle; only the last error tells
    // the two cases apart, so it must be read before another call can change it. When no handle
    // comes back, the audit goes on without this guard.
    if (instance && vm::GetLastError() == vm::ERROR_ALREADY_EXISTS) {
        if (window)
            vm::WindowBeep();
        else
            std::fputc('\a', stderr);
        std::fputs("velmora-audit: another audit is already running for this user; this one "
                   "ends\n",
                   stderr);
        std::fflush(stderr);
        return 0;
    }

    // nullopt leaves the choice to the environment defaults, while an empty string from
    // "--target=" still counts as a given setting. The same distinction picks the wording of the
    // empty-target notice below.
    const std::optional<std::string> setting =
        haveTarget ? std::optional<std::string>(targetSetting) : std::nullopt;
    try {
        for (const auto& w : vm::InitializePlatformForTarget(setting, user))
            std::fprintf(stderr, "velmora-audit: warning: %s\n", w.c_str());
    } catch (const vm::WideException& e) {
        // The refusal's own message first, then what was found and the way past it.
        const std::string text = vm::TargetRefusalText(e.what(), setting, user);
        // stderr gets the text unbroken; only the message box needs the wrapped form.
        std::fprintf(stderr, "velmora-audit: %s\n", text.c_str());
        if (window)
            vm::WindowAlert(Wrapped(text));
        // Gives up the name, so that a corrected second try is not taken for a running copy.
        vm::CloseHandle(instance);
        return 3;
    }
    const vm::TTargetSummary target = vm::DescribeTarget();
    if (target.empty)
        std::fprintf(stderr, "velmora-audit: %s\n",
                     setting
                         ? "the target is an empty environment (no drives, empty registry)"
                         : "no target (no AUDIT_TARGET, no WINEPREFIX, no ~/.wine): auditing an "
                           "empty environment (no drives, empty registry)");
    WarnOfHiddenCodes(argv[0]);
    vm::CleanStaleProfileHives();
    vm::BuildCookieFolders();

    std::unique_ptr<vm::TMainView> view;
    if (window)
        view = vm::CreateWindowView(!noBrowser);
    // Reached with --console, without a display variable, and also when a variable is set but
    // CreateWindowView returned nullptr.
    if (!view)
        view = std::make_unique<vm::TConsoleView>(vm::ConsoleOptionsForProcess(noBrowser));

    vm::TMainFormOptions options;
    options.settings = vm::ReadAuditSettings();
    // Copied now because options is moved into the form, while the failure line after the audit
    // still needs the address.
    const std::string serviceBase = options.settings.serviceBase;
    options.makeDriver = vm::SpyDriverFactory({options.settings.serviceBase,
                                               options.settings.accessCode,
                                               {vm_masters_const, vm_masters_const_size}});
    options.makeDetector = vm::CreateDetector;
    // Asks the view itself instead of testing window, which is still true when the window could
    // not be opened and the console view took its place.
    const bool onConsole = dynamic_cast<vm::TConsoleView*>(view.get()) != nullptr;
    vm::TAuditOutcome outcome;
    std::vector<std::string> summary;
    {
        // The form works on *view, so this inner block ends its life before view.reset(). Outcome,
        // report and upload result are read after Run returns and while the form still exists;
        // outcome and summary are declared outside to outlast it.
        vm::TMainForm form(*view, std::move(options));
        view->Run();
        outcome = form.Outcome();
        if (onConsole) {
            // Only an uploaded report has a results address to show; after an error or a cancel
            // the summary gets an empty one.
            const std::string url = outcome == vm::TAuditOutcome::Uploaded
                                        ? form.Core().LastUpload().resultsUrl
                                        : std::string();
            summary = vm::AuditSummary(target.empty ? "an empty environment"
                                                    : target.kindName + " " + target.path,
                                       form.Core().Report(), url, vm::ExitStatus(outcome));
        }
    }
    // Takes the window down before the closing messages and the saving of the statistics.
    view.reset();
    // A Windows installation is audited read-only: nothing is written back to it. The
    // note comes before the summary, whose exit-status line is the last word.
    if (vm::DescribeTarget().readOnly)
        std::fprintf(stderr, "velmora-audit: the target is read-only; the file-name statistics "
                             "are not saved\n");
    else
        vm::SaveFileNameDistribution();
    // The exit-status line stays the last one.
    if (!summary.empty() && outcome == vm::TAuditOutcome::Failed)
        summary.insert(summary.end() - 1, "the product service asked was " +
                                              vm::PlainText(serviceBase) +
                                              " (setting AUDIT_SERVICE): check that it runs "
                                              "and can be reached");
    // In window mode summary was never filled, so nothing is printed here.
    for (const std::string& line : summary)
        std::fprintf(stderr, "velmora-audit: summary: %s\n", line.c_str());
    vm::CleanStaleProfileHives();
    // Held until now so that a second copy cannot start while this one is still saving statistics
    // or cleaning up.
    vm::CloseHandle(instance);
    // The same function supplied the status for the summary, so the printed number and the real
    // exit code agree.
    return vm::ExitStatus(outcome);
}
