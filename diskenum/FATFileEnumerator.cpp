/*
 * Walks a drive through ordinary directory listings and hands each entry to the base class's
 * queue. Enumerate picks the starting directories, ScanDirectory lists one and passes its entries
 * to FileFound and DirectoryFound, and the latter calls ScanDirectory again for the next level. A
 * directory is queued before its contents, and its files before its subdirectories. Each item goes
 * into Items before it is queued, because the queue entry does not own it. The walk checks for
 * cancellation between entries and unwinds from any depth.
 */
#include "diskenum/FATFileEnumerator.h"

#include <memory>
#include <utility>
#include <vector>

#include "platform/BaseFileSystem.h"
#include "platform/DriveRoots.h"
#include "platform/Errors.h"
#include "platform/KernelHandles.h"
#include "platform/Stream.h"
#include "platform/Unicode.h"
#include "platform/WideSysUtils.h"

namespace vm {

namespace {

std::u16string TemporaryFolder() {
    std::u16string folder;
    if (!BaseFileSystem().GetTempPath(folder))
        return {};
    // Without the trailing backslash it can be compared with the folder part of a path. An empty
    // result, after a failure, matches no file.
    return WideExcludeTrailingBackslash(TargetPathOfHostPath(folder));
}

std::u16string NameOf(const WIN32_FIND_DATAW& data) {
    std::size_t n = 0;
    // The bound stops the scan inside the array even if no terminator is found.
    while (n < MAX_PATH && data.cFileName[n] != 0)
        ++n;
    return std::u16string(data.cFileName, n);
}

} // namespace

TFATFileEnumerator::TFATFileEnumerator(char16_t drive)
    : TCustomFileEnumerator(drive), tempDirectory_(TemporaryFolder()) {}

TFATFileEnumerator::~TFATFileEnumerator() {
    // The thread walks Items: it ends before they go.
    Shutdown();
}

TFATDirectoryItem* TFATFileEnumerator::NewDirectoryItem(const std::u16string& name,
                                                        TFATDirectoryItem* parent) {
    auto item = std::make_unique<TFATDirectoryItem>();
    item->SetParent(parent);
    item->SetName(name);
    // Taken before the move; it stays valid because Items keeps the object at its address.
    TFATDirectoryItem* raw = item.get();
    Items.Add(std::move(item));
    return raw;
}

void TFATFileEnumerator::Enumerate() {
    if (PartialSweep) {
        for (int i = 0; i < Directories.Count(); ++i) {
            const std::u16string path = Directories.Strings(i);
            // The whole path serves as the name of this parentless item, so the full paths of
            // everything below begin with it.
            TFATDirectoryItem* dir = NewDirectoryItem(path, nullptr);
            Enqueue(dir, nullptr, 0);
            if (IsTerminated())
                return;
            ScanDirectory(dir, Directories.Objects(i) != nullptr, WideExpandLongPath(path));
        }
        return;
    }
    const std::u16string root = {static_cast<char16_t>(static_cast<unsigned char>(Drive)), u':'};
    // The item is named in lower case, like the normalised exclusions, while the file system calls
    // use the root as it stands.
    TFATDirectoryItem* dir = NewDirectoryItem(WideLowerCase(root), nullptr);
    Enqueue(dir, nullptr, 0);
    if (!IsTerminated())
        ScanDirectory(dir, true, root);
}

void TFATFileEnumerator::ScanDirectory(TFATDirectoryItem* dir, bool recursive,
                                       const std::u16string& folder) {
    // Two spellings run side by side: path, built from item names, serves exclusions and messages;
    // folder, which may be in the expanded long form, serves file system calls.
    const std::u16string path = dir->GetFullPath();
    int index = 0;
    // The directory itself is already queued at this point; an exclusion only skips its contents.
    if (ExcludedPaths.Find(path, index))
        return;
    WIN32_FIND_DATAW data;
    const HANDLE find = BaseFileSystem().FindFirstFile(folder + u"\\*.*", data);
    if (find == INVALID_HANDLE_VALUE || find == 0) {
        // Read at once, before another call can overwrite it. The two codes tested next mean an
        // empty listing and give no warning.
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_NO_MORE_FILES)
            ReportWarning(u"Failed to list directory \"" + path + u"\". " +
                          WideSysErrorMessage(error));
        return;
    }
    // One listing serves both passes: the files now, the subdirectories after them.
    std::vector<std::pair<std::u16string, DWORD>> subdirectories;
    do {
        if (IsTerminated())
            break;
        std::u16string name = NameOf(data);
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            if (name != u"." && name != u"..")
                subdirectories.emplace_back(std::move(name), data.dwFileAttributes);
        } else {
            const std::int32_t size =
                data.nFileSizeHigh != 0 ? -1 : static_cast<std::int32_t>(data.nFileSizeLow);
            FileFound(dir, name, size, data.dwFileAttributes, folder);
        }
    } while (BaseFileSystem().FindNextFile(find, data));
    // Closed before descending, so a deep tree does not hold one open search per level. A
    // cancelled loop also passes through here.
    BaseFileSystem().FindClose(find);
    for (const auto& [name, attributes] : subdirectories) {
        if (IsTerminated())
            break;
        // A link to a directory (a symbolic link, a junction) is listed but not entered:
        // links may loop, and a Wine prefix links a drive to the host's root.
        DirectoryFound(dir, name, recursive && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT),
                       folder);
    }
}

