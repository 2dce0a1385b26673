// kx ls: runs the file enumerators the way the file stage does, one per drive, and prints
// every directory and file they hand over: kind, size and the path as the items store it
// (with --heads, the CRC-32 of the delivered file head). Progress on stderr; exit 0, or 2
// on an error.
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "defstore/CRC32.h"
#include "diskenum/DiskItem.h"
#include "diskenum/FileEnumerator.h"
#include "diskenum/LogicalNTFSDisk.h"
#include "diskenum/NTFSFileEnumerator.h"
#include "platform/Exceptions.h"
#include "platform/Platform.h"
#include "platform/Unicode.h"
#include "tools/kx/Commands.h"

namespace kx {

namespace {

using json = nlohmann::ordered_json;

constexpr const char* kLsUsage =
    "usage: kx ls DRIVE-OR-FOLDER... [--raw | --walk] [--heads] [--exclude PATH] [--json]\n";

struct LsOptions {
    bool walk = false;
    // Only the raw MFT walk will do.
    bool raw = false;
    bool heads = false;
    bool json = false;
    // Drive letter (upper case) -> the directories given on it.
    std::map<char16_t, std::vector<std::u16string>> directories;
    std::vector<std::u16string> exclusions;
};

// The drive letter of a Windows path, upper case; 0 when it has none.
char16_t DriveOf(const std::u16string& path) {
    if (path.size() < 2 || path[1] != u':')
        return 0;
    const char16_t c = path[0];
    if (c >= u'a' && c <= u'z')
        return static_cast<char16_t>(c - u'a' + u'A');
    return c >= u'A' && c <= u'Z' ? c : 0;
}

const char* KindOf(const vm::TDiskItem& item) {
    if (item.IsStream())
        return "stream";
    return item.IsDirectory() ? "dir" : "file";
}

std::int64_t SizeOf(const vm::TDiskItem& item) {
    if (const auto* entry = dynamic_cast<const vm::TMFTItem*>(&item))
        return entry->GetFileSize();
    if (const auto* file = dynamic_cast<const vm::TFATFileItem*>(&item))
        return file->Size;
    return 0;
}

// Appends text left-aligned in a field of width characters.
void AppendLeft(std::string& out, std::string_view text, std::size_t width) {
    out += text;
    if (text.size() < width)
        out.append(width - text.size(), ' ');
}

// Appends value right-aligned in a field of width characters.
void AppendRight(std::string& out, std::int64_t value, std::size_t width) {
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    const auto length = static_cast<std::size_t>(result.ptr - digits);
    if (length < width)
        out.append(width - length, ' ');
    out.append(digits, length);
}

class Lister {
public:
    explicit Lister(const LsOptions& options) : options_(options) { out_.reserve(kFlushAt + 4096); }
    ~Lister() { Flush(); }
    Lister(const Lister&) = delete;
    Lister& operator=(const Lister&) = delete;

    void Print(const vm::TDiskItem& item, const void* data, std::int32_t length) {
        ++count_;
        const char* kind = KindOf(item);
        const std::string& path = PathOf(item, kind);
        const std::int64_t size = SizeOf(item);
        const bool withHead = options_.heads && kind[0] != 'd';
        char crc[16] = "";
        if (withHead)
            std::snprintf(crc, sizeof crc, "0x%08X",
                          vm::Crc32(0xFFFFFFFFu, data, static_cast<std::size_t>(length)));
        if (options_.json) {
            json line = {{"kind", kind}, {"size", size}, {"path", path}};
            if (withHead)
                line["headCrc"] = crc;
            out_ += line.dump();
            out_ += '\n';
        } else {
            // "%-6s %12lld  [%-10s  ]%s\n", formatted by hand: printf's parsing of the
            // format costs more than the rest of a line.
            AppendLeft(out_, kind, 6);
            out_ += ' ';
            AppendRight(out_, size, 12);
            out_ += "  ";
            if (options_.heads) {
                AppendLeft(out_, withHead ? crc : "-", 10);
                out_ += "  ";
            }
            out_ += path;
            out_ += '\n';
        }
        if (out_.size() >= kFlushAt)
            Flush();
        if (count_ % 50000 == 0)
            std::fprintf(stderr, "kx ls: %llu items...\n", static_cast<unsigned long long>(count_));
    }

