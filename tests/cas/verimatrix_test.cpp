#include "cas/casclientsimpl.h"
#include "cas/verimatrix.h"
#include "cas/vmmclient.h"
#include "core/boardroot.h"
#include "injectors/ts/tspacket.h"
#include "injectors/tsdescrambler.h"
#include "kestrel/settings.h"
#include "network/injectormulticast.h"
#include "support/capturingpipeline.h"
#include "support/media.h"
#include "support/privatenetwork.h"
#include "support/wait.h"
#include "testscrambling.h"
#include "tsplayback.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Kestrel;
using Kestrel::TestSupport::CapturingPipeline;
using Kestrel::TestSupport::makeMedia;
using Kestrel::TestSupport::waitFor;

namespace {

const QByteArray kKey = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f");
constexpr int kKeyNumber = 7;
constexpr std::uint16_t kPmtPid = 0x1000;
constexpr std::uint16_t kCaPid = 0x0500;
constexpr std::uint16_t kVideoPid = 0x0100; // ffmpeg's first elementary PID

// A segment key of this process alone, so that test processes run side by side; the segment is removed after.
class DescramblerTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_key = 0x4b000000u | (std::uint32_t(::getpid()) & 0xFFFFFFu);
        qputenv("KESTREL_VMX_SHM_KEY", QByteArray::number(m_key, 16));
        QDir().mkpath(BoardRoot::path(QStringLiteral("/var/run")));
    }
    void TearDown() override {
        stopDaemon();
        Verimatrix::destroyInstance();
        const int id = ::shmget(key_t(m_key), 0, 0);
        if (id >= 0)
            ::shmctl(id, IPC_RMID, nullptr);
    }

    void startDaemon(const QStringList& extra = {}) {
        m_daemon = std::make_unique<QProcess>();
        m_daemon->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QStringList args = {"--socket", BoardRoot::path(QStringLiteral("/var/run/vmxmod.sock")), "--key",
                            QStringLiteral("%1:%2").arg(kKeyNumber).arg(QString::fromLatin1(kKey.toHex()))};
        m_daemon->start(QStringLiteral(TEST_DESCRAMBLER_DAEMON), args + extra);
        ASSERT_TRUE(m_daemon->waitForStarted());
        ASSERT_TRUE(waitFor([&] { return m_daemon->canReadLine(); }));
    }
    void stopDaemon() {
        if (!m_daemon)
            return;
        m_daemon->kill();
        m_daemon->waitForFinished();
        m_daemon.reset();
    }

    /// Starts the capturing decoders when `injector` has found its streams, as the player starts its own.
    static void captureWhenStarted(InjectorMulticast& injector) {
        QObject::connect(&injector, &InjectorAbstract::aboutToStart, &injector, [&injector] {
            static_cast<CapturingPipeline*>(injector.videoPipeline())->attach();
            static_cast<CapturingPipeline*>(injector.audioPipeline())->attach();
            injector.decodersReady();
        });
    }
    /// Starts `injector` on the multicast `group`, capturing what it decodes, and `sender` sending `file` there at
    /// its own pace.
    static ::testing::AssertionResult startOnChannel(InjectorMulticast& injector, QProcess& sender, const QString& file,
                                                     const QString& group) {
        captureWhenStarted(injector);
        if (!injector.start(QUrl(QStringLiteral("igmp://") + group), 0.0, 0xFFFF, 0xFFFF))
            return ::testing::AssertionFailure() << "the injector did not start on " << group.toStdString();
        sender.start(QStringLiteral("multicat"), {"-U", file, group});
        if (!sender.waitForStarted())
            return ::testing::AssertionFailure() << "multicat did not start";
        return ::testing::AssertionSuccess();
    }

    std::uint32_t m_key = 0;
    std::unique_ptr<QProcess> m_daemon;
};

QByteArray scrambledPacket(std::uint8_t fill) {
    QByteArray packet(188, char(fill));
    packet[0] = 0x47;
    packet[1] = char(kVideoPid >> 8);
    packet[2] = char(kVideoPid & 0xFF);
    packet[3] = 0x10;
    TestScrambling::scramblePacket(reinterpret_cast<std::uint8_t*>(packet.data()), kKey, true);
    return packet;
}

