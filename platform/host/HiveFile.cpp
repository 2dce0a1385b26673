#include "platform/host/HiveFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <hivex.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

#include "platform/ByteReader.h"
#include "platform/Unicode.h"
#include "platform/host/Host.h"
#include "platform/host/HostFileAccess.h"

namespace vm::host {

namespace {

constexpr std::size_t kBaseBlockSize = 4096;

[[noreturn]] void ThrowOs(const std::string& path, const char* what, int err) {
    const DWORD code = ErrorFromErrno(err);
    throw EWideOSError(FromUtf8(path + ": " + what + ": " + std::strerror(err)),
                       code == ERROR_INVALID_FUNCTION ? ERROR_CANTREAD : code);
}

// The first bytes of a file (fewer when it is shorter).
std::string ReadHead(const std::string& path, std::size_t count, std::uint64_t* fileSize) {
    std::string problem;
    const int fd = OpenRegularFileForReading(path, problem);
    if (fd < 0) {
        const DWORD code = errno == EINVAL ? ERROR_CANTREAD : ErrorFromErrno(errno);
        throw EWideOSError(FromUtf8(path + ": cannot open: " + problem),
                           code == ERROR_INVALID_FUNCTION ? ERROR_CANTREAD : code);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        ThrowOs(path, "cannot read", err);
    }
    if (fileSize)
        *fileSize = static_cast<std::uint64_t>(st.st_size);
    std::string head(count, '\0');
    std::size_t got = 0;
    while (got < count) {
        const ssize_t n = ::read(fd, head.data() + got, count - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            ThrowOs(path, "cannot read", err);
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    head.resize(got);
    return head;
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

    HiveReadResult Read() {
        const hive_node_h top = hivex_root(hive_);
        if (!top)
            throw RegFileFormatError(file_ + ": damaged registry hive: no root key (" +
                                     ErrnoText(errno) + ")");
        // Depth-first with an explicit stack: a hive nests as deep as its key paths, and a
        // damaged one may loop back on itself, which the set of visited cells stops.
        struct Pending {
            hive_node_h node;
            RegKey* key;
            std::size_t depth;
        };
        std::vector<Pending> stack{{top, &root_, 0}};
        visited_.insert(top);
        while (!stack.empty()) {
            const Pending p = stack.back();
            stack.pop_back();
            ++result_.keys;
            const std::int64_t stamp = hivex_node_timestamp(hive_, p.node);
            p.key->lastWrite = stamp > 0 ? static_cast<ULONGLONG>(stamp) : 0;
            ReadValues(p.node, *p.key);
            errno = 0;
            Malloced<hive_node_h> children(hivex_node_children(hive_, p.node));
            if (!children) {
                Damage("the subkeys of " + KeyPathOf(*p.key, root_) + " are unreadable (" +
                       ErrnoText(errno) + ")");
                continue;
            }
            for (const hive_node_h* c = children.get(); *c; ++c) {
                if (!visited_.insert(*c).second) {
                    Damage("a subkey of " + KeyPathOf(*p.key, root_) +
                           " refers back to a key already read; left out");
                    continue;
                }
                if (p.depth + 1 >= kMaxKeyDepth) {
                    Damage("keys below " + KeyPathOf(*p.key, root_) + " nest deeper than " +
                           std::to_string(kMaxKeyDepth) + " levels; left out");
                    continue;
                }
                errno = 0;
                Malloced<char> name(hivex_node_name(hive_, *c));
                if (!name) {
                    Damage("a subkey of " + KeyPathOf(*p.key, root_) + " has an unreadable name (" +
                           ErrnoText(errno) + "); left out");
                    continue;
                }
                const std::u16string wide = FromUtf8(name.get());
                if (wide.empty() || wide.size() > kMaxKeyNameLength ||
                    wide.find(u'\\') != std::u16string::npos) {
                    Damage("a subkey of " + KeyPathOf(*p.key, root_) +
                           " has an invalid name; left out");
                    continue;
                }
                RegKey& child = tree_.Child(*p.key, wide);
                stack.push_back({*c, &child, p.depth + 1});
            }
        }
        tree_.Finish();
        return result_;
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
    std::unordered_set<hive_node_h> visited_;
    RegTreeBuilder tree_; // hives list subkeys in their own (upper-case) order
    HiveReadResult result_;
};

} // namespace

bool IsHiveFile(const std::string& hostFile) {
    try {
        return ReadHead(hostFile, 4, nullptr) == "regf";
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
    std::uint64_t fileSize = 0;
    const std::string head = ReadHead(hostFile, kBaseBlockSize, &fileSize);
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
    if (const auto binsSize = base.TryU32(40);
        binsSize && head.size() == kBaseBlockSize && kBaseBlockSize + *binsSize > fileSize) {
        result.damaged = true;
        warn("the hive is shorter than its header says (" + std::to_string(fileSize) + " bytes, " +
             std::to_string(kBaseBlockSize + *binsSize) + " expected); reading what is there");
    }

    errno = 0;
    HivePtr hive(hivex_open(hostFile.c_str(), 0));
    if (!hive) {
        const int strictError = errno;
        // The lenient mode skips damaged bins instead of refusing the whole file.
        hive.reset(hivex_open(hostFile.c_str(), HIVEX_OPEN_UNSAFE));
        if (!hive)
            throw RegFileFormatError(hostFile + ": damaged registry hive, cannot be read (" +
                                     ErrnoText(strictError) + ")");
        result.damaged = true;
        warn("the hive is damaged (" + ErrnoText(strictError) + "); reading what is readable");
    }
    const std::uint64_t budget = std::max<std::uint64_t>(kMinHiveValueBudget, 4 * fileSize);
    HiveReader reader(hive.get(), hostFile, root, diagnostics, budget);
    const HiveReadResult read = reader.Read();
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
