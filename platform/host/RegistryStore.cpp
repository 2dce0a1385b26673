/*
 * Keeps a registry as one tree of keys under a nameless top key, with hives mounted into it, and
 * serves Windows-style calls on integer handles. An operation goes through OpenHandle, which takes
 * the store's lock, turns the handle into a View of one key or of a merged user and machine pair,
 * checks rights and splits the subkey path; the walkers then follow that path through links.
 * Changes end in Touch, which marks the hive dirty for SaveHive and raises generation_, so that
 * cached merged lists go stale. mutex_ guards the tree and is taken before handleMutex_, which
 * guards the handle table and that cache.
 */
#include "platform/host/RegistryStore.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include <sys/stat.h>

#include "platform/ByteReader.h"
#include "platform/Unicode.h"
#include "platform/host/HiveFile.h"
#include "platform/host/HostRegistry.h"

namespace vm::host {

namespace {

constexpr std::u16string_view kMachine = u"HKEY_LOCAL_MACHINE";
constexpr std::u16string_view kUsers = u"HKEY_USERS";

// The root handles form one contiguous range, so two comparisons are enough. A handle inside the
// range that Resolve has no case for ends there as ERROR_INVALID_HANDLE.
bool IsPredefined(HKEY key) {
    return key >= HKEY_CLASSES_ROOT && key <= HKEY_DYN_DATA;
}

// Adds the key rights that the generic ones stand for and leaves the generic bits set, which is
// why CheckGranted masks them out again after calling this.
DWORD NormalizeAccess(DWORD access) {
    if (access & (MAXIMUM_ALLOWED | GENERIC_ALL))
        access |= KEY_ALL_ACCESS;
    if (access & (GENERIC_READ | GENERIC_EXECUTE))
        access |= KEY_READ;
    if (access & GENERIC_WRITE)
        access |= KEY_WRITE;
    return access;
}

// A subkey argument: relative, backslash separated; a trailing backslash is tolerated.
LONG SplitSubKey(std::u16string_view sub, std::vector<std::u16string_view>& parts) {
    // The parts are views into the caller's string, which must outlive them. An empty argument
    // gives no parts and means the key itself.
    parts.clear();
    if (sub.empty())
        return ERROR_SUCCESS;
    if (sub[0] == u'\\')
        return ERROR_BAD_PATHNAME;
    // The first character is known not to be a backslash, so stripping stops before the text is
    // empty: "A\B\\" becomes "A\B".
    while (!sub.empty() && sub.back() == u'\\')
        sub.remove_suffix(1);
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = sub.find(u'\\', start);
        const auto part = sub.substr(start, end == sub.npos ? sub.npos : end - start);
        // Only a doubled separator inside the path, as in "A\\B", leaves an empty part here.
        if (part.empty())
            return ERROR_BAD_PATHNAME;
        // The count is tested before the push, so 512 parts pass and the 513th is refused.
        if (part.size() > kMaxKeyNameLength || parts.size() >= kMaxKeyDepth)
            return ERROR_INVALID_PARAMETER;
        parts.push_back(part);
        if (end == sub.npos)
            return ERROR_SUCCESS;
        start = end + 1;
    }
}

// A mount path as canonical parts: the root's full name first.
bool NormalizeMountPath(std::u16string_view path, std::vector<std::u16string>& parts) {
    HKEY root = 0;
    std::u16string sub;
    // Hives can be mounted only at or below the two real roots; the other predefined keys are
    // views into these.
    if (!ParseRegistryPath(path, root, sub) || (root != HKEY_LOCAL_MACHINE && root != HKEY_USERS))
        return false;
    // The root is written in the one spelling RootKeyName gives, so mount paths joined from these
    // parts can be compared as text.
    parts.assign(1, RootKeyName(root));
    std::vector<std::u16string_view> rest;
    if (SplitSubKey(sub, rest) != ERROR_SUCCESS)
        return false;
    for (auto p : rest)
        parts.emplace_back(p);
    return true;
}

std::u16string Join(const std::vector<std::u16string>& parts) {
    std::u16string out;
    for (const auto& p : parts) {
        if (!out.empty())
            out.push_back(u'\\');
        out += p;
    }
    return out;
}

// Cuts a subtree loose from a hive about to be destroyed. Open handles may still share these keys,
// so their hive and parent pointers must not be left dangling. Children that belong to another
// hive are skipped; the hive is passed separately because key.hive is cleared before the children
// are compared.
void MarkDeleted(RegKey& key, const Hive* hive) {
    key.deleted = true;
    key.parent = nullptr;
    key.hive = nullptr;
    for (auto& child : key.subkeys)
        if (child->hive == hive)
            MarkDeleted(*child, hive);
}

// Follows the Windows buffer protocol: no buffer means a size query, and a buffer that is too
// short gets no bytes but the needed size. A 10-byte value read into 4 bytes sets *size to 10 and
// returns ERROR_MORE_DATA.
LONG CopyData(const std::vector<BYTE>& src, BYTE* data, DWORD* size) {
    const auto len = static_cast<DWORD>(src.size());
    if (data) {
        if (!size)
            return ERROR_INVALID_PARAMETER;
        if (*size < len) {
            *size = len;
            return ERROR_MORE_DATA;
        }
        // An empty vector may have a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (len)
            std::memcpy(data, src.data(), len);
    }
    if (size)
        *size = len;
    return ERROR_SUCCESS;
}

// Splits the tick count into its two halves: 0x100000002 gives a low part of 2 and a high part of
// 1.
FILETIME ToFileTime(ULONGLONG t) {
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(t & 0xFFFFFFFFu);
    ft.dwHighDateTime = static_cast<DWORD>(t >> 32);
    return ft;
}

// A key can be changed only inside a hive that is not read-only. Virtual keys have no hive, and
// MarkDeleted clears the pointer, so both are refused, as is a null key.
LONG Writable(const RegKey* key) {
    if (!key || !key->hive || key->hive->options.readOnly)
        return ERROR_ACCESS_DENIED;
    return ERROR_SUCCESS;
}

// Puts the file name in front unless the text already starts with it; rfind with position 0 tests
// the start alone.
std::string MessageOf(const std::string& file, const std::exception& e) {
    const std::string what = e.what();
    return what.rfind(file, 0) == 0 ? what : file + ": " + what;
}

} // namespace

// ---- construction and hives ---------------------------------------------------

RegistryStore::RegistryStore() : top_(std::make_shared<RegKey>(u"", nullptr, nullptr)) {
    // Both roots start as virtual keys without a hive, so nothing can be created directly below
    // them until a hive is mounted there.
    top_->AddChild(kMachine).lastWrite = NowFileTime();
    top_->AddChild(kUsers).lastWrite = NowFileTime();
}

