/*
 * Stores found traces in lists that each guard their items with a mutex of their own. The lock is
 * held only while a method runs, so Count followed by Items is two separate steps, and the pointer
 * Items returns is used without the lock and dangles after Clear.
 */
#include "defstore/FoundTraceList.h"

#include "platform/Exceptions.h"
#include "platform/Unicode.h"
#include "platform/WideSysUtils.h"

namespace vm {

namespace {

// ExtraCount of a file or registry item; a negative count (never set so) adds nothing.
template <class TItem>
std::int64_t ItemsAndExtras(const std::vector<std::unique_ptr<TFoundTraceItem>>& items) {
    // Each item counts once, plus its extras: three items with ExtraCount 0, 4 and -1 give 3 + 4 =
    // 7. The callers hold the lock.
    std::int64_t total = static_cast<std::int64_t>(items.size());
    for (const auto& item : items)
        if (const auto* typed = dynamic_cast<const TItem*>(item.get());
            typed && typed->ExtraCount > 0)
            total += typed->ExtraCount;
    return total;
}

} // namespace

int TFoundTraceList::Count() {
    const std::lock_guard<std::mutex> guard(lock_);
    return static_cast<int>(items_.size());
}

std::int64_t TFoundTraceList::TotalCount() {
    // Count takes the lock itself; holding lock_ here as well would lock a non-recursive mutex
    // twice.
    return Count();
}

void TFoundTraceList::Clear() {
    std::vector<std::unique_ptr<TFoundTraceItem>> items;
    {
        const std::lock_guard<std::mutex> guard(lock_);
        items.swap(items_);
    }
    // Freed outside the lock.
}

TFoundTraceItem* TFoundTraceList::Items(int index) {
    const std::lock_guard<std::mutex> guard(lock_);
    if (index < 0 || static_cast<std::size_t>(index) >= items_.size())
        throw EStringListError(u"List index out of bounds (" + WideIntToStr(index) + u")");
    return items_[static_cast<std::size_t>(index)].get();
}

int TFoundTraceList::AddItem(std::unique_ptr<TFoundTraceItem> item) {
    // Refused here, so that readers such as IndexOfModule can dereference stored items without a
    // null check.
    if (!item)
        throw WideException(u"TFoundTraceList.Add: no item");
    const std::lock_guard<std::mutex> guard(lock_);
    items_.push_back(std::move(item));
    return static_cast<int>(items_.size());
}

std::int64_t TFoundTraceFileList::TotalCount() {
    const std::lock_guard<std::mutex> guard(lock_);
    return ItemsAndExtras<TFoundTraceFileItem>(items_);
}

std::int64_t TFoundTraceRegList::TotalCount() {
    const std::lock_guard<std::mutex> guard(lock_);
    return ItemsAndExtras<TFoundTraceRegItem>(items_);
}

int TFoundTraceMemList::IndexOfModule(std::uint32_t traceId, const std::u16string& path) {
    const std::lock_guard<std::mutex> guard(lock_);
    for (std::size_t i = 0; i < items_.size(); ++i) {
        // The cast holds because this list's public Add takes only TFoundTraceMemItem.
        const auto& item = static_cast<const TFoundTraceMemItem&>(*items_[i]);
        if (item.TraceId == traceId && SameText(item.Name, path))
            return static_cast<int>(i);
    }
    return -1;
}

} // namespace vm
