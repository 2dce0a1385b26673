// kx detect: evaluates the products of a definitions file against the target and shows
// which one the audit would report.
#include <cstdio>
#include <filesystem>

#include "detection/AVAppInfo.h"
#include "detection/Detect.h"
#include "platform/Unicode.h"
#include "tools/kx/Commands.h"

namespace kx {

namespace {

// Keeps three kinds of absence apart: no value of that name (a null pointer), a value holding
// Null, and one never assigned. Anything else becomes its text plus the type name in brackets, or
// the conversion error in parentheses, so one unprintable value does not end the listing.
std::string Describe(const vm::TAVValue* value) {
    if (!value)
        return "(no such value)";
    const vm::TVariant& v = value->Value();
    if (v.IsNull())
        return "Null";
    if (v.IsEmpty())
        return "(unassigned)";
    std::string text;
    try {
        text = vm::ToUtf8(v.ToText());
    } catch (const vm::WideException& e) { // a date out of every calendar
        text = std::string("(") + e.what() + ")";
    }
    return text + " [" + vm::ToUtf8(v.TypeName()) + "]";
}

} // namespace

// Returns 0 when a product is chosen, 1 when none is, and 2 for bad arguments or a file that does
// not load.
int CmdDetect(const std::vector<std::string>& args) {
    std::string file;
    std::string category = "ANTISPYWARE";
    bool log = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        // As the last argument, --category has no value to take, so it falls through to the error
        // branch. When it is repeated, the last one wins.
        if (args[i] == "--category" && i + 1 < args.size()) {
            category = args[++i];
        } else if (args[i] == "--log") {
            log = true;
        } else if (file.empty() && args[i].rfind("--", 0) != 0) {
            // Only the first argument without a leading "--" becomes the file; a second one finds
            // the name already set and is rejected.
            file = args[i];
        } else {
            std::fprintf(stderr, "kx detect: unexpected argument \"%s\"\n", args[i].c_str());
            return 2;
        }
    }
    if (file.empty()) {
        std::fprintf(stderr, "kx detect: which definitions file?\n");
        return 2;
    }
    if (const std::string problem = kx::FileProblem(file); !problem.empty()) {
        std::fprintf(stderr, "kx detect: cannot load \"%s\": it %s\n", file.c_str(),
                     problem.c_str());
        return 2;
    }
    vm::TAVDefinitions definitions;
    if (!definitions.LoadFromFile(kx::ArgumentPath(file))) {
        std::fprintf(stderr, "kx detect: cannot load \"%s\": %s\n", file.c_str(),
                     definitions.LoadError().c_str());
        return 2;
    }
    const std::u16string wanted = vm::FromUtf8(category);
    std::printf("definitions: %s (version %s, %d products)\n", file.c_str(),
                vm::ToUtf8(definitions.Version()).c_str(), definitions.Count());
    std::printf("category:    %s\n", category.c_str());
    vm::TAVLogProc printer;
    if (log)
        printer = [](void*, const std::u16string& message) {
            std::printf("    | %s\n", vm::ToUtf8(message).c_str());
        };
    for (int i = 0; i < definitions.Count(); ++i) {
        vm::TAvDefinition& product = definitions.Items(i);
        if (!vm::SameText(product.Category, wanted))
            continue;
        std::printf("\nproduct:     %s\n", vm::ToUtf8(product.AppNames).c_str());
        // Runs before any value is printed, since the lines below show what the values hold after
        // evaluation. Without --log the printer stays empty.
        const int result = product.Values.Evaluate(printer, nullptr);
        std::printf("  evaluate:  %d", result);
        // On a nonzero result, CurrentIndex() picks the value whose LastError is printed as the
        // reason.
        if (result != 0)
            std::printf(
                " (%s)",
                vm::ToUtf8(product.Values.Items(product.Values.CurrentIndex())->LastError).c_str());
        std::printf("\n");
        const vm::TAVValue* installed = product.Values.FindValue(u"INSTALLED");
        std::printf("  INSTALLED: %s\n", Describe(installed).c_str());
        std::printf("  VIRUSDEF:  %s\n", Describe(product.Values.FindValue(u"VIRUSDEF")).c_str());
        std::printf("  LASTSCAN:  %s\n", Describe(product.Values.FindValue(u"LASTSCAN")).c_str());
        // The product's other values and options, so that every rule shows its result.
        for (int k = 0; k < product.Values.Count(); ++k) {
            const vm::TAVValue* value = product.Values.Items(k);
            // Compares pointers, not names, to skip just the three objects already printed.
            if (value == installed || value == product.Values.FindValue(u"VIRUSDEF") ||
                value == product.Values.FindValue(u"LASTSCAN"))
                continue;
            std::printf("  %-10s %s: %s\n", value->IsOption ? "option:" : "value:",
                        vm::ToUtf8(value->NameAttr()).c_str(), Describe(value).c_str());
        }
        bool candidate = false;
        try {
            // The order matters: the null pointer and Null are ruled out before the comparison.
            // VarEquals can throw on a value that does not convert to a boolean; candidate then
            // stays false and the loop goes on to the next product.
            candidate = result == 0 && installed && !installed->Value().IsNull() &&
                        vm::VarEquals(installed->Value(), vm::TVariant::Boolean(true));
        } catch (const vm::WideException& e) {
            std::printf("  INSTALLED is no boolean: %s\n", e.what());
        }
        std::printf("  candidate: %s\n", candidate ? "yes" : "no");
    }
    // These starting values are handed to the lookup by reference, and whatever they hold
    // afterwards goes into the fragment, even when nothing was found.
    std::u16string name = u"none";
    double defDate = -2, fullScan = -2;
    // The choice comes from the definitions object itself, not from the candidate lines above,
    // which are only for display.
    const bool found = definitions.FindProductWithDates(wanted, name, defDate, fullScan);
    std::printf("\nchosen:      %s\n", found ? vm::ToUtf8(name).c_str() : "none");
    std::printf("fragment:    %s;\n", vm::TDetect::Fragment(name, defDate, fullScan).c_str());
    return found ? 0 : 1;
}

} // namespace kx