RegistryStore::~RegistryStore() = default;

// Builds and loads the hive first and takes the lock only to link it into the tree, so other
// threads are not held up while the file is parsed. A null hostFile gives a hive that lives in
// memory only. On failure the code is returned and `message` holds the text for it.
LONG RegistryStore::Mount(const std::u16string& mountPath, const std::string* hostFile,
                          HiveOptions options, std::string& message) {
    std::vector<std::u16string> parts;
    if (!NormalizeMountPath(mountPath, parts)) {
        message = "invalid mount point \"" + ToUtf8(mountPath) + "\"";
        return ERROR_INVALID_PARAMETER;
    }
    auto hive = std::make_unique<Hive>();
    hive->mountPath = Join(parts);
    hive->options = std::move(options);
    // The root key carries the last part of the mount path as its name and points to the Hive
    // object. That pointer stays good when the unique_ptr is later moved into hives_, because the
    // object itself does not move.
    hive->root = std::make_shared<RegKey>(parts.back(), nullptr, hive.get());
    hive->root->lastWrite = NowFileTime();
    if (hostFile) {
        hive->hostFile = *hostFile;
        try {
            hive->info = LoadRegistryFile(*hostFile, *hive->root, hive->options.diagnostics);
            // An export with no key yet is saved under the mount point's name.
            if (hive->info.format == RegFileFormat::Regedit && hive->info.exportRoot.empty())
                hive->info.exportRoot = hive->mountPath;
        } catch (const RegFileFormatError& e) {
            message = e.what();
            return ERROR_BADDB;
        } catch (const EWideOSError& e) {
            message = e.what();
            // The system's own code is passed on, so a missing file and a refused one stay
            // distinguishable for the caller.
            return static_cast<LONG>(e.ErrorCode());
        }
    }

    std::unique_lock lock(mutex_);
    RegKey* parent = top_.get();
    // Walks every part but the last. Missing keys are created only in the virtual name space;
    // inside a mounted hive they are an error, since creating them would change that hive's
    // content.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        auto child = parent->FindChild(parts[i]);
        if (!child) {
            if (parent->hive) {
                // The message names the path up to and including the first missing part, which is
                // i + 1 parts long.
                message = "cannot mount at " + ToUtf8(hive->mountPath) + ": " +
                          ToUtf8(Join({parts.begin(),
                                       parts.begin() + static_cast<std::ptrdiff_t>(i) + 1})) +
                          " does not exist";
                return ERROR_FILE_NOT_FOUND;
            }
            parent = &parent->AddChild(parts[i]);
            parent->lastWrite = NowFileTime();
            continue;
        }
        parent = child.get();
    }
    auto existing = parent->FindChild(parts.back());
    // An empty virtual key (a root without its hive) gives way to the hive.
    if (existing && (existing->hive || !existing->subkeys.empty() || !existing->values.empty())) {
        message = "cannot mount at " + ToUtf8(hive->mountPath) + ": the key exists";
        return ERROR_ALREADY_EXISTS;
    }
    if (hostFile) {
        // Two hives over one file would overwrite each other's saves. Device and inode are
        // compared instead of the path, so a symbolic or hard link to a loaded file is recognised
        // too.
        for (const auto& h : hives_) {
            struct stat a {
            }, b{};
            if (!h->hostFile.empty() && ::stat(h->hostFile.c_str(), &a) == 0 &&
                ::stat(hostFile->c_str(), &b) == 0 && a.st_dev == b.st_dev &&
                a.st_ino == b.st_ino) {
                message = *hostFile + ": already loaded at " + ToUtf8(h->mountPath);
                return ERROR_SHARING_VIOLATION;
            }
        }
    }
    // The empty placeholder is marked deleted, so a handle still open on it reports
    // ERROR_KEY_DELETED instead of showing a key that is no longer in the tree.
    if (existing) {
        parent->DetachChild(parts.back());
        existing->deleted = true;
    }
    parent->AttachChild(hive->root);
    hives_.push_back(std::move(hive));
    ++generation_;
    return ERROR_SUCCESS;
}

// Turns Mount's codes into exceptions: an unknown file format, a refused mount point or file, and
// for everything else an EWideOSError that carries the code.
void RegistryStore::MountFile(const std::u16string& mountPath, const std::string& hostFile,
                              HiveOptions options) {
    std::string message;
    const LONG rc = Mount(mountPath, &hostFile, std::move(options), message);
    switch (rc) {
    case ERROR_SUCCESS:
        return;
    case ERROR_BADDB:
        throw RegFileFormatError(message);
    case ERROR_INVALID_PARAMETER:
    case ERROR_SHARING_VIOLATION:
    case ERROR_ALREADY_EXISTS:
        throw WideException(message);
    default:
        throw EWideOSError(FromUtf8(message), static_cast<DWORD>(rc));
    }
}

// With no host file, SaveHive has nowhere to write and just clears the dirty flag.
void RegistryStore::MountEmpty(const std::u16string& mountPath, HiveOptions options) {
    std::string message;
    if (Mount(mountPath, nullptr, std::move(options), message) != ERROR_SUCCESS)
        throw WideException(message);
}

// Saves a hive and takes it out of the tree, after those mounted below it. The caller must hold
// mutex_ exclusively. False means that no hive is mounted at exactly this path; a key inside a
// hive does not count.
bool RegistryStore::UnmountLocked(const std::u16string& normalized) {
    auto it = std::find_if(hives_.begin(), hives_.end(),
                           [&](const auto& h) { return SameText(h->mountPath, normalized); });
    if (it == hives_.end())
        return false;
    // Hives mounted below this one go first.
    const std::u16string prefix = normalized + u"\\";
    // Each removal erases from hives_ and invalidates its iterators, so the search starts afresh
    // every round. The trailing backslash in the prefix keeps "HKEY_USERS\AB" from counting as
    // nested below "HKEY_USERS\A".
    for (;;) {
        auto nested = std::find_if(hives_.begin(), hives_.end(), [&](const auto& h) {
            return h->mountPath.size() > prefix.size() && StartsWithText(prefix, h->mountPath);
        });
        if (nested == hives_.end())
            break;
        UnmountLocked((*nested)->mountPath);
    }
    // Looked up again because the erasures above may have moved the entry.
    it = std::find_if(hives_.begin(), hives_.end(),
                      [&](const auto& h) { return SameText(h->mountPath, normalized); });
    Hive& hive = **it;
    // Saving must come before MarkDeleted, which clears the hive and parent pointers of the very
    // tree being written.
    SaveHive(hive);
    RegKey* parent = hive.root->parent;
    const std::u16string name = hive.root->name;
    // Resolve reports success for HKEY_LOCAL_MACHINE and HKEY_USERS without testing its lookup.
    // Both names must therefore exist below top_ at all times, and a hive mounted as a root is
    // replaced by an empty virtual key.
    if (parent) {
        parent->DetachChild(name);
        if (parent == top_.get())
            parent->AddChild(name).lastWrite = NowFileTime(); // the root stays, empty
    }
    MarkDeleted(*hive.root, &hive);
    // In a nested call `normalized` refers to this hive's own mountPath, so it must not be used
    // after this erase.
    hives_.erase(it);
    ++generation_;
    return true;
}

