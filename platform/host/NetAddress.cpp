#include "platform/NetAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace vm {

bool IsLoopbackAddress(const std::string& host) {
    if (host == "localhost")
        return true;
    in_addr a4{};
    if (inet_pton(AF_INET, host.c_str(), &a4) == 1)
        return (ntohl(a4.s_addr) >> 24) == 127;
    in6_addr a6{};
    if (inet_pton(AF_INET6, host.c_str(), &a6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&a6);
    return false;
}

} // namespace vm
