// The protection rules ("definitions.xml") from outside bytes: loaded as the audit loads
// the downloaded file, then every product's values evaluated and the newest product of
// each category chosen, against an empty target (no drives, empty registry), so that the
// handlers meet every attribute and reference the document can hold.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "detection/AVAppInfo.h"
#include "platform/Exceptions.h"
#include "platform/Stream.h"
#include "tests/fuzz/FuzzSupport.h"

using namespace vm;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::UseTarget("none");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    TMemoryStream stream;
    if (size > 0)
        stream.Write(data, static_cast<std::int64_t>(size));
    stream.SetPosition(0);
    TAVDefinitions definitions;
    try {
        if (!definitions.LoadFromStream(stream))
            return 0;
        std::vector<std::u16string> categories;
        for (int i = 0; i < definitions.Count() && i < 16; ++i) {
            TAvDefinition& product = definitions.Items(i);
            product.Values.Evaluate();
            categories.push_back(product.Category);
        }
        for (const auto& category : categories) {
            std::u16string name;
            double defDate = 0, fullScanDate = 0;
            definitions.FindProductWithDates(category, name, defDate, fullScanDate);
        }
    } catch (const WideException&) {
        // A refusal with the system's own message is the expected end of bad input.
    }
    return 0;
}
