/*
 * Tries the raw NTFS enumerator first and otherwise falls through to the directory walk.
 */
#include "diskenum/FileEnumerator.h"

#include "diskenum/FATFileEnumerator.h"
#include "diskenum/LogicalNTFSDisk.h"
#include "diskenum/NTFSFileEnumerator.h"
#include "platform/Errors.h"
#include "platform/Exceptions.h"
#include "platform/OSVersion.h"

namespace vm {

std::shared_ptr<TCustomFileEnumerator> TFileEnumerator::CreateEnumerator(char16_t drive,
                                                                         bool forceDirectoryWalk) {
    // The order matters: a forced walk or a non-NT system never probes the volume.
    if (!forceDirectoryWalk && OSVersion().IsNT() && TLogicalNTFSDisk::DriveHasNtfsVolume(drive)) {
        try {
            return std::make_shared<TNTFSFileEnumerator>(drive);
        } catch (const WideException& e) {
            ReportWarning(e.Message());
        }
    }
    // Built outside the try, so a failure here has no further fallback and reaches the caller.
    return std::make_shared<TFATFileEnumerator>(drive);
}

} // namespace vm
