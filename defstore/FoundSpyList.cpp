/*
 * Keeps spy items behind one mutex and finds them by id with a binary search, for which the lookup
 * first puts the list in SpyId order. The list owns its items and hands out plain pointers. A
 * lookup may move an item to another index but not to another address, so an index taken before
 * IndexOfSpy can name a different item after it.
 */
#include "defstore/FoundSpyList.h"

#include <algorithm>

#include "platform/Exceptions.h"
#include "platform/WideSysUtils.h"

namespace vm {

int TFoundSpyList::Count() {
    const std::lock_guard<std::mutex> guard(lock_);
    return static_cast<int>(items_.size());
}

TFoundSpyItem* TFoundSpyList::Items(int index) {
    const std::lock_guard<std::mutex> guard(lock_);
    if (index < 0 || static_cast<std::size_t>(index) >= items_.size())
        throw EStringListError(u"List index out of bounds (" + WideIntToStr(index) + u")");
    return items_[static_cast<std::size_t>(index)].get();
}

int TFoundSpyList::Add(std::unique_ptr<TFoundSpyItem> item) {
    if (!item)
        throw WideException(u"TFoundSpyList.Add: no item");
    const std::lock_guard<std::mutex> guard(lock_);
    items_.push_back(std::move(item));
    return static_cast<int>(items_.size());
}

void TFoundSpyList::Clear() {
    // Declared before the guard and so destroyed after it: the items are freed once the lock is
    // released.
    std::vector<std::unique_ptr<TFoundSpyItem>> items;
    const std::lock_guard<std::mutex> guard(lock_);
    items.swap(items_);
}

int TFoundSpyList::IndexOfSpy(std::uint32_t spyId) {
    const std::lock_guard<std::mutex> guard(lock_);
    if (needsSort_)
        std::stable_sort(items_.begin(), items_.end(),
                         [](const auto& a, const auto& b) { return a->SpyId < b->SpyId; });
    int lo = 0;
    int hi = static_cast<int>(items_.size()) - 1;
    while (lo <= hi) {
        const int mid = lo + (hi - lo) / 2;
        const std::uint32_t id = items_[static_cast<std::size_t>(mid)]->SpyId;
        // With duplicate ids the first probe that hits wins: ids 5, 5, 5 give index 1, not 0.
        if (id == spyId)
            return mid;
        if (spyId < id)
            hi = mid - 1;
        else
            lo = mid + 1;
    }
    return -1;
}

} // namespace vm
