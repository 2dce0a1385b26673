// kx diff: the traces that appeared and disappeared between two kx sweep --json outputs,
// such as one before and one after cleaning a machine. A trace is the same in both when
// its kind, spy id and place agree. Exit 0 when nothing appeared, 1 when a trace
// appeared, 2 on bad input.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Unicode.h"
#include "platform/WideSysUtils.h"
#include "tools/kx/Commands.h"

namespace kx {

namespace {

using json = nlohmann::json;

// A fault of one input, said with its name.
struct InputError {
    std::string message;
};

struct Sweep {
    std::string name;
    json doc;
    // Identity -> the line kx sweep printed for the trace (its first one when several
    // traces share the identity).
    std::map<std::string, std::string> traces;
};

std::string ReadInput(const std::string& name) {
    if (name == "-") {
        std::ostringstream all;
        all << std::cin.rdbuf();
        return all.str();
    }
    // A FIFO would wait for a writer: only a regular file is opened.
    if (const std::string problem = FileProblem(name); !problem.empty())
        throw InputError{problem};
    std::ifstream in(name, std::ios::binary);
    if (!in)
        throw InputError{"cannot be opened"};
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        throw InputError{"cannot be read"};
    return bytes;
}

const char* TypeName(json::value_t type) {
    switch (type) {
    case json::value_t::array:
        return "list";
    case json::value_t::boolean:
        return "true/false";
    case json::value_t::number_unsigned:
        return "number";
    default:
        return "text";
    }
}

// The member of the type asked for, or an InputError naming what is missing.
const json& Member(const json& object, const char* key, json::value_t type, const std::string& at) {
    const auto it = object.find(key);
    if (it == object.end() || it->type() != type)
        throw InputError{"not a kx sweep --json output: " + at + " has no " + TypeName(type) +
                         " \"" + key + "\""};
    return *it;
}

std::string Text(const json& trace, const char* key, const std::string& at) {
    return Member(trace, key, json::value_t::string, at).get<std::string>();
}

// Where a trace lies, as the identity compares it: a registry key and value name, a
// file's path, a cookie file, a memory trace's image or module.
std::string PlaceOf(const json& trace, const std::string& kind, const std::string& at) {
    if (kind == "registry") {
        const std::string value = Text(trace, "value", at);
        return Text(trace, "root", at) + "\\" + Text(trace, "key", at) +
               (value.empty() ? "" : " [" + value + "]");
    }
    if (kind == "file") {
        if (Member(trace, "fixedLocation", json::value_t::boolean, at).get<bool>())
            return Text(trace, "name", at);
        return Text(trace, "location", at) + Text(trace, "name", at);
    }
    if (kind == "cookie")
        return Text(trace, "location", at) + Text(trace, "name", at);
    if (kind == "memory")
        return Text(trace, "path", at);
    throw InputError{"not a kx sweep --json output: " + at + " is of the unknown kind \"" + kind +
                     "\""};
}

// The name of an input in messages.
std::string DisplayName(const std::string& name) {
    return name == "-" ? "standard input" : name;
}

Sweep ReadSweep(const std::string& name) {
    Sweep sweep{DisplayName(name), {}, {}};
    try {
        sweep.doc = json::parse(ReadInput(name));
    } catch (const json::parse_error& e) {
        // The parser's own words, without its exception id.
        const std::string what = e.what();
        const std::size_t end = what.find("] ");
        throw InputError{"not JSON: " + (end == std::string::npos ? what : what.substr(end + 2))};
    }
    if (!sweep.doc.is_object())
        throw InputError{"not a kx sweep --json output: no JSON object"};
    const json& traces = Member(sweep.doc, "traces", json::value_t::array, "the document");
    for (std::size_t i = 0; i < traces.size(); ++i) {
        const std::string at = "traces[" + std::to_string(i) + "]";
        const json& trace = traces[i];
        if (!trace.is_object())
            throw InputError{"not a kx sweep --json output: " + at + " is no object"};
        const std::string kind = Text(trace, "kind", at);
        const auto spy = Member(trace, "spyId", json::value_t::number_unsigned, at).get<unsigned>();
        const std::string place = PlaceOf(trace, kind, at);
        // Windows paths and registry keys ignore letter case.
        const std::string identity = kind + '\t' + std::to_string(spy) + '\t' +
                                     vm::ToUtf8(vm::WideLowerCase(vm::FromUtf8(place)));
        const auto where = trace.find("where");
        char head[64];
        std::snprintf(head, sizeof head, "%-8s  spy %u  ", kind.c_str(), spy);
        const std::string line =
            head + Text(trace, "serialId", at) + "  " + Text(trace, "spyName", at) + "  " +
            (where != trace.end() && where->is_string() ? where->get<std::string>() : place);
        sweep.traces.emplace(identity, line);
    }
    return sweep;
}

std::string StagesText(const json& stages) {
    std::string text;
    for (const auto& stage : stages)
        text += (text.empty() ? "" : ", ") + (stage.is_string() ? stage.get<std::string>() : "?");
    return text.empty() ? "none" : text;
}

// What makes the comparison less than like with like.
void Warn(const Sweep& old, const Sweep& now) {
    const auto member = [](const json& doc, const char* key) {
        const auto it = doc.find(key);
        return it == doc.end() ? json() : *it;
    };
    const json oldStages = member(old.doc, "stages"), newStages = member(now.doc, "stages");
    if (oldStages.is_array() && newStages.is_array() && oldStages != newStages)
        std::fprintf(stderr,
                     "kx diff: warning: the sweeps ran different stages (%s: %s; %s: %s): the "
                     "traces of a stage only one of them ran show as appeared or disappeared\n",
                     old.name.c_str(), StagesText(oldStages).c_str(), now.name.c_str(),
                     StagesText(newStages).c_str());
    const json oldDefs = member(old.doc, "definitions"), newDefs = member(now.doc, "definitions");
    if (oldDefs.is_object() && newDefs.is_object() &&
        oldDefs.value("version", json()) != newDefs.value("version", json()))
        std::fprintf(stderr,
                     "kx diff: warning: the sweeps used different definitions (version %s in "
                     "%s, %s in %s)\n",
                     oldDefs.value("version", json()).dump().c_str(), old.name.c_str(),
                     newDefs.value("version", json()).dump().c_str(), now.name.c_str());
    for (const Sweep* sweep : {&old, &now})
        if (member(sweep->doc, "cancelled") == json(true))
            std::fprintf(stderr,
                         "kx diff: warning: the sweep of %s was cancelled: what it did not "
                         "reach shows as %s\n",
                         sweep->name.c_str(), sweep == &old ? "appeared" : "disappeared");
}

} // namespace

int CmdDiff(const std::vector<std::string>& args) {
    if (args.size() != 2 || args[0].rfind("--", 0) == 0 || args[1].rfind("--", 0) == 0) {
        std::fputs("kx diff: usage: kx diff OLD.json NEW.json (two kx sweep --json outputs; "
                   "kx diff --help)\n",
                   stderr);
        return 2;
    }
    if (args[0] == "-" && args[1] == "-") {
        std::fputs("kx diff: only one of the two may be \"-\" (standard input)\n", stderr);
        return 2;
    }
    std::vector<Sweep> sweeps;
    for (const std::string& name : args) {
        try {
            sweeps.push_back(ReadSweep(name));
        } catch (const InputError& e) {
            std::fprintf(stderr, "kx diff: %s: %s\n", DisplayName(name).c_str(), e.message.c_str());
            return 2;
        }
    }
    const Sweep& old = sweeps[0];
    const Sweep& now = sweeps[1];
    Warn(old, now);
    std::vector<std::string> appeared, disappeared;
    for (const auto& [identity, line] : now.traces)
        if (!old.traces.count(identity))
            appeared.push_back(line);
    for (const auto& [identity, line] : old.traces)
        if (!now.traces.count(identity))
            disappeared.push_back(line);
    std::sort(appeared.begin(), appeared.end());
    std::sort(disappeared.begin(), disappeared.end());
    for (const auto& line : appeared)
        std::printf("+ %s\n", line.c_str());
    for (const auto& line : disappeared)
        std::printf("- %s\n", line.c_str());
    std::printf("%zu appeared, %zu disappeared\n", appeared.size(), disappeared.size());
    return appeared.empty() ? 0 : 1;
}

} // namespace kx