    // Writes what is gathered; before anything else goes to stdout or the program ends.
    void Flush() {
        if (!out_.empty())
            std::fwrite(out_.data(), 1, out_.size(), stdout);
        out_.clear();
    }

    unsigned long long Count() const { return count_; }

private:
    static constexpr std::size_t kFlushAt = std::size_t{1} << 18;

    // GetFullPath, with the paths of the directories handed over so far remembered: a
    // directory comes before its contents, so most entries need only their own name.
    const std::string& PathOf(const vm::TDiskItem& item, const char* kind) {
        const vm::TDiskItem* parent = item.GetParent();
        const auto known = parent ? directories_.find(parent) : directories_.end();
        if (known != directories_.end() && kind[0] != 's') {
            path_.assign(known->second);
            path_ += '\\';
            path_ += vm::ToUtf8(item.GetName());
        } else {
            path_ = vm::ToUtf8(item.GetFullPath());
        }
        if (kind[0] == 'd')
            directories_[&item] = path_;
        return path_;
    }

    const LsOptions& options_;
    std::unordered_map<const vm::TDiskItem*, std::string> directories_;
    std::string path_;
    std::string out_;
    unsigned long long count_ = 0;
};

// The target's drive of the letter; null when it has none.
std::optional<vm::TTargetDrive> TargetDrive(char16_t letter) {
    for (const vm::TTargetDrive& d : vm::DescribeTarget().drives)
        if (d.letter == letter)
            return d;
    return std::nullopt;
}

// Why --raw cannot read the drive's MFT before any volume is opened: a drive the target
// lacks, or one with no raw volume known behind its folder. Empty when there is one; the
// reader then says what it finds there.
std::string NoNtfsVolume(char16_t letter) {
    const auto drive = TargetDrive(letter);
    if (!drive)
        return "the target has no such drive";
    if (!drive->rawVolume.empty())
        return "";
    return "has no NTFS volume: no raw volume is known behind its folder " + drive->folder +
           " (a target description names one with raw=DEVICE-OR-IMAGE); without --raw the "
           "directory walk lists it";
}

// One drive as the file stage sweeps it: a stuck walk is repeated once with the
// directory walk. False on an error.
bool ListDrive(char16_t drive, const LsOptions& options, Lister& lister) {
    bool ok = true;
    bool forceWalk = options.walk;
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::shared_ptr<vm::TCustomFileEnumerator> enumerator;
        if (options.raw && !forceWalk) {
            if (const std::string why = NoNtfsVolume(drive); !why.empty()) {
                std::fprintf(stderr, "kx ls: %c: %s\n", static_cast<char>(drive), why.c_str());
                return false;
            }
            try {
                enumerator = std::make_shared<vm::TNTFSFileEnumerator>(drive);
            } catch (const vm::WideException& e) {
                // A volume that does not begin as NTFS is none; one that does is damaged.
                if (!vm::TLogicalNTFSDisk::DriveHasNtfsVolume(drive))
                    std::fprintf(stderr,
                                 "kx ls: %c: has no NTFS volume: %s holds none, or cannot be "
                                 "read (%s)\n",
                                 static_cast<char>(drive), TargetDrive(drive)->rawVolume.c_str(),
                                 e.what());
                else
                    std::fprintf(stderr, "kx ls: %c: no raw MFT walk: %s\n",
                                 static_cast<char>(drive), e.what());
                return false;
            }
        } else {
            enumerator = vm::TFileEnumerator::CreateEnumerator(drive, forceWalk);
        }
        enumerator->ReadFileHeads = options.heads;
        enumerator->OnDirectoryFound = [&](vm::TCustomFileEnumerator&, vm::TDiskItem* item) {
            lister.Print(*item, nullptr, 0);
        };
        enumerator->OnFileFound = [&](vm::TCustomFileEnumerator&, vm::TDiskItem* item,
                                      const void* data,
                                      std::int32_t length) { lister.Print(*item, data, length); };
        for (const auto& directory : options.directories.at(drive)) {
            try {
                enumerator->AddDirectory(directory, true);
            } catch (const vm::WideException& e) {
                std::fprintf(stderr, "kx ls: %s\n", e.what());
                ok = false;
            }
        }
        for (const auto& exclusion : options.exclusions) {
            if (DriveOf(exclusion) != drive)
                continue;
            try {
                enumerator->AddExclusion(exclusion);
            } catch (const vm::WideException& e) {
                std::fprintf(stderr, "kx ls: %s\n", e.what());
                ok = false;
            }
        }
        const bool ended = enumerator->Run();
        lister.Flush();
        std::fprintf(stderr, "kx ls: %c: %d items, %d heads unread%s\n", static_cast<char>(drive),
                     enumerator->ItemCount.load(), enumerator->UnreadCount.load(),
                     ended ? "" : "; the walk got stuck");
        // A walk that ended on an error or lost unreadable parts of the drive (its
        // warnings say how much) is an error too: the listing is not the whole drive.
        if (ended || forceWalk || options.raw)
            return ok && ended && !enumerator->Incomplete;
        std::fprintf(stderr, "kx ls: %c: repeating with the directory walk\n",
                     static_cast<char>(drive));
        forceWalk = true;
    }
    return false;
}

} // namespace

