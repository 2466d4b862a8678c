// A live multicast channel sent in real time at 8 Mbit/s, paused through the player's time-shift buffer for longer
// than the buffer's old 16 MiB floor would hold, and resumed: play goes on with the picture after the one on the
// screen at the pause, every picture in order; paused for longer than the buffer holds, play goes on with the oldest
// picture left. A channel whose sender stops shows its last picture all the same.
#include "injectors/ts/tspacket.h"
#include "kestrel/player.h"
#include "platform/nexusplatform.h"
#include "support/media.h"
#include "support/privatenetwork.h"
#include "support/realtimesender.h"
#include "support/wait.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QMap>
#include <QSet>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <nexus_sim.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace Kestrel;
using namespace Kestrel::PlayerTypes;
using namespace std::chrono_literals;
using Kestrel::TestSupport::makeMedia;
using Kestrel::TestSupport::md5Column;
using Kestrel::TestSupport::readFile;
using Kestrel::TestSupport::runTool;
using Kestrel::TestSupport::waitFor;

namespace {

constexpr quint16 kPort = 5010;
const char* const kGroup = "239.255.30.1";
constexpr qint64 kBitsPerSecond = 8000000;
constexpr int kDatagram = TestSupport::RealTimeSender::kDatagramBytes;
// 25 MB of the channel, of which the decoders take a few seconds' worth: more than the 16 MiB that the buffer was
// once limited to.
constexpr int kPauseSeconds = 25;
constexpr int kChannelSeconds = kPauseSeconds + 20;

/// The channel: numbered test pictures, a key frame a second, at a constant 7 Mbit/s of video (the encoder fills up
/// what the pictures do not need, so that the decoders' buffers hold no more seconds than a real channel's), in a
/// transport stream of a constant 8 Mbit/s as a head end sends it.
QString channel() {
    const QString encoding = QStringLiteral("-c:v libx264 -preset veryfast -g 25 -b:v 7M -minrate 7M -maxrate 7M "
                                            "-bufsize 1M -x264-params nal-hrd=cbr -muxrate %1 -f mpegts")
                                 .arg(kBitsPerSecond);
    return makeMedia(QStringLiteral("pauselive-8m.ts"),
                     TestSupport::testSourceInputs(QStringLiteral("640x360"), kChannelSeconds, false) +
                         encoding.split(QLatin1Char(' ')));
}

/// The channel's head end, at its constant rate.
class RealTimeSender : public TestSupport::RealTimeSender {
public:
    explicit RealTimeSender(const QByteArray& ts, qint64 bitsPerSecond = kBitsPerSecond)
        : TestSupport::RealTimeSender(ts, kGroup, kPort, bitsPerSecond) {}
};

/// The start of `ts` up to the end of the datagram that carries the start of the video PES of `picture` (counted in
/// stream order, one PES each): what a sender that stops there has sent. Empty when there is no such picture.
QByteArray upToThePesOf(const QByteArray& ts, int picture) {
    constexpr uchar kVideoStreamId = 0xE0;
    const int packetSize = int(Ts::kPacketSize);
    int seen = 0;
    for (int at = 0; at + packetSize <= ts.size(); at += packetSize) {
        const auto* packet = reinterpret_cast<const uchar*>(ts.constData() + at);
        Ts::PacketHeader header;
        if (!Ts::parsePacketHeader(packet, header) || !header.payloadUnitStart || header.payloadSize() < 4)
            continue;
        const uchar* pes = packet + header.payloadOffset;
        if (pes[0] == 0 && pes[1] == 0 && pes[2] == 1 && pes[3] == kVideoStreamId && seen++ == picture)
            return ts.left((at / kDatagram + 1) * kDatagram);
    }
    return QByteArray();
}

class PauseLive : public ::testing::Test {
protected:
    void SetUp() override {
        if (!TestSupport::inPrivateNetwork())
            GTEST_SKIP() << "no private network";
        ASSERT_TRUE(NexusPlatform::instance()->init(Gfx720));
        NexusSim_SetPresentImmediately(false); // pictures at their time, on a clock that the pause stops
        ASSERT_TRUE(dir.isValid());
        sink = dir.filePath(QStringLiteral("shown.md5"));
        NexusSim_SetVideoSink(NexusSim_VideoSink_eMd5, sink.toUtf8().constData());
        // The time-shift buffer goes to the temporary directory of the moment the play starts: this test's own.
        oldTmp = qgetenv("TMPDIR");
        qputenv("TMPDIR", QFile::encodeName(dir.path()));
    }
    void TearDown() override {
        Player::instance()->stop(); // the buffer's file is closed first
        if (!smallDir.isEmpty())
            TestSupport::unmountSmallFileSystem(smallDir);
        NexusSim_SetVideoSink(NexusSim_VideoSink_eNone, nullptr);
        qputenv("TMPDIR", oldTmp);
    }

