#include "diskenum/FileEnumerator.h"

#include "diskenum/FATFileEnumerator.h"

namespace vm {

std::shared_ptr<TCustomFileEnumerator> TFileEnumerator::CreateEnumerator(char16_t drive,
                                                                         bool forceDirectoryWalk) {
    // The raw NTFS enumerator is not built yet; it will be tried here, for a volume whose
    // partition type is NTFS, unless forceDirectoryWalk is set.
    static_cast<void>(forceDirectoryWalk);
    return std::make_shared<TFATFileEnumerator>(drive);
}

} // namespace vm
