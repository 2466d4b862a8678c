// The multicast injector on the test's private network, where 224.0.0.0/4 goes to the loopback: the test sends
// the datagrams itself and sees what reaches the transport-stream layer.
#include "netfixtures.h"
#include "network/injectormulticast.h"

#include "kestrel/spyprotocol.h"
#include "kestrel/statisticsdelegate.h"
#include "kestrel/streamstatistics.h"
#include "player/injectorchoice.h"
#include "raptor_core.h"
#include "support/media.h"
#include "support/privatenetwork.h"
#include "support/wait.h"

#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace Kestrel;
using Kestrel::TestSupport::CapturingMulticast;
using Kestrel::TestSupport::numberedPackets;
using Kestrel::TestSupport::waitFor;

namespace {

// Every Sender aims at this group and port. The injectors share the port too, so each test has to
// let go of its injector before the next one starts.
constexpr quint16 kPort = 5004;
const char* const kGroup = "239.255.10.1";

// A UDP socket that sends to kGroup from 127.0.0.1. Binding the source address makes the sender
// predictable, which the statistics test relies on when it checks lastSender. The port stays 0, so
// the kernel picks a free one.
class Sender {
public:
    Sender() {
        m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<const sockaddr*>(&from), sizeof from);
        m_to.sin_family = AF_INET;
        m_to.sin_port = htons(kPort);
        ::inet_pton(AF_INET, kGroup, &m_to.sin_addr);
    }
    ~Sender() { ::close(m_fd); }
    void send(const QByteArray& datagram) {
        // A datagram is sent whole or not at all, and an empty one returns 0, which equals its
        // size. A failed ASSERT leaves send() but not the calling test, which runs on with the
        // failure recorded.
        ASSERT_EQ(::sendto(m_fd, datagram.constData(), std::size_t(datagram.size()), 0,
                           reinterpret_cast<const sockaddr*>(&m_to), sizeof m_to),
                  datagram.size());
    }

private:
    int m_fd = -1;
    sockaddr_in m_to{};
};

bool groupJoined() {
    return TestSupport::groupJoined(kGroup);
}

// QUrl lowers the case of the scheme, so "IGMP" and "igmp" give the same URL. The first arg()
// fills two places at once and the second one fills the port.
QUrl groupUrl(const char* scheme = "igmp") {
    return QUrl(QStringLiteral("%1://%2:%3").arg(QLatin1String(scheme), QLatin1String(kGroup)).arg(kPort));
}

/// Two seconds of a small channel, pictures and sound, as ffmpeg's muxer writes it.
QString channelClip() {
    return TestSupport::makeMedia(QStringLiteral("mc-h264-aac.ts"),
                                  {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=2", "-f", "lavfi", "-i",
                                   "sine=frequency=440:duration=2", "-c:v", "libx264", "-g", "25", "-c:a", "aac", "-f",
                                   "mpegts"});
}

} // namespace

class InjectorMulticastTest : public ::testing::Test {
protected:
    // A skip in SetUp keeps the test body from running. Tests that need no network use the plain
    // InjectorMulticast suite instead and run everywhere.
    void SetUp() override {
        if (!TestSupport::inPrivateNetwork())
            GTEST_SKIP() << "no private network";
    }
};

TEST_F(InjectorMulticastTest, DeliversEveryTransportStreamDatagramAndDropsTheRest) {
    CapturingMulticast injector;
    ASSERT_TRUE(injector.start(groupUrl("IGMP"), 0.0, 0xFFFF, 0xFFFF));
    EXPECT_TRUE(groupJoined());

    // 30 datagrams: one full chunk of 24 and a tail that only the quiet socket's time-out passes on. Between
    // them an empty datagram (which must not stop reception), one of 1000 bytes and an RTP-looking one.
    Sender sender;
    QByteArray expected;
    // Seven packets of 188 bytes make a datagram of 1316. Numbering runs on from one datagram to
    // the next (0 to 6, 7 to 13), so a lost, doubled or swapped datagram changes the bytes
    // compared below.
    for (int n = 0; n < 30; ++n) {
        const QByteArray datagram = numberedPackets(n * 7, 7);
        expected += datagram;
        sender.send(datagram);
        if (n == 3)
            sender.send(QByteArray());
        // It begins with the sync byte 0x47 but is no whole number of packets: 5 * 188 = 940 and 6
        // * 188 = 1128.
        if (n == 10)
            sender.send(QByteArray(1000, 0x47));
        if (n == 17) {
            // The length is right this time and only the first byte differs: 0x80 is how an RTP
            // version 2 header begins. The three odd datagrams are not added to `expected`.
            QByteArray rtp = numberedPackets(0, 7);
            rtp[0] = char(0x80);
            sender.send(rtp);
        }
    }
    // Waits for enough bytes and compares afterwards, so surplus data shows up as a difference and
    // not as a time-out.
    EXPECT_TRUE(waitFor([&] { return injector.received().size() >= expected.size(); }));
    EXPECT_EQ(injector.received(), expected);
    EXPECT_EQ(injector.bufferBytesAvailable(), 0);

    ASSERT_TRUE(injector.stop());
    EXPECT_EQ(injector.currentState(), InjectorAbstract::Idle);
    EXPECT_FALSE(groupJoined());
}

