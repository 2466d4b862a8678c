#include "kestrel/player.h"
#include "kestrel/recorder.h"
#include "kestrel/settings.h"
#include "platform/nexusplatform.h"
#include "player/playerimpl.h"
#include "sources/scriptedserver.h"
#include "support/media.h"
#include "support/privatenetwork.h"
#include "support/recordedplay.h"
#include "support/wait.h"
#include "tsfixture.h"

#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTemporaryDir>
#include <QtEndian>
#include <gtest/gtest.h>

#include <nexus_sim.h>

#include <algorithm>
#include <thread>

using namespace Kestrel;
using namespace Kestrel::PlayerTypes;
using namespace std::chrono_literals;
using namespace Kestrel::TestSupport;

namespace {

/// Plays `url` from `startOffset` to its end; the checksums of the pictures shown.
QStringList play(const QString& path, double startOffset, const QString& sink) {
    NexusSim_SetVideoSink(NexusSim_VideoSink_eMd5, sink.toUtf8().constData());
    PlayerImpl engine;
    QStringList events;
    QObject::connect(&engine, &PlayerImpl::event, &engine, [&](Event e, int) { events << eventName(e); });
    PlayArgs args;
    args.url = QUrl::fromLocalFile(path);
    args.startOffset = startOffset;
    EXPECT_TRUE(engine.play(args));
    EXPECT_TRUE(waitFor([&] { return events.contains("EndOfMedia") || events.contains("Error"); }, 30s));
    EXPECT_FALSE(events.contains("Error"));
    engine.stop();
    NexusSim_SetVideoSink(NexusSim_VideoSink_eNone, nullptr);
    return md5Column(readFile(sink));
}

/// Two seconds of testsrc and a tone, a key frame every half second.
QString twoSeconds() {
    return makeMedia("rec-play-h264-aac.ts",
                     {"-f", "lavfi", "-i", "testsrc=size=96x64:rate=25:duration=2", "-f", "lavfi", "-i",
                      "sine=duration=2", "-c:v", "libx264", "-g", "12", "-c:a", "aac", "-f", "mpegts"});
}

/// `ts` with its second clock reference moved to half a millisecond after its first, as a relay that copies time
/// stamps, or ffmpeg with an offset, sends the start of a channel.
QByteArray withCloseFirstClockReferences(QByteArray ts) {
    qint64 first = -1;
    for (int at = 0; at + 188 <= ts.size(); at += 188) {
        auto* p = reinterpret_cast<uchar*>(ts.data() + at);
        if (!((p[3] & 0x20) && p[4] > 0 && (p[5] & 0x10)))
            continue;
        if (first < 0) {
            first = (qint64(qFromBigEndian<quint32>(p + 6)) << 1) | (p[10] >> 7);
            continue;
        }
        const qint64 next = first + 45; // 0.5 ms
        qToBigEndian<quint32>(quint32(next >> 1), p + 6);
        p[10] = uchar((p[10] & 0x7F) | ((next & 1) << 7));
        p[11] = 0; // no extension beyond the base
        break;
    }
    return ts;
}

/// `ts` with null packets after each of its packets, enough to make it at least `bytes` long: a stream of a high rate
/// whose pictures stay small.
QByteArray withNullPackets(const QByteArray& ts, qint64 bytes) {
    QByteArray null(188, char(0xFF));
    null[0] = 0x47;
    null[1] = 0x1F;
    null[2] = char(0xFF);
    null[3] = 0x10;
    const int packets = ts.size() / 188;
    const int nullsEach = int((bytes - ts.size()) / 188 / packets) + 1;
    QByteArray padded;
    padded.reserve((packets * (nullsEach + 1)) * 188);
    for (int i = 0; i < packets; ++i) {
        padded.append(ts.constData() + i * 188, 188);
        for (int n = 0; n < nullsEach; ++n)
            padded.append(null);
    }
    return padded;
}

} // namespace

