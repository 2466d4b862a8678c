// The packet-loss-recovery socket and the repair, driven with hand-made IPv4 datagrams through a datagram socket
// pair, so that sequence numbers and losses are the test's to choose.
#include "network/plcsocketdelegate.h"

#include "fec_encoder.h"
#include "netfixtures.h"
#include "support/privatenetwork.h"

#include <QByteArray>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace Kestrel;

namespace {

const QString kGroup = QStringLiteral("239.1.2.3");
constexpr quint16 kStreamPort = 1234;

// An IPv4/UDP datagram as the raw socket delivers it.
QByteArray ipv4Udp(quint16 id, quint32 destination, quint16 port, const QByteArray& payload) {
    return TestSupport::ipv4Udp(id, 0x0A000001, destination, port, payload);
}

// Seven transport packets whose bytes say which datagram they belong to.
QByteArray sourcePayload(quint32 n) {
    QByteArray d;
    for (int k = 0; k < 7; ++k) {
        QByteArray packet(188, char(n * 7 + k));
        packet[0] = 0x47;
        packet[1] = 0x01;
        packet[2] = 0x00;
        packet[3] = char(0x10 | ((n * 7 + k) & 0x0F));
        packet[4] = char(n >> 16);
        packet[5] = char(n >> 8);
        packet[6] = char(n);
        d += packet;
    }
    return d;
}

// Transport stream out of the PLC records the delegate left in the buffer.
QByteArray unwrap(const uint8_t* record, int size) {
    if (size < 8 || record[0] != 0xB8 || record[1] != 0)
        return QByteArray();
    const quint32 offset = record[2] | (record[3] << 8);
    const quint32 length = record[4] | (record[5] << 8) | (record[6] << 16) | (quint32(record[7]) << 24);
    return QByteArray(reinterpret_cast<const char*>(record) + 8 + offset, int(length - offset));
}

class Pipe {
public:
    Pipe() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, m_fds), 0); }
    ~Pipe() {
        ::close(m_fds[0]);
        ::close(m_fds[1]);
    }
    // Sends one datagram and lets the delegate read it; returns the record's transport stream (empty: none).
    QByteArray pass(PlcSocketDelegate& delegate, const QByteArray& datagram, int* result = nullptr) {
        EXPECT_EQ(::send(m_fds[0], datagram.constData(), std::size_t(datagram.size()), 0), datagram.size());
        std::vector<uint8_t> buffer(2048);
        const int r = delegate.recvfrom(m_fds[1], buffer.data(), int(buffer.size()));
        if (result)
            *result = r;
        return r > 0 ? unwrap(buffer.data(), r) : QByteArray();
    }

private:
    int m_fds[2];
};

quint32 groupValue() {
    return QHostAddress(kGroup).toIPv4Address();
}

} // namespace

TEST(PlcSocket, PassThroughRecordsAndWhatIsDropped) {
    PlcSocketDelegate delegate;
    ASSERT_TRUE(delegate.createMulticastSocket(kGroup, kStreamPort, PlcSocketDelegate::kDefaultReceiveBuffer));
    Pipe pipe;
    int r = 0;
    const QByteArray ts = sourcePayload(1);
    EXPECT_EQ(pipe.pass(delegate, ipv4Udp(7, groupValue(), kStreamPort, ts), &r), ts);
    EXPECT_EQ(r, 1344) << "the record is exactly as long as the datagram";

    struct Row {
        const char* name;
        QByteArray datagram;
    } dropped[] = {
        {"another port", ipv4Udp(8, groupValue(), 999, ts)},
        {"another group", ipv4Udp(9, groupValue() + 1, kStreamPort, ts)},
        {"unaligned", ipv4Udp(10, groupValue(), kStreamPort, QByteArray(1000, 'x'))},
        {"too short", QByteArray(20, '\x45')},
        {"not UDP", ipv4Udp(11, groupValue(), kStreamPort, ts).replace(9, 1, "\x06")},
        {"bad total length", ipv4Udp(12, groupValue(), kStreamPort, ts).replace(2, 1, "\x01")},
        {"a short repair payload starts repair, delivers nothing",
         ipv4Udp(13, groupValue(), 5400, QByteArray(272, 'r'))},
    };
    for (const Row& row : dropped) {
        EXPECT_TRUE(pipe.pass(delegate, row.datagram, &r).isEmpty()) << row.name;
        EXPECT_EQ(r, 0) << row.name;
    }
    delegate.destroyMulticastSocket();
    EXPECT_FALSE(delegate.isSocketReady());
}