/// The offset of the first packet of `ts` whose clock reference lies `seconds` after the first one, -1 if none does.
int packetAtSecond(const QByteArray& ts, int seconds) {
    std::int64_t first = -1;
    for (int at = 0; at + int(Ts::kPacketSize) <= ts.size(); at += int(Ts::kPacketSize)) {
        Ts::PacketHeader header;
        if (!Ts::parsePacketHeader(reinterpret_cast<const std::uint8_t*>(ts.constData()) + at, header) ||
            header.pcr < 0)
            continue;
        if (first < 0)
            first = header.pcr;
        if (header.pcr - first >= std::int64_t(seconds) * Ts::kPcrTicksPerSecond)
            return at;
    }
    return -1;
}

/// A short program, pictures and sound, as ffmpeg's muxer writes it; its scrambled copy is written to `dir`.
struct Program {
    QString clear;
    QString scrambled;
};

Program scrambledProgram(const QTemporaryDir& dir, int seconds) {
    const QString duration = QString::number(seconds);
    Program program;
    program.clear =
        makeMedia(QStringLiteral("cas-clear-%1s.ts").arg(seconds),
                  {"-f", "lavfi", "-i", "testsrc=size=96x64:rate=25:duration=" + duration, "-f", "lavfi", "-i",
                   "sine=frequency=440:duration=" + duration, "-c:v", "mpeg2video", "-c:a", "mp2", "-f", "mpegts"});
    if (program.clear.isEmpty())
        return {};
    program.scrambled = dir.filePath("scrambled.ts");
    QFile file(program.scrambled);
    if (!file.open(QIODevice::WriteOnly))
        return {};
    file.write(TestScrambling::scrambleStream(TestSupport::readFile(program.clear), kPmtPid, kCaPid, kKeyNumber, kKey));
    return program;
}

bool decrypt(QByteArray& bytes) {
    return Verimatrix::instance()->decrypt(reinterpret_cast<quint8*>(bytes.data()), bytes.size());
}

} // namespace

TEST_F(DescramblerTest, ScrambledStreamPlaysAsItsClearSource) {
    QTemporaryDir dir;
    const Program program = scrambledProgram(dir, 1);
    ASSERT_FALSE(program.scrambled.isEmpty());
    const QString clear = program.clear;
    const QString scrambledPath = program.scrambled;

    startDaemon();
    ASSERT_TRUE(Verimatrix::instance()->init({}));
    CapturingPipeline::install();
    const TestSupport::Capture reference = TestSupport::playToEnd(clear);
    const TestSupport::Capture descrambled = TestSupport::playToEnd(scrambledPath);
    ASSERT_FALSE(reference.video.isEmpty());
    ASSERT_FALSE(reference.audio.isEmpty());
    EXPECT_EQ(descrambled.video, reference.video);
    EXPECT_EQ(descrambled.audio, reference.audio);
}

TEST_F(DescramblerTest, BeforeInitNothingIsSentAndBytesStay) {
    Verimatrix* facade = Verimatrix::instance();
    EXPECT_FALSE(facade->enabled());
    EXPECT_EQ(facade->caSystemId(), 0x5601);
    QByteArray packet = scrambledPacket(0x33);
    const QByteArray before = packet;
    EXPECT_FALSE(decrypt(packet));
    EXPECT_EQ(packet, before);
    EXPECT_FALSE(facade->isControlPacket(reinterpret_cast<quint8*>(packet.data())));
    EXPECT_FALSE(facade->isStreamKeyReady());
    EXPECT_TRUE(facade->startNewStream());
}

