#include "platform/host/HiveFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <hivex.h>
#include <memory>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/ByteReader.h"
#include "platform/Unicode.h"
#include "platform/host/Host.h"
#include "platform/host/HostFileAccess.h"

namespace vm::host {

namespace {

constexpr std::size_t kBaseBlockSize = 4096;
constexpr std::size_t kBinHeaderSize = 32;
constexpr std::size_t kBinsSizeOffset = 40;
constexpr std::size_t kChecksumOffset = 508;

[[noreturn]] void ThrowOs(const std::string& path, const char* what, int err) {
    const DWORD code = ErrorFromErrno(err);
    throw EWideOSError(FromUtf8(path + ": " + what + ": " + std::strerror(err)),
                       code == ERROR_INVALID_FUNCTION ? ERROR_CANTREAD : code);
}

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~Descriptor() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int Get() const { return fd_; }

private:
    int fd_;
};

Descriptor OpenHive(const std::string& path) {
    std::string problem;
    const int fd = OpenRegularFileForReading(path, problem);
    if (fd < 0) {
        const DWORD code = errno == EINVAL ? ERROR_CANTREAD : ErrorFromErrno(errno);
        throw EWideOSError(FromUtf8(path + ": cannot open: " + problem),
                           code == ERROR_INVALID_FUNCTION ? ERROR_CANTREAD : code);
    }
    return Descriptor(fd);
}

std::uint64_t SizeOf(const Descriptor& fd, const std::string& path) {
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0)
        ThrowOs(path, "cannot read", errno);
    return static_cast<std::uint64_t>(st.st_size);
}

// Up to `count` bytes at `offset`; fewer only at the end of the file.
std::size_t ReadAt(const Descriptor& fd, std::uint64_t offset, char* buffer, std::size_t count,
                   const std::string& path) {
    std::size_t got = 0;
    while (got < count) {
        const ssize_t n =
            ::pread(fd.Get(), buffer + got, count - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            ThrowOs(path, "cannot read", errno);
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

// The first bytes of a file (fewer when it is shorter).
std::string ReadHead(const Descriptor& fd, std::size_t count, const std::string& path) {
    std::string head(count, '\0');
    head.resize(ReadAt(fd, 0, head.data(), count, path));
    return head;
}

// The XOR of the base block's first 127 double words, which the block keeps after them.
std::uint32_t BaseBlockChecksum(const TByteReader& base) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < kChecksumOffset / 4; ++i)
        sum ^= base.TryU32(4 * i).value_or(0);
    return sum;
}

// The length of the whole bins at the start of a hive's data (after its base block): each
// bin starts with "hbin", its own offset in the data and its size, a multiple of 4 KB, and
// lies wholly within the file. The first one that does not ends them.
std::uint64_t WholeBins(const Descriptor& fd, std::uint64_t fileSize, const std::string& path) {
    std::uint64_t end = 0;
    while (kBaseBlockSize + end + kBinHeaderSize <= fileSize) {
        char header[12];
        if (ReadAt(fd, kBaseBlockSize + end, header, sizeof header, path) != sizeof header)
            break;
        const TByteReader bin(std::string_view(header, sizeof header), "hive bin");
        const std::uint32_t size = bin.TryU32(8).value_or(0);
        if (std::string_view(header, 4) != "hbin" || bin.TryU32(4) != end ||
            size <= kBinHeaderSize || size % 4096 != 0 || kBaseBlockSize + end + size > fileSize)
            break;
        end += size;
    }
    return end;
}

// A private in-memory copy of a hive cut short, made whole for the library: its base block
// gives the length of the whole bins present (`bins`) and a checksum to match, and the copy
// holds those bins alone. The library reads it through /proc like a file. An invalid
// descriptor, with `why` set, when no copy can be made.
Descriptor ShortenedCopy(const Descriptor& fd, std::string base, std::uint64_t bins,
                         const std::string& path, std::string& why) {
    const auto put = [&base](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            base[at + i] = static_cast<char>(v >> (8 * i));
    };
    put(kBinsSizeOffset, static_cast<std::uint32_t>(bins));
    put(kChecksumOffset, BaseBlockChecksum(TByteReader(base)));
    Descriptor copy(::memfd_create("hive", MFD_CLOEXEC));
    if (copy.Get() < 0) {
        why = std::string("no in-memory copy of it can be made: ") + std::strerror(errno);
        return copy;
    }
    const auto write = [&copy](const char* data, std::size_t count) {
        while (count > 0) {
            const ssize_t n = ::write(copy.Get(), data, count);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            data += n;
            count -= static_cast<std::size_t>(n);
        }
        return true;
    };
    errno = 0;
    bool written = write(base.data(), base.size());
    std::vector<char> buffer(std::size_t{1} << 20);
    for (std::uint64_t done = 0; written && done < bins;) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), bins - done));
        const std::size_t got = ReadAt(fd, kBaseBlockSize + done, buffer.data(), want, path);
        written = got == want && write(buffer.data(), got);
        done += got;
    }
    if (!written) {
        why = std::string("no in-memory copy of it can be made: ") +
              (errno ? std::strerror(errno) : "the file changed while it was read");
        return Descriptor(-1);
    }
    return copy;
}