// Played from its start, a recording shows every picture of its source; from a position, it begins with the key
// frame at or before it (a key frame every twelve pictures), also within its last second. So it does when its first
// two clock references are under a millisecond apart, which once gave them one index time and the start entry
// away.
TEST(RecordedPlayback, ARecordingShowsTheSourcesPicturesFromItsStartAndFromTheKeyFrameAtOrBeforeAPosition) {
    ASSERT_TRUE(NexusPlatform::instance()->init(Gfx720));
    NexusSim_SetPresentImmediately(true);
    QTemporaryDir dir;
    const QString source = twoSeconds();
    ASSERT_FALSE(source.isEmpty());
    const QString close = dir.filePath("close-clock.ts");
    ASSERT_TRUE(writeFile(close, withCloseFirstClockReferences(readFile(source))));
    const QStringList expected =
        md5Column(runTool("ffmpeg", {"-v", "error", "-i", source, "-map", "0:v:0", "-f", "framemd5", "-"}));
    ASSERT_EQ(expected.size(), 50);
    // The pictures in the order shown, and which of them are key frames.
    QList<qint64> pts;
    QList<qint64> keys;
    for (const QByteArray& line : runTool("ffprobe", {"-v", "error", "-select_streams", "v", "-show_entries",
                                                      "packet=pts,flags", "-of", "csv=p=0", source})
                                      .split('\n')) {
        const QList<QByteArray> fields = line.split(',');
        if (fields.size() < 2)
            continue;
        pts << fields.at(0).toLongLong();
        if (fields.at(1).startsWith('K'))
            keys << fields.at(0).toLongLong();
    }
    std::sort(pts.begin(), pts.end());
    ASSERT_EQ(pts.size(), 50);
    const auto keyFrameAtOrBefore = [&](double seconds) {
        qint64 key = pts.first();
        for (qint64 k : keys) {
            if (k <= pts.first() + qint64(seconds * 90000) && k > key)
                key = k;
        }
        return int(pts.indexOf(key));
    };
    for (const QString& path : {source, close}) {
        SCOPED_TRACE(path.toStdString());
        const QString recording = dir.filePath(QString::fromUtf8("запись-%1.ts").arg(path == source));
        ASSERT_TRUE(recordFile(path, recording));
        for (const double start : {0.0, 1.0, 1.2, 1.7, 1.95}) {
            SCOPED_TRACE(start);
            const QStringList shown = play(recording, start, dir.filePath("shown.md5"));
            EXPECT_EQ(shown.join(' ').toStdString(), expected.mid(keyFrameAtOrBefore(start)).join(' ').toStdString())
                << shown.size() << " pictures shown";
        }
    }
}

/// Recordings whose end is found by the wait for more data, a second after their last byte, presented at once.
class RecordedPlaybackEndingByTheWait : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(NexusPlatform::instance()->init(Gfx720));
        NexusSim_SetPresentImmediately(true);
        Settings::instance()->setValue(kWait, 1000);
        source = twoSeconds();
        ASSERT_FALSE(source.isEmpty());
    }
    void TearDown() override { Settings::instance()->setValue(kWait, 10000); }

    const QString kWait = QStringLiteral("injector.indexed.eof_max_wait_msec");
    QTemporaryDir dir;
    QString source;
};

// An index that never got its end mark: the decoders ran dry long before the wait ended and report nothing more,
// and the end of the media is reported all the same.
TEST_F(RecordedPlaybackEndingByTheWait, ARecordingWithoutItsEndMark) {
    const QString recording = dir.filePath("cut.ts");
    ASSERT_TRUE(recordFile(source, recording));
    QFile index(recording + ".idx");
    ASSERT_TRUE(index.resize(index.size() - 16)); // as a recorder that lost its power leaves it
    bool finished = true;
    readIndexFile(recording + ".idx", &finished);
    ASSERT_FALSE(finished);
    EXPECT_EQ(play(recording, 0.0, dir.filePath("cut.md5")).size(), 50);
}

// A looped recording, whose newest segment always ends by the wait, played from its start shows the source's first
// picture on, as a single file does.
TEST_F(RecordedPlaybackEndingByTheWait, ALoopedRecordingShowsTheSourcesPicturesFromTheFirst) {
    ASSERT_TRUE(recordFile(source, dir.filePath("loop.ts"), Recorder::Looped, dir.filePath("~loop.1.ts")));
    const QStringList expected =
        md5Column(runTool("ffmpeg", {"-v", "error", "-i", source, "-map", "0:v:0", "-f", "framemd5", "-"}));
    const QStringList shown = play(dir.filePath("loop.ts"), 0.0, dir.filePath("loop.md5"));
    EXPECT_EQ(shown.join(' ').toStdString(), expected.join(' ').toStdString());
}

