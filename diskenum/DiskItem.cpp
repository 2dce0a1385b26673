/*
 * Keeps the objects of a sweep small: they come from a slab pool and their names lie compressed in
 * an arena. Below the top item no path is stored; GetFullPath rebuilds it by climbing the parent
 * links, so the ancestors must still be alive when a path is asked for. The two lists at the end
 * own their items through raw pointers and free them, while an item's links to its parent and
 * streams own nothing. The pool locks its state; the items and lists do no locking of their own.
 */
#include "diskenum/DiskItem.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <mutex>

#include "diskenum/FileNameCompressor.h"
#include "diskenum/NameArena.h"
#include "platform/Exceptions.h"

namespace vm {

namespace {

// Fixed-size slots carved from 64 KiB slabs, one free list per size (in steps of 8
// bytes). Like the name arena, the slabs go back when the last item is freed. Under
// AddressSanitizer items come from the general heap, so that it still sees their lifetime.
class TItemPool {
public:
    static constexpr std::size_t kSlabSize = 65536;
    static constexpr std::size_t kLargestSlot = 128;

    void* Allocate(std::size_t size) {
        // A 28-byte request becomes a 32-byte slot and uses free list 4.
        const std::size_t slot = SlotSize(size);
        if (!Pooled(slot))
            return ::operator new(size);
        std::lock_guard guard(lock_);
        void*& head = free_[slot / 8];
        void* item;
        if (head != nullptr) {
            item = head;
            // A free slot holds the address of the next free one in its own first bytes, so the
            // lists need no memory of their own.
            head = *static_cast<void**>(head);
        } else {
            // A slot never spans two slabs: cut into 24-byte slots, a slab gives 2730 (65520
            // bytes) and its last 16 bytes stay unused.
            if (slabs_.empty() || cursor_ + slot > kSlabSize) {
                slabs_.push_back(std::make_unique_for_overwrite<std::byte[]>(kSlabSize));
                cursor_ = 0;
            }
            item = slabs_.back().get() + cursor_;
            cursor_ += slot;
        }
        // Counted after the slab allocation, which may throw; a failure counted earlier would keep
        // live_ from returning to zero.
        ++live_;
        return item;
    }

    // The size must be the one Allocate got, as it selects the heap or the free list. The virtual
    // destructor makes delete pass the size of the real type.
    void Release(void* item, std::size_t size) noexcept {
        const std::size_t slot = SlotSize(size);
        if (!Pooled(slot)) {
            ::operator delete(item);
            return;
        }
        std::lock_guard guard(lock_);
        // The free lists and the cursor refer to the slabs, so all three are reset together. The
        // item's own slot is gone by then and must not be linked into a list.
        if (--live_ == 0) {
            slabs_.clear();
            free_.fill(nullptr);
            cursor_ = 0;
            return;
        }
        void*& head = free_[slot / 8];
        *static_cast<void**>(item) = head;
        head = item;
    }

private:
    static std::size_t SlotSize(std::size_t size) { return (size + 7) & ~std::size_t{7}; }
    static bool Pooled(std::size_t slot) {
#if defined(__SANITIZE_ADDRESS__)
        (void)slot;
        return false;
#else
        return slot <= kLargestSlot;
#endif
    }