// The cells of keys in use in the bins of a hive file `length` bytes long (their offsets
// from the file's start, as the library names them): a cell starts with its size, negative
// while in use, and a key's data with "nk". A cell that does not fit its bin ends the scan
// of that bin.
std::vector<hive_node_h> KeyCells(const Descriptor& fd, std::uint64_t length) {
    std::vector<hive_node_h> cells;
    void* mapped = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd.Get(), 0);
    if (mapped == MAP_FAILED)
        return cells;
    const TByteReader file(
        std::span(static_cast<const std::uint8_t*>(mapped), static_cast<std::size_t>(length)),
        "registry hive");
    for (std::uint64_t bin = kBaseBlockSize; bin + kBinHeaderSize <= length;) {
        const std::uint32_t binSize = file.TryU32(bin + 8).value_or(0);
        if (file.TryU32(bin) != 0x6E696268 /* "hbin" */ || binSize <= kBinHeaderSize ||
            binSize % 4096 != 0 || bin + binSize > length)
            break;
        for (std::uint64_t cell = bin + kBinHeaderSize; cell + 8 <= bin + binSize;) {
            const auto size = static_cast<std::int32_t>(file.TryU32(cell).value_or(0));
            const std::uint64_t span = size < 0 ? -static_cast<std::int64_t>(size) : size;
            if (span < 8 || span % 8 != 0 || cell + span > bin + binSize)
                break;
            if (size < 0 && file.TryU16(cell + 4) == 0x6B6E /* "nk" */)
                cells.push_back(static_cast<hive_node_h>(cell));
            cell += span;
        }
        bin += binSize;
    }
    ::munmap(mapped, length);
    return cells;
}

struct HiveCloser {
    void operator()(hive_h* h) const { hivex_close(h); }
};
using HivePtr = std::unique_ptr<hive_h, HiveCloser>;

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <typename T> using Malloced = std::unique_ptr<T, FreeDeleter>;

std::string KeyPathOf(const RegKey& key, const RegKey& root) {
    std::u16string path;
    for (const RegKey* k = &key; k && k != &root; k = k->parent)
        path = path.empty() ? k->name : k->name + u"\\" + path;
    return path.empty() ? std::string("\\") : "\\" + ToUtf8(path);
}

std::string ErrnoText(int err) {
    // The library says ENOTSUP for a structure it does not accept.
    if (err == ENOTSUP)
        return "invalid bins or cells";
    return err ? std::strerror(err) : "unreadable";
}

class HiveReader {
public:
    HiveReader(hive_h* hive, const std::string& file, RegKey& root,
               const RegDiagnostics& diagnostics, std::uint64_t valueBudget)
        : hive_(hive), file_(file), root_(root), diagnostics_(diagnostics),
          valueBudget_(valueBudget) {}

