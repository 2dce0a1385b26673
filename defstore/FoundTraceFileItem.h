// A found file: its name and folder, or for a fixed-location trace the whole path, and
// the number of entries below a found folder.
#pragma once

#include "defstore/FoundTraceItem.h"

namespace vm {

class TFoundTraceFileItem : public TFoundTraceItem {
public:
    TFoundTraceFileItem() = default;

    void Assign(const TFoundTraceItem& source) override;
    // Also Name = the trace's fileName text when the source is a file trace.
    void Assign(TTraceItem& source) override;

    // With FixedLocation and Name an existing folder: ExtraCount = every file below it
    // and every subfolder (with its own entries) whose name does not begin with ".";
    // otherwise 0.
    void UpdateExtraCount();

    // The file's name; for a fixed-location trace the whole path.
    std::u16string Name;
    // The file's folder with a trailing backslash; for a fixed-location trace the path.
    std::u16string Location;
    bool FixedLocation = false;
    // The module is an installed Winsock service provider (memory traces).
    bool IsLsp = false;
    std::int32_t ExtraCount = 0;
};

} // namespace vm
