// An encoder restarted on another clock, its time stamps three hours on or 100 s back, with or without the
// discontinuity flag, played live from the group, as a plain file of the same bytes and as a recording of them: the
// pictures after the jump are shown at their own pace, within about a second of the last ones before it, and they
// are ffmpeg's pictures.
#include "platform/nexusplatform.h"
#include "player/playerimpl.h"
#include "support/media.h"
#include "support/privatenetwork.h"
#include "support/recordedplay.h"
#include "support/wait.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QTemporaryDir>
#include <QtEndian>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <functional>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <nexus_sim.h>

using namespace Kestrel;
using namespace Kestrel::PlayerTypes;
using namespace std::chrono_literals;
using Kestrel::TestSupport::waitFor;

namespace {

constexpr quint16 kPort = 5012;
const char* const kGroup = "239.255.10.12";
constexpr int kDatagramBytes = 7 * 188;
constexpr int kPicturesEach = 50; // two seconds at 25 pictures a second
// A live stream that stops has no end: the pictures the decoder holds back for reordering wait for what follows.
constexpr int kHeldAtTheEnd = 4;

/// Two seconds of an encoder's run whose clock starts `offset` seconds on (ffmpeg's own start when empty).
QString clip(const QString& name, const QString& offset) {
    QStringList args = TestSupport::testSourceInputs(QStringLiteral("128x96"), 2);
    args << "-c:v"
         << "libx264"
         << "-g"
         << "25"
         << "-bf"
         << "2"
         << "-c:a"
         << "aac";
    if (!offset.isEmpty())
        args << "-output_ts_offset" << offset;
    args << "-f"
         << "mpegts";
    return TestSupport::makeMedia(name, args);
}

/// Sets the discontinuity indicator in the first adaptation field of every PID, as an encoder does that says so.
QByteArray flagged(QByteArray ts) {
    QSet<int> seen;
    for (int at = 0; at + 188 <= ts.size(); at += 188) {
        const int pid = ((ts[at + 1] & 0x1F) << 8) | std::uint8_t(ts[at + 2]);
        if ((ts[at + 3] & 0x20) && std::uint8_t(ts[at + 4]) > 0 && !seen.contains(pid)) {
            ts[at + 5] = char(ts[at + 5] | 0x80);
            seen.insert(pid);
        }
    }
    return ts;
}

/// Sends `ts` to the group at a constant rate, so that it lasts `seconds`, seven packets a datagram.
void sendAtPace(const QByteArray& ts, double seconds) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kPort);
    ::inet_pton(AF_INET, kGroup, &to.sin_addr);
    const int datagrams = (ts.size() + kDatagramBytes - 1) / kDatagramBytes;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < datagrams; ++i) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(qint64(seconds * 1e6 * i / datagrams)));
        const QByteArray datagram = ts.mid(i * kDatagramBytes, kDatagramBytes);
        ::sendto(fd, datagram.constData(), size_t(datagram.size()), 0, reinterpret_cast<const sockaddr*>(&to),
                 sizeof to);
    }
    ::close(fd);
}

QStringList referencePictures(const QString& path) {
    return TestSupport::md5Column(
        TestSupport::runTool("ffmpeg", {"-v", "error", "-i", path, "-map", "0:v:0", "-f", "framemd5", "-"}));
}

/// When each picture was shown, in milliseconds from its making: the software decoder's count, which goes on from
/// the play before and starts again with each decoder, followed across both.
class PictureTimes {
public:
    PictureTimes()
        : m_lastCount(NexusSim_PicturesPresented())
        , m_before(-qint64(m_lastCount)) {
        m_clock.start();
    }
    /// Takes note of the pictures shown since the last call; returns how many were shown in all.
    int update() {
        const unsigned count = NexusSim_PicturesPresented();
        if (count < m_lastCount)
            m_before += m_lastCount;
        m_lastCount = count;
        while (m_times.size() < m_before + count)
            m_times.append(m_clock.elapsed());
        return m_times.size();
    }
    const QList<qint64>& times() const { return m_times; }

private:
    QElapsedTimer m_clock;
    unsigned m_lastCount;
    qint64 m_before;
    QList<qint64> m_times;
};

