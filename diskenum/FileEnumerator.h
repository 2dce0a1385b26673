// Picks the enumerator for a drive.
#pragma once

#include <memory>

#include "diskenum/CustomFileEnumerator.h"

namespace vm {

class TFileEnumerator {
public:
    // A new enumerator for the drive, owned by the caller. forceDirectoryWalk asks for the
    // directory walk even where a faster enumerator could serve (the repeat after a stuck
    // sweep). Raises "Failed to access drive %s:" for a drive that is not there.
    static std::shared_ptr<TCustomFileEnumerator> CreateEnumerator(char16_t drive,
                                                                   bool forceDirectoryWalk);
};

} // namespace vm
