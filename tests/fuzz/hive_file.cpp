// The binary hive loader (libhivex over a file) from outside bytes, through the entry
// point that reads any registry file. A damaged hive is refused with a message or read as
// far as it goes; the keys it brings have names a registry key may have.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/Exceptions.h"
#include "platform/host/HiveFile.h"
#include "platform/host/RegFile.h"
#include "tests/fuzz/FuzzSupport.h"

using namespace vm;
using namespace vm::host;

namespace {

void CheckNames(const RegKey& key, std::size_t depth) {
    fuzz::Check(depth <= kMaxKeyDepth + 1, "keys nest deeper than a registry allows");
    for (const auto& child : key.subkeys) {
        fuzz::Check(!child->name.empty() && child->name.size() <= kMaxKeyNameLength &&
                        child->name.find(u'\\') == std::u16string::npos,
                    "a key name no registry allows");
        fuzz::Check(child->parent == &key, "a key whose parent link is wrong");
        CheckNames(*child, depth + 1);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::TempFile file(fuzz::Text(data, size), "SOFTWARE");
    RegKey root(u"ROOT", nullptr, nullptr);
    try {
        LoadRegistryFile(file.Path(), root, {});
    } catch (const WideException&) {
        return 0;
    }
    CheckNames(root, 0);
    return 0;
}