// Places a symbolic link inside a mounted hive; the parent must exist already. The target is
// stored unchecked, and FollowLink resolves only the form "\Registry\Machine\..." or
// "\Registry\User\...". A root itself cannot become a link, hence the minimum of two parts.
bool RegistryStore::AddLink(const std::u16string& keyPath, const std::u16string& target) {
    std::vector<std::u16string> parts;
    if (!NormalizeMountPath(keyPath, parts) || parts.size() < 2 || target.empty())
        return false;
    std::unique_lock lock(mutex_);
    const std::u16string name = parts.back();
    parts.pop_back();
    const auto parent = FindAbsolute(parts);
    if (!parent || !parent->hive)
        return false;
    // Only an empty, ordinary key gives way to the link; one with content, or an existing link, is
    // kept and the call fails.
    if (const auto existing = parent->FindChild(name)) {
        if (existing->isLink || !existing->subkeys.empty() || !existing->values.empty())
            return false;
        parent->DetachChild(name);
        existing->deleted = true;
    }
    RegKey& link = parent->AddChild(name);
    link.isLink = true;
    // A volatile link is never written to the hive's file, so it has to be added again after each
    // load. For the same reason the hive is not marked dirty here; only generation_ is raised.
    link.isVolatile = true;
    link.lastWrite = parent->lastWrite;
    std::vector<BYTE> data;
    // Stores the text as UTF-16LE without a terminator: "A" becomes the bytes 41 00. FollowLink
    // accepts targets with or without trailing NULs.
    for (const char16_t c : target) {
        data.push_back(static_cast<BYTE>(c & 0xFF));
        data.push_back(static_cast<BYTE>(c >> 8));
    }
    link.SetValue(u"SymbolicLinkValue", REG_LINK, std::move(data));
    ++generation_;
    return true;
}

bool RegistryStore::Unmount(const std::u16string& mountPath) {
    std::vector<std::u16string> parts;
    if (!NormalizeMountPath(mountPath, parts))
        return false;
    std::unique_lock lock(mutex_);
    return UnmountLocked(Join(parts));
}

// True only for the exact path of a hive's root, compared without regard to case; keys within a
// hive give false.
bool RegistryStore::IsMounted(const std::u16string& mountPath) const {
    std::vector<std::u16string> parts;
    if (!NormalizeMountPath(mountPath, parts))
        return false;
    const std::u16string normalized = Join(parts);
    std::shared_lock lock(mutex_);
    return std::any_of(hives_.begin(), hives_.end(),
                       [&](const auto& h) { return SameText(h->mountPath, normalized); });
}

std::vector<std::u16string> RegistryStore::MountPoints() const {
    std::shared_lock lock(mutex_);
    std::vector<std::u16string> out;
    for (const auto& h : hives_)
        out.push_back(h->mountPath);
    return out;
}

// Writes a changed hive back in the format it was read from. The caller must hold mutex_
// exclusively, since the dirty flag is changed. True also covers the cases with nothing to write;
// false leaves the hive dirty, so a later flush tries again.
bool RegistryStore::SaveHive(Hive& hive) {
    if (!hive.dirty)
        return true;
    // The flag is cleared although nothing is written, because there is no file that could ever
    // receive these changes.
    if (hive.hostFile.empty() || hive.options.readOnly) {
        hive.dirty = false;
        return true;
    }
    auto report = [&](const std::string& text) {
        if (hive.options.diagnostics)
            hive.options.diagnostics(text);
    };
    // A file with no text form (a binary hive) is only read: its changes end with the run.
    if (hive.info.format == RegFileFormat::None) {
        report(hive.hostFile + ": changes kept in memory only (this hive file is never written)");
        hive.dirty = false;
        return true;
    }
    // The callback can hold a save back by returning a reason; an empty string lets it go ahead.
    if (hive.options.saveBlocker) {
        const std::string reason = hive.options.saveBlocker();
        if (!reason.empty()) {
            report(hive.hostFile + ": changes not saved: " + reason);
            return false;
        }
    }
    try {
        // An export is written under the root name found in its file, not under the mount path, so
        // a file mounted elsewhere keeps its own key names.
        const std::string bytes =
            hive.info.format == RegFileFormat::Regedit
                ? FormatRegeditExport(*hive.root, hive.info.exportRoot, true, report)
                : FormatWineRegistry(*hive.root, hive.info);
        SaveFileAtomic(hive.hostFile, bytes);
    } catch (const std::exception& e) {
        report(MessageOf(hive.hostFile, e));
        return false;
    }
    // Reached only once the file has been replaced; an exception above leaves the flag set.
    hive.dirty = false;
    return true;
}

bool RegistryStore::Flush() {
    std::unique_lock lock(mutex_);
    bool ok = true;
    // SaveHive stands first in the expression so that one failure does not keep the remaining
    // hives from being saved.
    for (auto& h : hives_)
        ok = SaveHive(*h) && ok;
    return ok;
}

// These options apply to hives loaded later through LoadKey; those already mounted keep their own.
void RegistryStore::SetLoadOptions(HiveOptions options) {
    std::unique_lock lock(mutex_);
    loadOptions_ = std::move(options);
}

// Selects the subtree behind HKEY_CURRENT_USER and the user half of HKEY_CLASSES_ROOT. Both are
// looked up on each call, so the change shows at once, while handles opened earlier keep their
// keys. Raising generation_ discards the merged lists built for the previous user.
void RegistryStore::SetCurrentUserSid(const std::u16string& sid) {
    std::unique_lock lock(mutex_);
    userSid_ = sid;
    ++generation_;
}

std::u16string RegistryStore::CurrentUserSid() const {
    std::shared_lock lock(mutex_);
    return userSid_;
}