/// The longest a picture may stand still at a jump: far less than the smallest jump (100 s), which a decoder waiting
/// for its clock would stand still for, and more than a busy machine holds a picture back.
constexpr qint64 kLongestStillMs = 10000;

/// The pictures of `shown` are the first of `expected`; the picture never stood still for the jump, and the last
/// forty of `times` took their 1.6 s, not the time the decoder takes to decode them.
void expectPaced(const QStringList& shown, const QList<qint64>& times, const QStringList& expected, int held) {
    if (times.size() < expected.size() - held) {
        ADD_FAILURE() << times.size() << " of " << expected.size() << " pictures shown";
        return;
    }
    EXPECT_EQ(shown.join(' ').toStdString(), expected.mid(0, shown.size()).join(' ').toStdString());
    qint64 longest = 0;
    for (int i = 1; i < times.size(); ++i)
        longest = qMax(longest, times.at(i) - times.at(i - 1));
    EXPECT_LT(longest, kLongestStillMs) << "the picture stood still for " << longest << " ms";
    const int last = times.size() - 1;
    EXPECT_GT(times.at(last) - times.at(last - 40), 1200) << "the pictures after the jump rushed";
}

/// Seconds of sound in the WAV file that the analogue output wrote at `path`, as far as it was written.
double soundSeconds(const QString& path) {
    QFile wav(path);
    if (!wav.open(QIODevice::ReadOnly))
        return 0.0;
    const QByteArray header = wav.read(44);
    if (header.size() < 44)
        return 0.0;
    const quint32 bytesPerSecond = qFromLittleEndian<quint32>(header.constData() + 28);
    return bytesPerSecond > 0 ? double(wav.size() - header.size()) / bytesPerSecond : 0.0;
}

QUrl groupUrl() {
    return QUrl(QStringLiteral("igmp://%1:%2").arg(QLatin1String(kGroup)).arg(kPort));
}

class ClockJump : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(NexusPlatform::instance()->init(Gfx720));
        NexusSim_SetPresentImmediately(false); // pictures at their time stamps' time
    }
    void TearDown() override { NexusPlatform::instance()->term(); }

    /// The bytes of two runs of the encoder, the second's clock at `after` and the first's at `before` (seconds),
    /// the second flagged as a discontinuity when `flag` is set; `expected` receives ffmpeg's pictures of both.
    QByteArray joined(const QString& before, const QString& after, bool flag, QStringList* expected) {
        const QString first = clip(QStringLiteral("jump-before-%1.ts").arg(before), before);
        const QString second = clip(QStringLiteral("jump-after-%1.ts").arg(after), after);
        if (first.isEmpty() || second.isEmpty())
            return QByteArray();
        *expected = referencePictures(first) + referencePictures(second);
        const QByteArray bytes = TestSupport::readFile(second);
        return TestSupport::readFile(first) + (flag ? flagged(bytes) : bytes);
    }

    /// Plays `url` while `send` runs on a thread of its own, until `expected` pictures were shown or the play
    /// ended; the pictures shown go to `shown`.
    QList<qint64> play(const QUrl& url, const std::function<void()>& send, int expected, QStringList* shown) {
        TestSupport::ShownPictures pictures;
        PictureTimes times;
        {
            TestSupport::RecordingEngine player;
            PlayArgs args;
            args.url = url;
            EXPECT_TRUE(player.engine.play(args));
            std::thread sender;
            if (send) {
                EXPECT_TRUE(waitFor([] { return TestSupport::groupJoined(kGroup); }, 5s));
                sender = std::thread(send);
            }
            waitFor([&] { return times.update() >= expected || player.ended(); }, 20s);
            if (sender.joinable())
                sender.join();
            EXPECT_FALSE(player.saw(Event_Error));
            player.engine.stop();
        }
        *shown = pictures.take();
        return times.times();
    }

    /// A file or a recording of two encoder runs (see `joined`), numbered `index`; empty when it could not be made.
    QString jumpedMedia(const QString& before, const QString& after, bool recorded, int index, QStringList* expected) {
        const QByteArray bytes = joined(before, after, false, expected);
        const QString path = dir.filePath(QStringLiteral("joined-%1.ts").arg(index));
        if (bytes.isEmpty() || !TestSupport::writeFile(path, bytes))
            return QString();
        if (!recorded)
            return path;
        const QString recording = dir.filePath(QStringLiteral("recording-%1.ts").arg(index));
        return TestSupport::recordFile(path, recording) ? recording : QString();
    }

    QTemporaryDir dir;
};