TEST(PlcSocket, RepairsLossAcrossTheSequenceWrap) {
    PlcSocketDelegate delegate;
    ASSERT_TRUE(delegate.createMulticastSocket(kGroup, kStreamPort, PlcSocketDelegate::kDefaultReceiveBuffer));
    Pipe pipe;
    std::mt19937 random(11);
    const int blocks = 6;
    const quint16 firstSequence = quint16(65536 - 3 * 128); // the wrap comes in the fourth block
    QByteArray sent, received;
    quint32 n = 0;
    int lost = 0;
    for (int b = 0; b <= blocks; ++b) { // the last block's repair ends the wait for the one before
        const quint16 base = quint16(firstSequence + b * 128);
        QByteArray blockBytes;
        for (int i = 0; i < 128; ++i, ++n) {
            const QByteArray payload = sourcePayload(n);
            blockBytes += payload;
            if (b > 0 && b < blocks)
                sent += payload; // the first block only reveals the repair flow
            if (random() % 20 == 0) {
                ++lost;
                continue;
            }
            received += pipe.pass(delegate, ipv4Udp(quint16(base + i), groupValue(), kStreamPort, payload));
        }
        QByteArray repair(16 * 1320, '\0');
        ASSERT_EQ(fecEncodeRepair(reinterpret_cast<const unsigned char*>(blockBytes.constData()), base, 128, 16,
                                  reinterpret_cast<unsigned char*>(repair.data())),
                  0);
        for (int r = 0; r < 16; ++r)
            received +=
                pipe.pass(delegate, ipv4Udp(quint16(0x4000 + r), groupValue(), 5400, repair.mid(r * 1320, 1320)));
    }
    // One more block's start releases the last one.
    for (int i = 0; i < 2; ++i, ++n)
        received += pipe.pass(
            delegate, ipv4Udp(quint16(firstSequence + blocks * 128 + i), groupValue(), kStreamPort, sourcePayload(n)));
    ASSERT_GT(lost, 10);
    const int firstBlockPassedThrough = received.indexOf(sent.left(1316));
    ASSERT_GE(firstBlockPassedThrough, 0);
    const QByteArray tail = received.mid(firstBlockPassedThrough);
    int firstDifference = 0;
    while (firstDifference < sent.size() && tail[firstDifference] == sent[firstDifference])
        ++firstDifference;
    ASSERT_GE(tail.size(), sent.size());
    EXPECT_EQ(firstDifference, sent.size()) << "byte-identical after the first block";
    EXPECT_GT(delegate.protocol().decoderContext()->repaired, 0u);
}

// A sender that spreads each block's repair over the next block: the repair flow shows in the middle of a block,
// whose first datagrams have passed through already. The rest of that block is repaired and nothing comes twice.
TEST(PlcSocket, RepairFirstSeenWithinABlockRepairsTheRestOfItAndRepeatsNothing) {
    PlcSocketDelegate delegate;
    ASSERT_TRUE(delegate.createMulticastSocket(kGroup, kStreamPort, PlcSocketDelegate::kDefaultReceiveBuffer));
    Pipe pipe;
    const int blocks = 4;
    std::vector<QByteArray> repairOf(blocks);
    QByteArray sent, received;
    quint32 n = 0;
    for (int b = 0; b < blocks; ++b) {
        QByteArray blockBytes;
        for (int i = 0; i < 128; ++i, ++n) {
            const QByteArray payload = sourcePayload(n);
            blockBytes += payload;
            if (b < blocks - 1)
                sent += payload;
            if (b > 0 && i >= 10 && i < 26) // the previous block's repair, from the block's tenth datagram on
                received += pipe.pass(delegate, ipv4Udp(quint16(0x4000 + i), groupValue(), 5400,
                                                        repairOf[b - 1].mid((i - 10) * 1320, 1320)));
            if (b == 1 && i == 50)
                continue; // lost after the repair flow showed
            received += pipe.pass(delegate, ipv4Udp(quint16(b * 128 + i), groupValue(), kStreamPort, payload));
        }
        repairOf[b] = QByteArray(16 * 1320, '\0');
        ASSERT_EQ(fecEncodeRepair(reinterpret_cast<const unsigned char*>(blockBytes.constData()), quint16(b * 128), 128,
                                  16, reinterpret_cast<unsigned char*>(repairOf[b].data())),
                  0);
    }
    ASSERT_GE(received.size(), sent.size());
    EXPECT_EQ(received.left(sent.size()), sent);
    EXPECT_EQ(delegate.protocol().decoderContext()->repaired, 1u);
}