TEST_F(InjectorMulticastTest, PlaysThroughTheTimeShiftBufferAcrossPauseAndResume) {
    QTemporaryDir dir;
    // Giving the injector a directory is what turns the time-shift buffer on; the tests that
    // construct it without one play live.
    CapturingMulticast injector(dir.path());
    QList<int> commands;
    // Collects the command numbers in the order they are reported, for the check after the resume.
    QObject::connect(&injector, &InjectorAbstract::commandFinished, [&](int command) { commands << command; });
    ASSERT_TRUE(injector.start(groupUrl(), 0.0, 0xFFFF, 0xFFFF));
    EXPECT_TRUE(injector.isPauseLive());
    EXPECT_TRUE(injector.canSetPosition());

    Sender sender;
    QByteArray sent;
    int number = 0;
    // A burst is one or two chunks; the newest entry of the index is played once the next burst closes it.
    auto burst = [&](int datagrams, bool expectDelivery = true) {
        // Taken before sending, so data that arrives while the burst is still going out counts as
        // delivery.
        const int before = injector.received().size();
        for (int n = 0; n < datagrams; ++n) {
            const QByteArray datagram = numberedPackets(number, 7);
            number += 7;
            sent += datagram;
            sender.send(datagram);
        }
        // With expectDelivery false it returns true at once and waits for nothing, as used during
        // the pause.
        return !expectDelivery || waitFor([&] { return injector.received().size() > before; });
    };
    EXPECT_TRUE(burst(30));
    EXPECT_FALSE(injector.requestSpeed(2.0));
    EXPECT_TRUE(injector.requestSpeed(0.0)); // the engine's way to pause
    burst(5, false);                         // held back: this injector never reached "working"
    EXPECT_TRUE(injector.requestResume());
    // The pause is reported as 2 and the resume as 1, in the order they were requested.
    EXPECT_TRUE(waitFor([&] { return commands == QList<int>{2, 1}; }));
    // Tells the injector that the resume has been dealt with. The two bursts that follow are
    // expected to come through.
    injector.commandHandled(1);
    EXPECT_TRUE(burst(5));
    EXPECT_TRUE(burst(5));
    const QByteArray received = injector.received();
    // What was played must be an unbroken beginning of what was sent, including the burst sent
    // during the pause. The end may be missing, since the newest index entry waits for a further
    // burst. Of the 45 datagrams (59220 bytes) more than half must have arrived.
    EXPECT_EQ(received, sent.left(received.size()));
    EXPECT_GT(received.size(), sent.size() / 2);
    EXPECT_GT(injector.duration(), 0.0);
    // Positions are zero or negative here, while the duration is positive.
    EXPECT_LE(injector.position(0), 0.0);

    ASSERT_TRUE(injector.stop());
    // The name begins with a dot, so the listing needs QDir::Hidden to find the file.
    const QStringList files = QDir(dir.path()).entryList({QStringLiteral(".lpl_*")}, QDir::Files | QDir::Hidden);
    EXPECT_EQ(files.size(), 1); // kept until the next buffer is prepared here
}

TEST_F(InjectorMulticastTest, StopsWithoutASenderAndStartsAgain) {
    CapturingMulticast injector;
    // The second round shows that a stopped injector can be started again. Nothing is sent in
    // either round, so stop() has to end the reception without a datagram to wake it.
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(injector.start(groupUrl("udp"), 10.0, 0xFFFF, 0xFFFF));
        // The start asked for an offset of 10.0, which is dropped because there is no buffer to go
        // back into.
        EXPECT_EQ(injector.offset(), 0.0);
        // Without a time-shift buffer nothing can be paused or positioned.
        EXPECT_FALSE(injector.requestSpeed(0.0));
        EXPECT_FALSE(injector.requestResume());
        EXPECT_FALSE(injector.requestPosition(-5.0, 1.0));
        EXPECT_FALSE(injector.canSetPosition());
        EXPECT_EQ(injector.streamSource(), int(StreamSource_Multicast));
        EXPECT_TRUE(injector.stop());
        EXPECT_FALSE(groupJoined());
    }
}