TEST_F(DescramblerTest, KeyFromControlPacketAndBufferBound) {
    startDaemon();
    Verimatrix* facade = Verimatrix::instance();
    ASSERT_TRUE(facade->init({}));
    EXPECT_TRUE(facade->enabled());
    EXPECT_TRUE(facade->startNewStream());
    EXPECT_FALSE(facade->isStreamKeyReady());
    QByteArray control = TestScrambling::controlPacket(kCaPid, kKeyNumber, 0);
    EXPECT_TRUE(facade->isControlPacket(reinterpret_cast<quint8*>(control.data())));
    QByteArray notControl = scrambledPacket(0x11);
    EXPECT_FALSE(facade->isControlPacket(reinterpret_cast<quint8*>(notControl.data())));
    EXPECT_TRUE(decrypt(control));
    EXPECT_TRUE(facade->isStreamKeyReady());

    // Whole chunks up to the buffer's size are descrambled; one byte more is refused and left as it is.
    QByteArray chunk;
    while (chunk.size() + 188 <= Verimatrix::kBufferSize)
        chunk += scrambledPacket(0x22);
    chunk += QByteArray(Verimatrix::kBufferSize - chunk.size(), char(0x47));
    QByteArray tooLong = chunk + QByteArray(1, char(0x47));
    const QByteArray tooLongBefore = tooLong;
    EXPECT_TRUE(decrypt(chunk));
    EXPECT_EQ(quint8(chunk[3]) & 0xC0, 0);
    EXPECT_EQ(chunk.mid(4, 16), QByteArray(16, char(0x22)));
    EXPECT_FALSE(decrypt(tooLong));
    EXPECT_EQ(tooLong, tooLongBefore);
}

TEST_F(DescramblerTest, RestartedDaemonServesAgainAfterTheHoldOff) {
    startDaemon();
    ASSERT_TRUE(Verimatrix::instance()->init({}));
    const QByteArray control = TestScrambling::controlPacket(kCaPid, kKeyNumber, 0);
    QByteArray first = control + scrambledPacket(0x44);
    ASSERT_TRUE(decrypt(first));
    EXPECT_EQ(first.mid(188 + 4, 16), QByteArray(16, char(0x44)));

    stopDaemon();
    QByteArray lost = control + scrambledPacket(0x44);
    const QByteArray lostBefore = lost;
    EXPECT_FALSE(decrypt(lost));
    EXPECT_EQ(lost, lostBefore);

    startDaemon();
    QByteArray heldOff = lostBefore;
    EXPECT_FALSE(decrypt(heldOff)); // within the hold-off no connection is tried
    EXPECT_EQ(heldOff, lostBefore);
    QByteArray resumed;
    EXPECT_TRUE(waitFor(
        [&] {
            resumed = lostBefore;
            return decrypt(resumed);
        },
        std::chrono::seconds(15)));
    EXPECT_EQ(resumed.mid(188 + 4, 16), QByteArray(16, char(0x44)));
}

TEST_F(DescramblerTest, MisbehavingDaemonsGiveFailures) {
    // A wrong serial to the handshake leaves the client unconnected; the buffer is still attached.
    startDaemon({"--wrong-serial"});
    VmmClient client;
    EXPECT_TRUE(client.init(Verimatrix::kBufferSize));
    EXPECT_FALSE(client.connected());
    VmmCommand command;
    command.id = VmmClient::IsStreamKeyReady;
    EXPECT_EQ(client.commandCall(&command, nullptr), -1);
    stopDaemon();

    // Result code 3 to the queries means no answer.
    startDaemon({"--code3"});
    Verimatrix* facade = Verimatrix::instance();
    ASSERT_TRUE(facade->init({}));
    QByteArray control = TestScrambling::controlPacket(kCaPid, kKeyNumber, 0);
    EXPECT_FALSE(facade->isControlPacket(reinterpret_cast<quint8*>(control.data())));
    EXPECT_FALSE(facade->isStreamKeyReady());
}

TEST_F(DescramblerTest, SegmentOfALiveOwnerIsRefusedOfADeadOneTakenOver) {
    const pid_t dead = ::fork();
    if (dead == 0)
        ::_exit(0);
    ::waitpid(dead, nullptr, 0);
    struct Row {
        const char* name;
        pid_t owner;
        bool taken;
    };
    for (const Row& row : {Row{"alive", ::getppid(), false}, Row{"dead", dead, true}}) {
        SCOPED_TRACE(row.name);
        const int id = ::shmget(key_t(m_key), 4096 + 8, IPC_CREAT | 0600);
        ASSERT_GE(id, 0);
        auto* header = static_cast<std::uint32_t*>(::shmat(id, nullptr, 0));
        header[0] = std::uint32_t(row.owner);
        VmmClient client;
        EXPECT_EQ(client.init(4096), row.taken);
        EXPECT_EQ(header[0], row.taken ? std::uint32_t(::getpid()) : std::uint32_t(row.owner));
        if (row.taken) {
            EXPECT_TRUE(client.init(4096)); // a second init keeps its attachment
        }
        ::shmdt(header);
    }
}