    /// Puts the time-shift buffer on a file system of 17 MiB of its own; false when there can be none.
    bool useSmallBuffer() {
        const QString small = dir.filePath(QStringLiteral("small"));
        if (!QDir().mkpath(small) || !TestSupport::mountSmallFileSystem(small, 17 * 1024 * 1024))
            return false;
        smallDir = small;
        qputenv("TMPDIR", QFile::encodeName(small));
        return true;
    }

    /// The channel's numbers of the pictures shown so far, in order; -1 for one that is none of its.
    QList<int> shown() const {
        QList<int> numbers;
        for (const QString& md5 : md5Column(readFile(sink)))
            numbers << int(expected.indexOf(md5));
        return numbers;
    }
    /// The channel, its pictures going to `expected`; empty when it cannot be made.
    QString numberedChannel() {
        const QString path = channel();
        if (!path.isEmpty())
            expected =
                md5Column(runTool("ffmpeg", {"-v", "error", "-i", path, "-map", "0:v:0", "-f", "framemd5", "-"}));
        return path;
    }
    /// Plays the group through the time-shift buffer until 50 pictures are shown, then pauses.
    void playAndPause(Player* player) {
        PlayArgs args;
        args.url = QUrl(QStringLiteral("igmp://%1:%2").arg(QLatin1String(kGroup)).arg(kPort));
        args.pauseLive = true;
        ASSERT_TRUE(player->play(args));
        ASSERT_TRUE(waitFor([&] { return player->state() == Playing && shown().size() >= 50; }, 15s));
        ASSERT_TRUE(player->pause());
        ASSERT_TRUE(waitFor([&] { return player->state() == Paused; }));
    }
    /// Where the position went while the play ran on after a pause.
    struct Window {
        double lowest = 0.0;       ///< the lowest position read
        double durationThen = 0.0; ///< the duration beside it
        double outside = 0.0;      ///< the lowest sum of the two: below 0 the position left the window
    };
    /// Waits out a pause of `seconds`, resumes and watches the position until `pictures` more are shown (within
    /// `limit`), then stops the play; `beforeResume` gets the number of pictures shown before the resume.
    Window pauseFor(Player* player, int seconds, int pictures, std::chrono::seconds limit, int& beforeResume) {
        QElapsedTimer paused;
        paused.start();
        waitFor([&] { return paused.elapsed() >= seconds * 1000; }, std::chrono::seconds(seconds + 5));
        beforeResume = shown().size();
        Window window;
        if (!player->resume())
            return window;
        waitFor(
            [&] {
                const double position = player->position(), duration = player->duration();
                if (position < window.lowest) {
                    window.lowest = position;
                    window.durationThen = duration;
                }
                window.outside = qMin(window.outside, position + duration);
                return shown().size() >= beforeResume + pictures;
            },
            limit);
        player->stop();
        return window;
    }
    qint64 bufferBytes() const {
        const QFileInfoList files =
            QDir(dir.path()).entryInfoList({QStringLiteral(".lpl_*")}, QDir::Files | QDir::Hidden);
        return files.isEmpty() ? 0 : files.first().size();
    }

    QTemporaryDir dir;
    QString sink;
    QString smallDir;
    QByteArray oldTmp;
    QStringList expected;
};

} // namespace

