// Cookies (section type 4): a spy's tracking cookie by its file name (field 2).
#pragma once

#include "defstore/TraceItem.h"
#include "defstore/TraceNamedProvider.h"

namespace vm {

class TTraceCookieItem : public TTraceItem {
public:
    TTraceCookieItem(TDefFile& file, int index)
        : TTraceItem("TTraceCookieItem", kItemKindCookie, file, ttCookie, index) {}
};

class TTraceCookieProvider : public TTraceNamedProvider {
public:
    using TTraceNamedProvider::TTraceNamedProvider;
    std::unique_ptr<TTraceItem> CreateItem(int index) override { return NewItem(index); }
    std::unique_ptr<TTraceCookieItem> NewItem(int index) {
        return std::make_unique<TTraceCookieItem>(DefFile(), index);
    }
};

} // namespace vm