TEST_F(InjectorMulticastTest, RefusesWhatItCannotPlay) {
    // In order: a scheme it does not handle, a missing port, a host name where a numeric address
    // is needed, an IPv6 address, and no host at all. Each must fail in start() and leave neither
    // a running state nor a membership behind.
    const char* const urls[] = {"rtsp://239.255.10.1:5004", "igmp://239.255.10.1", "igmp://box.example:5004",
                                "udp://[::1]:5004", "igmp://:5004"};
    for (const char* url : urls) {
        SCOPED_TRACE(url);
        CapturingMulticast injector;
        EXPECT_FALSE(injector.start(QUrl(QLatin1String(url)), 0.0, 0xFFFF, 0xFFFF));
        EXPECT_EQ(injector.currentState(), InjectorAbstract::Idle);
        EXPECT_FALSE(groupJoined());
    }
}

TEST_F(InjectorMulticastTest, UnicastAddressIsBoundWithoutJoining) {
    CapturingMulticast injector;
    ASSERT_TRUE(injector.start(QUrl(QStringLiteral("udp://0.0.0.0:%1").arg(kPort)), 0.0, 0xFFFF, 0xFFFF));
    EXPECT_FALSE(groupJoined());
    // A socket of its own, because Sender aims at the group and this datagram has to go to
    // 127.0.0.1.
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const QByteArray datagram = numberedPackets(0, 7);
    ::sendto(fd, datagram.constData(), std::size_t(datagram.size()), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(fd);
    // A single datagram is far short of a full chunk of 24, so it arrives by way of the quiet
    // socket's time-out.
    EXPECT_TRUE(waitFor([&] { return injector.received() == datagram; }));
}

TEST(InjectorMulticast, SameStreamIsSameHostAndPort) {
    // Scheme and query do not count, while a different port or a different last number of the
    // address makes another stream.
    struct Row {
        const char* other;
        bool same;
    } rows[] = {{"udp://239.1.1.1:1234", true},
                {"igmp://239.1.1.1:1234?plc_url=x", true},
                {"igmp://239.1.1.1:1235", false},
                {"igmp://239.1.1.2:1234", false}};
    // The injector has to be started first, as its own URL is what the others are compared with.
    // This test is outside the fixture, so it checks for the private network itself.
    CapturingMulticast injector;
    if (TestSupport::inPrivateNetwork())
        ASSERT_TRUE(injector.start(QUrl(QStringLiteral("igmp://239.1.1.1:1234")), 0.0, 0xFFFF, 0xFFFF));
    else
        GTEST_SKIP() << "no private network";
    for (const Row& row : rows)
        EXPECT_EQ(injector.isSameStream(QUrl(QLatin1String(row.other))), row.same) << row.other;
}

TEST(InjectorMulticast, FindsTheInterfaceOfAGroupInTheMembershipTable) {
    // Groups 239.1.2.3 (0x030201EF as the kernel prints it) and 224.0.0.1; indexes of two digits and names with
    // a dot or a dash; a group whose digits are a substring of another's must not match it.
    const QByteArray table = "Idx\tDevice    : Count Querier\tGroup    Users Timer\tReporter\n"
                             "1\tlo        :     1      V3\n"
                             "\t\t\t\t010000E0     1 0:00000000\t\t0\n"
                             "12\tv-a.1     :     2      V3\n"
                             "\t\t\t\t130201EF     1 0:00000000\t\t0\n"
                             "\t\t\t\t030201EF     1 0:00000000\t\t0\n";
    struct Row {
        const char* group;
        const char* name; ///< null: none
    } rows[] = {{"239.1.2.3", "v-a.1"},
                {"224.0.0.1", "lo"},
                {"239.1.2.19", "v-a.1"},
                {"239.1.2.4", nullptr},
                {"3.2.1.239", nullptr}};
    for (const Row& row : rows) {
        // A new buffer for each row, so each search begins at the top of the table.
        QBuffer buffer;
        buffer.setData(table);
        buffer.open(QIODevice::ReadOnly);
        in_addr group{};
        ::inet_pton(AF_INET, row.group, &group);
        // The address goes in as inet_pton leaves it, in network byte order.
        const QString name = InjectorMulticast::ifaceNameForMulticast(buffer, group.s_addr);
        if (row.name)
            EXPECT_EQ(name, QLatin1String(row.name)) << row.group;
        else
            EXPECT_TRUE(name.isNull()) << row.group << name.toStdString();
    }
}

TEST(InjectorMulticast, AnInterfaceThatDoesNotExistHasNoLink) {
    // An unknown name is answered with false like an unplugged cable; the caller gets no separate
    // error.
    EXPECT_FALSE(InjectorMulticast::isNetworkCablePlugged(QStringLiteral("no-such-if0")));
}

TEST(InjectorMulticast, IsThePlayersChoiceForBothSchemes) {
    // One scheme is in capitals to show that the choice does not depend on case. The injectors are
    // created but not started, so no network is needed.
    for (const char* url : {"igmp://239.1.1.1:1234", "UDP://239.1.1.1:1234"}) {
        PlayerTypes::PlayArgs args;
        args.url = QUrl(QLatin1String(url));
        std::unique_ptr<InjectorAbstract> injector(InjectorChoice::create(args, nullptr));
        EXPECT_NE(qobject_cast<InjectorMulticast*>(injector.get()), nullptr) << url;
    }
}

// The player's time-shift buffer may take what the temporary directory has free, not just the buffer's 16 MiB
// floor: a minute's pause of an 8 Mbit/s channel needs 60 MB.
TEST_F(InjectorMulticastTest, ThePlayersTimeShiftBufferTakesWhatTheTemporaryDirectoryHasFree) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QByteArray oldTmp = qgetenv("TMPDIR");
    // Points the temporary directory at an empty one, where the buffer file can be found and
    // measured. The variable is changed around create() alone, so create() is the step that must
    // pick up the directory; by start() the old value is back.
    qputenv("TMPDIR", QFile::encodeName(dir.path()));
    PlayerTypes::PlayArgs args;
    args.url = groupUrl();
    args.pauseLive = true;
    std::unique_ptr<InjectorAbstract> injector(InjectorChoice::create(args, nullptr));
    qputenv("TMPDIR", oldTmp);
    ASSERT_TRUE(injector->start(args.url, 0.0, 0xFFFF, 0xFFFF));
    ASSERT_TRUE(injector->isPauseLive());
    // Lists the directory anew at each call to get the current size, and gives 0 while there is no
    // file.
    const auto bufferSize = [&] {
        const QFileInfoList files =
            QDir(dir.path()).entryInfoList({QStringLiteral(".lpl_*")}, QDir::Files | QDir::Hidden);
        return files.isEmpty() ? 0 : files.first().size();
    };
    const qint64 floor = 16 * 1024 * 1024;
    Sender sender;
    // The loop ends once the file has passed the floor by 1 MiB, which takes at least 13546
    // datagrams of 1316 bytes. The cap of 40000, about 52 MB, ends it when the file stops growing
    // at the floor, and the check below then fails.
    for (int n = 0; n < 40000 && bufferSize() <= floor + 1024 * 1024; ++n) {
        sender.send(numberedPackets(n * 7, 7));
        if (n % 32 == 31) // about 40 MB/s: what the receiving thread and the writer keep up with
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_GT(bufferSize(), floor + 1024 * 1024);
    EXPECT_TRUE(injector->stop());
}

// The input bit rate is what the network brings: a paused time-shift buffer goes on receiving, though nothing is
// played meanwhile.
TEST_F(InjectorMulticastTest, TheInputBitRateIsWhatTheNetworkBringsWhilePaused) {
    QTemporaryDir dir;
    CapturingMulticast injector(dir.path());
    ASSERT_TRUE(injector.start(groupUrl(), 0.0, 0xFFFF, 0xFFFF));
    // Paused before the first datagram, so that whatever rate is reported can come from reception
    // alone.
    ASSERT_TRUE(injector.requestSpeed(0.0));
    Sender sender;
    QElapsedTimer clock;
    clock.start();
    qint64 bits = 0;
    // Runs for 3.5 seconds to fill several one-second slots of the measurement. With 5 ms between
    // datagrams at most 200 go out a second, which is about 2.1 Mbit/s.
    for (int n = 0; clock.elapsed() < 3500; ++n) {
        const QByteArray datagram = numberedPackets(n * 7, 7);
        sender.send(datagram);
        bits += datagram.size() * 8;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The clock counts milliseconds, hence the 1000. Example: 700 datagrams are 7369600 bits, and
    // over 3500 ms that is 2105600 bits a second. The measured rate replaces the nominal one
    // because sleeping takes longer on a busy machine.
    const double sent = double(bits) * 1000.0 / double(clock.elapsed());
    StreamStatistics figures;
    ASSERT_TRUE(injector.acquireStreamStatistics(&figures));
    EXPECT_EQ(injector.received().size(), 0); // paused: nothing was played
    // The window is one second coarse: the slot being filled counts in full.
    EXPECT_GT(figures.inputBitrate, sent / 2);
    EXPECT_LT(figures.inputBitrate, sent * 2);
}

namespace {

// Keeps a copy of each record posted to it. The lock lets records be posted on one thread while
// the test reads them on another.
class StatisticsCollector : public StatisticsDelegate {
public:
    // The record belongs to the delegate once it is posted: its contents are copied, then it is
    // deleted here.
    void postMediaStats(MediaStatsData* record) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_records.append(*record);
        delete record;
    }
    // Returns a copy, so the caller can walk through the list without holding the lock while new
    // records come in.
    QList<MediaStatsData> records() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_records;
    }

private:
    std::mutex m_mutex;
    QList<MediaStatsData> m_records;
};

} // namespace