/// Clocks three hours on and 100 s back, in a plain file and in a recording.
struct JumpRow {
    const char* name;
    QString before, after;
    bool recorded;
};
const JumpRow kJumpRows[] = {
    {"three hours on, file", "", "10800", false},
    {"100 s back, file", "100", "", false},
    {"three hours on, recording", "", "10800", true},
    {"100 s back, recording", "100", "", true},
};

} // namespace

TEST_F(ClockJump, PicturesAfterAJumpOfTheClockComeAtTheirPace) {
    if (!TestSupport::inPrivateNetwork())
        GTEST_SKIP() << "no private network";
    struct Row {
        const char* name;
        QString before, after; // where the clocks of the two runs of the encoder start
        bool flag;
        enum { Live, File, Recording } path;
    };
    const Row rows[] = {
        {"three hours on, live", "", "10800", false, Row::Live},
        {"three hours on with the flag, live", "", "10800", true, Row::Live},
        {"100 s back, live", "100", "", false, Row::Live},
        {"three hours on, file", "", "10800", false, Row::File},
        {"100 s back with the flag, file", "100", "", true, Row::File},
        {"100 s back, recording", "100", "", false, Row::Recording},
        {"three hours on, recording", "", "10800", false, Row::Recording},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QStringList expected;
        const QByteArray bytes = joined(row.before, row.after, row.flag, &expected);
        ASSERT_EQ(expected.size(), 2 * kPicturesEach);
        const QString path = dir.filePath(QStringLiteral("joined.ts"));
        ASSERT_TRUE(TestSupport::writeFile(path, bytes));

        QStringList shown;
        QList<qint64> times;
        int held = 0;
        if (row.path == Row::Live) {
            held = kHeldAtTheEnd;
            times = play(
                groupUrl(), [&] { sendAtPace(bytes, 4.0); }, expected.size() - held, &shown);
        } else if (row.path == Row::File) {
            times = play(QUrl::fromLocalFile(path), nullptr, expected.size(), &shown);
        } else {
            const QString recording = dir.filePath(QStringLiteral("recording-%1.ts").arg(int(&row - rows)));
            ASSERT_TRUE(TestSupport::recordFile(path, recording));
            times = play(QUrl::fromLocalFile(recording), nullptr, expected.size(), &shown);
        }
        expectPaced(shown, times, expected, held);
    }
}

// A plain file and a recording of two encoder runs, the second's clock three hours on or 100 s back: the position
// follows the time played across the jump, as it does across a discontinuity of an adaptive stream, rather than
// moving by the size of the jump, and the duration is the time played too.
TEST_F(ClockJump, ThePositionFollowsTheTimePlayedAcrossAJump) {
    constexpr double kPlayedSeconds = 2.0 * kPicturesEach / 25;
    for (const JumpRow& row : kJumpRows) {
        SCOPED_TRACE(row.name);
        QStringList expected;
        const QString path = jumpedMedia(row.before, row.after, row.recorded, int(&row - kJumpRows), &expected);
        ASSERT_FALSE(path.isEmpty());
        TestSupport::RecordingEngine player;
        PlayArgs args;
        args.url = QUrl::fromLocalFile(path);
        ASSERT_TRUE(player.engine.play(args));
        double lowest = 1e9, highest = -1e9, last = 0.0;
        waitFor(
            [&] {
                if (player.engine.position() > 0.0 || highest > -1e9) {
                    last = player.engine.position();
                    lowest = qMin(lowest, last);
                    highest = qMax(highest, last);
                }
                return player.ended();
            },
            20s);
        EXPECT_TRUE(player.saw(Event_EndOfMedia));
        EXPECT_LE(highest, kPlayedSeconds + 0.5);
        EXPECT_GE(highest, kPlayedSeconds - 0.5);
        EXPECT_GE(lowest, 0.0);
        EXPECT_NEAR(player.engine.duration(), kPlayedSeconds, 0.3);
        player.engine.stop();
    }
}

