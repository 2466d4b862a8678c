#pragma once
// The sending side of the multicast benchmarks.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

namespace Kestrel {
namespace Bench {

/// A UDP socket for sending to `group`:`port`, with multicast loop-back on (the private network carries the groups
/// on lo); `to` gets the destination. The descriptor, or -1.
inline int openMulticastSender(const char* group, std::uint16_t port, sockaddr_in* to) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const unsigned char loop = 1;
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
    *to = sockaddr_in{};
    to->sin_family = AF_INET;
    to->sin_port = htons(port);
    inet_pton(AF_INET, group, &to->sin_addr);
    return fd;
}

} // namespace Bench
} // namespace Kestrel