TEST_F(InjectorMulticastTest, ReportsItsDatagramsWithSessionAndSender) {
    StatisticsCollector collector;
    // Registered before the injector exists, so that the channel start, checked below as the first
    // record, is not missed.
    StatisticsDelegate::registerDelegate(&collector);
    ASSERT_TRUE(SpyProtocol::instance()->start_spy(QHostAddress::LocalHost, 9999, QStringLiteral("7"),
                                                   QStringLiteral("account"), QHostAddress(QStringLiteral("10.0.0.9")),
                                                   QStringLiteral("00:1A:2B:3C:4D:5E")));
    {
        CapturingMulticast injector;
        // Set before start(), so the session number is in place when the first record is made.
        injector.setSessionId(9);
        ASSERT_TRUE(injector.start(groupUrl(), 0.0, 0xFFFF, 0xFFFF));
        Sender sender;
        for (int n = 0; n < 3; ++n)
            sender.send(numberedPackets(quint32(n * 7), 7));
        // All three datagrams must have arrived before the keep-alive is asked for, as its record
        // is expected to count 3 of them.
        EXPECT_TRUE(waitFor([&] { return injector.received().size() == 3 * 1316; }));
        SpyProtocol::instance()->pushKeepalive();
        // The record may come later than the call, so the test waits until the newest one is a
        // keep-alive and then reads its fields.
        EXPECT_TRUE(waitFor([&] {
            const QList<MediaStatsData> records = collector.records();
            return !records.isEmpty() && records.last().type == STATMSG_KEEP_ALIVE;
        }));
        const MediaStatsData keepAlive = collector.records().last();
        EXPECT_EQ(keepAlive.currentSession, 9u);
        EXPECT_EQ(keepAlive.datagrams, 3u);
        EXPECT_EQ(keepAlive.lastSender, quint32(INADDR_LOOPBACK));
        const QList<MediaStatsData> records = collector.records();
        EXPECT_EQ(records.first().type, STATMSG_CHANNEL_START);
    }
    // There is no stop() in the scope above: the destruction of the injector is what has to report
    // the channel stop.
    EXPECT_EQ(collector.records().last().type, STATMSG_CHANNEL_STOP);
    // The collector is a local variable, so it is unregistered before it goes away.
    StatisticsDelegate::registerDelegate(nullptr);
    SpyProtocol::destroy();
}
TEST_F(InjectorMulticastTest, AGroupOnALinkThatIsDownIsClosedOnceTheLinkIsBack) {
    // A veth pair whose name has a dot and a dash, carrying the group; its peer's state is the link.
    if (QProcess::execute(QStringLiteral("ip"), {QStringLiteral("link"), QStringLiteral("add"), QStringLiteral("v-a.1"),
                                                 QStringLiteral("type"), QStringLiteral("veth"), QStringLiteral("peer"),
                                                 QStringLiteral("name"), QStringLiteral("v-b.1")}) != 0)
        GTEST_SKIP() << "no veth pair";
    // Splits at each blank, so an argument with a blank in it cannot be passed this way. Gives the
    // exit code of the tool, 0 for success.
    auto ip = [](const QString& command) {
        return QProcess::execute(QStringLiteral("ip"), command.split(QLatin1Char(' ')));
    };
    // This end is up while its peer stays down, and a veth end has a carrier only when both are
    // up: the interface exists and can hold a membership, but its cable counts as unplugged.
    ASSERT_EQ(ip(QStringLiteral("link set v-a.1 up")), 0);
    // The route makes the kernel choose this interface for the group, where the private network
    // would otherwise use the loopback.
    ASSERT_EQ(ip(QStringLiteral("route add 239.255.30.0/24 dev v-a.1")), 0);
    const QUrl url(QStringLiteral("igmp://239.255.30.1:%1").arg(kPort));
    in_addr group{};
    ::inet_pton(AF_INET, "239.255.30.1", &group);
    // Opens the kernel's table again at each call, since the test waits for it to change. It
    // checks the interface as well as the group, so a membership on the loopback would not count.
    auto joinedOnVeth = [&] {
        QFile table(QStringLiteral("/proc/net/igmp"));
        table.open(QIODevice::ReadOnly);
        return InjectorMulticast::ifaceNameForMulticast(table, group.s_addr) == QLatin1String("v-a.1");
    };
    {
        CapturingMulticast injector;
        ASSERT_TRUE(injector.start(url, 0.0, 0xFFFF, 0xFFFF));
        EXPECT_TRUE(joinedOnVeth());
        EXPECT_FALSE(InjectorMulticast::isNetworkCablePlugged(QStringLiteral("v-a.1"))); // the peer is down
        // Stopped while the link is down, and destroyed at the end of this scope. The membership
        // is expected to outlive the injector and is given up later without its help.
        ASSERT_TRUE(injector.stop());
    }
    EXPECT_TRUE(joinedOnVeth()) << "the membership stays while the link is down";
    // Bringing the peer up gives the first end its carrier.
    ASSERT_EQ(ip(QStringLiteral("link set v-b.1 up")), 0);
    EXPECT_TRUE(waitFor([&] { return InjectorMulticast::isNetworkCablePlugged(QStringLiteral("v-a.1")); }));
    // The leave follows the link's return with some delay, so it is waited for and not checked at
    // once.
    EXPECT_TRUE(waitFor([&] { return !joinedOnVeth(); }));
}