// ---- paths and links ------------------------------------------------------------

std::shared_ptr<RegKey>
RegistryStore::FindAbsolute(const std::vector<std::u16string>& parts) const {
    // Walks from top_ and follows every link, the last part included. The caller must hold mutex_;
    // any failure comes back as a null pointer.
    Parts views(parts.begin(), parts.end());
    std::shared_ptr<RegKey> out;
    if (Walk(top_, views, false, out, 0) != ERROR_SUCCESS)
        return nullptr;
    return out;
}

// Resolves a link to the key it names, by calling Walk for the target path, which may meet further
// links. `depth` grows with each nested link, so a link that leads back to itself ends in
// ERROR_CANTOPEN instead of endless recursion.
LONG RegistryStore::FollowLink(const RegKey& link, std::size_t depth,
                               std::shared_ptr<RegKey>& out) const {
    if (depth >= kMaxLinkDepth)
        return ERROR_CANTOPEN;
    const RegValue* v = link.FindValue(u"SymbolicLinkValue");
    if (!v)
        return ERROR_FILE_NOT_FOUND;
    std::u16string target = TByteReader(v->data).Utf16(0, v->data.size() / 2, "link target");
    // The stored text may or may not carry terminating NULs; left in place they would become part
    // of the last key name.
    while (!target.empty() && target.back() == 0)
        target.pop_back();
    constexpr std::u16string_view registry = u"\\Registry\\";
    if (!StartsWithText(registry, target))
        return ERROR_FILE_NOT_FOUND;
    std::u16string_view rest = std::u16string_view(target).substr(registry.size());
    // Splits off the root: "\Registry\Machine\Software\Foo" gives first = "Machine" and rest =
    // "Software\Foo", and the walk then uses HKEY_LOCAL_MACHINE, Software, Foo.
    const std::size_t sep = rest.find(u'\\');
    const std::u16string_view first = rest.substr(0, sep);
    rest = sep == rest.npos ? std::u16string_view() : rest.substr(sep + 1);
    std::u16string rootName;
    if (SameText(first, u"Machine"))
        rootName = kMachine;
    else if (SameText(first, u"User"))
        rootName = kUsers;
    else
        return ERROR_FILE_NOT_FOUND;
    Parts parts;
    if (SplitSubKey(rest, parts) != ERROR_SUCCESS)
        return ERROR_FILE_NOT_FOUND;
    // The parts only view `target` and `rootName`, so both locals have to live until Walk returns.
    parts.insert(parts.begin(), rootName);
    return Walk(top_, parts, false, out, depth + 1);
}

// Steps down one name at a time; no parts at all yield `from` itself. `out` is set only on
// success. `depth` is passed on unchanged for each link of one path, so the limit counts links
// nested in targets, not links side by side.
LONG RegistryStore::Walk(std::shared_ptr<RegKey> from, const Parts& parts, bool openLinkLast,
                         std::shared_ptr<RegKey>& out, std::size_t depth) const {
    for (std::size_t i = 0; i < parts.size(); ++i) {
        auto child = from->FindChild(parts[i]);
        if (!child)
            return ERROR_FILE_NOT_FOUND;
        // A link in the middle of a path is always followed. The last one is returned as the link
        // key itself when openLinkLast is set, which is how links get opened or deleted.
        if (child->isLink && !(openLinkLast && i + 1 == parts.size())) {
            std::shared_ptr<RegKey> target;
            if (const LONG rc = FollowLink(*child, depth, target); rc != ERROR_SUCCESS)
                return rc;
            child = std::move(target);
        }
        from = std::move(child);
    }
    out = std::move(from);
    return ERROR_SUCCESS;
}

// Walks a path from a view. For a merged view both halves are walked on their own, and finding the
// key in either is enough; the half that lacks it stays null in the result.
LONG RegistryStore::WalkView(const View& from, const Parts& parts, bool openLinkLast,
                             View& out) const {
    out = View{};
    if (!from.merged)
        return Walk(from.key, parts, openLinkLast, out.key, 0);
    out.merged = true;
    LONG rcUser = ERROR_FILE_NOT_FOUND, rcMachine = ERROR_FILE_NOT_FOUND;
    if (from.key && !from.key->deleted)
        rcUser = Walk(from.key, parts, openLinkLast, out.key, 0);
    if (from.machine && !from.machine->deleted)
        rcMachine = Walk(from.machine, parts, openLinkLast, out.machine, 0);
    if (rcUser != ERROR_SUCCESS)
        out.key.reset();
    if (rcMachine != ERROR_SUCCESS)
        out.machine.reset();
    if (out.key || out.machine)
        return ERROR_SUCCESS;
    // When both halves fail, an error that says more than "not found" is preferred: ERROR_CANTOPEN
    // on the user side wins over ERROR_FILE_NOT_FOUND from the machine side.
    return rcUser != ERROR_FILE_NOT_FOUND ? rcUser : rcMachine;
}

// Walks like Walk but creates what is missing, so mutex_ must be held exclusively. `created` ends
// up true only if the last part is new.
LONG RegistryStore::WalkCreate(std::shared_ptr<RegKey> from, const Parts& parts, DWORD options,
                               std::shared_ptr<RegKey>& out, bool& created) {
    created = false;
    const bool linkLast = (options & (REG_OPTION_OPEN_LINK | REG_OPTION_CREATE_LINK)) != 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const bool last = i + 1 == parts.size();
        auto child = from->FindChild(parts[i]);
        if (child) {
            if (child->isLink && !(linkLast && last)) {
                std::shared_ptr<RegKey> target;
                if (const LONG rc = FollowLink(*child, 0, target); rc != ERROR_SUCCESS)
                    return rc;
                child = std::move(target);
            }
            from = std::move(child);
            continue;
        }
        // New keys join their parent's hive and have no children, so once the first missing part
        // passes this test the later ones do too. A refused path therefore leaves no half-made
        // chain behind.
        if (const LONG rc = Writable(from.get()); rc != ERROR_SUCCESS)
            return rc;
        RegKey& key = from->AddChild(parts[i]);
        key.lastWrite = NowFileTime();
        // Below a volatile parent everything must be volatile, because the file will not contain
        // the parent. The requested option applies to each key created on the way, while the link
        // flag is given to the last one only.
        key.isVolatile = (options & REG_OPTION_VOLATILE) != 0 || from->isVolatile;
        key.isLink = last && (options & REG_OPTION_CREATE_LINK) != 0;
        Touch(*from);
        created = last;
        // AddChild returns a plain reference; the lookup obtains the shared pointer needed to go
        // on.
        from = from->FindChild(parts[i]);
    }
    out = std::move(from);
    return ERROR_SUCCESS;
}