// A recording cut off by a full disk ends at its end mark: with the wait for more data far longer than the play is
// given, the end still comes, after pictures of the source from its first on.
TEST(RecordedPlayback, ARecordingCutOffByAFullDiskEndsAtItsEndMark) {
    ASSERT_TRUE(NexusPlatform::instance()->init(Gfx720));
    NexusSim_SetPresentImmediately(true);
    QTemporaryDir dir, disk;
    if (!mountSmallFileSystem(disk.path(), 24 * 1024))
        GTEST_SKIP() << "no private mounts here";
    const QString source = twoSeconds();
    ASSERT_FALSE(source.isEmpty());
    const QString recording = disk.filePath("full.ts");
    Recorder::StartArguments args;
    args.sourceUrl = QUrl::fromLocalFile(source);
    args.outputFilename = recording;
    QList<Recorder::StopReason> reasons;
    QObject::connect(Recorder::instance(), &Recorder::stopped,
                     [&](int, Recorder::StopReason reason) { reasons << reason; });
    ASSERT_GT(Recorder::instance()->start(args), 0);
    ASSERT_TRUE(waitFor([&] { return !reasons.isEmpty(); }));
    Recorder::destroyInstance();
    ASSERT_EQ(reasons, QList<Recorder::StopReason>{Recorder::NoFreeSpace});
    const QString wait = QStringLiteral("injector.indexed.eof_max_wait_msec");
    Settings::instance()->setValue(wait, 60000);
    const QStringList shown = play(recording, 0.0, dir.filePath("full.md5"));
    Settings::instance()->setValue(wait, 10000);
    const QStringList expected =
        md5Column(runTool("ffmpeg", {"-v", "error", "-i", source, "-map", "0:v:0", "-f", "framemd5", "-"}));
    ASSERT_FALSE(shown.isEmpty());
    EXPECT_EQ(shown.join(' ').toStdString(), expected.mid(0, shown.size()).join(' ').toStdString());
}

/// Four seconds of testsrc at 25 pictures a second, a key frame every half second, recorded and played through the
/// player with the pictures shown logged, on a clock that runs as the decoders' clock says.
class TrickPlay : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(NexusPlatform::instance()->init(Gfx720));
        NexusSim_SetPresentImmediately(false);
        const QString source =
            makeMedia("rec-trick-h264.ts", {"-f", "lavfi", "-i", "testsrc=size=96x64:rate=25:duration=4", "-c:v",
                                            "libx264", "-g", "12", "-f", "mpegts"});
        ASSERT_FALSE(source.isEmpty());
        recording = dir.filePath("trick.ts");
        ASSERT_TRUE(recordFile(source, recording));
        expected = md5Column(runTool("ffmpeg", {"-v", "error", "-i", source, "-map", "0:v:0", "-f", "framemd5", "-"}));
        ASSERT_EQ(expected.size(), 100);
        sink = dir.filePath("shown.md5");
        NexusSim_SetVideoSink(NexusSim_VideoSink_eMd5, sink.toUtf8().constData());
    }
    void TearDown() override { NexusSim_SetVideoSink(NexusSim_VideoSink_eNone, nullptr); }

    /// The source's numbers of the pictures shown so far, in order; -1 for one that is none of its.
    QList<int> shown() const {
        QList<int> numbers;
        for (const QString& md5 : md5Column(readFile(sink)))
            numbers << int(expected.indexOf(md5));
        return numbers;
    }

    QTemporaryDir dir;
    QString recording;
    QStringList expected;
    QString sink;
    Player* player = Player::instance();
};

TEST_F(TrickPlay, ReversePlayStepsBackThroughEarlierPicturesAndPausesAtTheStart) {
    PlayArgs args;
    args.url = QUrl::fromLocalFile(recording);
    args.startOffset = 3.0;
    ASSERT_TRUE(player->play(args));
    ASSERT_TRUE(waitFor([&] { return player->state() == Playing; }, 10s));
    ASSERT_TRUE(player->setSpeed(-2.0));
    ASSERT_TRUE(waitFor([&] { return player->state() == Trick; }, 5s));
    EXPECT_LT(player->speed(), 0.0);
    ASSERT_TRUE(waitFor([&] { return player->state() == Paused; }, 15s)) << "reverse play never reached the start";
    EXPECT_EQ(player->position(), 0.0);
    player->stop();

    // Forward play from 3 s, then from the furthest picture on only ever earlier ones, down to the first second.
    const QList<int> pictures = shown();
    ASSERT_FALSE(pictures.isEmpty());
    EXPECT_FALSE(pictures.contains(-1)) << "every picture shown is one of the source's";
    const int turn = int(std::max_element(pictures.begin(), pictures.end()) - pictures.begin());
    const QList<int> backwards = pictures.mid(turn);
    QStringList order;
    for (int number : pictures)
        order << QString::number(number);
    EXPECT_TRUE(std::is_sorted(backwards.rbegin(), backwards.rend())) << order.join(' ').toStdString();
    EXPECT_LT(backwards.last(), 25) << order.join(' ').toStdString();
    EXPECT_GE(QSet<int>(backwards.begin(), backwards.end()).size(), 4) << order.join(' ').toStdString();
}