    // Reads the tree from the root; then, for a hive cut short, the keys among `keyCells`
    // that no subkey list reached (the lists naming them lay in the missing part), placed
    // by their parent links.
    HiveReadResult Read(const std::vector<hive_node_h>& keyCells) {
        const hive_node_h top = hivex_root(hive_);
        if (!top)
            throw RegFileFormatError(file_ + ": damaged registry hive: no root key (" +
                                     ErrnoText(errno) + ")");
        known_[top] = {&root_, 0};
        Walk(top);
        const std::uint64_t listed = result_.keys;
        for (const hive_node_h cell : keyCells)
            while (!known_.count(cell) && !lost_.count(cell))
                if (const hive_node_h placed = Place(cell))
                    Walk(placed);
        if (result_.keys > listed)
            Damage(std::to_string(result_.keys - listed) +
                   " keys are read through their parent links, the subkey lists naming them "
                   "being missing");
        tree_.Finish();
        return result_;
    }

private:
    struct Known {
        RegKey* key;
        std::size_t depth;
    };

    // The key of `node` (known already) and everything below it. Depth-first with an
    // explicit stack: a hive nests as deep as its key paths, and a damaged one may loop
    // back on itself, which the map of cells read stops.
    void Walk(hive_node_h node) {
        std::vector<hive_node_h> stack{node};
        while (!stack.empty()) {
            const hive_node_h n = stack.back();
            stack.pop_back();
            const Known p = known_.at(n);
            ++result_.keys;
            const std::int64_t stamp = hivex_node_timestamp(hive_, n);
            p.key->lastWrite = stamp > 0 ? static_cast<ULONGLONG>(stamp) : 0;
            ReadValues(n, *p.key);
            errno = 0;
            Malloced<hive_node_h> children(hivex_node_children(hive_, n));
            if (!children) {
                Damage("the subkeys of " + KeyPathOf(*p.key, root_) + " are unreadable (" +
                       ErrnoText(errno) + ")");
                continue;
            }
            for (const hive_node_h* c = children.get(); *c; ++c) {
                if (known_.count(*c)) {
                    Damage("a subkey of " + KeyPathOf(*p.key, root_) +
                           " refers back to a key already read; left out");
                    continue;
                }
                if (RegKey* child = AddChild(*c, p)) {
                    known_[*c] = {child, p.depth + 1};
                    stack.push_back(*c);
                } else {
                    lost_.insert(*c);
                }
            }
        }
    }

    // The key of the cell `node` below the key `parent`; nullptr when it is left out.
    // `placed`: found by its parent link, where a name already taken leaves it out.
    RegKey* AddChild(hive_node_h node, const Known& parent, bool placed = false) {
        if (parent.depth + 1 >= kMaxKeyDepth) {
            Damage("keys below " + KeyPathOf(*parent.key, root_) + " nest deeper than " +
                   std::to_string(kMaxKeyDepth) + " levels; left out");
            return nullptr;
        }
        errno = 0;
        Malloced<char> name(hivex_node_name(hive_, node));
        if (!name) {
            Damage("a subkey of " + KeyPathOf(*parent.key, root_) + " has an unreadable name (" +
                   ErrnoText(errno) + "); left out");
            return nullptr;
        }
        const std::u16string wide = FromUtf8(name.get());
        if (wide.empty() || wide.size() > kMaxKeyNameLength ||
            wide.find(u'\\') != std::u16string::npos) {
            Damage("a subkey of " + KeyPathOf(*parent.key, root_) +
                   " has an invalid name; left out");
            return nullptr;
        }
        bool created = false;
        RegKey& child = tree_.Child(*parent.key, wide, &created);
        return created || !placed ? &child : nullptr;
    }

    // Puts the outermost key not yet read on the way up from `cell` through the parent
    // links under the key read that it names as its parent, and returns its cell; 0 when
    // the way breaks (an unreadable link, a loop, deeper than a key may nest), and every
    // cell on it is given up.
    hive_node_h Place(hive_node_h cell) {
        std::vector<hive_node_h> way{cell};
        for (;;) {
            const hive_node_h parent = hivex_node_parent(hive_, way.back());
            if (!parent || lost_.count(parent) || way.size() >= kMaxKeyDepth ||
                std::find(way.begin(), way.end(), parent) != way.end())
                break;
            if (const auto it = known_.find(parent); it != known_.end()) {
                const Known above = it->second;
                if (RegKey* key = AddChild(way.back(), above, true)) {
                    known_[way.back()] = {key, above.depth + 1};
                    return way.back();
                }
                break;
            }
            way.push_back(parent);
        }
        lost_.insert(way.begin(), way.end());
        return 0;
    }

private:
    void Damage(const std::string& what) {
        result_.damaged = true;
        if (diagnostics_)
            diagnostics_(file_ + ": " + what);
    }

