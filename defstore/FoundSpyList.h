// The spies of every found trace, each once, with the label the report shows.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vm {

class TFoundSpyItem {
public:
    TFoundSpyItem() = default;
    TFoundSpyItem(std::uint32_t spyId, std::u16string spyLabel)
        : SpyId(spyId), SpyLabel(std::move(spyLabel)) {}

    std::uint32_t SpyId = 0;
    std::u16string SpyLabel;
};

class TFoundSpyList {
public:
    TFoundSpyList() = default;
    TFoundSpyList(const TFoundSpyList&) = delete;
    TFoundSpyList& operator=(const TFoundSpyList&) = delete;

    int Count();
    // Raises "List index out of bounds (%d)" outside 0..Count-1.
    TFoundSpyItem* Items(int index);
    // Takes the item; returns Count after the addition.
    int Add(std::unique_ptr<TFoundSpyItem> item);
    void Clear();
    // Sorts the items by SpyId (stable) and finds one with the id; -1 when none has it.
    int IndexOfSpy(std::uint32_t spyId);
    bool NeedsSort() const { return needsSort_; }

private:
    std::mutex lock_;
    std::vector<std::unique_ptr<TFoundSpyItem>> items_;
    // Items can be added between two lookups, so every lookup sorts.
    bool needsSort_ = true;
};

} // namespace vm
