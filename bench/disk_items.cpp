// disk_items: the memory a sweep's disk items cost. Walks a real folder tree of the host
// for its names and shape, builds ITEMS disk items from it (the tree repeated under new
// top-level folders as often as needed) in an owning list, and prints the bytes per item
// (heap in use, from the allocator's statistics, and resident memory) and the size of the
// compressed names against the raw names. Also times compression and decompression.
//
//   disk_items [ITEMS [FOLDER]]   (defaults 1000000, /usr)
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/BenchClock.h"
#include "diskenum/DiskItem.h"
#include "diskenum/FileNameCompressor.h"
#include "diskenum/NameArena.h"
#include "platform/Unicode.h"

namespace {

namespace fs = std::filesystem;
using bench::Clock;
using bench::Seconds;

long RssKiB() {
    return bench::StatusKiB("VmRSS");
}

// Heap in use: small chunks plus mapped blocks (the name arena's blocks are mapped).
std::size_t HeapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

struct TEntry {
    std::u16string name;
    std::size_t rawBytes; // UTF-8 bytes, as the name is spelt on the host
    long parent;          // index into the entries, -1 at the top
    bool directory;
};

std::vector<TEntry> WalkTree(const fs::path& root) {
    std::vector<TEntry> entries;
    std::unordered_map<std::string, long> index;
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const fs::path& path = it->path();
        const std::string name = path.filename().string();
        const auto parent = index.find(path.parent_path().string());
        std::error_code typeError;
        const bool directory = it->is_directory(typeError) && !it->is_symlink(typeError);
        entries.push_back({vm::FromUtf8(name), name.size(),
                           parent == index.end() ? -1 : parent->second, directory});
        if (directory)
            index.emplace(path.string(), static_cast<long>(entries.size() - 1));
    }
    return entries;
}

} // namespace

int main(int argc, char** argv) {
    const long target = argc > 1 ? std::atol(argv[1]) : 1000000;
    const fs::path root = argc > 2 ? argv[2] : "/usr";
    // The compressor's table comes from the built-in one, not from a Wine prefix.
    ::setenv("AUDIT_TARGET", "none", 0);
    if (target <= 0) {
        std::fprintf(stderr, "usage: disk_items [ITEMS [FOLDER]]\n");
        return 2;
    }

    const std::vector<TEntry> tree = WalkTree(root);
    if (tree.empty()) {
        std::fprintf(stderr, "disk_items: no entries under %s\n", root.c_str());
        return 1;
    }
    vm::FileNameCompressor(); // its tables are not part of the items' cost
    malloc_trim(0);

    const std::size_t heapBefore = HeapInUse();
    const long rssBefore = RssKiB();
    const auto start = Clock::now();
    std::size_t rawBytes = 0, rawUnits = 0, files = 0;
    auto list = std::make_unique<vm::TDiskItemList>();
    {
        std::vector<vm::TDiskItem*> made(tree.size());
        for (long copy = 0; static_cast<long>(list->Count()) < target; ++copy) {
            auto top = std::make_unique<vm::TFATDirectoryItem>();
            top->SetName(u"copy" + vm::FromUtf8(std::to_string(copy)));
            vm::TDiskItem* topItem = top.get();
            list->Add(std::move(top));
            for (std::size_t i = 0; i < tree.size() && static_cast<long>(list->Count()) < target;
                 ++i) {
                const TEntry& e = tree[i];
                std::unique_ptr<vm::TDiskItem> item;
                if (e.directory) {
                    item = std::make_unique<vm::TFATDirectoryItem>();
                } else {
                    auto file = std::make_unique<vm::TFATFileItem>();
                    file->Size = static_cast<std::int32_t>(i);
                    item = std::move(file);
                    ++files;
                }
                item->SetName(e.name);
                item->SetParent(e.parent < 0 ? topItem : made[static_cast<std::size_t>(e.parent)]);
                made[i] = item.get();
                rawBytes += e.rawBytes;
                rawUnits += e.name.size();
                list->Add(std::move(item));
            }
        }
    }
    const double buildSeconds = Seconds(start);
    const std::size_t count = list->Count();
    const std::size_t heap = HeapInUse() - heapBefore;
    const long rss = RssKiB() - rssBefore;
    const std::size_t named = vm::NameArena().AllocatedBytes();

    // Reading back every full path, as the consumer does for each file it examines.
    const auto readStart = Clock::now();
    std::size_t pathUnits = 0;
    for (std::size_t i = 0; i < count; ++i)
        pathUnits += (*list)[i]->GetFullPath().size();
    const double readSeconds = Seconds(readStart);

    std::printf("items                 %zu (%zu files, %zu distinct entries from %s)\n", count,
                files, tree.size(), root.c_str());
    std::printf("heap per item         %.1f bytes (items, list and name blocks)\n",
                static_cast<double>(heap) / static_cast<double>(count));
    std::printf("resident per item     %.1f bytes\n",
                static_cast<double>(rss) * 1024.0 / static_cast<double>(count));
    std::printf("item objects          %zu bytes per file, %zu per directory, list %zu\n",
                sizeof(vm::TFATFileItem), sizeof(vm::TFATDirectoryItem), sizeof(void*));
    std::printf("names                 %.2f bytes per item compressed, raw %.2f bytes "
                "(%.1f characters)\n",
                static_cast<double>(named) / static_cast<double>(count),
                static_cast<double>(rawBytes) / static_cast<double>(count),
                static_cast<double>(rawUnits) / static_cast<double>(count));
    std::printf("compressed / raw      %.3f of the raw bytes, %.3f of UTF-16\n",
                static_cast<double>(named) / static_cast<double>(rawBytes),
                static_cast<double>(named) / static_cast<double>(2 * rawUnits));
    std::printf("build                 %.2f s (%.0f items/s)\n", buildSeconds,
                static_cast<double>(count) / buildSeconds);
    std::printf("full paths            %.2f s (%.0f paths/s, %.1f characters each)\n", readSeconds,
                static_cast<double>(count) / readSeconds,
                static_cast<double>(pathUnits) / static_cast<double>(count));

    list.reset();
    std::printf("after release         %zu live names, %zu name blocks\n",
                vm::NameArena().LiveNames(), vm::NameArena().BlockCount());
    return 0;
}