TEST_F(TrickPlay, FastForwardShowsThePicturesAsFastAsItsPositionMoves) {
    PlayArgs args;
    args.url = QUrl::fromLocalFile(recording);
    ASSERT_TRUE(player->play(args));
    ASSERT_TRUE(waitFor([&] { return player->state() == Playing; }, 10s));
    ASSERT_TRUE(player->setSpeed(4.0));
    ASSERT_TRUE(waitFor([&] { return player->state() == Trick; }, 5s));
    EXPECT_EQ(player->speed(), 4.0);
    // Half-way through, the picture on screen is the one of the position reported.
    ASSERT_TRUE(waitFor([&] { return player->position() >= 2.0; }, 5s));
    const double position = player->position();
    const QList<int> sofar = shown();
    ASSERT_FALSE(sofar.isEmpty());
    EXPECT_NEAR(sofar.last() / 25.0, position, 0.75) << "picture " << sofar.last() << " at position " << position;
    player->stop();
    const QList<int> pictures = shown();
    EXPECT_TRUE(std::is_sorted(pictures.begin(), pictures.end())) << "pictures only ever move forwards";
    EXPECT_FALSE(pictures.contains(-1));
}

// A recording played while it is written, a single file or looped segments, whose source falls silent for longer
// than the play's wait for data (the HTTP source rides out the silence by reconnecting): the play waits on and shows
// every picture, and its end comes with the recording's.
TEST(RecordedPlayback, ARecordingStillBeingWrittenPlaysOnThroughASilenceOfItsSource) {
    ASSERT_TRUE(NexusPlatform::instance()->init(Gfx720));
    NexusSim_SetPresentImmediately(false);
    const QString kWait = QStringLiteral("injector.indexed.eof_max_wait_msec");
    Settings::instance()->setValue(kWait, 1000);
    const QByteArray ts = readFile(twoSeconds());
    ASSERT_FALSE(ts.isEmpty());
    const int half = (ts.size() / 2 / 188) * 188;
    for (const bool looped : {false, true}) {
        SCOPED_TRACE(looped ? "looped" : "single file");
        // The first connection sends half and then nothing; the next one, made after the silence, sends the rest.
        ScriptedServer server([&](ScriptedServer::Connection& c, const QByteArray&, int index) {
            c.send("HTTP/1.1 200 OK\r\n\r\n");
            if (index == 0) {
                c.send(ts.left(half));
                c.waitForPeerClose(60000);
            } else {
                c.send(ts.mid(half));
            }
        });
        QTemporaryDir dir;
        const QString path = dir.filePath("live.ts");
        const QString written = looped ? dir.filePath("~live.1.ts") : path;
        QList<Recorder::StopReason> stops;
        QStringList events;
        const QMetaObject::Connection stopped =
            QObject::connect(Recorder::instance(), &Recorder::stopped, [&](int, Recorder::StopReason reason) {
                stops << reason;
                events << QStringLiteral("recording stopped");
            });
        Recorder::StartArguments args;
        args.sourceUrl = QUrl(server.url("/live.ts"));
        args.outputFilename = path;
        args.flags = looped ? Recorder::Looped : 0;
        ASSERT_GT(Recorder::instance()->start(args), 0);
        ASSERT_TRUE(waitFor([&] { return QFileInfo(written).size() >= half; }, 5s));
        const QString sink = dir.filePath("shown.md5");
        NexusSim_SetVideoSink(NexusSim_VideoSink_eMd5, sink.toUtf8().constData());
        PlayerImpl engine;
        QObject::connect(&engine, &PlayerImpl::event, &engine, [&](Event e, int) { events << eventName(e); });
        PlayArgs play;
        play.url = QUrl::fromLocalFile(path);
        EXPECT_TRUE(engine.play(play));
        EXPECT_TRUE(waitFor([&] { return events.contains("EndOfMedia") || events.contains("Error"); }, 30s));
        const int shown = md5Column(readFile(sink)).size();
        engine.stop();
        NexusSim_SetVideoSink(NexusSim_VideoSink_eNone, nullptr);
        QObject::disconnect(stopped);
        Recorder::destroyInstance();
        EXPECT_EQ(stops, QList<Recorder::StopReason>{Recorder::Finished});
        EXPECT_LT(events.indexOf("recording stopped"), events.indexOf("EndOfMedia")) << events.join(' ').toStdString();
        EXPECT_EQ(shown, 50);
    }
    Settings::instance()->setValue(kWait, 10000);
}

