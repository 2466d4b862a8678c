#pragma once

#include <QByteArray>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace Kestrel {
namespace TestSupport {

/// A multicast head end: sends a transport stream to `group`:`port` in datagrams of seven packets at a constant rate,
/// from a thread of its own, until it ends or the sender is destroyed. It may fall silent for a while and then go on
/// with the next datagram, its time stamps continuous, as a head end that stalls does.
class RealTimeSender {
public:
    static constexpr int kDatagramBytes = 7 * 188;

    RealTimeSender(const QByteArray& ts, const char* group, quint16 port, qint64 bitsPerSecond)
        : m_group(group)
        , m_port(port)
        , m_bitsPerSecond(bitsPerSecond)
        , m_thread([this, ts] { run(ts); }) {}
    ~RealTimeSender() {
        m_stop = true;
        m_thread.join();
    }
    RealTimeSender(const RealTimeSender&) = delete;
    RealTimeSender& operator=(const RealTimeSender&) = delete;

    /// Sends nothing for `ms` from the next datagram on; the stream goes on afterwards where it stood.
    void fallSilent(int ms) { m_silenceMs = ms; }

private:
    void run(const QByteArray& ts) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(m_port);
        ::inet_pton(AF_INET, m_group, &to.sin_addr);
        auto start = std::chrono::steady_clock::now();
        const auto perDatagram = std::chrono::nanoseconds(qint64(kDatagramBytes) * 8 * 1000000000 / m_bitsPerSecond);
        qint64 n = 0;
        for (qint64 at = 0; at + kDatagramBytes <= ts.size() && !m_stop; at += kDatagramBytes, ++n) {
            if (const int silence = m_silenceMs.exchange(0)) {
                const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(silence);
                while (!m_stop && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                start += std::chrono::milliseconds(silence);
            }
            std::this_thread::sleep_until(start + n * perDatagram);
            ::sendto(fd, ts.constData() + at, kDatagramBytes, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        }
        ::close(fd);
    }

    const char* const m_group;
    const quint16 m_port;
    const qint64 m_bitsPerSecond;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_silenceMs{0};
    std::thread m_thread;
};

} // namespace TestSupport
} // namespace Kestrel
