/*
 * Hands out room for names by moving an offset forward inside large blocks, and counts the live
 * names so that all blocks can go together. Allocate raises the count and Release lowers it; at
 * zero the map, the open block and the byte total are reset. Extent starts from a bare pointer and
 * finds the block by address. One mutex guards all this state.
 */
#include "diskenum/NameArena.h"

#include <cstring>
#include <iterator>

namespace vm {

std::uint8_t* TNameArena::Allocate(std::size_t size, const void* bytes) {
    if (size == 0)
        return nullptr;
    std::lock_guard guard(lock_);
    if (size > kBlockSize) {
        // A block of its own; the current block stays open for the names that follow.
        TBlock block{std::make_unique<std::uint8_t[]>(size), size};
        std::uint8_t* start = block.data.get();
        if (bytes != nullptr)
            std::memcpy(start, bytes, size);
        blocks_.emplace(start, std::move(block));
        ++liveNames_;
        allocated_ += size;
        return start;
    }
    // A name is never split: with 262140 bytes used, a request for 10 opens a new block and the
    // last 4 bytes stay unused. current_ may point into the map because std::map does not move its
    // nodes on insertion.
    if (current_ == nullptr || current_->used + size > kBlockSize) {
        TBlock block{std::make_unique<std::uint8_t[]>(kBlockSize), 0};
        std::uint8_t* start = block.data.get();
        current_ = &blocks_.emplace(start, std::move(block)).first->second;
    }
    std::uint8_t* name = current_->data.get() + current_->used;
    if (bytes != nullptr)
        std::memcpy(name, bytes, size);
    current_->used += size;
    ++liveNames_;
    allocated_ += size;
    return name;
}

void TNameArena::Release(const std::uint8_t*& name) {
    if (name == nullptr)
        return;
    name = nullptr;
    std::lock_guard guard(lock_);
    if (liveNames_ == 0)
        return;
    if (--liveNames_ == 0) {
        blocks_.clear();
        // current_ pointed into the map just cleared; left set, the next Allocate would use freed
        // memory.
        current_ = nullptr;
        allocated_ = 0;
    }
}

std::size_t TNameArena::Extent(const std::uint8_t* name) const {
    if (name == nullptr)
        return 0;
    std::lock_guard guard(lock_);
    // The last block starting at or before name.
    auto it = blocks_.upper_bound(name);
    if (it == blocks_.begin())
        return 0;
    it = std::prev(it);
    const std::uint8_t* start = it->first;
    const std::size_t offset = static_cast<std::size_t>(name - start);
    if (offset >= it->second.used)
        return 0;
    // With 100 bytes used and name at offset 40 the result is 60, later names included.
    return it->second.used - offset;
}

std::size_t TNameArena::LiveNames() const {
    std::lock_guard guard(lock_);
    return liveNames_;
}

std::size_t TNameArena::BlockCount() const {
    std::lock_guard guard(lock_);
    return blocks_.size();
}

std::size_t TNameArena::AllocatedBytes() const {
    std::lock_guard guard(lock_);
    return allocated_;
}

TNameArena& NameArena() {
    // Never destroyed: disk items of static lifetime may release their names late.
    static TNameArena* arena = new TNameArena;
    return *arena;
}

} // namespace vm
