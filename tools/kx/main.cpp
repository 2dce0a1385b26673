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

// The general help, used in three places: on stdout for --help, and on stderr when the command is
// missing or unknown. It is printed through fputs or as a %s argument, not as a format, so a
// percent sign may be added freely. Being a raw string, it shows backslashes and line breaks
// exactly as typed, and its text has to be kept in step with the options and commands that main
// handles.
constexpr const char* kUsage = R"(Usage: kx [--target PATH] COMMAND [ARGS]

Commands:
  target                     the audited target: drives, Windows version, folders, user
  reg query KEY [VALUE]      a registry key's values and subkeys (KEY like HKLM\Software)
  reg load HIVEFILE          the top-level keys of a hive file (Wine text file or regedit
                             export), loaded under HKEY_USERS for the moment
  folders [--all-users]      the special-folder table: id, name, one path per profile
                             (logged-on users only, unless --all-users)
  defs build SOURCE -o DIR   spy definitions from a JSON source: DIR/masters.mst and
                             its constant part DIR/Masters.const (kx defs --help: how
                             a master file's constant part is named)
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
        [--hash-all] [--drives C:\,D:\] [--exclusions E] [--all-users] [--json]
                             one sweep of the named stages (all when none is named;
                             --memory includes the Winsock provider stage) with the
                             master file FILE (default: masters.mst in the target's
                             common files folder under Velmora\Kestrelix, else beside
                             kx), progress on stderr; prints every trace found and the
                             counts (--json: one document, described in
                             docs/kx-json.md); exit 1 when traces were found; Ctrl-C
                             cancels, prints what was found and exits 130
  diff OLD.json NEW.json     the traces that appeared (+) and disappeared (-) between
                             two JSON outputs of sweep, by kind, spy and place; exit 1
                             when one appeared (kx diff --help)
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

Exit codes: 0 success, 1 not found (sweep: traces found; diff: a trace appeared),
2 usage or target error, 130 a sweep cancelled with Ctrl-C.
)";

// Printed instead of the general help when -h or --help follows the word defs, through
// CommandHelp. It also describes the global --target option, which main takes out of the arguments
// before the command gets them.
constexpr const char* kDefsHelp = R"(Usage: kx defs build SOURCE -o DIR
       kx [--target PATH] defs dump FILE [--json]
       kx defs check FILE [--engine VERSION]
       kx [--target PATH] defs find FILE --name NAME | --name-only NAME | --path FOLDER |
                                         --crc CRC

Spy definitions are two files: the master file (the records) and its constant part (the
lookup lists the records refer to).

  build SOURCE -o DIR        both files from a JSON source such as samples/spies.json:
                             DIR/masters.mst and DIR/Masters.const
  dump FILE [--json]         the header, sections, lookup lists and every record with
                             its texts; --json gives a source that build accepts
  check FILE [--engine VERSION]
                             the definitions version; 0 when the file is missing or no
                             file, -1 when it is damaged, -2 when it needs an engine
                             newer than VERSION (such as 1.3.1.8; default unknown:
                             any); exit 1 for these three
  find FILE ...              the file records the file index lists under a key (exit 1
                             when none); --path resolves folders on the target

The constant part lies beside the master file. Its name is the master file's name with
the extension (from the last ".") replaced by ".const": "copy.mst" has "copy.const", a
name without an extension gets ".const" added. When no file of exactly that name exists,
a file of that name in another letter case in the same folder is taken: "masters.mst"
finds "Masters.const". A copied or renamed master file needs its constant part copied
under the matching name:

    cp DIR/masters.mst copy.mst && cp DIR/Masters.const copy.const

Exit codes: 0 success, 1 not found (see above), 2 usage error or unreadable file.
)";

// Printed for -h or --help after the word diff. The sample lines contain registry paths, which the
// raw string keeps without doubled backslashes.
constexpr const char* kDiffHelp = R"(Usage: kx diff OLD.json NEW.json

Compares two outputs of kx sweep --json ("-" reads one from standard input) and prints
the traces that appeared, "+ ", and those that disappeared, "- ", one a line in the form
of kx sweep's lines, then a count:

    + registry  spy 100  VM-0001  Velvet Tracker  HKEY_LOCAL_MACHINE\SOFTWARE\Velvet\
    - file      spy 140  VM-0005  Ember Relay  c:\windows\dusk\ember.exe
    1 appeared, 1 disappeared

A trace is the same in both when its kind, spy id and place agree, the place being the
registry key and value name, the file's path, the cookie file, or the memory trace's
image or module path (letter case ignored; entries below, data, process ids and trace
ids are not compared). A warning on stderr says when the two sweeps ran different
stages, used different definitions versions, or one of them was cancelled.

Exit codes: 0 nothing appeared, 1 a trace appeared, 2 a file is unreadable or no kx
sweep --json output.
)";

