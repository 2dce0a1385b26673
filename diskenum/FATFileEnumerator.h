// The directory walk: the slow, "safe" enumerator that works on every file system. It
// walks the requested directories depth-first through the find calls, queues a directory
// item for every directory and a file item with the first bytes of its file for every
// file, the files of a directory before its subdirectories.
#pragma once

#include <cstdint>
#include <string>

#include "diskenum/CustomFileEnumerator.h"
#include "diskenum/DiskItem.h"
#include "platform/WinTypes.h"

namespace vm {

class TFATFileEnumerator : public TCustomFileEnumerator {
public:
    explicit TFATFileEnumerator(char16_t drive);
    ~TFATFileEnumerator() override;

    // Every item handed out; they live until the enumerator goes.
    TDiskItemList Items;

protected:
    void Enumerate() override;
    // folder is the directory's path as the file system spells it: items keep lower-case
    // names, and opening by the stored spelling would make every look-up case-blind.
    virtual void ScanDirectory(TFATDirectoryItem* dir, bool recursive,
                               const std::u16string& folder);
    virtual void DirectoryFound(TFATDirectoryItem* parent, const std::u16string& name,
                                bool recursive, const std::u16string& folder);
    // size: the low 32 bits of the size, -1 for 4 GiB and more; attributes as found.
    virtual void FileFound(TFATDirectoryItem* dir, const std::u16string& name, std::int32_t size,
                           DWORD attributes, const std::u16string& folder);

private:
    TFATDirectoryItem* NewDirectoryItem(const std::u16string& name, TFATDirectoryItem* parent);
    // A temporary file of this program that is open while the walk runs.
    bool IsOwnTemporaryFile(const std::u16string& path) const;

    // The temporary folder as the target sees it, without a trailing backslash.
    const std::u16string tempDirectory_;
};

} // namespace vm
