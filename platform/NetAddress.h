// Network address texts, and the options of a listening socket.
#pragma once

#include <string>

namespace vm {

// "localhost", or an IPv4 address in 127.0.0.0/8, or the IPv6 loopback address.
bool IsLoopbackAddress(const std::string& host);

// Options for a socket about to listen: the port may be taken over from closed
// connections still waiting out their time, but never shared with another listener.
void SetExclusiveListenOptions(int socket);

} // namespace vm