// Collects names by climbing the parent pointers up to the nameless top key and joins them in
// reverse. A key reached through a link gets the path of its real place.
std::u16string RegistryStore::PathOf(const RegKey& key) const {
    std::vector<const RegKey*> chain;
    for (const RegKey* k = &key; k && k != top_.get(); k = k->parent)
        chain.push_back(k);
    std::u16string out;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (!out.empty())
            out.push_back(u'\\');
        out += (*it)->name;
    }
    return out;
}

// Must follow each change to a key, under the exclusive lock. Without it the hive would not be
// saved and cached merged lists would stay in use.
void RegistryStore::Touch(RegKey& key) {
    key.lastWrite = NowFileTime();
    if (key.hive)
        key.hive->dirty = true;
    ++generation_;
}

// ---- handles --------------------------------------------------------------------

LONG RegistryStore::Resolve(HKEY hkey, View& view, DWORD& access) const {
    // Turns a handle into the keys it stands for; mutex_ must be held. Predefined handles are
    // looked up anew on each call and carry full access, while others use the keys and rights
    // stored when they were opened.
    view = View{};
    if (IsPredefined(hkey)) {
        access = KEY_ALL_ACCESS;
        switch (hkey) {
        case HKEY_LOCAL_MACHINE:
            view.key = top_->FindChild(kMachine);
            return ERROR_SUCCESS;
        case HKEY_USERS:
            view.key = top_->FindChild(kUsers);
            return ERROR_SUCCESS;
        case HKEY_CURRENT_USER:
            // Without a user SID there is no current user, and the handle gives
            // ERROR_FILE_NOT_FOUND.
            view.key =
                userSid_.empty() ? nullptr : FindAbsolute({std::u16string(kUsers), userSid_});
            return view.key ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
        case HKEY_CLASSES_ROOT:
            // Classes are a merged view of the user's and the machine's Software\Classes; either
            // one alone is enough.
            view.merged = true;
            if (!userSid_.empty())
                view.key =
                    FindAbsolute({std::u16string(kUsers), userSid_, u"Software", u"Classes"});
            view.machine = FindAbsolute({std::u16string(kMachine), u"Software", u"Classes"});
            return view.key || view.machine ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
        case HKEY_CURRENT_CONFIG:
            // FindAbsolute follows links, so CurrentControlSet and Current may be links to the
            // real keys.
            view.key = FindAbsolute({std::u16string(kMachine), u"System", u"CurrentControlSet",
                                     u"Hardware Profiles", u"Current"});
            return view.key ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
        default:
            return ERROR_INVALID_HANDLE;
        }
    }
    std::lock_guard guard(handleMutex_);
    const auto it = handles_.find(hkey);
    if (it == handles_.end())
        return ERROR_INVALID_HANDLE;
    view = it->second.view;
    access = it->second.access;
    // A merged handle outlives the deletion of one half: that half is dropped from the copy, and
    // only the loss of both gives ERROR_KEY_DELETED.
    if (view.merged) {
        if (view.key && view.key->deleted)
            view.key.reset();
        if (view.machine && view.machine->deleted)
            view.machine.reset();
        return view.key || view.machine ? ERROR_SUCCESS : ERROR_KEY_DELETED;
    }
    return view.key && !view.key->deleted ? ERROR_SUCCESS : ERROR_KEY_DELETED;
}

// The common start of the handle operations. The lock is stored in `out` and held until the
// caller's OpenedKey goes out of scope, which keeps the resolved keys and values stable for the
// whole operation. With `needed` 0 no right is tested here.
LONG RegistryStore::OpenHandle(HKEY hkey, LockFor lockFor, DWORD needed, OpenedKey& out,
                               std::u16string_view subKey) {
    if (lockFor == LockFor::Writing)
        out.writeLock = std::unique_lock(mutex_);
    else
        out.readLock = std::shared_lock(mutex_);
    if (const LONG rc = Resolve(hkey, out.view, out.access); rc != ERROR_SUCCESS)
        return rc;
    if ((out.access & needed) != needed)
        return ERROR_ACCESS_DENIED;
    return SplitSubKey(subKey, out.subKey);
}

HKEY RegistryStore::AddHandle(View view, DWORD access) {
    std::lock_guard guard(handleMutex_);
    // Passes over zero and negative numbers, the predefined range and handles still open.
    while (nextHandle_ <= 0 || IsPredefined(nextHandle_) || handles_.count(nextHandle_))
        nextHandle_ = nextHandle_ >= INT_MAX ? 1 : nextHandle_ + 1;
    const HKEY h = nextHandle_++;
    // Rights are stored in normalized form, so OpenHandle can test plain key rights even if the
    // caller asked for generic ones.
    handles_.emplace(h, Handle{std::move(view), NormalizeAccess(access)});
    return h;
}

// Lists the subkeys in enumeration order. A merged list is cached per handle, so enumerating index
// by index does not repeat the merge; it is valid as long as generation_ has not moved.
std::vector<std::shared_ptr<RegKey>> RegistryStore::SubkeysOf(HKEY hkey, const View& view) const {
    if (!view.merged)
        return view.key->subkeys;
    {
        std::lock_guard guard(handleMutex_);
        const auto it = mergedCache_.find(hkey);
        if (it != mergedCache_.end() && it->second.generation == generation_)
            return it->second.keys;
    }
    // Both lists are sorted alike: merge them, the user's key winning a tie.
    static const std::vector<std::shared_ptr<RegKey>> none;
    const auto& a = view.key ? view.key->subkeys : none;
    const auto& b = view.machine ? view.machine->subkeys : none;
    std::vector<std::shared_ptr<RegKey>> out;
    out.reserve(a.size() + b.size());
    std::size_t i = 0, j = 0;
    while (i < a.size() || j < b.size()) {
        if (j >= b.size()) {
            out.push_back(a[i++]);
        } else if (i >= a.size()) {
            out.push_back(b[j++]);
        } else {
            // With the user's A, C and the machine's B, c the result is A, B, C. The equal pair is
            // taken once, from the user, and both positions advance.
            const int c = CompareKeyNames(a[i]->name, b[j]->name);
            if (c <= 0) {
                out.push_back(a[i++]);
                if (c == 0)
                    ++j;
            } else {
                out.push_back(b[j++]);
            }
        }
    }
    std::lock_guard guard(handleMutex_);
    mergedCache_[hkey] = MergedList{generation_, out};
    return out;
}