TEST_F(InjectorMulticastTest, AChannelSentByFfmpegArrivesWholeAndDecodesCleanly) {
    const QString clip = channelClip();
    ASSERT_FALSE(clip.isEmpty());
    CapturingMulticast injector;
    // Started before ffmpeg, because datagrams sent to a group before it is joined are lost.
    ASSERT_TRUE(injector.start(groupUrl(), 0.0, 0xFFFF, 0xFFFF));
    // ffmpeg's own muxer packs 7 packets a datagram; the last one of the stream is short of that.
    const QByteArray sent = TestSupport::runTool(
        QStringLiteral("ffmpeg"),
        {"-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-i", clip, "-c", "copy", "-f", "mpegts",
         QStringLiteral("udp://%1:%2?pkt_size=1316&localaddr=127.0.0.1").arg(QLatin1String(kGroup)).arg(kPort)});
    // A null result stands for a tool that failed. ffmpeg prints nothing here when all is well, so
    // an empty result is the good case.
    ASSERT_FALSE(sent.isNull());
    // The remuxed stream is about as long as the clip; its tail comes with the quiet socket's time-out.
    const qint64 clipSize = QFileInfo(clip).size();
    // Nine tenths is enough because the stream is multiplexed anew on its way, and its size need
    // not equal the clip's.
    EXPECT_TRUE(waitFor([&] { return injector.received().size() >= clipSize * 9 / 10; }));
    QTemporaryDir dir;
    const QString out = dir.filePath(QStringLiteral("received.ts"));
    QFile file(out);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(injector.received());
    // Closed first, so the tools started below read the complete file.
    file.close();
    // Decoding what arrived reports no error at all.
    const QByteArray errors = TestSupport::runTool(
        QStringLiteral("sh"),
        {"-c", QStringLiteral("ffmpeg -hide_banner -nostdin -v error -i '%1' -f null - 2>&1").arg(out)});
    EXPECT_TRUE(errors.isEmpty()) << errors.toStdString();
    const QByteArray frames = TestSupport::runTool(QStringLiteral("ffprobe"),
                                                   {"-v", "error", "-count_frames", "-select_streams", "v:0",
                                                    "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", out});
    // The clip has 2 * 25 = 50 pictures. 45 leaves room for those in the tail, which may still be
    // missing when the file is written.
    EXPECT_GE(frames.trimmed().split('\n').first().toInt(), 45); // the program's line, then the stream's
}

