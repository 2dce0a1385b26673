// kx: the engine's command-line tool. Inspects the audited target and its registry.
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/CrashReporter.h"
#include "platform/Errors.h"
#include "platform/Exceptions.h"
#include "platform/OSVersion.h"
#include "platform/Platform.h"
#include "platform/TargetAdvice.h"
#include "platform/Unicode.h"
#include "platform/WideSysUtils.h"
#include "tools/kx/Commands.h"

namespace {

constexpr const char* kUsage = R"(Usage: kx [--target PATH] COMMAND [ARGS]

Commands:
  target                     the audited target: drives, Windows version, folders, user
  reg query KEY [VALUE]      a registry key's values and subkeys (KEY like HKLM\Software)
  reg load HIVEFILE          the top-level keys of a hive file (Wine text file or regedit
                             export), loaded under HKEY_USERS for the moment
  folders [--all-users]      the special-folder table: id, name, one path per profile
                             (logged-on users only, unless --all-users)
  defs build SOURCE -o DIR   spy definitions from a JSON source: DIR/masters.mst and
                             DIR/Masters.const
  defs dump FILE [--json]    a master file's header, sections, lookup lists and every
                             record with its texts (--json: a source that defs build
                             accepts)
  defs check FILE [--engine VERSION]
                             the definitions version, or 0/-1/-2 (exit 1) when the file
                             is missing, damaged or needs a newer engine
  detect FILE [--category NAME] [--log]
                             evaluates the products of a definitions.xml (default
                             category ANTISPYWARE): each product's INSTALLED, VIRUSDEF and
                             LASTSCAN, the chosen product and the report fragment
                             (--log: the evaluation log); exit 1 when none is installed
  ps [--no-modules]          the running processes with their modules (base, size, path)
  lsp                        the target's Winsock catalog: entry, protocol, provider path
  sweep [--defs FILE] [--files] [--registry] [--memory] [--cookies] [--targeted]
        [--hash-all] [--drives D] [--exclusions E] [--all-users] [--json]
                             one sweep of the named stages (all when none is named) with
                             the master file FILE (default: the engine's own search),
                             progress on stderr; prints every trace found and the
                             counts; exit 1 when traces were found; Ctrl-C cancels
  defs find FILE --name NAME | --name-only NAME | --path FOLDER | --crc CRC
                             the file records an index lists under a key (exit 1
                             when none); --path resolves folders on the target
  ls DRIVE-OR-FOLDER... [--raw | --walk] [--heads] [--exclude PATH] [--json]
                             every directory and file the file enumerators hand over
                             (C: alone: the whole drive): kind, size, path as stored;
                             the MFT is read raw where the drive has an NTFS volume,
                             --raw insists (exit 2 with the reason where it cannot),
                             --walk forces the directory walk, --heads adds the CRC-32
                             of each file's first 500 bytes, --exclude skips a subtree
  lnk FILE...                the target of each shortcut file (file, tab, target); exit
                             1 when one has none
  cache [--profile NAME] [--delete URL]
                             the entries of the browser's URL cache indexes (cookies,
                             history, content) of every profile or the one named: URL,
                             local file, times; --delete removes the URL's entry (exit 1
                             when there is none, 2 when the index may not be changed)

Options:
  --target PATH              a Wine prefix folder, a Windows installation (a mounted
                             Windows partition) or a target description file
                             (default: $AUDIT_TARGET, else $WINEPREFIX, else ~/.wine;
                             "none" selects an empty environment)
  --user NAME                the current user of a Windows installation, by profile
                             name (default: $AUDIT_USER, else the most recent profile)
  --version                  the program's version
  -h, --help                 this text

Exit codes: 0 success, 1 not found, 2 usage or target error.
)";

} // namespace

int main(int argc, char** argv) {
    vm::InstallCrashHandlers();
    // Warnings and errors reported anywhere below reach the user on stderr.
    vm::ShowReportsOnStderr("kx");
    std::vector<std::string> args;
    std::optional<std::string> targetSetting;
    std::optional<std::string> user;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--target" || a == "--user") {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "kx: %s needs a value%s\n", a.c_str(),
                             a == "--target" ? " (a Wine prefix, a Windows folder, a target "
                                               "description file or \"none\")"
                                             : " (a profile name)");
                return 2;
            }
            (a == "--target" ? targetSetting : user) = argv[++i];
        } else if (a == "--version") {
            std::printf("kx %s\n", VM_VERSION);
            return 0;
        } else if (a.rfind("--target=", 0) == 0) {
            targetSetting = a.substr(9);
        } else if (a.rfind("--user=", 0) == 0) {
            user = a.substr(7);
        } else if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else {
            args.push_back(a);
        }
    }
    if (args.empty()) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    try {
        for (const auto& w : vm::InitializePlatformForTarget(targetSetting, user))
            std::fprintf(stderr, "kx: warning: %s\n", w.c_str());
    } catch (const vm::WideException& e) {
        // The refusal's own message, then what was found and the way past it.
        std::fprintf(stderr, "kx: %s\n",
                     vm::TargetRefusalText(e.what(), targetSetting, user).c_str());
        return 2;
    }
    const std::string command = args[0];
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    try {
        if (command == "target")
            return kx::CmdTarget(rest);
        if (command == "reg")
            return kx::CmdReg(rest);
        if (command == "folders")
            return kx::CmdFolders(rest);
        if (command == "defs")
            return kx::CmdDefs(rest);
        if (command == "detect")
            return kx::CmdDetect(rest);
        if (command == "ps")
            return kx::CmdPs(rest);
        if (command == "lsp")
            return kx::CmdLsp(rest);
        if (command == "sweep")
            return kx::CmdSweep(rest);
        if (command == "ls")
            return kx::CmdLs(rest);
        if (command == "cache")
            return kx::CmdCache(rest);
        if (command == "lnk")
            return kx::CmdLnk(rest);
    } catch (const vm::WideException& e) {
        std::fprintf(stderr, "kx: %s\n", e.what());
        return 2;
    }
    std::fprintf(stderr, "kx: unknown command \"%s\"\n\n%s", command.c_str(), kUsage);
    return 2;
}
