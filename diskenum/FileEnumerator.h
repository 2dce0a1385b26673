// Picks the enumerator for a drive.
#pragma once

#include <memory>

#include "diskenum/CustomFileEnumerator.h"

namespace vm {

class TFileEnumerator {
public:
    // A new enumerator for the drive, owned by the caller: the raw MFT walk when the
    // drive's volume opens and its boot sector names NTFS, else the directory walk. When
    // the raw walk cannot be built on an NTFS volume, the reason is reported as a warning
    // and the directory walk serves. forceDirectoryWalk asks for the directory walk even
    // where the raw one could serve (the repeat after a stuck sweep). Raises "Failed to
    // access drive %s:" for a drive that is not there.
    static std::shared_ptr<TCustomFileEnumerator> CreateEnumerator(char16_t drive,
                                                                   bool forceDirectoryWalk);
};

} // namespace vm