// A recording played while it is written, whose live source falls silent for seconds while its clock runs on (the
// recording's time line leaves the jump out): while no picture comes the position stands at the last one, it never
// passes the duration, after the silence it follows the pictures shown again, and a seek 3 s back from it lands on
// the key frame at or before the picture 3 s back from the one on screen.
TEST(RecordedPlayback, ThePositionStandsThroughASilenceOfTheRecordingsSource) {
    ASSERT_TRUE(NexusPlatform::instance()->init(Gfx720));
    NexusSim_SetPresentImmediately(false);
    const QString first = makeMedia("rec-play-numbered.ts",
                                    {"-f", "lavfi", "-i", "testsrc2=size=96x64:rate=25:duration=2", "-f", "lavfi", "-i",
                                     "sine=duration=2", "-c:v", "libx264", "-g", "12", "-c:a", "aac", "-f", "mpegts"});
    const QByteArray before = readFile(first);
    // Two seconds more, their clock 8 s later: the source's clock ran on through a silence of seconds.
    const QByteArray after = readFile(
        makeMedia("rec-play-h264-aac-later.ts",
                  {"-f", "lavfi", "-i", "testsrc=size=96x64:rate=25:duration=2", "-f", "lavfi", "-i", "sine=duration=2",
                   "-c:v", "libx264", "-g", "12", "-c:a", "aac", "-output_ts_offset", "8", "-f", "mpegts"}));
    ASSERT_FALSE(before.isEmpty());
    ASSERT_FALSE(after.isEmpty());
    const QStringList numbered =
        md5Column(runTool("ffmpeg", {"-v", "error", "-i", first, "-map", "0:v:0", "-f", "framemd5", "-"}));
    ASSERT_EQ(numbered.size(), 50);
    ScriptedServer server([&](ScriptedServer::Connection& c, const QByteArray&, int index) {
        c.send("HTTP/1.1 200 OK\r\n\r\n");
        if (index == 0) {
            c.send(before);
            c.waitForPeerClose(60000);
        } else {
            c.send(after);
        }
    });
    QTemporaryDir dir;
    const QString path = dir.filePath("live.ts");
    bool stopped = false;
    const QMetaObject::Connection stops =
        QObject::connect(Recorder::instance(), &Recorder::stopped, [&] { stopped = true; });
    Recorder::StartArguments args;
    args.sourceUrl = QUrl(server.url("/live.ts"));
    args.outputFilename = path;
    ASSERT_GT(Recorder::instance()->start(args), 0);
    ASSERT_TRUE(waitFor([&] { return QFileInfo(path).size() >= before.size() / 2; }, 5s));
    const QString sink = dir.filePath("shown.md5");
    NexusSim_SetVideoSink(NexusSim_VideoSink_eMd5, sink.toUtf8().constData());
    PlayerImpl engine;
    bool ended = false;
    QObject::connect(&engine, &PlayerImpl::event, &engine,
                     [&](Event e, int) { ended = ended || e == Event_EndOfMedia || e == Event_Error; });
    PlayArgs play;
    play.url = QUrl::fromLocalFile(path);
    EXPECT_TRUE(engine.play(play));
    // The most the position ran ahead of the last picture shown, the most it stood past the duration, and the most
    // it lagged behind the picture once the pictures came again.
    double ahead = 0.0, pastTheEnd = 0.0, behind = 0.0;
    int shown = 0;
    const auto watch = [&] {
        shown = md5Column(readFile(sink)).size();
        const double position = engine.position(), duration = engine.duration();
        const double picture = (shown - 1) / 25.0;
        if (shown > 0) {
            ahead = qMax(ahead, position - picture);
            pastTheEnd = qMax(pastTheEnd, position - duration);
            if (shown > 55)
                behind = qMax(behind, picture - position);
        }
    };
    // Pictures shown before the seek, the silence behind them: 3 s back from the last lies amid a group of pictures.
    constexpr int kSeekAt = 94;
    ASSERT_TRUE(waitFor(
        [&] {
            watch();
            return shown >= kSeekAt || ended;
        },
        40s));
    const double target = engine.position() - 3.0;
    ASSERT_TRUE(engine.setPosition(target));
    const int beforeSeek = md5Column(readFile(sink)).size();
    const double backFromTheScreen = (beforeSeek - 1) / 25.0 - 3.0;
    waitFor([&] { return ended; }, 40s);
    engine.stop();
    NexusSim_SetVideoSink(NexusSim_VideoSink_eNone, nullptr);
    QObject::disconnect(stops);
    Recorder::destroyInstance();
    EXPECT_TRUE(stopped);
    EXPECT_LT(ahead, 0.5) << "the position ran on without pictures";
    EXPECT_LT(pastTheEnd, 0.2) << "the position passed the duration";
    EXPECT_LT(behind, 0.5) << "the position lagged behind the pictures";
    // The first of the recording's first two seconds shown again after the seek: the key frame at or before it.
    const QStringList all = md5Column(readFile(sink));
    int landed = -1;
    for (int i = beforeSeek; i < all.size() && landed < 0; ++i)
        landed = int(numbered.indexOf(all[i]));
    const int keyFrame = int(backFromTheScreen * 25) / 12 * 12;
    EXPECT_EQ(landed, keyFrame) << "a seek to " << target << " s, 3 s back from the picture at "
                                << backFromTheScreen + 3.0 << " s";
}