// A start in a file or a recording whose clock jumps lands where the time played says, before the jump or after it:
// on the key frame at or before the position, each run a key frame a second, and the position goes on from there.
TEST_F(ClockJump, AStartFollowsTheTimePlayedAcrossAJump) {
    for (const JumpRow& row : kJumpRows) {
        QStringList expected;
        const QString path = jumpedMedia(row.before, row.after, row.recorded, int(&row - kJumpRows), &expected);
        ASSERT_EQ(expected.size(), 2 * kPicturesEach);
        ASSERT_FALSE(path.isEmpty());
        for (double start : {1.5, 3.0}) {
            SCOPED_TRACE(QStringLiteral("%1 from %2 s").arg(QString::fromLatin1(row.name)).arg(start).toStdString());
            const int keyFrame = int(start) * 25;
            TestSupport::ShownPictures pictures;
            TestSupport::RecordingEngine player;
            PlayArgs args;
            args.url = QUrl::fromLocalFile(path);
            args.startOffset = start;
            ASSERT_TRUE(player.engine.play(args));
            double highest = 0.0;
            waitFor(
                [&] {
                    highest = qMax(highest, player.engine.position());
                    return player.ended();
                },
                20s);
            EXPECT_TRUE(player.saw(Event_EndOfMedia));
            player.engine.stop();
            const QStringList shown = pictures.take();
            EXPECT_EQ(shown.join(' ').toStdString(), expected.mid(keyFrame).join(' ').toStdString())
                << shown.size() << " pictures shown";
            EXPECT_NEAR(highest, 2.0 * kPicturesEach / 25, 0.5);
        }
    }
}

// A seek while a file or a recording whose clock jumps plays, over the jump and back across it: the play goes on
// from the key frame at or before the position in the time played, at its pace, and the position goes on from there.
TEST_F(ClockJump, ASeekWhilePlayingFollowsTheTimePlayedAcrossAJump) {
    struct Seek {
        double from, to; // seconds of the time played
    };
    const Seek seeks[] = {{0.5, 3.0}, {2.6, 1.5}};
    for (const JumpRow& row : kJumpRows) {
        QStringList expected;
        const QString path = jumpedMedia(row.before, row.after, row.recorded, int(&row - kJumpRows), &expected);
        ASSERT_EQ(expected.size(), 2 * kPicturesEach);
        ASSERT_FALSE(path.isEmpty());
        for (const Seek& seek : seeks) {
            SCOPED_TRACE(QStringLiteral("%1 from %2 s to %3 s")
                             .arg(QString::fromLatin1(row.name))
                             .arg(seek.from)
                             .arg(seek.to)
                             .toStdString());
            const int keyFrame = int(seek.to) * 25;
            const int after = expected.size() - keyFrame;
            TestSupport::ShownPictures pictures;
            PictureTimes times;
            TestSupport::RecordingEngine player;
            PlayArgs args;
            args.url = QUrl::fromLocalFile(path);
            ASSERT_TRUE(player.engine.play(args));
            ASSERT_TRUE(waitFor([&] { return player.engine.position() >= seek.from || player.ended(); }, 10s));
            ASSERT_TRUE(player.engine.setPosition(seek.to));
            EXPECT_TRUE(waitFor(
                [&] {
                    times.update();
                    return qAbs(player.engine.position() - seek.to) < 0.8;
                },
                5s));
            double lowest = 1e9, highest = 0.0;
            waitFor(
                [&] {
                    times.update();
                    if (player.ended())
                        return true;
                    const double position = player.engine.position();
                    lowest = qMin(lowest, position);
                    highest = qMax(highest, position);
                    return false;
                },
                20s);
            times.update();
            EXPECT_TRUE(player.saw(Event_EndOfMedia));
            player.engine.stop();
            const QStringList shown = pictures.take();
            // What was shown before the seek is the file's start; what follows it starts at the key frame.
            const int before = int(shown.size()) - after;
            ASSERT_GT(before, 0) << shown.size() << " pictures shown";
            EXPECT_EQ(shown.mid(0, before).join(' ').toStdString(), expected.mid(0, before).join(' ').toStdString());
            EXPECT_EQ(shown.mid(before).join(' ').toStdString(), expected.mid(keyFrame).join(' ').toStdString());
            EXPECT_TRUE(seek.to > seek.from ? before < keyFrame : before > keyFrame) << before << " before the seek";
            const QList<qint64>& at = times.times();
            ASSERT_GE(at.size(), after);
            EXPECT_GT(at.last() - at.at(at.size() - after), (after - 1) * 40 * 8 / 10)
                << "the pictures after the seek rushed";
            EXPECT_GE(lowest, keyFrame / 25.0 - 0.3);
            EXPECT_NEAR(highest, 2.0 * kPicturesEach / 25, 0.5);
        }
    }
}