TEST_F(DescramblerTest, ClearPersistentStorageRemovesTheStore) {
    Verimatrix::clearPersistentStorage(); // no directory: nothing happens
    const QString dir = BoardRoot::path(QStringLiteral("/mnt/persistent/verimatrix"));
    ASSERT_TRUE(QDir().mkpath(dir));
    QFile store(dir + "/Verimatrix.store");
    ASSERT_TRUE(store.open(QIODevice::WriteOnly));
    store.close();
    Verimatrix::clearPersistentStorage();
    EXPECT_FALSE(QFile::exists(dir + "/Verimatrix.store"));
}

// The scrambled channel sent to a multicast group in real time plays descrambled through the multicast injector,
// and a stop of the descrambling clients in the middle of it (the connection closed) does not end it: the next
// descrambling call connects again, and the pictures go on from the next control packet.
TEST_F(DescramblerTest, ScrambledChannelOverMulticastPlaysDescrambledThroughAClientStop) {
    if (!TestSupport::inPrivateNetwork())
        GTEST_SKIP() << "no private network";
    QTemporaryDir dir;
    const Program program = scrambledProgram(dir, 3);
    ASSERT_FALSE(program.scrambled.isEmpty());
    // The sender's index, paced by the video PID's clock references.
    ASSERT_FALSE(TestSupport::runTool(QStringLiteral("ingests"), {"-p", "256", program.scrambled}).isNull());
    startDaemon();
    installCasClients();
    ASSERT_TRUE(Settings::instance()->initCas(Settings::CasVerimatrix, {}));
    CapturingPipeline::install();
    const TestSupport::Capture reference = TestSupport::playToEnd(program.clear);
    ASSERT_FALSE(reference.video.isEmpty());

    InjectorMulticast injector(nullptr, false, dir.path(), 0);
    QProcess sender;
    ASSERT_TRUE(startOnChannel(injector, sender, program.scrambled, QStringLiteral("239.255.20.1:5006")));
    auto video = [&] { return static_cast<CapturingPipeline*>(injector.videoPipeline())->data(); };
    ASSERT_TRUE(waitFor([&] { return injector.videoPipeline() && video().size() > reference.video.size() / 4; }));
    testing::internal::CaptureStdout();
    Settings::instance()->termCas();
    ASSERT_TRUE(sender.waitForFinished(30000));
    // Live, the last PES packet waits for a next one that never comes.
    EXPECT_TRUE(waitFor([&] { return video().size() >= reference.video.size() * 9 / 10; }));
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("descrambler connection closed"), std::string::npos) << log;
    const QByteArray played = video();
    // Up to the stop, and again from a later picture on, the pictures are the clear ones: only those whose packets
    // came while the new connection waited for the next control packet are lost.
    int lost = 0;
    while (lost < played.size() && played[lost] == reference.video[lost])
        ++lost;
    const int resumed = played.indexOf(QByteArray::fromHex("000001e0"), lost);
    if (lost < played.size()) {
        ASSERT_GE(resumed, 0);
        EXPECT_TRUE(reference.video.contains(played.mid(resumed))) << resumed << " of " << played.size();
    }
    EXPECT_TRUE(injector.stop());
}

