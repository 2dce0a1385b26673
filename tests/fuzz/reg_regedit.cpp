// The registry file reader over any bytes, and the regedit export's round trip: what was
// read, exported and read again gives the same keys and values (an export carries no
// times) without a single complaint, less the names with line breaks, which the export
// leaves out and names.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/host/RegFile.h"
#include "tests/fuzz/FuzzSupport.h"

using namespace vm;
using namespace vm::host;

namespace {

bool HoldsLineBreak(const std::u16string& name) {
    return name.find_first_of(u"\r\n") != std::u16string::npos;
}

// The tree an export can carry: keys and values whose names hold a line break have no
// regedit form and are left out (and named through the writer's diagnostics).
std::shared_ptr<RegKey> Exportable(const RegKey& key, std::size_t& leftOut) {
    auto copy = std::make_shared<RegKey>(key.name, nullptr, key.hive);
    copy->className = key.className;
    copy->isLink = key.isLink;
    copy->lastWrite = key.lastWrite;
    for (const RegValue& value : key.values) {
        if (HoldsLineBreak(value.name))
            ++leftOut;
        else
            copy->values.push_back(value);
    }
    for (const auto& child : key.subkeys) {
        if (HoldsLineBreak(child->name)) {
            ++leftOut;
            continue;
        }
        copy->subkeys.push_back(Exportable(*child, leftOut));
        copy->subkeys.back()->parent = copy.get();
    }
    return copy;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    RegKey first(u"ROOT", nullptr, nullptr);
    RegFileInfo info;
    try {
        info = ParseRegFile(fuzz::Text(data, size), "input.reg", first, {});
    } catch (const RegFileFormatError&) {
        return 0;
    }
    // A Wine file names no root of its own: export it under a fixed one.
    const std::u16string root =
        info.exportRoot.empty() ? u"HKEY_LOCAL_MACHINE\\Software\\Fuzz" : info.exportRoot;
    std::size_t named = 0;
    const std::string saved =
        FormatRegeditExport(first, root, true, [&](const std::string&) { ++named; });
    std::size_t leftOut = 0;
    const std::shared_ptr<RegKey> expected = Exportable(first, leftOut);
    fuzz::Check(named == leftOut, "the export named " + std::to_string(named) +
                                      " entries it left out, not " + std::to_string(leftOut));

    RegKey second(u"ROOT", nullptr, nullptr);
    std::string complaint;
    const RegFileInfo again = ParseRegFile(saved, "saved.reg", second, [&](const std::string& m) {
        if (complaint.empty())
            complaint = m;
    });
    fuzz::Check(complaint.empty(), "the export reads with a complaint: " + complaint);
    fuzz::Check(again.format == RegFileFormat::Regedit && again.exportRoot == root,
                "the export's root reads differently");
    const std::string diff =
        fuzz::TreeDiff(*expected, second, {.times = false, .classNames = false});
    fuzz::Check(diff.empty(), "regedit round trip: " + diff);
    return 0;
}