    void ReadValues(hive_node_h node, RegKey& key) {
        errno = 0;
        Malloced<hive_value_h> values(hivex_node_values(hive_, node));
        if (!values) {
            Damage("the values of " + KeyPathOf(key, root_) + " are unreadable (" +
                   ErrnoText(errno) + ")");
            return;
        }
        for (const hive_value_h* v = values.get(); *v; ++v) {
            errno = 0;
            Malloced<char> name(hivex_value_key(hive_, *v));
            if (!name) {
                Damage("a value of " + KeyPathOf(key, root_) + " has an unreadable name (" +
                       ErrnoText(errno) + "); left out");
                continue;
            }
            const std::u16string wide = FromUtf8(name.get());
            const std::string shown = KeyPathOf(key, root_) + " value \"" + name.get() + "\"";
            if (wide.size() > kMaxValueNameLength) {
                Damage(shown.substr(0, 300) + ": name too long; left out");
                continue;
            }
            // The library stores any 32-bit type through its enum pointer; the type is read
            // back as bytes, since most values are not enumerators.
            alignas(hive_type) unsigned char typeSlot[sizeof(hive_type)] = {};
            auto* typeOut = reinterpret_cast<hive_type*>(typeSlot);
            std::size_t length = 0;
            if (hivex_value_type(hive_, *v, typeOut, &length) != 0) {
                Damage(shown + ": unreadable (" + ErrnoText(errno) + "); left out");
                continue;
            }
            if (length > kMaxHiveValueSize) {
                Damage(shown + ": " + std::to_string(length) + " bytes of data, more than " +
                       std::to_string(kMaxHiveValueSize) + "; left out");
                continue;
            }
            if (length > valueBudget_) {
                Damage(shown + ": the hive's values add up to more data than its size allows; "
                               "left out");
                continue;
            }
            std::vector<BYTE> data;
            if (length > 0) {
                errno = 0;
                std::size_t got = 0;
                Malloced<char> bytes(hivex_value_value(hive_, *v, typeOut, &got));
                if (!bytes) {
                    Damage(shown + ": data unreadable (" + ErrnoText(errno) + "); left out");
                    continue;
                }
                got = std::min(got, length);
                data.assign(reinterpret_cast<const BYTE*>(bytes.get()),
                            reinterpret_cast<const BYTE*>(bytes.get()) + got);
            }
            std::uint32_t type = 0;
            static_assert(sizeof(type) == sizeof(hive_type));
            std::memcpy(&type, typeSlot, sizeof type);
            valueBudget_ -= data.size();
            key.SetValue(wide, static_cast<DWORD>(type), std::move(data));
            ++result_.values;
        }
    }

    hive_h* hive_;
    const std::string& file_;
    RegKey& root_;
    const RegDiagnostics& diagnostics_;
    std::uint64_t valueBudget_;
    std::unordered_map<hive_node_h, Known> known_; // the cells read, with their keys
    std::unordered_set<hive_node_h> lost_;         // cells left out
    RegTreeBuilder tree_; // hives list subkeys in their own (upper-case) order
    HiveReadResult result_;
};

} // namespace

bool IsHiveFile(const std::string& hostFile) {
    try {
        return ReadHead(OpenHive(hostFile), 4, hostFile) == "regf";
    } catch (const EWideOSError&) {
        return false;
    }
}