// Lists the user's values first, then those of the machine key whose names the user key lacks. The
// pointers lead into the keys' own vectors and are good only while the caller holds the lock.
std::vector<const RegValue*> RegistryStore::ValuesOf(const View& view) const {
    std::vector<const RegValue*> out;
    if (view.key)
        for (const auto& v : view.key->values)
            out.push_back(&v);
    if (view.merged && view.machine)
        for (const auto& v : view.machine->values)
            if (!view.key || !view.key->FindValue(v.name))
                out.push_back(&v);
    return out;
}

// ---- the operations -------------------------------------------------------------

LONG RegistryStore::OpenKey(HKEY hkey, std::u16string_view subKey, DWORD options, DWORD access,
                            HKEY* result) {
    if (!result)
        return ERROR_INVALID_PARAMETER;
    OpenedKey parent;
    // A shared lock is enough although a handle is added, because the handle table has its own
    // mutex.
    if (const LONG rc = OpenHandle(hkey, LockFor::Reading, 0, parent, subKey); rc != ERROR_SUCCESS)
        return rc;
    View out;
    if (const LONG rc =
            WalkView(parent.view, parent.subKey, (options & REG_OPTION_OPEN_LINK) != 0, out);
        rc != ERROR_SUCCESS)
        return rc;
    if (const LONG rc = CheckGranted(out, access); rc != ERROR_SUCCESS)
        return rc;
    *result = AddHandle(std::move(out), access);
    return ERROR_SUCCESS;
}

LONG RegistryStore::CreateKey(HKEY hkey, std::u16string_view subKey, DWORD options, DWORD access,
                              HKEY* result, DWORD* disposition) {
    if (!result)
        return ERROR_INVALID_PARAMETER;
    OpenedKey parent;
    // The exclusive lock is held from the first lookup on, so no other thread can create the same
    // key between the search and the creation.
    if (const LONG rc = OpenHandle(hkey, LockFor::Writing, 0, parent, subKey); rc != ERROR_SUCCESS)
        return rc;
    const View& view = parent.view;
    const Parts& parts = parent.subKey;
    const bool linkLast = (options & (REG_OPTION_OPEN_LINK | REG_OPTION_CREATE_LINK)) != 0;
    View out;
    // An existing key is simply opened, and the right to create subkeys is asked for only further
    // down. REG_OPTION_CREATE_LINK does not turn an existing key into a link.
    if (WalkView(view, parts, linkLast, out) == ERROR_SUCCESS) {
        if (const LONG rc = CheckGranted(out, access); rc != ERROR_SUCCESS)
            return rc;
        if (disposition)
            *disposition = REG_OPENED_EXISTING_KEY;
        *result = AddHandle(std::move(out), access);
        return ERROR_SUCCESS;
    }
    if (!(parent.access & KEY_CREATE_SUB_KEY))
        return ERROR_ACCESS_DENIED;
    // The deepest existing key of the path receives the new ones; in a merged view that
    // is the user's key where it exists, else the machine's.
    View base = view;
    // Descends one part at a time. For ".txt\shell" in the merged classes, with .txt known to the
    // machine only, `base` ends with just the machine half and done = 1, so shell is created
    // there. If neither half has .txt, done stays 0 and the user's key is taken where it exists.
    std::size_t done = 0;
    while (done < parts.size()) {
        View next;
        if (WalkView(base, Parts{parts[done]}, false, next) != ERROR_SUCCESS)
            break;
        base = std::move(next);
        ++done;
    }
    const bool intoUser = !base.merged || base.key;
    std::shared_ptr<RegKey> from = intoUser ? base.key : base.machine;
    if (!from)
        return ERROR_FILE_NOT_FOUND;
    std::shared_ptr<RegKey> created;
    bool isNew = false;
    const Parts rest(parts.begin() + static_cast<std::ptrdiff_t>(done), parts.end());
    if (const LONG rc = WalkCreate(from, rest, options, created, isNew); rc != ERROR_SUCCESS)
        return rc;
    View result2;
    // The new handle keeps the merged flag but holds only the half in which the key was created.
    result2.merged = base.merged;
    (intoUser ? result2.key : result2.machine) = std::move(created);
    if (disposition)
        *disposition = isNew ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    *result = AddHandle(std::move(result2), access);
    return ERROR_SUCCESS;
}

