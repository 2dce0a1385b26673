// A provider with one name index over the name texts (cookieName, fileName) of its records, for the
// stages that look a record up by a file or cookie name.
#pragma once

#include <memory>
#include <string>

#include "defstore/TraceBaseProvider.h"

namespace vm {

class TWideCacheStringList;

class TTraceNamedProvider : public TTraceBaseProvider {
public:
    TTraceNamedProvider(TDefFile& owner, std::uint32_t recordSize, std::u16string name);
    ~TTraceNamedProvider() override;

    // The record whose name text is the text, letter case ignored; -1 when none is.
    // Where several share it, the first of them. Builds the index after a change.
    int FindByName(const std::u16string& text);

private:
    // The index lives in a temporary file: object = record index.
    std::unique_ptr<TWideCacheStringList> names_;
};

} // namespace vm