TEST_F(PauseLive, APauseLongerThanTheOldBufferFloorResumesWithTheNextPicture) {
    const QString path = numberedChannel();
    ASSERT_FALSE(path.isEmpty());
    ASSERT_EQ(expected.size(), 25 * kChannelSeconds);
    ASSERT_EQ(QSet<QString>(expected.begin(), expected.end()).size(), expected.size())
        << "every picture tells which it is";

    RealTimeSender sender(readFile(path));
    Player* player = Player::instance();
    ASSERT_NO_FATAL_FAILURE(playAndPause(player));
    QElapsedTimer paused;
    paused.start();
    const qint64 bufferAtPause = bufferBytes();
    waitFor([&] { return paused.elapsed() >= kPauseSeconds * 1000; }, std::chrono::seconds(kPauseSeconds + 5));
    const QList<int> beforeResume = shown();
    // The channel went on arriving all along; a pause this long holds more than the old floor.
    const qint64 buffered = bufferBytes() - bufferAtPause;
    EXPECT_GT(buffered, qint64(kPauseSeconds - 2) * kBitsPerSecond / 8);
    EXPECT_GT(bufferBytes(), 16 * 1024 * 1024);

    ASSERT_TRUE(player->resume());
    ASSERT_TRUE(waitFor([&] { return player->state() == Playing; }));
    ASSERT_TRUE(waitFor([&] { return shown().size() >= beforeResume.size() + 250; }, 20s))
        << "pictures after the resume: " << shown().size() - beforeResume.size();
    EXPECT_LT(player->position(), -(kPauseSeconds - 2)) << "behind live by about the pause";

    const QList<int> all = shown();
    ASSERT_FALSE(beforeResume.isEmpty());
    const int atPause = beforeResume.last();
    ASSERT_GE(atPause, 0);
    const QList<int> after = all.mid(beforeResume.size());
    EXPECT_EQ(after.first(), atPause + 1) << "the picture after the one shown at the pause";
    int outOfOrder = -1;
    for (int i = 1; i < all.size() && outOfOrder < 0; ++i) {
        if (all[i] != all[0] + i)
            outOfOrder = i;
    }
    EXPECT_EQ(outOfOrder, -1) << "picture " << outOfOrder << " of " << all.size() << " is the channel's "
                              << all.value(outOfOrder) << "; the first shown was " << all[0];
}

// A channel whose sender stops (an outage, the end of a feed): nothing follows its last datagram. The time-shift buffer
// holds nothing back: through it the decoders get every datagram and show what they show live, up to the picture
// before the last one completed (a decoder knows where a picture ends when the next one begins, and an outage is no
// end of the stream).
TEST_F(PauseLive, AStoppedSendersLastPicturesAreShownThroughTheBufferAsLive) {
    constexpr qint64 kRate = 1000000;
    const QString path =
        makeMedia(QStringLiteral("sender-stops-1m.ts"),
                  TestSupport::testSourceInputs(QStringLiteral("320x180"), 6, false) +
                      QStringLiteral("-c:v libx264 -preset veryfast -g 25 -bf 0 -b:v 400k -maxrate 400k "
                                     "-bufsize 200k -muxrate %1 -f mpegts")
                          .arg(kRate)
                          .split(QLatin1Char(' ')));
    ASSERT_FALSE(path.isEmpty());
    expected = md5Column(runTool("ffmpeg", {"-v", "error", "-i", path, "-map", "0:v:0", "-f", "framemd5", "-"}));
    ASSERT_EQ(expected.size(), 150);
    ASSERT_EQ(QSet<QString>(expected.begin(), expected.end()).size(), expected.size());
    // The sender stops in the datagram that begins the picture after the last one it completes.
    constexpr int kLast = 99;
    const QByteArray sent = upToThePesOf(readFile(path), kLast + 1);
    ASSERT_FALSE(sent.isEmpty());

    Player* player = Player::instance();
    QMap<bool, QList<int>> seen;
    for (const bool pauseLive : {false, true}) {
        SCOPED_TRACE(pauseLive ? "through the time-shift buffer" : "live");
        sink = dir.filePath(pauseLive ? QStringLiteral("timeshift.md5") : QStringLiteral("live.md5"));
        NexusSim_SetVideoSink(NexusSim_VideoSink_eMd5, sink.toUtf8().constData());
        RealTimeSender sender(sent, kRate);
        PlayArgs args;
        args.url = QUrl(QStringLiteral("igmp://%1:%2").arg(QLatin1String(kGroup)).arg(kPort));
        args.pauseLive = pauseLive;
        ASSERT_TRUE(player->play(args));
        EXPECT_TRUE(waitFor([&] { return shown().contains(kLast - 1); }, 15s))
            << shown().size() << " pictures shown, the last " << (shown().isEmpty() ? -1 : shown().last());
        waitFor([&] { return shown().contains(kLast); }, 1s); // the last completed one, if the decoder shows it
        seen[pauseLive] = shown();
        player->stop();
    }
    ASSERT_FALSE(seen[false].isEmpty());
    ASSERT_FALSE(seen[true].isEmpty());
    EXPECT_EQ(seen[true].last(), seen[false].last()) << "through the buffer the same last picture as live";
}

