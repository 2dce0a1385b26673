// kx sweep: loads the spy definitions, runs one sweep with the chosen stages and options,
// shows its progress on stderr and prints every trace found and the stage counts (the
// JSON form is described in docs/kx-json.md). Exit 0 when nothing was found, 1 when
// traces were found, 2 on an error, kExitCancelled after Ctrl-C.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "defstore/TraceSpy.h"
#include "engine/KXEngine.h"
#include "platform/Console.h"
#include "platform/Errors.h"
#include "platform/Platform.h"
#include "platform/Unicode.h"
#include "tools/kx/Commands.h"

namespace kx {

namespace {

using json = nlohmann::ordered_json;

// Turns the arguments into engine options, loads the definitions and starts the sweep, which
// reports through callbacks while this thread polls for its end and for Ctrl-C. The callbacks and
// the polling loop share one print lock and a completion flag, and have to be in place before the
// sweep starts. Once the engine has finished, its four trace lists are gathered into one, each
// trace with a text that says where it was found. That list feeds either the plain lines or one
// JSON document, and whether it is empty decides the exit code of a sweep that was not cancelled.
const char* KindName(vm::TSweepKind kind) {
    switch (kind) {
    case vm::skFile:
        return "file";
    case vm::skCookie:
        return "cookie";
    case vm::skMemory:
        return "memory";
    default:
        return "registry";
    }
}

std::string U8(const std::u16string& text) {
    return vm::ToUtf8(text);
}

std::string RootKeyName(vm::HKEY key) {
    // Only the low 32 bits are compared, so a sign-extended root handle matches too. Any other key
    // is shown by its number in decimal.
    switch (static_cast<std::uint32_t>(key)) {
    case 0x80000000u:
        return "HKEY_CLASSES_ROOT";
    case 0x80000001u:
        return "HKEY_CURRENT_USER";
    case 0x80000002u:
        return "HKEY_LOCAL_MACHINE";
    case 0x80000003u:
        return "HKEY_USERS";
    case 0x80000005u:
        return "HKEY_CURRENT_CONFIG";
    default:
        return "HKEY(" + std::to_string(static_cast<std::uint32_t>(key)) + ")";
    }
}

// A found key as stored, without the leading backslash a key found under the root
// itself keeps.
std::string RegistryKeyText(const std::u16string& key) {
    const std::size_t start = key.find_first_not_of(u'\\');
    // \Software\X gives Software\X; a key that is empty or holds only backslashes gives an empty
    // text.
    return start == std::u16string::npos ? std::string() : U8(key.substr(start));
}

// One found trace as the report lists it.
struct Trace {
    vm::TSweepKind kind;
    // Borrowed from the engine's trace lists, so a Trace is good only as long as the engine and
    // those lists stay as they are.
    vm::TFoundTraceItem* item;
    // Made by WhereOf when the trace is collected, and printed by both output forms.
    std::string where;
};

// Where a memory trace was found: an installed Winsock provider (the LSP stage), a
// registered browser helper object, a process's own image or one of its modules.
const char* MemorySource(const vm::TFoundTraceMemItem& m) {
    // A process id of 0 means that no process is tied to the trace, so InModule is looked at only
    // after this test.
    if (m.ProcessId == 0)
        return m.IsLsp ? "lsp" : "bho";
    return m.InModule ? "module" : "process";
}

// The casts below are unchecked: kind must fit the real type of item. Collect keeps to this by
// taking a list and its kind in the same call.
std::string WhereOf(vm::TSweepKind kind, vm::TFoundTraceItem& item) {
    switch (kind) {
    case vm::skMemory: {
        // A memory trace's Name is the whole path of the image or module.
        auto& m = static_cast<vm::TFoundTraceMemItem&>(item);
        const std::string source = MemorySource(m);
        if (source == "lsp")
            return U8(m.Name) + " (Winsock provider)";
        if (source == "bho")
            return U8(m.Name) + " (browser helper object)";
        return U8(m.Name) + " (process " + std::to_string(m.ProcessId) + ")";
    }
    case vm::skFile: {
        // A fixed location is a folder: its Name is the whole path, with what lies below.
        auto& f = static_cast<vm::TFoundTraceFileItem&>(item);
        // The two parts are joined as they stand, so a separator between them has to come from one
        // of them.
        if (!f.FixedLocation)
            return U8(f.Location + f.Name);
        std::string where = U8(f.Name);
        // A count of 1 adds " (1 entry below)", 3 adds " (3 entries below)" and 0 adds nothing.
        if (f.ExtraCount > 0)
            where += " (" + std::to_string(f.ExtraCount) +
                     (f.ExtraCount == 1 ? " entry below)" : " entries below)");
        return where;
    }
    case vm::skCookie: {
        auto& c = static_cast<vm::TFoundTraceCookieItem&>(item);
        return U8(c.Location + c.CookieName);
    }
    default: {
        // root\key [value] = "data"; a whole key has neither, but the size of its subtree.
        auto& r = static_cast<vm::TFoundTraceRegItem&>(item);
        // RegistryKeyText has dropped any leading backslash, so the one added here is not doubled.
        // With a value and data the whole reads like HKEY_USERS\X [Name] = "text".
        std::string where = RootKeyName(r.RootKey) + "\\" + RegistryKeyText(r.KeyPath);
        if (!r.ValueName.empty())
            where += " [" + U8(r.ValueName) + "]";
        if (r.ExtraCount > 0)
            where += " (" + std::to_string(r.ExtraCount) +
                     (r.ExtraCount == 1 ? " entry below)" : " entries below)");
        if (!r.ValueData.empty())
            where += " = \"" + U8(r.ValueData) + "\"";
        return where;
    }
    }
}

// Appends to out, so the order of the calls is the order of the report. Any list with Count and
// Items will do.
template <class TList> void Collect(TList& list, vm::TSweepKind kind, std::vector<Trace>& out) {
    for (int i = 0; i < list.Count(); ++i) {
        vm::TFoundTraceItem* item = list.Items(i);
        out.push_back({kind, item, WhereOf(kind, *item)});
    }
}

// Gives the exit code for an error, so that callers can print and return in one statement.
int Usage(const std::string& message) {
    std::fprintf(stderr, "kx sweep: %s\n", message.c_str());
    return 2;
}

// The drive roots of --drives as the engine takes them ("C:\,D:\"): each part a letter
// with a colon and an optional backslash. Empty, with error set, for anything else.
std::string DriveList(const std::string& text, std::string& error) {
    std::string list;
    std::size_t from = 0;
    // The last part ends at the text's size, and from then passes it, which ends the loop. In
    // "C:,D:" the parts start at 0 and 3, and from ends at 6. With from equal to the size, the
    // loop still runs once for the empty part after a closing comma.
    while (from <= text.size()) {
        const std::size_t comma = std::min(text.find(',', from), text.size());
        std::string part = text.substr(from, comma - from);
        from = comma + 1;
        // A part of blanks only is emptied here, because npos erases everything. On the next line
        // npos + 1 wraps to 0, which is a valid position in an empty string.
        part.erase(0, part.find_first_not_of(' '));
        part.erase(part.find_last_not_of(' ') + 1);
        if (part.empty())
            continue;
        // Lower and upper case ASCII letters lie 32 apart: c is 99 and becomes 67, which is C.
        const char letter =
            part[0] >= 'a' && part[0] <= 'z' ? static_cast<char>(part[0] - 32) : part[0];
        if (letter < 'A' || letter > 'Z' || part.size() < 2 || part[1] != ':' || part.size() > 3 ||
            (part.size() == 3 && part[2] != '\\')) {
            error = "\"" + part +
                    "\" is no drive root: --drives takes drive roots separated by commas, such "
                    "as C:\\,D:\\";
            return "";
        }
        // The letter is known to be A to Z here, so this catches just A and B.
        if (letter < 'C') {
            error = std::string(1, letter) + ": is a floppy drive, which the file stage never "
                                             "sweeps: --drives takes C:\\ to Z:\\";
            return "";
        }
        const std::string root = std::string(1, letter) + ":\\";
        // The added commas make the search match whole entries, and a drive given twice is listed
        // once: "c:,C:\" gives C:\.
        if (("," + list + ",").find("," + root + ",") == std::string::npos)
            list += (list.empty() ? "" : ",") + root;
    }
    // Text of nothing but blanks and commas passes the loop without an error, so it gets one here.
    // An empty result thus comes with error set in every case.
    if (list.empty())
        error = "--drives names no drive: give drive roots separated by commas, such as C:\\,D:\\";
    return list;
}

// The master file named by --defs, checked before the engine sees it: the engine would
// go on to its own locations and name the last of them instead. Empty when it will do.
std::string DefinitionsProblem(vm::TKXEngine& engine, const std::string& defs) {
    // Comes first, so that a file with a problem of its own gets that reason and not the general
    // one for a failed check.
    if (const std::string problem = kx::FileProblem(defs); !problem.empty())
        return problem;
    const std::u16string path = kx::ArgumentPath(defs);
    // Stays -1 when Check throws, so an exception ends in the same message as an invalid file.
    int check = -1;
    try {
        check = engine.DefFile.Check(path, engine.EngineVersion());
    } catch (const std::exception&) {
    }
    if (check == 0)
        return "its definitions version is 0";
    // Has to stand before the test for negative results, which would take -2 as well.
    if (check == -2)
        return "needs a newer engine (kx defs check tells its version)";
    if (check < 0)
        return "is no valid master file, or is damaged (kx defs check and kx defs dump tell "
               "more)";
    // A valid master file is not enough by itself: its constant part must be found from the same
    // path.
    if (vm::FindConstantPart(path).empty())
        return kx::MissingConstantPart(defs);
    return "";
}

// Without --defs and without a master file where the engine looks: where that was, and
// how to make one.
void NoDefinitionsFound(const vm::TKXEngine& engine) {
    std::fprintf(stderr, "kx sweep: no master file given (--defs FILE) and none usable where "
                         "kx looks:\n");
    const std::size_t count = engine.TriedMasterFiles.size();
    // Empty entries are skipped only inside the loop, so that i still tells the last place from
    // the ones before it.
    for (std::size_t i = 0; i < count; ++i) {
        const std::string path = U8(engine.TriedMasterFiles[i]);
        if (path.empty())
            continue;
        // No problem here means that the file is there but the engine did not take it, so the
        // message speaks of its contents.
        const std::string problem = kx::FileProblem(path);
        // The last place is the program's folder; one before it the target's common files.
        std::fprintf(stderr, "  %s (%s; %s)\n", path.c_str(),
                     i + 1 == count ? "beside kx" : "the target's common files folder",
                     problem.empty() ? "unusable: damaged or for a newer engine" : problem.c_str());
    }
    std::fprintf(stderr, "kx sweep: make one with \"kx defs build samples/spies.json -o DIR\" "
                         "and sweep with \"--defs DIR/masters.mst\"\n");
}

} // namespace

// Argument errors return 2 before the engine is made, and errors in the definitions return 2
// before the sweep starts.
int CmdSweep(const std::vector<std::string>& args) {
    std::string defs;
    bool files = false, registry = false, memory = false, cookies = false;
    bool targeted = false, hashAll = false, allUsers = false, asJson = false;
    std::optional<std::string> drives, exclusions;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Takes the next argument and moves i onto it, so that the loop does not read it as an
        // option. It is taken whatever it looks like: "--defs --json" names a file called --json.
        // Gives nullopt when the option comes last.
        const auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= args.size())
                return std::nullopt;
            return args[++i];
        };
        if (a == "--defs") {
            auto v = value();
            // An empty name is refused, since an empty defs means further down that the option was
            // not given.
            if (!v || v->empty())
                return Usage("--defs needs a file");
            defs = *v;
        } else if (a == "--drives") {
            drives = value();
            if (!drives)
                return Usage("--drives needs a list such as C:\\,D:\\");
            std::string error;
            drives = DriveList(*drives, error);
            // The error alone is tested, because DriveList sets it whenever it gives back an empty
            // list.
            if (!error.empty())
                return Usage(error);
        } else if (a == "--exclusions") {
            exclusions = value();
            if (!exclusions)
                return Usage("--exclusions needs a list of paths");
        } else if (a == "--files") {
            files = true;
        } else if (a == "--registry") {
            registry = true;
        } else if (a == "--memory") {
            memory = true;
        } else if (a == "--cookies") {
            cookies = true;
        } else if (a == "--targeted") {
            targeted = true;
        } else if (a == "--hash-all") {
            hashAll = true;
        } else if (a == "--all-users") {
            allUsers = true;
        } else if (a == "--json") {
            asJson = true;
        } else {
            return Usage("unexpected argument \"" + a + "\"");
        }
    }
    // No stage named: every stage.
    if (!files && !registry && !memory && !cookies)
        files = registry = memory = cookies = true;

    vm::TKXEngine engine;
    if (!defs.empty()) {
        if (const std::string problem = DefinitionsProblem(engine, defs); !problem.empty())
            return Usage("--defs " + defs + ": " + problem);
    }
    engine.MasterFileName = kx::ArgumentPath(defs);
    if (engine.LoadDefinitions() != 0) {
        // Without --defs, a check below 1 counts as no usable master file, and the places tried
        // are listed. Otherwise the file was named or accepted but did not load, and the reason
        // for that is printed.
        if (defs.empty() &&
            engine.DefFile.Check(engine.MasterFileName, engine.EngineVersion()) < 1) {
            NoDefinitionsFound(engine);
            return 2;
        }
        // Taken from the engine, because defs is empty when the engine chose the file itself.
        const std::string file = U8(engine.MasterFileName);
        std::fprintf(stderr, "kx sweep: cannot load the definitions %s: %s\n", file.c_str(),
                     vm::FindConstantPart(engine.MasterFileName).empty()
                         ? kx::MissingConstantPart(file).c_str()
                         : U8(engine.LoadError).c_str());
        return 2;
    }
    engine.SetUserSid(vm::DescribeTarget().userSid);
    engine.Options.SweepFiles = files;
    engine.Options.SweepRegistry = registry;
    engine.Options.SweepMemory = memory;
    engine.Options.SweepCookies = cookies;
    engine.Options.TargetedFileSweep = targeted;
    engine.Options.HashAllFiles = hashAll;
    engine.Options.AllUserProfiles = allUsers;
    // The LSP stage's traces are memory traces: it runs when the memory stage does, so
    // that --files alone finds files only.
    engine.Options.LspWithMemory = true;
    if (drives)
        engine.Options.Drives = vm::FromUtf8(*drives);
    // The optional tells an option not given from an empty one: without --exclusions the engine's
    // setting stays, while an empty list replaces it.
    if (exclusions)
        engine.Options.Exclusions = vm::FromUtf8(*exclusions);
    // The terminal need not redraw more often than this.
    engine.CallbackInterval = 100;

    // On a terminal each status overwrites the last, by a carriage return and an erase to the end
    // of the line. Into a file or pipe each is a line of its own, without control codes.
    const bool terminal = vm::StandardErrorIsTerminal();
    // Keeps the output of the callbacks, the report lines and the loop below from mixing. It is
    // not recursive, so nothing called while it is held may raise a report line, which would lock
    // it again.
    std::mutex printLock;
    engine.OnStatus = [&](vm::TSweepKind kind, vm::TStatusInfo* info) {
        std::lock_guard guard(printLock);
        // A null Text is printed as empty. The converted string lives until fprintf returns, so
        // its c_str can be passed directly.
        std::fprintf(stderr, terminal ? "\r\033[K%s %d %s" : "%s %d %s\n", KindName(kind),
                     info->Position, info->Text ? vm::ToUtf8(info->Text).c_str() : "");
    };
    engine.OnStageComplete = [&](vm::TSweepKind kind, std::int32_t* count) {
        std::lock_guard guard(printLock);
        std::fprintf(stderr,
                     terminal ? "\r\033[K%s stage done: %d examined\n"
                              : "%s stage done: %d examined\n",
                     KindName(kind), *count);
    };
    // Atomic because the completion callback may set it on another thread while the loop below
    // reads it.
    std::atomic<bool> complete{false};
    engine.OnSweepComplete = [&](void*) { complete.store(true); };
    // Warnings take the place of the status line on a terminal; the next status is
    // drawn below them.
    std::optional<vm::TReportLineRedirect> reports;
    // Without a terminal no redirect is made and report lines go their usual way.
    if (terminal)
        reports.emplace([&](const std::string& line) {
            std::lock_guard guard(printLock);
            std::fprintf(stderr, "\r\033[K%s\n", line.c_str());
        });

    // Begins before the sweep so that an early Ctrl-C is noticed, and sits in an optional so that
    // it can end before the report is printed.
    std::optional<vm::TInterruptWatch> watch(std::in_place);
    engine.StartSweep();
    bool cancelled = false;
    while (!complete.load()) {
        // Cancelling is a request: the loop goes on until the completion callback has come. The
        // cancelled flag keeps the request and its message to one, even if Pending stays true.
        if (vm::TInterruptWatch::Pending() && !cancelled) {
            cancelled = true;
            // Called before the lock is taken, so that a callback waiting to print is not held up
            // while the engine handles the request.
            engine.CancelSweep();
            std::lock_guard guard(printLock);
            std::fprintf(stderr, "\nkx sweep: cancelling...\n");
        }
        // The pause keeps the loop from using up a processor, at the cost of noticing the end or
        // Ctrl-C up to about 50 ms late.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The flag comes from a callback, so the engine may still be finishing. The statistics are
    // read only after this wait.
    engine.WaitForSweep();
    watch.reset();
    // Clears the last status, which was drawn without a line end, before the results appear.
    if (terminal)
        std::fprintf(stderr, "\r\033[K");

    std::vector<Trace> traces;
    // These calls fix the order of the report: memory, registry, cookies, files.
    Collect(engine.Stats.MemoryTraces, vm::skMemory, traces);
    Collect(engine.Stats.RegistryTraces, vm::skRegistry, traces);
    Collect(engine.Stats.CookieTraces, vm::skCookie, traces);
    Collect(engine.Stats.FileTraces, vm::skFile, traces);
    const auto spyName = [&](std::uint32_t id) {
        // An id for which GetSpy finds nothing gives an empty name instead of a failure.
        const auto spy = engine.GetSpy(id);
        return spy ? U8(spy->Text(vm::fields::Spy::SpyName)) : std::string();
    };
    const std::pair<const char*, std::int32_t> counts[] = {
        {"files", engine.Stats.FilesExamined.load()},
        {"cookies", engine.Stats.CookiesExamined.load()},
        {"registry", engine.Stats.RegistryExamined.load()},
        {"memory", engine.Stats.MemoryExamined.load()},
    };
    if (asJson) {
        // The ordered form keeps keys as they are inserted, so moving these statements changes the
        // order in the output.
        json out;
        out["definitions"] = {{"file", U8(engine.MasterFileName)},
                              {"version", engine.DefinitionsVersion()}};
        json stages = json::array();
        // Lists the stages that were switched on, so --files --memory gives files and memory, and
        // no stage option gives all four.
        for (const auto& [name, on] : {std::pair{"files", files}, std::pair{"registry", registry},
                                       std::pair{"memory", memory}, std::pair{"cookies", cookies}})
            if (on)
                stages.push_back(name);
        out["stages"] = stages;
        out["cancelled"] = cancelled;
        json examined = json::object();
        // All four counters are written, also those of stages that were not chosen.
        for (const auto& [name, count] : counts)
            examined[name] = count;
        out["examined"] = examined;
        json list = json::array();
        for (const auto& t : traces) {
            json entry = {{"kind", KindName(t.kind)},
                          {"spyId", t.item->SpyId},
                          {"serialId", U8(t.item->SpyLabel)},
                          {"spyName", spyName(t.item->SpyId)},
                          {"traceId", t.item->TraceId},
                          {"disposition", t.item->Disposition},
                          {"where", t.where}};
            // The kind was stored with its item by Collect, which makes the cast in each branch
            // fit. The fields added here follow the common ones.
            if (t.kind == vm::skMemory) {
                const auto& m = static_cast<const vm::TFoundTraceMemItem&>(*t.item);
                entry["path"] = U8(m.Name);
                entry["location"] = U8(m.Location);
                entry["source"] = MemorySource(m);
                entry["processId"] = m.ProcessId;
                entry["moduleBase"] = m.ModuleBase;
                entry["isLsp"] = m.IsLsp;
                entry["inShell"] = m.InShell;
            } else if (t.kind == vm::skCookie) {
                const auto& c = static_cast<const vm::TFoundTraceCookieItem&>(*t.item);
                entry["name"] = U8(c.CookieName);
                entry["location"] = U8(c.Location);
                entry["cacheEntry"] = U8(c.CacheEntry);
            } else if (t.kind == vm::skRegistry) {
                const auto& r = static_cast<const vm::TFoundTraceRegItem&>(*t.item);
                entry["root"] = RootKeyName(r.RootKey);
                entry["key"] = RegistryKeyText(r.KeyPath);
                entry["value"] = U8(r.ValueName);
                entry["data"] = U8(r.ValueData);
                entry["subEntries"] = r.ExtraCount;
            } else if (t.kind == vm::skFile) {
                const auto& f = static_cast<const vm::TFoundTraceFileItem&>(*t.item);
                entry["name"] = U8(f.Name);
                entry["location"] = U8(f.Location);
                entry["fixedLocation"] = f.FixedLocation;
                // Written for every file trace, while the text in where shows the count only for a
                // fixed location.
                entry["subEntries"] = f.ExtraCount;
            }
            list.push_back(entry);
        }
        out["traces"] = list;
        json spies = json::array();
        // Comes from the engine's own list of spies and is not worked out from the traces above.
        for (int i = 0; i < engine.Stats.Spies.Count(); ++i) {
            const auto* spy = engine.Stats.Spies.Items(i);
            spies.push_back({{"spyId", spy->SpyId},
                             {"serialId", U8(spy->SpyLabel)},
                             {"spyName", spyName(spy->SpyId)}});
        }
        out["spies"] = spies;
        // A cancelled sweep is printed as well, with what was found up to then; the cancelled
        // field tells it apart.
        std::printf("%s\n", out.dump(2).c_str());
    } else {
        std::printf("definitions: %s (version %u)\n", U8(engine.MasterFileName).c_str(),
                    static_cast<unsigned>(engine.DefinitionsVersion()));
        for (const auto& t : traces)
            std::printf("%-8s  spy %u  %s  %s  %s\n", KindName(t.kind), t.item->SpyId,
                        U8(t.item->SpyLabel).c_str(), spyName(t.item->SpyId).c_str(),
                        t.where.c_str());
        std::printf("traces found: %zu, spies: %d\n", traces.size(), engine.Stats.Spies.Count());
        for (const auto& [name, count] : counts)
            std::printf("examined %-8s %d\n", name, count);
        if (cancelled)
            std::printf("sweep cancelled\n");
    }
    // Tested before the traces, so a cancelled sweep gives kExitCancelled even when it found some.
    if (cancelled)
        return kExitCancelled;
    return traces.empty() ? 0 : 1;
}

} // namespace kx