TEST_F(InjectorMulticastTest, AChannelSentByMulticatArrivesByteForByte) {
    // Another sender, paced by the clock references in its index of the file: every byte arrives as it was
    // sent, the tail too.
    const QString clip = channelClip();
    ASSERT_FALSE(clip.isEmpty());
    QTemporaryDir dir;
    const QString ts = dir.filePath(QStringLiteral("channel.ts"));
    // Works on a copy in its own directory, since ingests puts its index next to the file it
    // reads.
    ASSERT_TRUE(QFile::copy(clip, ts));
    const QByteArray sent = TestSupport::readFile(ts);
    // A precondition of the padding checks below: with a whole number of datagrams there would be
    // no tail to fill up.
    ASSERT_NE(sent.size() % 1316, 0); // the tail goes in a datagram of its own
    // 256 is the PID whose clock references are indexed; ffmpeg's muxer gives it to the first
    // stream, here the video.
    ASSERT_FALSE(TestSupport::runTool(QStringLiteral("ingests"), {"-p", "256", ts}).isNull());

    CapturingMulticast injector;
    ASSERT_TRUE(injector.start(groupUrl(), 0.0, 0xFFFF, 0xFFFF));
    ASSERT_FALSE(TestSupport::runTool(QStringLiteral("multicat"),
                                      {"-U", ts, QStringLiteral("%1:%2").arg(QLatin1String(kGroup)).arg(kPort)})
                     .isNull());
    EXPECT_TRUE(waitFor([&] { return injector.received().size() >= sent.size(); }));
    // This sender fills its last datagram up with null packets.
    const QByteArray received = injector.received();
    EXPECT_EQ(received.left(sent.size()), sent);
    // What follows the file's bytes must be less than a datagram and complete the last one.
    // Example: with 188 bytes left over, six null packets of 188 follow, and 188 + 1128 = 1316.
    const QByteArray padding = received.mid(sent.size());
    EXPECT_LT(padding.size(), 1316);
    EXPECT_EQ((sent.size() + padding.size()) % 1316, 0);
    // The file is made of whole packets, so the padding starts on a packet boundary. 1f ff is PID
    // 0x1FFF, the null packet.
    for (int at = 0; at < padding.size(); at += 188)
        EXPECT_EQ(padding.mid(at, 4), QByteArray::fromHex("471fff10")) << at;
    EXPECT_TRUE(injector.stop());
}