// Paused through the time-shift buffer while the clock stepped back: once resumed, the pictures after the step come
// at their pace, not as fast as the buffer gives them.
TEST_F(ClockJump, ThroughTheTimeShiftBufferPausedAcrossTheJump) {
    if (!TestSupport::inPrivateNetwork())
        GTEST_SKIP() << "no private network";
    QStringList expected;
    const QByteArray bytes = joined(QStringLiteral("100"), QString(), false, &expected);
    ASSERT_EQ(expected.size(), 2 * kPicturesEach);
    const QByteArray oldTmp = qgetenv("TMPDIR"); // the buffer goes to the temporary directory: this test's own
    qputenv("TMPDIR", QFile::encodeName(dir.path()));
    TestSupport::ShownPictures pictures;
    PictureTimes times;
    {
        TestSupport::RecordingEngine player;
        PlayArgs args;
        args.url = groupUrl();
        args.pauseLive = true;
        ASSERT_TRUE(player.engine.play(args));
        ASSERT_TRUE(waitFor([] { return TestSupport::groupJoined(kGroup); }, 5s));
        std::atomic<bool> sent{false};
        std::thread sender([&] {
            sendAtPace(bytes, 4.0);
            sent = true;
        });
        EXPECT_TRUE(waitFor([&] { return times.update() >= kPicturesEach / 2; }, 10s));
        EXPECT_TRUE(player.engine.pause());
        waitFor([&] { return times.update() < 0 || sent; }, 10s);
        sender.join();
        EXPECT_TRUE(player.engine.resume());
        waitFor([&] { return times.update() >= expected.size() - kHeldAtTheEnd || player.ended(); }, 20s);
        EXPECT_FALSE(player.saw(Event_Error));
        player.engine.stop();
    }
    qputenv("TMPDIR", oldTmp);
    expectPaced(pictures.take(), times.times(), expected, kHeldAtTheEnd);
}

// A steady channel sent at the pace of its clock references, as a head end sends it, arrives in bursts of whole chunks
// of datagrams: its pictures are shown at their time stamps' pace all the same, one every 40 ms, not in pairs.
TEST_F(ClockJump, ASteadyChannelIsShownAtItsTimeStampsPace) {
    if (!TestSupport::inPrivateNetwork())
        GTEST_SKIP() << "no private network";
    QStringList args = TestSupport::testSourceInputs(QStringLiteral("320x180"), 4);
    args << "-c:v"
         << "libx264"
         << "-g"
         << "25"
         << "-b:v"
         << "1M"
         << "-maxrate"
         << "1M"
         << "-bufsize"
         << "500k"
         << "-c:a"
         << "aac"
         << "-muxrate"
         << "1500000"
         << "-f"
         << "mpegts";
    const QString channel = TestSupport::makeMedia(QStringLiteral("steady-1500k.ts"), args);
    ASSERT_FALSE(channel.isEmpty());
    const QByteArray bytes = TestSupport::readFile(channel);
    const QStringList expected = referencePictures(channel);
    ASSERT_EQ(expected.size(), 100);
    QStringList shown;
    const QList<qint64> times = play(
        groupUrl(), [&] { sendAtPace(bytes, 4.0); }, expected.size() - kHeldAtTheEnd, &shown);
    ASSERT_GE(times.size(), expected.size() - kHeldAtTheEnd);
    EXPECT_EQ(shown.join(' ').toStdString(), expected.mid(0, shown.size()).join(' ').toStdString());
    int paced = 0;
    for (int i = 1; i < times.size(); ++i)
        paced += times.at(i) - times.at(i - 1) >= 25 && times.at(i) - times.at(i - 1) <= 55;
    EXPECT_GE(paced, (times.size() - 1) * 9 / 10)
        << paced << " of " << times.size() - 1 << " intervals between pictures within 25-55 ms";
}

