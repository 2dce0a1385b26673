// The large invented definitions set the benchmarks share: a master file and its
// constant part with records of all 14 kinds and strings spread over the 12 lists.
#pragma once

#include <filesystem>

namespace bench {

struct TLargeDefinitions {
    long records = 0;         // records over the 14 kinds
    long strings = 0;         // strings over the 12 lists
    long constantStrings = 0; // of them in the constant part
};

// Writes dir/masters.mst and dir/Masters.const. Text fields of records refer to entries
// that exist, folder ids to special folders; the other bytes are invented. constantPercent
// of the strings go to the constant part, the rest to a section of the master file.
TLargeDefinitions MakeLargeDefinitions(const std::filesystem::path& dir, long records, long strings,
                                       int constantPercent = 90);

} // namespace bench