// Live, with no descrambler, the scrambled channel's packets keep coming untouched: past the grace the injector ends
// the play request with a line that says why.
TEST_F(DescramblerTest, ScrambledChannelWithoutADescramblerEndsThePlay) {
    if (!TestSupport::inPrivateNetwork())
        GTEST_SKIP() << "no private network";
    QTemporaryDir dir;
    const Program program = scrambledProgram(dir, 4);
    ASSERT_FALSE(program.scrambled.isEmpty());
    ASSERT_FALSE(TestSupport::runTool(QStringLiteral("ingests"), {"-p", "256", program.scrambled}).isNull());
    CapturingPipeline::install();
    InjectorMulticast injector(nullptr, false, dir.path(), 0);
    bool terminated = false;
    QObject::connect(&injector, &InjectorAbstract::connectionTerminated, &injector, [&] { terminated = true; });
    QProcess sender;
    ASSERT_TRUE(startOnChannel(injector, sender, program.scrambled, QStringLiteral("239.255.20.2:5008")));
    testing::internal::CaptureStderr();
    EXPECT_TRUE(waitFor([&] { return terminated; }, std::chrono::seconds(10)));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("the stream is scrambled and nothing descrambles it: no descrambler is enabled"),
              std::string::npos)
        << log;
    EXPECT_TRUE(injector.stop());
    sender.kill();
    sender.waitForFinished();
}

// Live, a channel whose keys stop after it was descrambled (its control packets name a key the daemon lacks) rides
// out the key wait the settings give, then ends the play request with a line that says why, while its packets keep
// coming.
TEST_F(DescramblerTest, ScrambledChannelWhoseKeysStopEndsThePlay) {
    if (!TestSupport::inPrivateNetwork())
        GTEST_SKIP() << "no private network";
    QTemporaryDir dir;
    constexpr int kSeconds = 13;
    constexpr int kKeyWaitMs = 1500;
    constexpr int kDescrambledSeconds = 2;
    const Program program = scrambledProgram(dir, kSeconds);
    ASSERT_FALSE(program.scrambled.isEmpty());
    const QByteArray clear = TestSupport::readFile(program.clear);
    const int cut = packetAtSecond(clear, kDescrambledSeconds);
    ASSERT_GT(cut, 0);
    const QString path = dir.filePath("keys-stop.ts");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(TestScrambling::scrambleStream(clear.left(cut), kPmtPid, kCaPid, kKeyNumber, kKey));
    file.write(TestScrambling::scrambleStream(clear.mid(cut), kPmtPid, kCaPid, kKeyNumber + 1, kKey));
    file.close();
    ASSERT_FALSE(TestSupport::runTool(QStringLiteral("ingests"), {"-p", "256", path}).isNull());
    startDaemon();
    installCasClients();
    ASSERT_TRUE(Settings::instance()->initCas(Settings::CasVerimatrix, {}));
    CapturingPipeline::install();
    InjectorMulticast injector(nullptr, false, dir.path(), 0);
    InjectorPreferences preferences;
    preferences.streamKeyTimeoutMs = kKeyWaitMs;
    injector.setPreferences(preferences);
    bool terminated = false;
    QObject::connect(&injector, &InjectorAbstract::connectionTerminated, &injector, [&] { terminated = true; });
    QProcess sender;
    testing::internal::CaptureStderr();
    // Started before the sender: the keys cannot stop sooner than their stream time after it.
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(startOnChannel(injector, sender, path, QStringLiteral("239.255.20.3:5010")));
    auto video = [&] { return static_cast<CapturingPipeline*>(injector.videoPipeline())->data(); };
    EXPECT_TRUE(waitFor([&] { return terminated || sender.state() != QProcess::Running; }, std::chrono::seconds(60)));
    const qint64 ms = clock.elapsed();
    const bool channelStillCame = sender.state() == QProcess::Running;
    EXPECT_TRUE(waitFor([&] { return terminated; }, std::chrono::seconds(30)));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("nothing descrambles it any more: the descrambler's keys stopped"), std::string::npos) << log;
    // Not before the key wait and its grace have passed since the keys stopped.
    EXPECT_GT(ms, kDescrambledSeconds * 1000 + kKeyWaitMs + TsDescrambler::kUndescrambledGraceMs);
    // On the wait that was set: the default one would have outlasted the channel, which the sender sends at its pace.
    static_assert(kDescrambledSeconds * 1000 + TsDescrambler::kDefaultKeyWaitMs + TsDescrambler::kUndescrambledGraceMs >
                  kSeconds * 1000);
    EXPECT_TRUE(channelStillCame) << "the play ended after " << ms << " ms, not while the channel still came";
    EXPECT_FALSE(video().isEmpty()) << "the descrambled seconds were played";
    EXPECT_TRUE(injector.stop());
    sender.kill();
    sender.waitForFinished();
}