    std::mutex lock_;
    std::vector<std::unique_ptr<std::byte[]>> slabs_;
    std::size_t cursor_ = 0;
    // Indexed by slot size / 8: the largest slot, 128, needs entry 16, hence the extra element.
    std::array<void*, kLargestSlot / 8 + 1> free_{};
    std::size_t live_ = 0;
};

TItemPool& ItemPool() {
    // Never destroyed: items of static lifetime may be freed late.
    static TItemPool* pool = new TItemPool;
    return *pool;
}

} // namespace

void* TDiskItem::operator new(std::size_t size) {
    return ItemPool().Allocate(size);
}

void TDiskItem::operator delete(void* item, std::size_t size) noexcept {
    ItemPool().Release(item, size);
}

TDiskItem::~TDiskItem() {
    NameArena().Release(name_);
}

TDiskItem* TDiskItem::GetParent() const {
    return reinterpret_cast<TDiskItem*>(parent_);
}

void TDiskItem::SetParent(TDiskItem* parent) {
    parent_ = reinterpret_cast<std::uintptr_t>(parent);
}

// Decompresses anew on each call; nothing is cached.
std::u16string TDiskItem::GetName() const {
    if (name_ == nullptr)
        return {};
    return FileNameCompressor().Decompress(name_);
}

void TDiskItem::SetName(std::u16string_view name) {
    NameArena().Release(name_);
    if (name.empty())
        return;
    const std::string bytes = FileNameCompressor().Compress(name);
    // Only the pointer is kept, no length, so Decompress has to find the end from the bytes
    // themselves.
    name_ = NameArena().Allocate(bytes.size(), bytes.data());
}

std::u16string TDiskItem::GetFullPath() const {
    const TDiskItem* parent = GetParent();
    if (parent == nullptr)
        return GetName();
    // Recurses up to the item without a parent: "c:", "dir" and "a.txt" give "c:\dir\a.txt".
    return parent->GetFullPath() + u'\\' + GetName();
}

// ---- MFT items ---------------------------------------------------------------------

const TMFTItemArray& TMFTItem::GetADSArray() const {
    // One shared empty array, so the returned reference stays valid after the item is gone.
    static const TMFTItemArray empty;
    return empty;
}

std::uint32_t TMFTItem::GetDataPos() const {
    return DataPos;
}

std::uint16_t TMFTItem::GetFlags() const {
    return Flags;
}

std::int32_t TMFTItem::GetFileSize() const {
    return 0;
}

void TMFTItem::SetADSArray(const TMFTItemArray&) {
    throw WideException("TMFTItem.SetADSArray: Cannot set value in this abstract class");
}

void TMFTItem::SetDataPos(std::uint32_t value) {
    DataPos = value;
}

void TMFTItem::SetFlags(std::uint16_t value) {
    Flags = value;
}

void TMFTItem::SetFielSize(std::int32_t) {
    throw WideException("TMFTItem.SetFielSize: Cannot set value in this abstract class");
}

std::int32_t TFileItem::GetFileSize() const {
    return Size;
}

void TFileItem::SetFielSize(std::int32_t value) {
    Size = value;
}

std::u16string TADSItem::GetFullPath() const {
    const TDiskItem* host = GetParent();
    if (host == nullptr)
        return u':' + GetName();
    // The host builds its part first: "c:\a.txt" with stream "s" gives "c:\a.txt:s".
    return host->GetFullPath() + u':' + GetName();
}

const TMFTItemArray& TADSFileItem::GetADSArray() const {
    return Streams;
}

void TADSFileItem::SetADSArray(const TMFTItemArray& streams) {
    Streams = streams;
}

const TMFTItemArray& TADSDirectoryItem::GetADSArray() const {
    return Streams;
}

void TADSDirectoryItem::SetADSArray(const TMFTItemArray& streams) {
    Streams = streams;
}

// ---- lists -------------------------------------------------------------------------

TDiskItemList::~TDiskItemList() {
    Clear();
}

std::size_t TDiskItemList::Add(std::unique_ptr<TDiskItem> item) {
    // The slot is made before the item is released: if growing the vector throws, the unique_ptr
    // still frees the item.
    items_.push_back(nullptr);
    items_.back() = item.release();
    return items_.size() - 1;
}

void TDiskItemList::Clear() {
    // Parents may go before their children, because an item's destructor does not follow its
    // parent link.
    for (TDiskItem* item : items_)
        delete item;
    items_.clear();
}

TMFTItemList::~TMFTItemList() {
    Clear();
}

std::size_t TMFTItemList::Add(std::unique_ptr<TMFTItem> item) {
    items_.push_back(nullptr);
    items_.back() = item.release();
    return items_.size() - 1;
}

void TMFTItemList::Resize(std::size_t count) {
    // The vector would drop raw pointers without freeing them, so the tail is deleted first. When
    // growing, the loop does not run.
    for (std::size_t i = count; i < items_.size(); ++i)
        delete items_[i];
    items_.resize(count, nullptr);
}

void TMFTItemList::Replace(std::size_t index, std::unique_ptr<TMFTItem> item) {
    // An index past the end throws here, before anything is freed; operator[] has no such check.
    TMFTItem*& slot = items_.at(index);
    delete slot;
    slot = item.release();
}

std::unique_ptr<TMFTItem> TMFTItemList::Extract(std::size_t index) {
    TMFTItem*& slot = items_.at(index);
    std::unique_ptr<TMFTItem> item(slot);
    // Emptied, not erased, so that the other items keep their indexes and Clear does not free this
    // one again.
    slot = nullptr;
    return item;
}

void TMFTItemList::Pack() {
    // Later items move down, so an index no longer equals the record number after this.
    std::erase(items_, nullptr);
}

void TMFTItemList::SortByDataPos() {
    std::stable_sort(items_.begin(), items_.end(), [](const TMFTItem* a, const TMFTItem* b) {
        // An empty slot ranks after every item and equal to another empty one: 30, empty, 10
        // becomes 10, 30, empty.
        if (a == nullptr || b == nullptr)
            return a != nullptr && b == nullptr;
        return a->GetDataPos() < b->GetDataPos();
    });
}

void TMFTItemList::Clear() {
    for (TMFTItem* item : items_)
        delete item;
    items_.clear();
}

} // namespace vm
