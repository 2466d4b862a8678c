#include "cas/verimatrix.h"
#include "cas/vmmclient.h"
#include "core/boardroot.h"
#include "support/capturingpipeline.h"
#include "support/media.h"
#include "support/wait.h"
#include "testscrambling.h"
#include "tsplayback.h"

#include <QDir>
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

bool decrypt(QByteArray& bytes) {
    return Verimatrix::instance()->decrypt(reinterpret_cast<quint8*>(bytes.data()), bytes.size());
}

} // namespace

TEST_F(DescramblerTest, ScrambledStreamPlaysAsItsClearSource) {
    const QString clear = makeMedia("cas-clear.ts", {"-f", "lavfi", "-i", "testsrc=size=96x64:rate=25:duration=1", "-f",
                                                     "lavfi", "-i", "sine=frequency=440:duration=1", "-c:v",
                                                     "mpeg2video", "-c:a", "mp2", "-f", "mpegts"});
    ASSERT_FALSE(clear.isEmpty());
    const QByteArray scrambled =
        TestScrambling::scrambleStream(TestSupport::readFile(clear), kPmtPid, kCaPid, kKeyNumber, kKey);
    QTemporaryDir dir;
    const QString scrambledPath = dir.filePath("scrambled.ts");
    QFile file(scrambledPath);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(scrambled);
    file.close();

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