// A pause longer than a small buffer holds (17 MiB, some 17.8 s of the channel, paused 23 s): the data after the
// pause point is overwritten, and after the resume the play goes on with the oldest picture left, every picture in
// the channel's order from there, and the position stays inside the window that the duration gives.
TEST_F(PauseLive, APauseLongerThanTheBufferGoesOnWithTheOldestLeft) {
    constexpr int kLongPauseSeconds = 23;
    if (!useSmallBuffer())
        GTEST_SKIP() << "no file system of our own";
    const QString path = numberedChannel();
    ASSERT_FALSE(path.isEmpty());
    ASSERT_EQ(expected.size(), 25 * kChannelSeconds);

    RealTimeSender sender(readFile(path));
    Player* player = Player::instance();
    ASSERT_NO_FATAL_FAILURE(playAndPause(player));
    int beforeResume = 0;
    const Window window = pauseFor(player, kLongPauseSeconds, 250, 25s, beforeResume);

    const QList<int> all = shown();
    ASSERT_GE(all.size(), beforeResume + 250);
    const int atPause = all.at(beforeResume - 1);
    const QList<int> after = all.mid(beforeResume);
    EXPECT_GE(window.outside, -1.0) << "the position read " << window.lowest << " with a duration of "
                                    << window.durationThen;
    // The channel's pictures from the pause on, had nothing been lost: 23 s of them are gone, less what the
    // buffer holds.
    EXPECT_GT(after.first(), atPause + 25 * (kLongPauseSeconds - 20)) << "the first after the resume";
    int outOfOrder = -1;
    for (int i = 1; i < after.size() && outOfOrder < 0; ++i) {
        if (after[i] != after[0] + i)
            outOfOrder = i;
    }
    EXPECT_EQ(outOfOrder, -1) << "picture " << outOfOrder << " after the resume is the channel's "
                              << after.value(outOfOrder) << " (-1: none of its); the first was " << after.first()
                              << ", at the pause " << atPause;
}

// A channel whose pictures take a small part of its rate (0.5 Mbit/s of video in 24 Mbit/s), paused for longer than
// the buffer holds (17 MiB, some 6 s of the channel, paused 9 s): the decoders could take in far more seconds of
// such pictures than the buffer keeps. A paused play leaves the data in the buffer, so the pause is seen to outlast
// it: the play goes on with the oldest picture left, and the position stays in the window the duration gives.
TEST_F(PauseLive, APausedPlayOfFewPicturesLeavesTheDataInTheBuffer) {
    constexpr qint64 kRate = 24000000;
    constexpr int kPause = 9;
    if (!useSmallBuffer())
        GTEST_SKIP() << "no file system of our own";
    const QString path =
        makeMedia(QStringLiteral("pauselive-sparse-24m.ts"),
                  TestSupport::testSourceInputs(QStringLiteral("320x180"), 22, false) +
                      QStringLiteral("-c:v libx264 -preset veryfast -g 25 -b:v 500k -maxrate 500k -bufsize 500k "
                                     "-muxrate %1 -f mpegts")
                          .arg(kRate)
                          .split(QLatin1Char(' ')));
    ASSERT_FALSE(path.isEmpty());
    expected = md5Column(runTool("ffmpeg", {"-v", "error", "-i", path, "-map", "0:v:0", "-f", "framemd5", "-"}));
    ASSERT_EQ(expected.size(), 25 * 22);

    RealTimeSender sender(readFile(path), kRate);
    Player* player = Player::instance();
    ASSERT_NO_FATAL_FAILURE(playAndPause(player));
    int beforeResume = 0;
    const Window window = pauseFor(player, kPause, 100, 10s, beforeResume);

    const QList<int> all = shown();
    ASSERT_GE(all.size(), beforeResume + 100);
    EXPECT_GE(window.outside, -1.0) << "the position read " << window.lowest << " with a duration of "
                                    << window.durationThen;
    // The buffer lost the first 3 s of the pause, less what the decoders had taken in when it began.
    EXPECT_GT(all.at(beforeResume), all.at(beforeResume - 1) + 25 * 2) << "the first after the resume";
}