void TFATFileEnumerator::DirectoryFound(TFATDirectoryItem* parent, const std::u16string& name,
                                        bool recursive, const std::u16string& folder) {
    if (name == u"." || name == u"..")
        return;
    // Waits before the item is counted or created, so a held producer adds nothing new.
    WaitWhilePaused();
    ++CurrentIndex;
    ++ItemCount;
    TFATDirectoryItem* dir = NewDirectoryItem(name, parent);
    Enqueue(dir, nullptr, 0);
    // With recursive false the subdirectory is still reported, but its contents are not.
    if (recursive && !IsTerminated())
        ScanDirectory(dir, true, folder + u"\\" + name);
}

bool TFATFileEnumerator::IsOwnTemporaryFile(const std::u16string& path) const {
    const std::size_t slash = path.rfind(u'\\');
    if (slash == std::u16string::npos || tempDirectory_.empty())
        return false;
    const std::u16string name = path.substr(slash + 1);
    const std::size_t dot = name.rfind(u'.');
    // With "c:\temp" as the folder, "c:\temp\cs1.tmp" matches; "c:\temp\sub\cs1.tmp" does not, as
    // its folder part differs. A match only silences the warning for a failed open.
    return SameText(path.substr(0, slash), tempDirectory_) && dot != std::u16string::npos &&
           SameText(name.substr(dot), u".tmp") && name.size() >= 2 &&
           SameText(name.substr(0, 2), u"CS");
}

void TFATFileEnumerator::FileFound(TFATDirectoryItem* dir, const std::u16string& name,
                                   std::int32_t size, DWORD attributes,
                                   const std::u16string& folder) {
    WaitWhilePaused();
    ++CurrentIndex;
    ++ItemCount;
    auto owned = std::make_unique<TFATFileItem>();
    owned->SetParent(dir);
    owned->SetName(name);
    owned->Size = size;
    TFATFileItem* item = owned.get();
    // Stored before the open, so the item is owned and queued even when its head cannot be read.
    Items.Add(std::move(owned));

    // Left uninitialised: only the first bytes of it that were read, as counted below, are handed
    // on.
    std::uint8_t head[kHeadSize];
    std::int32_t bytes = 0;
    // FIFOs, sockets and devices are listed but never opened: opening a FIFO waits for a
    // writer, and a device has no file head to speak of.
    if (ReadFileHeads && !(attributes & FILE_ATTRIBUTE_DEVICE)) {
        // The listing said this is a file: backup semantics spare the open its check
        // for a folder.
        const HANDLE file = BaseFileSystem().CreateFile(
            folder + u"\\" + name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, 0);
        if (file == INVALID_HANDLE_VALUE || file == 0) {
            // Saved before the path is built, since later calls may change the last error.
            const DWORD error = GetLastError();
            const std::u16string path = item->GetFullPath();
            if (!IsOwnTemporaryFile(path))
                ReportWarning(u"Failed to open file \"" + path + u"\". " +
                              WideSysErrorMessage(error));
            ++UnreadCount;
        } else {
            // A file the listing found shorter than a head is read to its listed end in
            // one call, rather than with a second call that finds nothing more.
            const std::int32_t wanted = size >= 0 && size < kHeadSize ? size : kHeadSize;
            THandleStream stream(file);
            // Cleared so that a short read without an error, as when the file has shrunk since the
            // listing, is not blamed on a stale code. A listed size of 120 asks for 120 bytes, 0
            // skips the read and -1 asks for the full 500.
            SetLastError(ERROR_SUCCESS);
            bytes = wanted > 0 ? static_cast<std::int32_t>(stream.Read(head, wanted)) : 0;
            const DWORD error = GetLastError();
            if (bytes < wanted && error != ERROR_SUCCESS)
                ReportWarning(u"Failed to read file \"" + item->GetFullPath() + u"\". " +
                              WideSysErrorMessage(error));
            CloseHandle(file);
        }
    }
    // Enqueue copies the bytes, so the local buffer may go when this returns. Files that were not
    // opened arrive with length 0.
    Enqueue(item, head, bytes);
}

} // namespace vm
