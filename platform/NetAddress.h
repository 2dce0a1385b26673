// Network address texts.
#pragma once

#include <string>

namespace vm {

// "localhost", or an IPv4 address in 127.0.0.0/8, or the IPv6 loopback address.
bool IsLoopbackAddress(const std::string& host);

} // namespace vm