TEST_F(InjectorMulticastTest, TwoInjectorsReportAtOnce) {
    StatisticsCollector collector;
    StatisticsDelegate::registerDelegate(&collector);
    ASSERT_TRUE(SpyProtocol::instance()->start_spy(QHostAddress::LocalHost, 9999, QStringLiteral("7"),
                                                   QStringLiteral("account"), QHostAddress(QStringLiteral("10.0.0.9")),
                                                   QStringLiteral("00:1A:2B:3C:4D:5E")));
    {
        CapturingMulticast first, second;
        first.setSessionId(3);
        second.setSessionId(4);
        ASSERT_TRUE(first.start(groupUrl(), 0.0, 0xFFFF, 0xFFFF));
        // A second group on the same port as the first. Each injector must receive its own group's
        // datagrams and not the other's.
        ASSERT_TRUE(second.start(QUrl(QStringLiteral("udp://239.255.10.2:%1").arg(kPort)), 0.0, 0xFFFF, 0xFFFF));
        Sender toFirst;
        // Sender is tied to kGroup, so the second group needs a plain socket.
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kPort);
        ::inet_pton(AF_INET, "239.255.10.2", &to.sin_addr);
        for (int n = 0; n < 50; ++n) {
            const QByteArray datagram = numberedPackets(quint32(n * 7), 7);
            toFirst.send(datagram);
            ::sendto(fd, datagram.constData(), std::size_t(datagram.size()), 0, reinterpret_cast<sockaddr*>(&to),
                     sizeof to);
            // Asks for reports at datagrams 0, 10, 20, 30 and 40, so that they fall into the
            // reception of both injectors.
            if (n % 10 == 0)
                SpyProtocol::instance()->pushKeepalive();
        }
        ::close(fd);
        EXPECT_TRUE(
            waitFor([&] { return first.received().size() == 50 * 1316 && second.received().size() == 50 * 1316; }));
    }
    // Both injectors are gone by now. One record is enough, as the point is that two of them can
    // receive and report side by side.
    EXPECT_FALSE(collector.records().isEmpty());
    StatisticsDelegate::registerDelegate(nullptr);
    SpyProtocol::destroy();
}

TEST(InjectorMulticast, ReportsAStallOnceOnTheTenthSilentSecond) {
    // The injector is not started: the test drives its timer slot by hand, so 40 seconds of
    // silence pass at once and no network is needed.
    CapturingMulticast injector;
    TestSupport::StderrCapture capture;
    auto ticks = [&](int count) { // what the 1-second timer does
        // Calls the slot by name through Qt's meta-object system, so renaming it breaks this test
        // when it runs, not when it is built. The direct connection runs it before the call
        // returns.
        for (int i = 0; i < count; ++i)
            QMetaObject::invokeMethod(&injector, "onRateTrackingTick", Qt::DirectConnection);
    };
    auto stalls = [&] { return capture.count("multicast receive stall"); };
    // Nine silent ticks report nothing, the tenth reports the stall, and the 20 after it add
    // nothing.
    ticks(9);
    EXPECT_EQ(stalls(), 0);
    ticks(1);
    EXPECT_EQ(stalls(), 1);
    ticks(20);
    EXPECT_EQ(stalls(), 1);
    unsigned char packet[188] = {0x47};
    // Hands one packet to the injector as if it had been received.
    injector.preprocessIncomingData(packet, int(sizeof packet)); // data comes back for one second
    // This tick sees the data and begins a new count; the ten silent ones after it then bring the
    // second report.
    ticks(1);
    ticks(10);
    EXPECT_EQ(stalls(), 2);
}

