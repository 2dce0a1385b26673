// The thread-safe lists of found traces, one per kind. Stages add from their own threads
// while the client reads; a list owns its items, and an item stays valid until the list
// is cleared (nothing removes items during a sweep).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "defstore/FoundTraceCookieItem.h"
#include "defstore/FoundTraceFileItem.h"
#include "defstore/FoundTraceMemItem.h"
#include "defstore/FoundTraceRegItem.h"

namespace vm {

class TFoundTraceList {
public:
    TFoundTraceList() = default;
    virtual ~TFoundTraceList() = default;
    TFoundTraceList(const TFoundTraceList&) = delete;
    TFoundTraceList& operator=(const TFoundTraceList&) = delete;

    int Count();
    // The number of things found: the items, plus what a kind counts below them.
    virtual std::int64_t TotalCount();
    // Frees every item.
    virtual void Clear();
    // Raises "List index out of bounds (%d)" outside 0..Count-1.
    TFoundTraceItem* Items(int index);

protected:
    // Takes the item; returns Count after the addition.
    int AddItem(std::unique_ptr<TFoundTraceItem> item);

    std::mutex lock_;
    std::vector<std::unique_ptr<TFoundTraceItem>> items_;
};

// A list of one item class.
template <class TItem> class TFoundTraceListOf : public TFoundTraceList {
public:
    int Add(std::unique_ptr<TItem> item) { return AddItem(std::move(item)); }
    TItem* Items(int index) { return static_cast<TItem*>(TFoundTraceList::Items(index)); }
};

class TFoundTraceFileList : public TFoundTraceListOf<TFoundTraceFileItem> {
public:
    // Items plus their ExtraCount.
    std::int64_t TotalCount() override;
};

class TFoundTraceMemList : public TFoundTraceListOf<TFoundTraceMemItem> {
public:
    // The first item of the trace id whose Name is path (letter case ignored), or -1.
    int IndexOfModule(std::uint32_t traceId, const std::u16string& path);
};

class TFoundTraceRegList : public TFoundTraceListOf<TFoundTraceRegItem> {
public:
    // Items plus their ExtraCount.
    std::int64_t TotalCount() override;
};

class TFoundTraceCookieList : public TFoundTraceListOf<TFoundTraceCookieItem> {};

} // namespace vm
