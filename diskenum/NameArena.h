// The name arena: the compressed names of all disk items of the process, packed into
// 256 KiB blocks with no per-name header. Single names are never freed; the blocks go
// when the last live name is released, that is when the last enumerator is gone.
// Thread-safe: several enumerators may allocate and release at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace vm {

class TNameArena {
public:
    static constexpr std::size_t kBlockSize = 262144;

    TNameArena() = default;
    TNameArena(const TNameArena&) = delete;
    TNameArena& operator=(const TNameArena&) = delete;

    // Room for size bytes; nullptr for size 0. Counts one live name. A request larger
    // than a block gets a block of its own. With bytes, they are copied in before the
    // lock is let go: a reader bounded by Extent may look at the bytes after its own name,
    // and must never see them being written.
    std::uint8_t* Allocate(std::size_t size, const void* bytes = nullptr);
    // Forgets one live name and clears name; when none is left every block is freed.
    // A null name is ignored.
    void Release(const std::uint8_t*& name);

    // The number of bytes handed out from name to the end of what was allocated in its
    // block; 0 when name lies in no block. Decoding uses it as its bound.
    std::size_t Extent(const std::uint8_t* name) const;

    std::size_t LiveNames() const;
    std::size_t BlockCount() const;
    // Bytes handed out to live names since the blocks were last freed.
    std::size_t AllocatedBytes() const;

private:
    struct TBlock {
        std::unique_ptr<std::uint8_t[]> data;
        std::size_t used = 0;
    };

    mutable std::mutex lock_;
    // Keyed by the start address, so that the block of a name is found by address.
    std::map<const std::uint8_t*, TBlock> blocks_;
    TBlock* current_ = nullptr;
    std::size_t liveNames_ = 0;
    std::size_t allocated_ = 0;
};

// The one arena of the process.
TNameArena& NameArena();

} // namespace vm
