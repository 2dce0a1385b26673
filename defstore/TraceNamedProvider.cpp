#include "defstore/TraceNamedProvider.h"

#include <cstdint>
#include <vector>

#include "defstore/TraceItem.h"
#include "platform/WideCacheStringList.h"
#include "platform/WideSysUtils.h"

namespace vm {

namespace {

// Cookie and LSP records, the two named kinds, keep their name at one position.
static_assert(fields::Cookie::CookieName == fields::Lsp::FileName);
constexpr int kNameField = fields::Cookie::CookieName;

} // namespace

TTraceNamedProvider::TTraceNamedProvider(TDefFile& owner, std::uint32_t recordSize,
                                         std::u16string name)
    : TTraceBaseProvider(owner, recordSize, std::move(name)),
      names_(std::make_unique<TWideCacheStringList>()) {}

TTraceNamedProvider::~TTraceNamedProvider() = default;

int TTraceNamedProvider::FindByName(const std::u16string& text) {
    const std::lock_guard<std::recursive_mutex> guard(Lock());
    if (!indexesValid_) {
        const int count = Count();
        std::vector<TWideCacheStringList::TEntry> entries;
        entries.reserve(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i)
            entries.push_back({CreateItem(i)->Text(kNameField),
                               reinterpret_cast<void*>(static_cast<std::uintptr_t>(i))});
        // Sorted in memory, written once. Stable: of records sharing a name the first
        // stays first.
        names_->AssignSorted(std::move(entries));
        indexesValid_ = true;
    }
    // The index ignores letter case, so a definition written in capitals matches the
    // lower-cased names the stages see.
    int at = 0;
    if (!names_->Find(WideLowerCase(text), at))
        return -1;
    return static_cast<int>(reinterpret_cast<std::uintptr_t>(names_->GetObject(at)));
}

} // namespace vm