// The help of a command that has its own; null for the others.
const char* CommandHelp(const std::string& command) {
    // The match is exact, including letter case, as in the dispatch at the end of main. A command
    // that gains a help text of its own needs a line here as well as its constant.
    if (command == "defs")
        return kDefsHelp;
    if (command == "diff")
        return kDiffHelp;
    // Null isn't an error: main then falls back to kUsage, so "kx reg --help" prints the general
    // text.
    return nullptr;
}

} // namespace

// Runs in three stages: sort the arguments into global options and command words, set up the
// platform for the chosen target, then hand the remaining words to one command, whose result
// becomes the exit code. The order matters, because the platform setup needs both option values
// and the commands look at the target it selected. Help, version and usage errors found in the
// first stage return before any target is opened.
int main(int argc, char** argv) {
    // Installed first, ahead of argument parsing, so that the handlers are in place for all the
    // work that follows.
    vm::InstallCrashHandlers();
    // Warnings and errors reported anywhere below reach the user on stderr.
    vm::ShowReportsOnStderr("kx");
    // The words main doesn't use itself, in their original order: the command name first, then
    // that command's own arguments.
    std::vector<std::string> args;
    // Optional rather than plain strings, so that an option that wasn't given differs from one
    // given an empty value: "--target=" sets an empty string, while leaving the option out leaves
    // this unset. Both states are passed on as they are to the platform setup.
    std::optional<std::string> targetSetting;
    std::optional<std::string> user;
    // Starts at 1 to skip the program's own name. Global options are recognised before and after
    // the command word alike, so "kx ps --target X" and "kx --target X ps" come to the same. When
    // an option is repeated, the last value wins.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--target" || a == "--user") {
            // Checked before the index moves on, since the slot after the last argument holds a
            // null pointer, which can't be turned into a string. The next word is taken as the
            // value whatever it looks like, even if it begins with dashes.
            if (i + 1 >= argc) {
                std::fprintf(stderr, "kx: %s needs a value%s\n", a.c_str(),
                             a == "--target" ? " (a Wine prefix, a Windows folder, a target "
                                               "description file or \"none\")"
                                             : " (a profile name)");
                return 2;
            }
            (a == "--target" ? targetSetting : user) = argv[++i];
        } else if (a == "--version") {
            // Acts as soon as it is met, so arguments further right aren't looked at: "kx
            // --version --help" prints the version, while the reverse order prints the help.
            std::printf("kx %s\n", VM_VERSION);
            return 0;
        } else if (a.rfind("--target=", 0) == 0) {
            // 9 is the length of "--target=", so "--target=/mnt/win" leaves "/mnt/win". The prefix
            // test with rfind at position 0 looks at the start of the word alone.
            targetSetting = a.substr(9);
        } else if (a.rfind("--user=", 0) == 0) {
            // 7 is the length of "--user=". A changed option name needs a changed count.
            user = a.substr(7);
        } else if (a == "-h" || a == "--help") {
            // After a command word: that command's own help, where it has one.
            const char* help = args.empty() ? nullptr : CommandHelp(args[0]);
            // The result depends on what came before: "kx defs --help" finds defs in args[0] and
            // prints its help, but "kx --help defs" prints the general text, as args is still
            // empty then. Help that was asked for goes to stdout with exit code 0, unlike the
            // usage text after an error.
            std::fputs(help ? help : kUsage, stdout);
            return 0;
        } else {
            // An option main doesn't know isn't refused here. It travels on with the command's
            // arguments, which is how "--json" reaches sweep.
            args.push_back(a);
        }
    }
    // Also guards the code below, which reads args[0] and starts a range at the second element.
    if (args.empty()) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    try {
        // Comes before the command name is looked at, so a refused target is reported even when
        // the command is misspelt. The returned warnings are printed and the run goes on; a
        // WideException ends it with code 2.
        for (const auto& w : vm::InitializePlatformForTarget(targetSetting, user))
            std::fprintf(stderr, "kx: warning: %s\n", w.c_str());
    } catch (const vm::WideException& e) {
        // The refusal's own message, then what was found and the way past it.
        std::fprintf(stderr, "kx: %s\n",
                     vm::TargetRefusalText(e.what(), targetSetting, user).c_str());
        return 2;
    }
    const std::string command = args[0];
    // With a lone command word the range is empty, and the command gets an empty list. The command
    // name itself isn't passed on, so a command's args[0] is its first own argument.
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    // One handler serves all the commands: a WideException that leaves any of them becomes a
    // message on stderr and exit code 2, the same code as for a usage error.
    try {
        // A match returns at once with the command's own code, so 1 can mean different things,
        // such as traces found for sweep or nothing found for a lookup. A new command needs a
        // branch in this chain and an entry in kUsage.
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
        if (command == "diff")
            return kx::CmdDiff(rest);
    } catch (const vm::WideException& e) {
        std::fprintf(stderr, "kx: %s\n", e.what());
        return 2;
    }
    // Reached when no branch above matched, since each of them returns and the handler does too.
    // The usage text follows the message on stderr, which keeps stdout empty for scripts.
    std::fprintf(stderr, "kx: unknown command \"%s\"\n\n%s", command.c_str(), kUsage);
    return 2;
}
