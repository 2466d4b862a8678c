// Feeds captured datagrams of the input's choosing to the packet-loss-recovery socket and its repair decoder. The
// input is a run of items: a flag byte (bit 0: aim at the channel's group and stream port, bit 1: at the repair
// port), a 16-bit length and that many bytes of IPv4 datagram.
#include "network/plcsocketdelegate.h"

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::uint32_t kGroup = 0xEF010203; // 239.1.2.3
constexpr std::uint16_t kStreamPort = 1234;
constexpr std::uint16_t kRepairPort = 5400;
constexpr int kHeader = 28;

void aim(std::vector<std::uint8_t>& datagram, std::uint8_t flags) {
    if (datagram.size() < kHeader || !(flags & 3))
        return;
    for (int i = 0; i < 4; ++i)
        datagram[16 + i] = std::uint8_t(kGroup >> (24 - 8 * i));
    const std::uint16_t port = (flags & 2) ? kRepairPort : kStreamPort;
    datagram[22] = std::uint8_t(port >> 8);
    datagram[23] = std::uint8_t(port);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Kestrel::PlcSocketDelegate* delegate = [] {
        auto* made = new Kestrel::PlcSocketDelegate;
        made->createMulticastSocket(QStringLiteral("239.1.2.3"), kStreamPort, 512000); // needs privilege; else
        return made;                                                                   // group 0 and port 0
    }();
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_DGRAM, 0, fds) != 0)
        return 0;
    std::size_t at = 0;
    while (at + 3 <= size) {
        const std::uint8_t flags = data[at];
        const std::size_t length = std::size_t(data[at + 1]) << 8 | data[at + 2];
        at += 3;
        std::vector<std::uint8_t> datagram(data + at, data + std::min(size, at + length));
        at += datagram.size();
        aim(datagram, flags);
        if (::send(fds[0], datagram.data(), datagram.size(), 0) < 0)
            break;
        // As the receiving thread does: a buffer of exactly the pending size (at least one byte).
        std::vector<std::uint8_t> buffer(std::max<std::size_t>(datagram.size(), 1));
        const int r = delegate->recvfrom(fds[1], buffer.data(), int(buffer.size()));
        if (r > int(buffer.size()))
            __builtin_trap();
    }
    ::close(fds[0]);
    ::close(fds[1]);
    return 0;
}