TEST_F(InjectorMulticastTest, ARecordDirectoryThatCannotBeWrittenPlaysLive) {
    QTemporaryDir dir;
    // Laid over the directory after it was made, and taken away before it, as locals are destroyed
    // in reverse order. 32 MB is more than the buffer's 16 MiB floor, so it is the missing write
    // access that stops the buffer, not a lack of room.
    TestSupport::PrivateMount readOnly(dir.path(), "size=32m", MS_RDONLY);
    if (!readOnly.ok())
        GTEST_SKIP() << "no private mount namespace";
    TestSupport::StderrCapture capture;
    CapturingMulticast injector(dir.path());
    // The start must succeed all the same: the failed buffer costs the pause, not the channel.
    ASSERT_TRUE(injector.start(groupUrl(), 0.0, 0xFFFF, 0xFFFF));
    EXPECT_EQ(capture.count("Error enabling record feature. Path:"), 1);
    EXPECT_FALSE(injector.isPauseLive());
    EXPECT_FALSE(injector.requestSpeed(0.0));

    Sender sender;
    // The same datagram goes out 30 times, so the size is what is checked: 30 * 1316 = 39480
    // bytes.
    const QByteArray datagram = numberedPackets(0, 7);
    for (int n = 0; n < 30; ++n)
        sender.send(datagram);
    EXPECT_TRUE(waitFor([&] { return injector.received().size() == 30 * datagram.size(); }));
    EXPECT_TRUE(injector.stop());
}

TEST_F(InjectorMulticastTest, AfterTheTimeShiftBufferFailedOnlyResumeIsAccepted) {
    // Room for the smallest buffer, which a second file then takes: the first write fails for good.
    QTemporaryDir dir;
    TestSupport::PrivateMount small(dir.path(), "size=20m");
    if (!small.ok())
        GTEST_SKIP() << "no private mount namespace";
    TestSupport::StderrCapture capture;
    CapturingMulticast injector(dir.path());
    ASSERT_TRUE(injector.start(groupUrl(), 0.0, 0xFFFF, 0xFFFF));
    ASSERT_TRUE(injector.isPauseLive());
    // Accepted while the buffer still works; the same call is refused after the failure below.
    EXPECT_TRUE(injector.pause());
    {
        QFile filler(dir.filePath(QStringLiteral("filler")));
        // Unbuffered, so each write reaches the file system directly and its result shows when the
        // space has run out.
        ASSERT_TRUE(filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
        const QByteArray block(64 * 1024, 'f');
        // Ends at the first write that is cut short or fails. The file stays after the scope
        // closes it, so the space remains taken.
        while (filler.write(block) == block.size()) {
        }
    }

    Sender sender;
    int number = 0;
    // Sends 30 datagrams and returns their bytes. The numbering goes on from burst to burst, so
    // the second one cannot be mistaken for the first.
    auto burst = [&] {
        QByteArray sent;
        for (int n = 0; n < 30; ++n, number += 7) {
            sent += numberedPackets(quint32(number), 7);
            // The datagram just appended is the last 7 * 188 bytes of `sent`.
            sender.send(sent.right(7 * 188));
        }
        return sent;
    };
    burst();
    // The failure happens on the writing side some time after the data came in, so the test waits
    // for its message before it tries the commands.
    ASSERT_TRUE(waitFor([&] { return capture.count("ThreadWrRd, err:") == 1; }));
    EXPECT_FALSE(injector.pause());
    EXPECT_FALSE(injector.updateSourceStream(-1.0, 1.0));
    EXPECT_TRUE(injector.received().isEmpty()); // still paused

    EXPECT_TRUE(injector.resume());
    injector.commandHandled(1);
    const QByteArray live = burst();
    // Checks the end and not the whole, because it leaves open what becomes of the burst sent
    // during the pause. The data sent after the resume has to arrive complete.
    EXPECT_TRUE(waitFor([&] { return injector.received().endsWith(live); }));
    EXPECT_TRUE(injector.stop());
}
