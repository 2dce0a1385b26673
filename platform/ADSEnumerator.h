// Lists the alternate data streams of a file or folder.
#pragma once

#include <string>

#include "platform/WideClasses.h"

namespace vm {

class TADSEnumerator {
public:
    // Reads the stream names at once. Only the NT family has streams; elsewhere, and
    // when the file cannot be queried, the list stays empty.
    explicit TADSEnumerator(const std::u16string& path);

    const std::u16string& FileName() const { return fileName_; }
    // "::$DATA" for the main stream, ":name:$DATA" for a named one.
    const TWideStringList& Streams() const { return streams_; }

private:
    std::u16string fileName_;
    TWideStringList streams_;
};

} // namespace vm
