// A channel with its repair flow played end to end: the test sends both flows with a raw socket that chooses the
// IP identification of every datagram (the sequence number the repair uses) and leaves gaps, across the 16-bit
// wrap; the loopback of the private network brings them to the injector's packet-loss-recovery socket.
#include "netfixtures.h"
#include "network/injectormulticast.h"
#include "network/plcsocketdelegate.h"

#include "fec_encoder.h"
#include "kestrel/settings.h"
#include "raptor_core.h"
#include "support/privatenetwork.h"
#include "support/wait.h"

#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace Kestrel;
using Kestrel::TestSupport::CapturingMulticast;
using Kestrel::TestSupport::ipv4Udp;
using Kestrel::TestSupport::numberedPackets;
using Kestrel::TestSupport::waitFor;

namespace {

constexpr quint16 kPort = 5006;
constexpr quint16 kRepairPort = 5400;
const char* const kGroup = "239.255.20.1";
constexpr int kSymbols = int(FEC_BLOCK_SYMBOLS);
constexpr int kSymbolSize = int(FEC_SYMBOL_SIZE);
constexpr int kRepairPerBlock = 16;

/// Seven transport packets that say which datagram they are.
QByteArray sourcePayload(quint32 n) {
    return numberedPackets(n * 7, 7);
}

/// Sends IPv4/UDP datagrams whose header the test writes.
class RawSender {
public:
    RawSender() {
        m_fd = ::socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
        const int on = 1;
        ::setsockopt(m_fd, IPPROTO_IP, IP_HDRINCL, &on, sizeof on);
        ::inet_pton(AF_INET, kGroup, &m_group);
    }
    ~RawSender() { ::close(m_fd); }
    bool isValid() const { return m_fd >= 0; }

