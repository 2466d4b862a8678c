/*
 * Runs two peers for the soak test, each on a thread that its constructor starts and its
 * destructor joins. The proxy's thread owns the list of connections and moves bytes with one poll
 * loop; the test's thread reaches it only through the atomic stall flag, the atomic connection
 * count and a wake pipe that ends the loop. The multicast sender cuts its stream into equal
 * datagrams and paces them by absolute deadlines on the steady clock.
 */
#include "soakservers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

namespace Kestrel {
namespace TestSupport {

namespace {

// `port` is in host order and is swapped here; `ip` must be a dotted IPv4 address, as inet_pton
// resolves no names.
sockaddr_in address(const char* ip, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(quint16(port));
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

/// One direction of a proxied connection: bytes read from `from` wait in `pending` until `to` takes them.
struct Flow {
    // The two flows of a connection hold the same two descriptors, swapped, so closing those of
    // one flow closes the connection.
    int from;
    int to;
    QByteArray pending;
};

} // namespace

StallingProxy::StallingProxy(int upstreamPort)
    : m_upstreamPort(upstreamPort) {
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Port 0 lets the kernel pick a free port, which getsockname reads back below.
    sockaddr_in a = address("127.0.0.3", 0);
    ::bind(m_listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(m_listener, 16);
    socklen_t length = sizeof a;
    ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&a), &length);
    m_port = ntohs(a.sin_port);
    if (::pipe2(m_wake, O_CLOEXEC) != 0)
        m_wake[0] = m_wake[1] = -1;
    // Started last, because run() uses the listener and the wake pipe at once.
    m_thread = std::thread([this] { run(); });
}

StallingProxy::~StallingProxy() {
    // The byte makes the pipe readable, which ends the loop in run(). The descriptors are closed
    // only after the join, since the thread still polls them until then.
    const char quit = 'q';
    (void)!::write(m_wake[1], &quit, 1);
    m_thread.join();
    ::close(m_listener);
    ::close(m_wake[0]);
    ::close(m_wake[1]);
}

void StallingProxy::run() {
    std::vector<Flow> flows; // a connection is two neighbouring flows, client first
    for (;;) {
        // Rebuilt each round: slot 0 is the wake pipe, slot 1 the listener, and slot i belongs to
        // flow i - 2.
        std::vector<pollfd> fds{{m_wake[0], POLLIN, 0}, {m_listener, POLLIN, 0}};
        // Read once, so that the poll list and the timeout of a round agree.
        const bool stalled = m_stalled;
        if (!stalled) {
            // A flow waits either to read or to write. Nothing more is read while bytes are
            // pending, so a slow receiver holds back the sender through TCP.
            for (const Flow& f : flows)
                fds.push_back(f.pending.isEmpty() ? pollfd{f.from, POLLIN, 0} : pollfd{f.to, POLLOUT, 0});
        }
        // A stall is lifted from the test's thread: look again soon.
        if (::poll(fds.data(), nfds_t(fds.size()), stalled ? 50 : 200) < 0)
            continue;
        if (fds[0].revents)
            break;
        // The listener is polled during a stall too: new connections are still opened upstream,
        // but their bytes wait.
        if (fds[1].revents & POLLIN) {
            const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const sockaddr_in to = address("127.0.0.2", m_upstreamPort);
            if (client >= 0 && ::connect(upstream, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
                flows.push_back({client, upstream, {}});
                flows.push_back({upstream, client, {}});
            } else {
                // The server is down: the client sees its connection refused as a closed one.
                ::close(client);
                ::close(upstream);
            }
        }
        // Sized after the accept, so a new pair has its entry, while the loop below stops at
        // fds.size() and first serves that pair next round.
        std::vector<bool> broken(flows.size() / 2, false);
        for (std::size_t i = 2; i < fds.size(); ++i) {
            Flow& f = flows[i - 2];
            if (!fds[i].revents)
                continue;
            if (f.pending.isEmpty()) {
                char buffer[16 * 1024];
                const ssize_t n = ::read(f.from, buffer, sizeof buffer);
                // End of stream (0) and an error both end the whole connection, not just this
                // direction.
                if (n <= 0)
                    broken[(i - 2) / 2] = true;
                else
                    f.pending = QByteArray(buffer, int(n));
            } else {
                // MSG_NOSIGNAL turns a send to a closed peer into an error instead of a SIGPIPE
                // that would kill the test process.
                const ssize_t n = ::send(f.to, f.pending.constData(), std::size_t(f.pending.size()), MSG_NOSIGNAL);
                if (n < 0)
                    broken[(i - 2) / 2] = true;
                else
                    f.pending.remove(0, int(n));
            }
        }
        // Backwards, so that erasing a pair leaves the lower indexes valid: with pairs 0 and 2
        // broken, flows 4 and 5 go first, then 0 and 1.
        for (std::size_t c = broken.size(); c-- > 0;) {
            if (!broken[c])
                continue;
            ::close(flows[2 * c].from);
            ::close(flows[2 * c].to);
            flows.erase(flows.begin() + std::ptrdiff_t(2 * c), flows.begin() + std::ptrdiff_t(2 * c + 2));
        }
        m_connections = int(flows.size() / 2);
    }
    for (std::size_t c = 0; c < flows.size(); c += 2) {
        ::close(flows[c].from);
        ::close(flows[c].to);
    }
}

MulticastLoop::MulticastLoop(const QByteArray& ts, double seconds, const char* group, int port)
    : m_ts(ts)
    , m_seconds(seconds) {
    m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in from = address("127.0.0.1", 0);
    ::bind(m_fd, reinterpret_cast<const sockaddr*>(&from), sizeof from);
    // Connecting a UDP socket sends nothing; it fixes the destination so that run() can use plain
    // send().
    const sockaddr_in to = address(group, port);
    ::connect(m_fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    m_thread = std::thread([this] { run(); });
}

MulticastLoop::~MulticastLoop() {
    // run() checks the flag once per datagram, so the join may wait out the current interval.
    m_quit = true;
    m_thread.join();
    ::close(m_fd);
}

void MulticastLoop::run() {
    constexpr int kDatagram = 7 * 188;
    // A tail shorter than 1316 bytes is never sent: 3000 bytes give two datagrams and leave out
    // 368 bytes.
    const int datagrams = m_ts.size() / kDatagram;
    // Also keeps the division and the modulo below from having a zero divisor.
    if (datagrams == 0)
        return;
    const auto interval = std::chrono::duration<double>(m_seconds / datagrams);
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; !m_quit; i = (i + 1) % datagrams) {
        (void)!::send(m_fd, m_ts.constData() + i * kDatagram, kDatagram, 0);
        // Counted from the previous deadline, not from now, so late wake-ups don't add up: 100
        // datagrams over 2 seconds stay on a 20 ms grid.
        next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval);
        std::this_thread::sleep_until(next);
    }
}

} // namespace TestSupport
} // namespace Kestrel
