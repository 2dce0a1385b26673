// The file paths of the Browser Helper Objects registered in the target.
#pragma once

#include <string>
#include <vector>

namespace vm {

class TBHOList {
public:
    // Reads the registration key and each class's in-process server path (variables
    // expanded, at most 260 characters, cut at a zero character).
    TBHOList();
    std::vector<std::u16string> Paths;
};

} // namespace vm