    void send(quint16 id, quint16 port, const QByteArray& payload) {
        waitForRoom();
        const QByteArray p = ipv4Udp(id, INADDR_LOOPBACK, ntohl(m_group.s_addr), port, payload);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr = m_group;
        ASSERT_EQ(::sendto(m_fd, p.constData(), std::size_t(p.size()), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  p.size());
        // A little pacing keeps the burst within the socket buffers.
        QThread::usleep(50);
    }

private:
    /// Bytes waiting in the fullest capture socket (a raw socket for UDP) of this private network.
    static long captureQueue() {
        QFile table(QStringLiteral("/proc/net/raw"));
        if (!table.open(QIODevice::ReadOnly))
            return 0;
        long fullest = 0;
        // Fields: slot, local address:protocol, remote address, state, send queue:receive queue (hex), ...
        for (const QByteArray& line : table.readAll().split('\n')) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            if (fields.size() > 4 && fields[1].endsWith(":0011"))
                fullest = std::max(fullest, fields[4].mid(fields[4].indexOf(':') + 1).toLong(nullptr, 16));
        }
        return fullest;
    }
    /// Waits while the capture socket is more than a quarter full: on a busy machine the receiving thread may not
    /// run for a while, and the kernel would drop datagrams the test does not mean to lose. A receiver that takes
    /// nothing for seconds is waited for no more.
    void waitForRoom() {
        constexpr long kRoom = 128 * 1024;
        if (m_receiverStuck)
            return;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (captureQueue() > kRoom) {
            if (std::chrono::steady_clock::now() > deadline) {
                m_receiverStuck = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    int m_fd = -1;
    in_addr m_group{};
    bool m_receiverStuck = false;
};

struct Played {
    QByteArray sent;     ///< every source payload in order
    QByteArray received; ///< what reached the transport-stream layer
};

/// Plays `blocks` blocks from sequence number `first` (a multiple of 128), dropping the sources that `lost` names
/// and sending `repair` repair symbols after each of the first `repairedBlocks` blocks; `gap` passes after each
/// block.
template <typename Lost>
Played play(CapturingMulticast& injector, const QUrl& url, int blocks, quint16 first, Lost lost, int repair,
            int repairedBlocks = std::numeric_limits<int>::max(),
            std::chrono::milliseconds gap = std::chrono::milliseconds(0)) {
    Played run;
    EXPECT_TRUE(injector.start(url, 0.0, 0xFFFF, 0xFFFF));
    RawSender sender;
    EXPECT_TRUE(sender.isValid());
    quint32 n = 0;
    for (int b = 0; b < blocks; ++b) {
        const quint16 base = quint16(first + b * kSymbols);
        QByteArray block;
        for (int i = 0; i < kSymbols; ++i, ++n) {
            const QByteArray payload = sourcePayload(n);
            block += payload;
            run.sent += payload;
            // The kernel replaces an identification of 0: that datagram is left for the repair to restore.
            const quint16 sequence = quint16(base + i);
            if (!lost(n) && sequence != 0)
                sender.send(sequence, kPort, payload);
        }
        if (repair > 0 && b < repairedBlocks) {
            QByteArray symbols(repair * int(FEC_REPAIR_HEADER_SIZE + FEC_SYMBOL_SIZE), '\0');
            EXPECT_EQ(fecEncodeRepair(reinterpret_cast<const unsigned char*>(block.constData()), base, 128,
                                      unsigned(repair), reinterpret_cast<unsigned char*>(symbols.data())),
                      0);
            for (int r = 0; r < repair; ++r)
                sender.send(quint16(0x4000 + r), kRepairPort,
                            symbols.mid(r * int(FEC_REPAIR_HEADER_SIZE + FEC_SYMBOL_SIZE),
                                        int(FEC_REPAIR_HEADER_SIZE + FEC_SYMBOL_SIZE)));
        }
        std::this_thread::sleep_for(gap);
    }
    // What was repaired comes out as later datagrams arrive, and the last block once the flow has gone quiet: wait
    // until the flow has settled.
    const QByteArray last = sourcePayload(n - 1);
    waitFor([&] { return injector.received().contains(last); }, std::chrono::seconds(5));
    run.received = injector.received();
    injector.stop();
    return run;
}

/// From the first whole block on (the first one only reveals the repair flow), at least `blocks` blocks arrive
/// complete, once and in order.
void expectRepairedFromSecondBlock(const Played& run, int blocks) {
    const QByteArray fromSecondBlock = run.sent.mid(kSymbols * kSymbolSize);
    const int at = run.received.indexOf(fromSecondBlock.left(kSymbolSize));
    ASSERT_GE(at, 0);
    const QByteArray tail = run.received.mid(at);
    ASSERT_GE(tail.size(), blocks * kSymbols * kSymbolSize);
    EXPECT_TRUE(fromSecondBlock.startsWith(tail));
}

bool fivePercent(quint32 n) {
    return n % 20 == 7;
}

} // namespace

class RepairPlay : public ::testing::Test {
protected:
    void SetUp() override {
        if (!TestSupport::inPrivateNetwork())
            GTEST_SKIP() << "no private network";
        Settings::instance()->enableRaptorFec(true);
    }
    const QUrl url{QStringLiteral("igmp://%1:%2?plc_url=repair").arg(QLatin1String(kGroup)).arg(kPort)};
};

TEST_F(RepairPlay, RepairedStreamEqualsTheSentOneAcrossTheSequenceWrap) {
    CapturingMulticast injector;
    const Played run = play(injector, url, 8, quint16(65536 - 3 * kSymbols), fivePercent, kRepairPerBlock);
    expectRepairedFromSecondBlock(run, 5);
}

namespace {

/// Datagrams for another port, every 10 ms until destroyed: the capture socket sees all of a host's UDP traffic.
class OtherTraffic {
public:
    OtherTraffic()
        : m_thread([this] { run(); }) {}
    ~OtherTraffic() {
        m_stop = true;
        m_thread.join();
    }

private:
    void run() {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(9999);
        const char datagram[100] = {};
        while (!m_stop) {
            ::sendto(fd, datagram, sizeof datagram, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::close(fd);
    }

    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace

// The flow ends: its last block, which no later block releases, comes out repaired once the flow is quiet, also
// while other traffic keeps the capture socket busy.
TEST_F(RepairPlay, TheLastBlockComesOutRepairedWhenTheFlowGoesQuiet) {
    for (const bool otherTraffic : {false, true}) {
        SCOPED_TRACE(otherTraffic ? "other traffic goes on" : "the network is quiet");
        std::unique_ptr<OtherTraffic> traffic(otherTraffic ? new OtherTraffic : nullptr);
        CapturingMulticast injector;
        const Played run = play(injector, url, 3, 0, fivePercent, kRepairPerBlock);
        EXPECT_TRUE(run.received.endsWith(run.sent.mid(kSymbols * kSymbolSize)));
    }
}

// The repair flow ends while the channel goes on: the block that waits for its repair goes out without it after
// two more blocks, and what is held when the repair flow is given up goes out before the channel passes through
// again. Every datagram that came is played, in order; only the lost ones of the blocks without repair are missing.
TEST_F(RepairPlay, WhenTheRepairFlowEndsEveryDatagramThatCameIsPlayed) {
    CapturingMulticast injector;
    const int blocks = 20, repairedBlocks = 3; // 17 blocks 200 ms apart: the repair flow is given up on the way
    const Played run = play(injector, url, blocks, kSymbols, fivePercent, kRepairPerBlock, repairedBlocks,
                            std::chrono::milliseconds(200));
    QByteArray came;
    for (quint32 n = kSymbols; n < quint32(blocks * kSymbols); ++n) {
        if (n < quint32(repairedBlocks * kSymbols) || !fivePercent(n))
            came += sourcePayload(n);
    }
    EXPECT_TRUE(run.received.endsWith(came));
}

TEST_F(RepairPlay, WithoutRepairTheSameLossLeavesGaps) {
    const QUrl plain(QStringLiteral("igmp://%1:%2").arg(QLatin1String(kGroup)).arg(kPort));
    Settings::instance()->enableRaptorFec(false);
    CapturingMulticast live;
    const Played run = play(live, plain, 3, 0, fivePercent, 0);
    EXPECT_FALSE(run.received.contains(sourcePayload(7)));
    EXPECT_TRUE(run.received.contains(sourcePayload(8)));
}

TEST_F(RepairPlay, TooMuchLossGivesTheReceivedDatagramsOnly) {
    CapturingMulticast injector;
    const Played run = play(
        injector, url, 4, 0, [](quint32 n) { return n % 4 == 1; }, 4);
    // The blocks cannot be repaired: what arrived comes through, the rest stays missing, nothing is made up.
    ASSERT_FALSE(run.received.isEmpty());
    EXPECT_EQ(run.received.size() % kSymbolSize, 0);
    for (int at = 0; at < run.received.size(); at += kSymbolSize) {
        quint32 packet;
        std::memcpy(&packet, run.received.constData() + at + 4, sizeof packet);
        const quint32 n = packet / 7;
        EXPECT_NE(n % 4, 1u) << "datagram " << n;
        EXPECT_EQ(run.received.mid(at, kSymbolSize), sourcePayload(n));
    }
}

TEST_F(RepairPlay, PlaysRepairedDataThroughTheTimeShiftBuffer) {
    QTemporaryDir dir;
    CapturingMulticast injector(dir.path());
    const Played run = play(injector, url, 6, 0, fivePercent, kRepairPerBlock);
    expectRepairedFromSecondBlock(run, 2);
}

TEST_F(RepairPlay, AReplacedDelegateEndsTheReceivingThreadAndStopStaysPrompt) {
    CapturingMulticast injector;
    ASSERT_TRUE(injector.start(url, 0.0, 0xFFFF, 0xFFFF));
    RawSender sender;
    sender.send(1, kPort, sourcePayload(1));
    EXPECT_TRUE(waitFor([&] { return injector.received() == sourcePayload(1); }));
    // Another player takes the process's one delegate: this injector's socket goes with the old one.
    const quint32 other = PlcSocketDelegate::createDelegate(0);
    sender.send(2, kPort, sourcePayload(2));
    EXPECT_TRUE(injector.stop());
    EXPECT_EQ(injector.currentState(), InjectorAbstract::Idle);
    PlcSocketDelegate::destroyDelegate(other);
}

namespace {

/// What the head end does to one source datagram of the flow (numbered from 0 in the order it makes them).
struct Fault {
    enum Kind { Drop, Repeat, SwapWithNext, SilenceBefore };
    quint32 datagram;
    Kind kind;
    int silenceMs = 0;
};

/// Sends `count` source datagrams from sequence number 128 with `faults` applied, and 8 repair symbols after each
/// whole block (none after the rest of a last one that is not whole). Returns the last source payload sent.
QByteArray sendWithFaults(quint32 count, const QList<Fault>& faults) {
    constexpr int kRepair = 8;
    const auto faultOf = [&](quint32 n, Fault::Kind kind) {
        return std::find_if(faults.begin(), faults.end(),
                            [&](const Fault& f) { return f.datagram == n && f.kind == kind; });
    };
    QList<quint32> order;
    for (quint32 n = 0; n < count; ++n) {
        if (faultOf(n, Fault::Drop) != faults.end())
            continue;
        order << n;
        if (faultOf(n, Fault::Repeat) != faults.end())
            order << n;
    }
    for (const Fault& f : faults) {
        const int at = order.indexOf(f.datagram);
        if (f.kind == Fault::SwapWithNext && at >= 0 && at + 1 < order.size())
            order.swapItemsAt(at, at + 1);
    }
    RawSender sender;
    EXPECT_TRUE(sender.isValid());
    QByteArray block;
    for (int i = 0; i < order.size(); ++i) {
        const quint32 n = order[i];
        const auto silence = faultOf(n, Fault::SilenceBefore);
        if (silence != faults.end() && (i == 0 || order[i - 1] != n))
            std::this_thread::sleep_for(std::chrono::milliseconds(silence->silenceMs));
        sender.send(quint16(kSymbols + n), kPort, sourcePayload(n));
        const quint32 blockOf = n / kSymbols;
        const bool blockSent = i + 1 == order.size() || order[i + 1] / kSymbols != blockOf;
        if (!blockSent || (blockOf + 1) * kSymbols > count)
            continue;
        for (quint32 k = blockOf * kSymbols; k < (blockOf + 1) * kSymbols; ++k)
            block += sourcePayload(k);
        QByteArray symbols(kRepair * int(FEC_REPAIR_HEADER_SIZE + FEC_SYMBOL_SIZE), '\0');
        EXPECT_EQ(fecEncodeRepair(reinterpret_cast<const unsigned char*>(block.constData()),
                                  quint16(kSymbols + blockOf * kSymbols), 128, unsigned(kRepair),
                                  reinterpret_cast<unsigned char*>(symbols.data())),
                  0);
        block.clear();
        for (int r = 0; r < kRepair; ++r)
            sender.send(quint16(0x4000 + r), kRepairPort,
                        symbols.mid(r * int(FEC_REPAIR_HEADER_SIZE + FEC_SYMBOL_SIZE),
                                    int(FEC_REPAIR_HEADER_SIZE + FEC_SYMBOL_SIZE)));
    }
    return sourcePayload(order.last());
}

} // namespace

// The statistics of a channel played with its repair flow count what the wire carried: every datagram that came,
// doubled ones too, and every break of the transport stream's continuity; repaired what was rebuilt, and lost what
// was sent and neither came nor was rebuilt - never the rest of a last block that was not sent, and never less for a
// silence of the flow on the way.
TEST_F(RepairPlay, TheChannelsCountersCountWhatTheWireCarried) {
    // Block 0 only reveals the repair flow. Block 1 loses three datagrams apart (rebuilt), block 2 twenty in a row
    // (more than its 8 repair symbols rebuild), block 3 has one datagram doubled and block 4 two swapped. 14 blocks
    // and 8 datagrams of a 15th are sent.
    const QList<Fault> faults{
        {130, Fault::Drop}, {170, Fault::Drop}, {210, Fault::Drop}, {400, Fault::Repeat}, {600, Fault::SwapWithNext},
    };
    QList<Fault> twentyInARow;
    for (quint32 n = 300; n < 320; ++n)
        twentyInARow << Fault{n, Fault::Drop};
    struct Row {
        const char* name;
        QList<Fault> more;
    };
    const Row rows[] = {
        {"the flow ends within a block", {}},
        // Longer than the repair waits for a silent flow: it is given up and found again afterwards.
        {"the flow falls silent within a block on the way", {{1084, Fault::SilenceBefore, 3500}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TestSupport::StatisticsCollector statistics;
        ASSERT_TRUE(TestSupport::StatisticsCollector::startReporter(SpyProtocol::instance()));
        CapturingMulticast injector;
        injector.setSessionId(7); // as the player does: the statistics of a session are a channel of their own
        ASSERT_TRUE(injector.start(url, 0.0, 0xFFFF, 0xFFFF));
        const QByteArray last = sendWithFaults(1800, faults + twentyInARow + row.more);
        EXPECT_TRUE(waitFor([&] { return injector.received().endsWith(last); }, std::chrono::seconds(5)));
        injector.stop();
        const QList<MediaStatsData> records = statistics.take();
        const auto stop = std::find_if(records.begin(), records.end(),
                                       [](const MediaStatsData& r) { return r.type == STATMSG_CHANNEL_STOP; });
        ASSERT_NE(stop, records.end());
        EXPECT_EQ(stop->datagrams, 1800u - 23 + 1);
        EXPECT_EQ(stop->bytes, (1800u - 23 + 1) * kSymbolSize);
        // Three single losses, the run of twenty, the doubled datagram, and three at the swap.
        EXPECT_EQ(stop->continuityErrors, 3u + 1 + 1 + 3);
        EXPECT_EQ(stop->repaired, 3u);
        EXPECT_EQ(stop->lost, 20u);
    }
}
