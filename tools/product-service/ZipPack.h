// A zip archive built in memory.
#pragma once

#include <stdexcept>
#include <string>

namespace psvc {

class ZipError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An archive holding one deflated entry called name with the given content.
std::string ZipOneFile(const std::string& name, const std::string& content);

} // namespace psvc