// A recording of a high rate being written, played from its start while the application is busy as the decoders
// start: the first picture shown is the recording's first, a single file or looped. The reader once read on while the
// decoders started, and the bytes kept for them lost their oldest, the recording's first seconds, past 8 MiB.
TEST(RecordedPlayback, APlayFromTheStartOfARecordingBeingWrittenShowsItsFirstPictureFirst) {
    ASSERT_TRUE(NexusPlatform::instance()->init(Gfx720));
    NexusSim_SetPresentImmediately(false);
    const QString source = twoSeconds();
    ASSERT_FALSE(source.isEmpty());
    const QStringList expected =
        md5Column(runTool("ffmpeg", {"-v", "error", "-i", source, "-map", "0:v:0", "-f", "framemd5", "-"}));
    ASSERT_FALSE(expected.isEmpty());
    const QByteArray ts = withNullPackets(readFile(source), 12 * 1024 * 1024);
    for (const bool looped : {false, true}) {
        SCOPED_TRACE(looped ? "looped" : "single file");
        // The whole stream and then nothing: the recording has it all and is still being written.
        ScriptedServer server([&](ScriptedServer::Connection& c, const QByteArray&, int) {
            c.send("HTTP/1.1 200 OK\r\n\r\n");
            c.send(ts);
            c.waitForPeerClose(60000);
        });
        QTemporaryDir dir;
        const QString path = dir.filePath("live.ts");
        const QString written = looped ? dir.filePath("~live.1.ts") : path;
        Recorder::StartArguments args;
        args.sourceUrl = QUrl(server.url("/live.ts"));
        args.outputFilename = path;
        args.flags = looped ? Recorder::Looped : 0;
        ASSERT_GT(Recorder::instance()->start(args), 0);
        ASSERT_TRUE(waitFor([&] { return QFileInfo(written).size() == ts.size(); }, 10s));
        const QString sink = dir.filePath("shown.md5");
        NexusSim_SetVideoSink(NexusSim_VideoSink_eMd5, sink.toUtf8().constData());
        PlayerImpl engine;
        PlayArgs play;
        play.url = QUrl::fromLocalFile(path);
        EXPECT_TRUE(engine.play(play));
        std::this_thread::sleep_for(300ms); // a busy application: the decoders start late
        EXPECT_TRUE(waitFor([&] { return md5Column(readFile(sink)).size() >= 3; }, 10s));
        engine.stop();
        NexusSim_SetVideoSink(NexusSim_VideoSink_eNone, nullptr);
        Recorder::destroyInstance();
        const QStringList shown = md5Column(readFile(sink));
        ASSERT_FALSE(shown.isEmpty());
        EXPECT_EQ(expected.indexOf(shown.first()), 0) << shown.size() << " pictures shown";
    }
}
