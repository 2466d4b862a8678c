#pragma once

// The peers of the soak run that the test fixtures have no form of: a TCP proxy that can be told to stall, and a
// multicast sender that loops a transport stream at its own rate.
#include <QByteArray>

#include <atomic>
#include <mutex>
#include <thread>

namespace Kestrel {
namespace TestSupport {

/// Forwards every connection to 127.0.0.2:`upstreamPort` from 127.0.0.3:`port()`, in one thread, with flow control
/// on both directions. While stalled it moves no byte in either direction but keeps the connections open, as a
/// server that stopped answering does.
class StallingProxy {
public:
    explicit StallingProxy(int upstreamPort);
    ~StallingProxy();
    StallingProxy(const StallingProxy&) = delete;
    StallingProxy& operator=(const StallingProxy&) = delete;

    int port() const { return m_port; }
    void setStalled(bool stalled) { m_stalled = stalled; }
    bool stalled() const { return m_stalled; }
    /// The connections being forwarded now.
    int connections() const { return m_connections; }

private:
    void run();

    const int m_upstreamPort;
    int m_listener = -1;
    int m_port = 0;
    int m_wake[2] = {-1, -1};
    std::atomic<bool> m_stalled{false};
    std::atomic<int> m_connections{0};
    std::thread m_thread;
};

/// Sends `ts` to a multicast group over and over, seven packets a datagram, at the rate that makes it last
/// `seconds`.
class MulticastLoop {
public:
    MulticastLoop(const QByteArray& ts, double seconds, const char* group, int port);
    ~MulticastLoop();
    MulticastLoop(const MulticastLoop&) = delete;
    MulticastLoop& operator=(const MulticastLoop&) = delete;

private:
    void run();

    const QByteArray m_ts;
    const double m_seconds;
    int m_fd = -1;
    std::atomic<bool> m_quit{false};
    std::thread m_thread;
};

} // namespace TestSupport
} // namespace Kestrel