int CmdLs(const std::vector<std::string>& args) {
    LsOptions options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--walk") {
            options.walk = true;
        } else if (a == "--raw") {
            options.raw = true;
        } else if (a == "--heads") {
            options.heads = true;
        } else if (a == "--json") {
            options.json = true;
        } else if (a == "--exclude") {
            if (i + 1 >= args.size()) {
                std::fprintf(stderr, "kx ls: --exclude needs a path\n%s", kLsUsage);
                return 2;
            }
            const std::u16string path = vm::FromUtf8(args[++i]);
            if (DriveOf(path) == 0) {
                std::fprintf(stderr, "kx ls: \"%s\" names no drive (such as C:\\...)\n",
                             args[i].c_str());
                return 2;
            }
            options.exclusions.push_back(path);
        } else if (a.rfind("--", 0) == 0) {
            std::fprintf(stderr, "kx ls: unknown option \"%s\"\n%s", a.c_str(), kLsUsage);
            return 2;
        } else {
            const std::u16string path = vm::FromUtf8(a);
            const char16_t drive = DriveOf(path);
            if (drive == 0) {
                std::fprintf(stderr,
                             "kx ls: \"%s\" names no drive: give a drive (C:) or a folder on one "
                             "(C:\\WINDOWS)\n",
                             a.c_str());
                return 2;
            }
            options.directories[drive].push_back(path);
        }
    }
    if (options.directories.empty()) {
        std::fputs(kLsUsage, stderr);
        return 2;
    }
    if (options.raw && options.walk) {
        std::fprintf(stderr, "kx ls: --raw and --walk exclude each other\n%s", kLsUsage);
        return 2;
    }
    // Listings of whole drives are long: write them in large blocks.
    static char buffer[1 << 16];
    std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
    Lister lister(options);
    bool ok = true;
    for (const auto& entry : options.directories) {
        try {
            ok = ListDrive(entry.first, options, lister) && ok;
        } catch (const vm::WideException& e) {
            std::fprintf(stderr, "kx ls: %s\n", e.what());
            ok = false;
        }
    }
    lister.Flush();
    std::fflush(stdout);
    return ok ? 0 : 2;
}

} // namespace kx