LONG RegistryStore::CloseKey(HKEY hkey) {
    if (IsPredefined(hkey))
        return ERROR_SUCCESS;
    std::lock_guard guard(handleMutex_);
    // Handle numbers can be given out again, and opening a key does not raise generation_, so a
    // list left here could be taken for that of a later handle.
    mergedCache_.erase(hkey);
    return handles_.erase(hkey) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

// The type is reported even when the data does not fit or only the size is asked for, so one call
// without a buffer yields both type and size.
LONG RegistryStore::QueryValue(HKEY hkey, std::u16string_view name, DWORD* type, BYTE* data,
                               DWORD* size) {
    OpenedKey opened;
    if (const LONG rc = OpenHandle(hkey, LockFor::Reading, KEY_QUERY_VALUE, opened);
        rc != ERROR_SUCCESS)
        return rc;
    const RegKey* holder = opened.view.KeyHolding(name);
    if (!holder)
        return ERROR_FILE_NOT_FOUND;
    const RegValue* v = holder->FindValue(name);
    if (type)
        *type = v->type;
    return CopyData(v->data, data, size);
}

LONG RegistryStore::SetValue(HKEY hkey, std::u16string_view name, DWORD type, const BYTE* data,
                             DWORD size) {
    // A null pointer is allowed together with size 0 and stores an empty value.
    if (!data && size)
        return ERROR_INVALID_PARAMETER;
    if (name.size() > kMaxValueNameLength)
        return ERROR_INVALID_PARAMETER;
    OpenedKey opened;
    if (const LONG rc = OpenHandle(hkey, LockFor::Writing, KEY_SET_VALUE, opened);
        rc != ERROR_SUCCESS)
        return rc;
    RegKey* key = opened.view.Target();
    if (const LONG rc = Writable(key); rc != ERROR_SUCCESS)
        return rc;
    // The bytes are stored as given; no terminator is added to strings.
    key->SetValue(name, type, std::vector<BYTE>(data, data + size));
    Touch(*key);
    return ERROR_SUCCESS;
}

LONG RegistryStore::DeleteValue(HKEY hkey, std::u16string_view name) {
    OpenedKey opened;
    if (const LONG rc = OpenHandle(hkey, LockFor::Writing, KEY_SET_VALUE, opened);
        rc != ERROR_SUCCESS)
        return rc;
    RegKey* key = opened.view.KeyHolding(name);
    // The value must be found before Writable is asked, so a missing value in a read-only hive
    // gives ERROR_FILE_NOT_FOUND, not ERROR_ACCESS_DENIED.
    if (!key)
        return ERROR_FILE_NOT_FOUND;
    if (const LONG rc = Writable(key); rc != ERROR_SUCCESS)
        return rc;
    key->DeleteValue(name);
    Touch(*key);
    return ERROR_SUCCESS;
}

LONG RegistryStore::DeleteKey(HKEY hkey, std::u16string_view subKey) {
    OpenedKey opened;
    if (const LONG rc = OpenHandle(hkey, LockFor::Writing, 0, opened, subKey); rc != ERROR_SUCCESS)
        return rc;
    // Deleting the handle's own key takes some right to change it.
    if (opened.subKey.empty() &&
        !(opened.access & (KEY_DELETE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY)))
        return ERROR_ACCESS_DENIED;
    View target;
    // openLinkLast is set, so deleting a link removes the link and leaves its target alone.
    if (const LONG rc = WalkView(opened.view, opened.subKey, true, target); rc != ERROR_SUCCESS)
        return rc;
    // If both halves of a merged view have the key, the user's is deleted. The shared pointer also
    // keeps the key alive after it is detached.
    const std::shared_ptr<RegKey> key = target.key ? target.key : target.machine;
    if (const LONG rc = Writable(key.get()); rc != ERROR_SUCCESS)
        return rc;
    // A key whose parent belongs to another hive, or to none, is the root of its hive; that goes
    // only through an unmount.
    RegKey* parent = key->parent;
    // A hive's root, or a key with subkeys, cannot be deleted.
    if (!parent || parent->hive != key->hive || !key->subkeys.empty())
        return ERROR_ACCESS_DENIED;
    parent->DetachChild(key->name);
    // Handles still open on the key find this mark in Resolve and return ERROR_KEY_DELETED.
    key->deleted = true;
    key->parent = nullptr;
    Touch(*parent);
    return ERROR_SUCCESS;
}

LONG RegistryStore::EnumKey(HKEY hkey, DWORD index, std::u16string& name, FILETIME* lastWrite) {
    OpenedKey opened;
    if (const LONG rc = OpenHandle(hkey, LockFor::Reading, KEY_ENUMERATE_SUB_KEYS, opened);
        rc != ERROR_SUCCESS)
        return rc;
    const View& view = opened.view;
    const RegKey* child = nullptr;
    // Declared outside the branch because `child` points into keys that this copy of the list
    // holds.
    std::vector<std::shared_ptr<RegKey>> merged;
    if (view.merged) {
        merged = SubkeysOf(hkey, view);
        if (index < merged.size())
            child = merged[index].get();
    } else if (index < view.key->subkeys.size()) {
        child = view.key->subkeys[index].get();
    }
    if (!child)
        return ERROR_NO_MORE_ITEMS;
    name = child->name;
    if (lastWrite)
        *lastWrite = ToFileTime(child->lastWrite);
    return ERROR_SUCCESS;
}

// The index follows the order of insertion; in a merged view the machine's remaining values come
// after the user's. Name and type are filled in even when the data buffer is too small, so a
// caller can size its buffer and ask again with the same index.
LONG RegistryStore::EnumValue(HKEY hkey, DWORD index, std::u16string& name, DWORD* type, BYTE* data,
                              DWORD* size) {
    OpenedKey opened;
    if (const LONG rc = OpenHandle(hkey, LockFor::Reading, KEY_QUERY_VALUE, opened);
        rc != ERROR_SUCCESS)
        return rc;
    const View& view = opened.view;
    const RegValue* v = nullptr;
    if (!view.merged) {
        if (index < view.key->values.size())
            v = &view.key->values[index];
    } else {
        const auto all = ValuesOf(view);
        if (index < all.size())
            v = all[index];
    }
    if (!v)
        return ERROR_NO_MORE_ITEMS;
    name = v->name;
    if (type)
        *type = v->type;
    return CopyData(v->data, data, size);
}

// Each output is optional. Name lengths are counted in UTF-16 units without a terminator, data
// lengths in bytes, and a merged view is measured as the merged lists show it.
LONG RegistryStore::QueryInfoKey(HKEY hkey, DWORD* subKeys, DWORD* maxSubKeyLen, DWORD* values,
                                 DWORD* maxValueNameLen, DWORD* maxValueLen, FILETIME* lastWrite) {
    OpenedKey opened;
    if (const LONG rc = OpenHandle(hkey, LockFor::Reading, KEY_QUERY_VALUE, opened);
        rc != ERROR_SUCCESS)
        return rc;
    const View& view = opened.view;
    const auto keys = SubkeysOf(hkey, view);
    const auto vals = ValuesOf(view);
    std::size_t maxKey = 0, maxName = 0, maxData = 0;
    for (const auto& k : keys)
        maxKey = std::max(maxKey, k->name.size());
    for (const auto* v : vals) {
        maxName = std::max(maxName, v->name.size());
        maxData = std::max(maxData, v->data.size());
    }
    if (subKeys)
        *subKeys = static_cast<DWORD>(keys.size());
    if (maxSubKeyLen)
        *maxSubKeyLen = static_cast<DWORD>(maxKey);
    if (values)
        *values = static_cast<DWORD>(vals.size());
    if (maxValueNameLen)
        *maxValueNameLen = static_cast<DWORD>(maxName);
    if (maxValueLen)
        *maxValueLen = static_cast<DWORD>(maxData);
    if (lastWrite) {
        // For a merged view the later of the two write times counts.
        ULONGLONG t = view.key ? view.key->lastWrite : 0;
        if (view.merged && view.machine)
            t = std::max(t, view.machine->lastWrite);
        *lastWrite = ToFileTime(t);
    }
    return ERROR_SUCCESS;
}

LONG RegistryStore::FlushKey(HKEY hkey) {
    OpenedKey opened;
    // Locked for writing although no key changes, because SaveHive clears the dirty flag.
    if (const LONG rc = OpenHandle(hkey, LockFor::Writing, 0, opened); rc != ERROR_SUCCESS)
        return rc;
    bool ok = true;
    // Saves the whole hive around the key, not just its subtree. If both halves lie in one hive, a
    // successful first save makes the second a no-op.
    for (RegKey* k : {opened.view.key.get(), opened.view.machine.get()})
        if (k && k->hive)
            ok = SaveHive(*k->hive) && ok;
    return ok ? ERROR_SUCCESS : ERROR_CANTWRITE;
}

LONG RegistryStore::LoadKey(HKEY root, std::u16string_view subKey, const std::string& hostFile) {
    // A hive loaded this way sits directly below its root, so the name must be a single part.
    if ((root != HKEY_USERS && root != HKEY_LOCAL_MACHINE) || subKey.empty() ||
        subKey.find(u'\\') != subKey.npos || subKey.size() > kMaxKeyNameLength)
        return ERROR_INVALID_PARAMETER;
    HiveOptions options;
    {
        // The options are copied and the lock is released before Mount, which takes the same
        // non-recursive mutex exclusively.
        std::shared_lock lock(mutex_);
        options = loadOptions_;
    }
    std::string message;
    const LONG rc =
        Mount(RootKeyName(root) + u"\\" + std::u16string(subKey), &hostFile, options, message);
    if (rc != ERROR_SUCCESS && options.diagnostics)
        options.diagnostics(message);
    return rc;
}

LONG RegistryStore::UnLoadKey(HKEY root, std::u16string_view subKey) {
    if ((root != HKEY_USERS && root != HKEY_LOCAL_MACHINE) || subKey.empty() ||
        subKey.find(u'\\') != subKey.npos)
        return ERROR_INVALID_PARAMETER;
    const std::u16string path = RootKeyName(root) + u"\\" + std::u16string(subKey);
    std::unique_lock lock(mutex_);
    if (UnmountLocked(path))
        return ERROR_SUCCESS;
    // Tells a key that exists but is no hive's root (ERROR_INVALID_PARAMETER) from a name that
    // does not exist at all.
    const auto rootKey = top_->FindChild(RootKeyName(root));
    return rootKey && rootKey->FindChild(subKey) ? ERROR_INVALID_PARAMETER : ERROR_FILE_NOT_FOUND;
}

LONG RegistryStore::SaveKey(HKEY hkey, const std::string& hostFile) {
    OpenedKey opened;
    if (const LONG rc = OpenHandle(hkey, LockFor::Reading, 0, opened); rc != ERROR_SUCCESS)
        return rc;
    struct stat st {};
    // An existing file is never replaced here. lstat does not follow symbolic links, so one that
    // points nowhere counts as existing too.
    if (::lstat(hostFile.c_str(), &st) == 0)
        return ERROR_ALREADY_EXISTS;
    const RegKey* key = opened.view.Target();
    try {
        // Passing false includes hives mounted below the key, unlike the saves made by SaveHive.
        SaveFileAtomic(hostFile, FormatRegeditExport(*key, PathOf(*key), false));
    } catch (const EWideOSError& e) {
        return static_cast<LONG>(e.ErrorCode());
    }
    return ERROR_SUCCESS;
}

// Limits the rights that later opens of this one key can obtain; handles already open keep theirs.
// A path that ends in a link restricts the link's target.
bool RegistryStore::RestrictKeyAccess(const std::u16string& keyPath, DWORD granted) {
    std::vector<std::u16string> parts;
    if (!NormalizeMountPath(keyPath, parts))
        return false;
    std::unique_lock lock(mutex_);
    const auto key = FindAbsolute(parts);
    if (!key)
        return false;
    // A new limit replaces the earlier one for the same key, and entries whose key no longer
    // exists are dropped on the way.
    std::erase_if(restrictions_, [&](const Restriction& r) {
        const auto k = r.key.lock();
        return !k || k == key;
    });
    restrictions_.push_back(Restriction{key, granted});
    return true;
}

// Compares the requested rights with the limits set on exactly the keys in the view; their subkeys
// are not covered. With KEY_READ granted, GENERIC_READ becomes KEY_READ and passes, while
// GENERIC_WRITE brings in KEY_SET_VALUE and is refused.
LONG RegistryStore::CheckGranted(const View& view, DWORD access) const {
    if (restrictions_.empty())
        return ERROR_SUCCESS;
    // Generic rights count as the key rights they stand for; the view-selecting bits are
    // no rights; MAXIMUM_ALLOWED asks for nothing in particular.
    constexpr DWORD kNoRights = KEY_WOW64_32KEY | KEY_WOW64_64KEY | GENERIC_READ | GENERIC_WRITE |
                                GENERIC_EXECUTE | GENERIC_ALL;
    const DWORD wanted = (access & MAXIMUM_ALLOWED) ? 0 : NormalizeAccess(access) & ~kNoRights;
    for (const auto& r : restrictions_) {
        const auto k = r.key.lock();
        if (k && (k == view.key || k == view.machine) && (wanted & ~r.granted) != 0)
            return ERROR_ACCESS_DENIED;
    }
    return ERROR_SUCCESS;
}

LONG RegistryStore::QueryKeyPath(HKEY hkey, std::u16string& path) {
    OpenedKey opened;
    if (const LONG rc = OpenHandle(hkey, LockFor::Reading, 0, opened); rc != ERROR_SUCCESS)
        return rc;
    path = PathOf(*opened.view.Target());
    return ERROR_SUCCESS;
}

// ---- the current store ----------------------------------------------------------

namespace {

// Guards both the current slot and the list of retired stores.
std::mutex g_currentMutex;

// A static inside a function is built on first use, so the slot is ready even for callers that run
// during static initialization.
std::shared_ptr<RegistryStore>& CurrentSlot() {
    static std::shared_ptr<RegistryStore> store;
    return store;
}

// Replaced stores stay alive so that references handed out earlier remain valid.
std::vector<std::shared_ptr<RegistryStore>>& Retired() {
    static std::vector<std::shared_ptr<RegistryStore>> retired;
    return retired;
}

} // namespace

std::shared_ptr<RegistryStore> CurrentRegistryPtr() {
    std::lock_guard guard(g_currentMutex);
    auto& slot = CurrentSlot();
    // The first caller creates an empty store if none has been set.
    if (!slot)
        slot = std::make_shared<RegistryStore>();
    return slot;
}

RegistryStore& CurrentRegistry() {
    // The temporary shared pointer dies here, but the slot, or later the retired list, still owns
    // the store, so the reference stays valid.
    return *CurrentRegistryPtr();
}

void SetCurrentRegistry(std::shared_ptr<RegistryStore> store) {
    std::lock_guard guard(g_currentMutex);
    auto& slot = CurrentSlot();
    if (slot)
        Retired().push_back(std::move(slot));
    // A null argument installs a fresh store, so the slot is not left empty.
    slot = store ? std::move(store) : std::make_shared<RegistryStore>();
}

} // namespace vm::host