/// `ts` with the continuity counters of every PID numbered from 0, as a segment multiplexed on its own has them.
QByteArray countersFromZero(QByteArray ts) {
    QHash<int, int> next;
    for (int at = 0; at + 188 <= ts.size(); at += 188) {
        const int pid = ((ts[at + 1] & 0x1F) << 8) | std::uint8_t(ts[at + 2]);
        if (!(ts[at + 3] & 0x10))
            continue; // the counter moves only with a payload
        ts[at + 3] = char((ts[at + 3] & 0xF0) | (next[pid]++ & 0x0F));
    }
    return ts;
}

// HLS whose segments carry a clock that jumps with no EXT-X-DISCONTINUITY to say so, three hours on or 100 s back,
// or whose segments were each multiplexed on their own (counters from 0 in each, time stamps running on): every
// picture is shown, at its pace.
TEST_F(ClockJump, HlsSegmentsWhoseClockOrCountersJumpWithoutTheTag) {
    struct Row {
        const char* name;
        QString before, after;
        bool countersFromZero;
    };
    const Row rows[] = {
        {"three hours on", "", "10800", false},
        {"100 s back", "100", "", false},
        {"counters from 0 in each segment", "", "2", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QStringList expected;
        const QString runs[] = {clip(QStringLiteral("jump-before-%1.ts").arg(row.before), row.before),
                                clip(QStringLiteral("jump-after-%1.ts").arg(row.after), row.after)};
        QByteArray playlist = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n";
        for (int run = 0; run < 2; ++run) {
            ASSERT_FALSE(runs[run].isEmpty());
            expected += referencePictures(runs[run]);
            const QString pattern = dir.filePath(QStringLiteral("run%1-%d.ts").arg(run));
            ASSERT_FALSE(
                TestSupport::runTool("ffmpeg",
                                     TestSupport::ffmpegQuiet() +
                                         QStringList{"-copyts", "-i", runs[run], "-c", "copy", "-f", "hls", "-hls_time",
                                                     "1", "-hls_playlist_type", "vod", "-hls_segment_filename", pattern,
                                                     dir.filePath(QStringLiteral("run%1.m3u8").arg(run))})
                    .isNull());
            for (int segment = 0;; ++segment) {
                const QString name = QStringLiteral("run%1-%2.ts").arg(run).arg(segment);
                const QByteArray bytes = TestSupport::readFile(dir.filePath(name));
                if (bytes.isEmpty())
                    break;
                if (row.countersFromZero) {
                    ASSERT_TRUE(TestSupport::writeFile(dir.filePath(name), countersFromZero(bytes)));
                }
                playlist += "#EXTINF:1.0,\n" + name.toUtf8() + '\n';
            }
        }
        playlist += "#EXT-X-ENDLIST\n";
        ASSERT_EQ(expected.size(), 2 * kPicturesEach);
        const QString path = dir.filePath(QStringLiteral("jumps.m3u8"));
        ASSERT_TRUE(TestSupport::writeFile(path, playlist));
        QStringList shown;
        const QList<qint64> times = play(QUrl::fromLocalFile(path), nullptr, expected.size(), &shown);
        expectPaced(shown, times, expected, 0);
    }
}

// A radio channel with a still picture, one every 2 s beside continuous sound: the gaps between its pictures are no
// jump of the clock. As a file, as an HLS list and live from the group, all its sound is heard, all its pictures are
// shown, and the position follows the stamps of the pictures shown, up to the last at 8 s.
TEST_F(ClockJump, SparsePicturesBesideContinuousSoundAreNoJump) {
    constexpr double kSeconds = 10.0;
    const QString channel = TestSupport::makeMedia(QStringLiteral("sparse-pictures.ts"),
                                                   {"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=0.5:duration=10",
                                                    "-f", "lavfi", "-i", "sine=duration=10", "-c:v", "libx264", "-g",
                                                    "1", "-c:a", "aac", "-muxrate", "1M", "-f", "mpegts"});
    ASSERT_FALSE(channel.isEmpty());
    const QStringList expected = referencePictures(channel);
    ASSERT_EQ(expected.size(), 5);
    const QString playlist = dir.filePath(QStringLiteral("sparse.m3u8"));
    ASSERT_FALSE(TestSupport::runTool("ffmpeg",
                                      TestSupport::ffmpegQuiet() + QStringList{"-i", channel, "-c", "copy", "-f", "hls",
                                                                               "-hls_time", "2", "-hls_playlist_type",
                                                                               "vod", "-hls_segment_filename",
                                                                               dir.filePath("sparse-%d.ts"), playlist})
                     .isNull());
    enum Path { File, Hls, Live };
    for (const Path path : {File, Hls, Live}) {
        const char* const names[] = {"file", "HLS", "live"};
        SCOPED_TRACE(names[path]);
        if (path == Live && !TestSupport::inPrivateNetwork())
            continue;
        const QString wav = dir.filePath(QStringLiteral("sparse-%1.wav").arg(int(path)));
        NexusSim_SetAudioSink(NexusSim_Part_eAudioDac, wav.toUtf8().constData());
        TestSupport::ShownPictures pictures;
        double highest = 0.0, duration = 0.0;
        {
            TestSupport::RecordingEngine player;
            PlayArgs args;
            args.url = path == File  ? QUrl::fromLocalFile(channel)
                       : path == Hls ? QUrl::fromLocalFile(playlist)
                                     : groupUrl();
            ASSERT_TRUE(player.engine.play(args));
            std::thread sender;
            if (path == Live) {
                EXPECT_TRUE(waitFor([] { return TestSupport::groupJoined(kGroup); }, 5s));
                const QByteArray bytes = TestSupport::readFile(channel);
                sender = std::thread([bytes] { sendAtPace(bytes, kSeconds); });
            }
            // Live, the sound held back at the end waits for what never comes.
            const double enough = path == Live ? kSeconds - 1.0 : kSeconds;
            waitFor(
                [&] {
                    highest = qMax(highest, player.engine.position());
                    duration = qMax(duration, player.engine.duration());
                    return player.ended() || (path == Live && soundSeconds(wav) >= enough);
                },
                30s);
            if (sender.joinable())
                sender.join();
            EXPECT_FALSE(player.saw(Event_Error));
            player.engine.stop();
            NexusSim_SetAudioSink(NexusSim_Part_eAudioDac, nullptr);
            EXPECT_GE(soundSeconds(wav), enough - 0.3) << "of " << kSeconds << " s of sound";
        }
        const QStringList shown = pictures.take();
        if (path == Live) {
            // The last picture waits for the start of one that never comes, the one before it in the decoder.
            EXPECT_GE(shown.size(), expected.size() - 2) << "pictures shown";
            EXPECT_EQ(shown.join(' ').toStdString(), expected.mid(0, shown.size()).join(' ').toStdString());
            continue;
        }
        EXPECT_EQ(shown.join(' ').toStdString(), expected.join(' ').toStdString()) << shown.size() << " shown";
        EXPECT_NEAR(highest, 2.0 * (expected.size() - 1), 0.3) << "the position at the last picture";
        EXPECT_NEAR(duration, kSeconds, 0.3);
    }
}