HiveReadResult ReadHiveFile(const std::string& hostFile, RegKey& root,
                            const RegDiagnostics& diagnostics) {
    auto warn = [&](const std::string& text) {
        if (diagnostics)
            diagnostics(hostFile + ": " + text);
    };
    const Descriptor fd = OpenHive(hostFile);
    const std::uint64_t fileSize = SizeOf(fd, hostFile);
    const std::string head = ReadHead(fd, kBaseBlockSize, hostFile);
    const TByteReader base(head, "registry hive");
    if (head.size() < 4 || head.compare(0, 4, "regf") != 0)
        throw RegFileFormatError(hostFile + ": not a registry hive (no \"regf\" signature)");
    if (fileSize > kMaxHiveFileSize)
        throw RegFileFormatError(hostFile + ": not a registry hive (larger than 2 GB)");
    HiveReadResult result;
    // The base block counts every update twice, before and after; differing counts mean
    // an update was cut short and its log (which this reader does not replay) holds the rest.
    const auto seq1 = base.TryU32(4);
    const auto seq2 = base.TryU32(8);
    if (seq1 && seq2 && *seq1 != *seq2) {
        result.dirty = true;
        warn("the hive was not closed cleanly (its log was not applied); reading it as it is "
             "on disk");
    }

    // A file cut short (a copy that stopped, a disk that failed) ends in the middle of its
    // bins, which the library refuses. When its base block is intact, the library reads a
    // copy that ends after the last whole bin instead: the keys stored there are read.
    std::string source = hostFile;
    Descriptor shortened(-1);
    std::uint64_t bins = 0; // the length of the whole bins of a hive cut short
    int openFlags = 0;
    if (const auto binsSize = base.TryU32(kBinsSizeOffset);
        binsSize && head.size() == kBaseBlockSize && kBaseBlockSize + *binsSize > fileSize) {
        const std::string shortBy = "the hive is shorter than its header says (" +
                                    std::to_string(fileSize) + " bytes, " +
                                    std::to_string(kBaseBlockSize + *binsSize) + " expected)";
        std::string why;
        bins = WholeBins(fd, fileSize, hostFile);
        if (BaseBlockChecksum(base) != base.TryU32(kChecksumOffset))
            why = "its header is damaged too";
        else if (bins == 0)
            why = "not one of its bins is whole";
        else
            shortened = ShortenedCopy(fd, head, bins, hostFile, why);
        if (shortened.Get() < 0)
            throw RegFileFormatError(hostFile + ": damaged registry hive, cannot be read (" +
                                     shortBy + "; " + why + ")");
        result.damaged = true;
        warn(shortBy + "; reading the keys in its first " + std::to_string(kBaseBlockSize + bins) +
             " bytes");
        source = "/proc/self/fd/" + std::to_string(shortened.Get());
        // Lists whose entries lie in the missing part keep the entries that are there.
        openFlags = HIVEX_OPEN_UNSAFE;
    }

    errno = 0;
    HivePtr hive(hivex_open(source.c_str(), openFlags));
    if (!hive) {
        const int strictError = errno;
        // The lenient mode skips damaged bins instead of refusing the whole file.
        if (openFlags == 0)
            hive.reset(hivex_open(source.c_str(), HIVEX_OPEN_UNSAFE));
        if (!hive)
            throw RegFileFormatError(hostFile + ": damaged registry hive, cannot be read (" +
                                     ErrnoText(strictError) + ")");
        result.damaged = true;
        warn("the hive is damaged (" + ErrnoText(strictError) + "); reading what is readable");
    }
    const std::uint64_t budget = std::max<std::uint64_t>(kMinHiveValueBudget, 4 * fileSize);
    HiveReader reader(hive.get(), hostFile, root, diagnostics, budget);
    const HiveReadResult read =
        reader.Read(shortened.Get() >= 0 ? KeyCells(shortened, kBaseBlockSize + bins)
                                         : std::vector<hive_node_h>{});
    result.damaged = result.damaged || read.damaged;
    result.keys = read.keys;
    result.values = read.values;
    return result;
}

RegFileInfo LoadRegistryFile(const std::string& hostFile, RegKey& root,
                             const RegDiagnostics& diagnostics) {
    if (IsHiveFile(hostFile)) {
        ReadHiveFile(hostFile, root, diagnostics);
        return {};
    }
    return ParseRegFile(ReadHostFile(hostFile), hostFile, root, diagnostics);
}

} // namespace vm::host
