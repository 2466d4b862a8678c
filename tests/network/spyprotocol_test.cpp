/*
 * Drives the process-wide statistics reporter by hand and checks the records it emits. Each test
 * first sets up a collector, then feeds the reporter datagrams, session changes or repair counters
 * directly, with no channel played. Records are drained with take() before the next step, so each
 * size check covers only what that step produced. Start and session state live in the shared
 * instance, so the order of calls within a test matters.
 */
#include "kestrel/spyprotocol.h"
#include "kestrel/statisticsdelegate.h"
#include "netfixtures.h"
#include "network/plcprotocol.h"

#include "raptor_core.h"

#include <QMutex>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <memory>

using namespace Kestrel;

namespace {

struct Installed {
    TestSupport::StatisticsCollector collector;
};

// Builds seven 188-byte transport packets, 1316 bytes in all. Byte 3 marks payload only and
// carries the continuity counter, 0 to 6, so the packets are continuous within one datagram.
QByteArray datagram() {
    QByteArray d(1316, '\0');
    for (int k = 0; k < 7; ++k) {
        d[k * 188] = 0x47;
        d[k * 188 + 3] = char(0x10 | k);
    }
    return d;
}

bool startWithIdentity(SpyProtocol* spy) {
    return TestSupport::StatisticsCollector::startReporter(spy);
}

} // namespace

TEST(SpyProtocol, SessionsSendersAndSignalEmulation) {
    Installed installed;
    SpyProtocol* spy = SpyProtocol::instance();
    QByteArray d = datagram();
    // Addresses go in as network byte order, hence htonl; the records checked below hold them in
    // host order.
    spy->get_stat_data(htonl(0x0A000001), htonl(0xE8000001), reinterpret_cast<unsigned char*>(d.data()), 1316, 5);
    EXPECT_TRUE(installed.collector.take().isEmpty()) << "nothing is reported before start";

    ASSERT_TRUE(startWithIdentity(spy));
    EXPECT_FALSE(startWithIdentity(spy)) << "a second start is refused";
    spy->get_stat_data(0, 0, nullptr, 0, 5); // the statistics session opens
    spy->get_stat_data(htonl(0x0A000001), htonl(0xE8000001), reinterpret_cast<unsigned char*>(d.data()), 1316, 5);
    spy->get_stat_data(htonl(0x0A000002), htonl(0xE8000001), reinterpret_cast<unsigned char*>(d.data()), 1316, 5);
    QList<MediaStatsData> got = installed.collector.take();
    // The session opening and two datagrams from different senders give a single start record: a
    // new sender in the same session is not a new channel.
    ASSERT_EQ(got.size(), 1);
    EXPECT_EQ(got[0].type, STATMSG_CHANNEL_START);
    EXPECT_EQ(got[0].currentSession, 5u);
    EXPECT_EQ(got[0].newSession, 5u);

    spy->pushKeepalive();
    got = installed.collector.take();
    ASSERT_EQ(got.size(), 1);
    EXPECT_EQ(got[0].type, STATMSG_KEEP_ALIVE);
    EXPECT_EQ(got[0].currentSession, 5u);
    // Two, not three: the datagram passed in before the start is not counted.
    EXPECT_EQ(got[0].datagrams, 2u);
    EXPECT_EQ(got[0].previousSender, 0x0A000001u);
    EXPECT_EQ(got[0].lastSender, 0x0A000002u);

    spy->get_stat_data(0, 0, nullptr, 0, 0); // the session closes: a channel change again
    got = installed.collector.take();
    ASSERT_EQ(got.size(), 1);
    EXPECT_EQ(got[0].type, STATMSG_CHANNEL_STOP);
}

// A repair protocol that was replaced and is destroyed only later leaves the newer one's counters reported.
TEST(SpyProtocol, AReplacedRepairProtocolLeavesTheNewerOnesCounters) {
    Installed installed;
    SpyProtocol* spy = SpyProtocol::instance();
    ASSERT_TRUE(startWithIdentity(spy));
    spy->get_stat_data(0, 0, nullptr, 0, 5);
    QByteArray d = datagram();
    spy->get_stat_data(htonl(0x0A000001), htonl(0xE8000001), reinterpret_cast<unsigned char*>(d.data()), 1316, 5);
    auto older = std::make_unique<PlcProtocol>();
    PlcProtocol newer;
    ASSERT_TRUE(older->init_context(128, 1316));
    ASSERT_TRUE(newer.init_context(128, 1316));
    spy->plc_detected(older.get());
    spy->plc_detected(&newer);
    // The counters are set directly in the decoder context, so no repair has to take place for the
    // keep-alive to have values to report.
    newer.decoderContext()->repaired = 3;
    newer.decoderContext()->lost = 1;
    older.reset();
    // Discards what the session has reported so far, so the keep-alive is the only record left to
    // count.
    installed.collector.take();
    spy->pushKeepalive();
    const QList<MediaStatsData> got = installed.collector.take();
    ASSERT_EQ(got.size(), 1);
    EXPECT_EQ(got[0].type, STATMSG_KEEP_ALIVE);
    EXPECT_EQ(got[0].repaired, 3u);
    EXPECT_EQ(got[0].lost, 1u);
}

TEST(SpyProtocol, MacMustHaveSixHexParts) {
    Installed installed;
    SpyProtocol* spy = SpyProtocol::instance();
    // Five parts leave the MAC unset but keep the given address, so no interface is read and the start works.
    EXPECT_TRUE(spy->start_spy(QHostAddress::LocalHost, 9999, "1", "a", QHostAddress("10.0.0.9"), "00:11:22:33:44"));
    // The start above succeeded, and a started instance refuses another start, so the second case
    // needs a fresh one.
    SpyProtocol::destroy();
    // A part that is not hexadecimal clears the address too, and this network has no eth0 to read it from.
    spy = SpyProtocol::instance();
    EXPECT_FALSE(spy->isStarted());
    EXPECT_FALSE(
        spy->start_spy(QHostAddress::LocalHost, 9999, "1", "a", QHostAddress("10.0.0.9"), "00:11:zz:33:44:55"));
}