// A receiving thread that a busy machine keeps from running for longer than a quiet flow's wait, or an absent
// flow's: the repair of the block it is collecting waits in the socket, and the block goes out repaired, not with its
// hole. The flows' silence is judged by when their datagrams arrived. Once the socket is empty and the wait is over,
// what is held goes out.
TEST(PlcSocket, TheRepairWaitingInTheSocketIsNoQuietOrAbsentFlow) {
    if (!TestSupport::inPrivateNetwork())
        GTEST_SKIP() << "no private network";
    const struct {
        const char* name;
        qint64 waitUs;
    } rows[] = {
        {"longer than a quiet flow's wait", PlcProtocol::kQuietUs + 100000},
        {"longer than an absent flow's", PlcProtocol::kAbsenceUs + 200000},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        PlcSocketDelegate delegate;
        ASSERT_TRUE(delegate.createMulticastSocket(kGroup, kStreamPort, PlcSocketDelegate::kDefaultReceiveBuffer));
        Pipe pipe;
        const int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(sender, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(groupValue());
        to.sin_port = htons(PlcProtocol::kRepairPort);
        QByteArray sent, received;
        quint32 n = 0;
        for (int b = 0; b < 2; ++b) { // the first block only reveals the repair flow
            QByteArray blockBytes;
            for (int i = 0; i < 128; ++i, ++n) {
                const QByteArray payload = sourcePayload(n);
                blockBytes += payload;
                if (b == 1)
                    sent += payload;
                if (b == 1 && i == 40)
                    continue; // lost
                received += pipe.pass(delegate, ipv4Udp(quint16(b * 128 + i), groupValue(), kStreamPort, payload));
            }
            QByteArray repair(16 * 1320, '\0');
            ASSERT_EQ(fecEncodeRepair(reinterpret_cast<const unsigned char*>(blockBytes.constData()), quint16(b * 128),
                                      128, 16, reinterpret_cast<unsigned char*>(repair.data())),
                      0);
            for (int r = 0; r < 16; ++r) {
                if (b == 0) {
                    received += pipe.pass(delegate, ipv4Udp(quint16(0x4000 + r), groupValue(), PlcProtocol::kRepairPort,
                                                            repair.mid(r * 1320, 1320)));
                } else {
                    // The second block's repair reaches the delegate's own socket, where it waits to be read.
                    ASSERT_EQ(::sendto(sender, repair.constData() + r * 1320, 1320, 0,
                                       reinterpret_cast<const sockaddr*>(&to), sizeof to),
                              1320);
                }
            }
        }
        ::close(sender);
        std::vector<uint8_t> buffer(PlcSocketDelegate::kRecordHeaderSize + PlcProtocol::kWriteLimit);
        // As the receiving thread does before it reads the socket: what a quiet flow left held goes out.
        auto releaseHeld = [&] {
            int released = 0;
            while (delegate.holdsQuietData()) {
                const int record = delegate.releaseQuietData(buffer.data(), int(buffer.size()));
                if (record <= 0)
                    break;
                received += unwrap(buffer.data(), record);
                ++released;
            }
            return released;
        };
        pollfd waiting{delegate.rawSocket(), POLLIN, 0};
        ASSERT_EQ(::poll(&waiting, 1, 5000), 1);
        std::this_thread::sleep_for(std::chrono::microseconds(row.waitUs));
        EXPECT_EQ(releaseHeld(), 0) << "the repair waits in the socket";
        for (int r = 0; r < 16; ++r) {
            ASSERT_EQ(::poll(&waiting, 1, 5000), 1);
            const int record = delegate.recvfrom(delegate.rawSocket(), buffer.data(), int(buffer.size()));
            if (record > 0)
                received += unwrap(buffer.data(), record);
            if (r < 15) {
                EXPECT_EQ(releaseHeld(), 0) << "more of the repair waits in the socket";
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(PlcProtocol::kQuietUs + 100000));
        EXPECT_GT(releaseHeld(), 0) << "the flow is quiet now";
        EXPECT_TRUE(received.endsWith(sent)) << "the block repaired, whole";
        EXPECT_EQ(delegate.protocol().decoderContext()->repaired, 1u);
    }
}

TEST(PlcSocket, RegistryIdsProtectNewerDelegates) {
    const quint32 first = PlcSocketDelegate::createDelegate(5);
    auto held = PlcSocketDelegate::getDelegate(first);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->sessionId(), 5u);
    const quint32 second = PlcSocketDelegate::createDelegate(6);
    EXPECT_NE(first, second);
    EXPECT_FALSE(PlcSocketDelegate::getDelegate(first)) << "the replaced id finds nothing";
    EXPECT_EQ(held->sessionId(), 5u) << "a holder keeps the replaced delegate alive";
    PlcSocketDelegate::destroyDelegate(first);
    PlcSocketDelegate::destroyDelegate(0);
    ASSERT_TRUE(PlcSocketDelegate::getDelegate(second));
    PlcSocketDelegate::updateDelegateSession(second, 9);
    EXPECT_EQ(PlcSocketDelegate::getDelegate(second)->sessionId(), 9u);
    PlcSocketDelegate::destroyDelegate(second);
    EXPECT_FALSE(PlcSocketDelegate::getDelegate(second));
    PlcSocketDelegate::updateDelegateSession(second, 10); // nothing to update
}
