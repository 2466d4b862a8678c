// A live channel at 100 Mbit/s into the multicast injector on loopback: every datagram must reach the
// transport-stream layer, and once settled nothing is allocated per datagram. Then many channel changes, each a new
// injector that receives a little and is stopped, with the resident memory after the first tenth and at the end.
// Arguments: seconds at 100 Mbit/s (30 by default), channel changes (500 by default).
#include "allocationcount.h"
#include "network/injectormulticast.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QUrl>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

namespace {

using namespace Kestrel;

constexpr quint16 kPort = 5010;
constexpr int kDatagram = 7 * 188;
constexpr long kBitsPerSecond = 100L * 1000 * 1000;

/// Counts what reaches the transport-stream layer instead of demultiplexing it.
class CountingMulticast : public InjectorMulticast {
public:
    CountingMulticast()
        : InjectorMulticast(nullptr, false, QString(), 0) {}
    ~CountingMulticast() override { stop(); }
    std::atomic<qint64> bytes{0};

protected:
    bool processData(unsigned char*, unsigned int size) override {
        bytes.fetch_add(size, std::memory_order_relaxed);
        return true;
    }
};

/// Datagrams of seven null transport packets to one port of the loopback.
class Sender {
public:
    explicit Sender(quint16 port) {
        m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        m_to.sin_family = AF_INET;
        m_to.sin_port = htons(port);
        m_to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::memset(m_datagram, 0xFF, sizeof m_datagram);
        for (int at = 0; at < kDatagram; at += 188)
            m_datagram[at] = 0x47;
    }
    ~Sender() { ::close(m_fd); }
    void send() {
        ::sendto(m_fd, m_datagram, sizeof m_datagram, 0, reinterpret_cast<const sockaddr*>(&m_to), sizeof m_to);
    }

private:
    int m_fd = -1;
    sockaddr_in m_to{};
    unsigned char m_datagram[kDatagram];
};

/// Sends `seconds` of datagrams to the loopback, paced every millisecond.
long send(int seconds) {
    Sender sender(kPort);
    const long perSecond = kBitsPerSecond / (8 * kDatagram);
    timespec tick{};
    clock_gettime(CLOCK_MONOTONIC, &tick);
    long sent = 0;
    for (long ms = 0; ms < seconds * 1000L; ++ms) {
        const long due = perSecond * (ms + 1) / 1000;
        for (; sent < due; ++sent)
            sender.send();
        tick.tv_nsec += 1000000;
        if (tick.tv_nsec >= 1000000000) {
            tick.tv_nsec -= 1000000000;
            ++tick.tv_sec;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &tick, nullptr);
    }
    return sent;
}

void spin(int ms) {
    timespec end{};
    clock_gettime(CLOCK_MONOTONIC, &end);
    const long long until = end.tv_sec * 1000LL + end.tv_nsec / 1000000 + ms;
    for (;;) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec * 1000LL + now.tv_nsec / 1000000 >= until)
            return;
    }
}

/// Resident memory in KiB.
long residentKiB() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    }
    return -1;
}

/// `changes` channel changes between two ports, each a new injector that receives two chunks and is stopped.
/// Returns false when a channel did not deliver them.
bool changeChannels(int changes) {
    // Two whole chunks, each handed on as the next datagram arrives; the one after them waits for a quiet socket.
    constexpr int kDatagrams = 48;
    long settled = 0;
    for (int change = 0; change < changes; ++change) {
        const quint16 port = quint16(kPort + 1 + change % 2);
        CountingMulticast injector;
        if (!injector.start(QUrl(QStringLiteral("udp://0.0.0.0:%1").arg(port)), 0.0, 0xFFFF, 0xFFFF))
            return false;
        Sender sender(port);
        for (int n = 0; n <= kDatagrams; ++n)
            sender.send();
        for (int waited = 0; injector.bytes.load() < kDatagrams * kDatagram && waited < 200; ++waited)
            spin(10);
        if (injector.bytes.load() < kDatagrams * kDatagram)
            return false;
        injector.stop();
        if (change + 1 == changes / 10)
            settled = residentKiB();
    }
    const long last = residentKiB();
    std::printf("%d channel changes: resident %ld KiB after %d, %ld KiB at the end (%+ld KiB)\n", changes, settled,
                changes / 10, last, last - settled);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    // The library's files go to a board root of its own, never to this machine's.
    QTemporaryDir board;
    if (qEnvironmentVariableIsEmpty("KESTREL_BOARD_ROOT"))
        qputenv("KESTREL_BOARD_ROOT", QFile::encodeName(board.path()));
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 30;
    const int changes = argc > 2 ? std::max(10, std::atoi(argv[2])) : 500;
    CountingMulticast injector;
    if (!injector.start(QUrl(QStringLiteral("udp://0.0.0.0:%1").arg(kPort)), 0.0, 0xFFFF, 0xFFFF)) {
        std::fprintf(stderr, "cannot receive on port %d\n", kPort);
        return 1;
    }
    // The first second settles the chunk pool; allocations are counted over the rest.
    long sent = 0;
    std::thread warmUp([&] { sent += send(1); });
    spin(1100);
    warmUp.join();
    const long before = allocationCount();
    std::thread run([&] { sent += send(seconds - 1); });
    spin((seconds - 1) * 1000 + 1500);
    run.join();
    const long allocations = allocationCount() - before;
    const qint64 expected = qint64(sent) * kDatagram;
    const qint64 received = injector.bytes.load();
    injector.stop();
    std::printf("%d s at %ld Mbit/s: %ld datagrams sent, %lld lost, %ld allocations once settled (%.4f per datagram)\n",
                seconds, kBitsPerSecond / 1000000, sent, static_cast<long long>((expected - received) / kDatagram),
                allocations, double(allocations) / double(sent));
    if (received != expected)
        return 2;
    if (!changeChannels(changes)) {
        std::fprintf(stderr, "a channel did not deliver its datagrams\n");
        return 3;
    }
    return 0;
}
