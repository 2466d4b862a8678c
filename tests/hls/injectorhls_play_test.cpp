#include "hls/injectorhls.h"

#include "core/timestamp33.h"
#include "injectors/injectorhost.h"
#include "injectors/ts/pesheader.h"
#include "nginxserver.h"
#include "platform/nexusplatform.h"
#include "player/playerimpl.h"
#include "sources/scriptedserver.h"
#include "support/capturingpipeline.h"
#include "support/media.h"
#include "support/paceddecoder.h"
#include "support/privatenetwork.h"
#include "support/recordedplay.h"
#include "support/scopedsetting.h"
#include "support/screenhost.h"
#include "support/wait.h"

#include <kestrel/settings.h>

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <nexus_sim.h>

#include <atomic>
#include <mutex>

using namespace Kestrel;
using Kestrel::TestSupport::CapturingPipeline;
using Kestrel::TestSupport::runTool;
using Kestrel::TestSupport::ScopedSetting;
using Kestrel::TestSupport::waitFor;

namespace {

constexpr int kFrames = 75; // 3 s at 25 pictures a second

/// Runs ffmpeg's HLS muxer on `seconds` of pictures of `size` and a tone, in 1 s segments with a key frame each,
/// with the `mapping` (streams and rates) and the muxer `options` before the output `playlist`.
bool makeHls(const QString& size, int seconds, const QStringList& mapping, const QStringList& options,
             const QString& playlist) {
    QStringList args = TestSupport::ffmpegQuiet() + TestSupport::testSourceInputs(size, seconds);
    args << mapping << "-c:v"
         << "mpeg2video"
         << "-bf"
         << "0"
         << "-g"
         << "25"
         << "-c:a"
         << "mp2"
         << "-f"
         << "hls"
         << "-hls_time"
         << "1"
         << "-hls_playlist_type"
         << "vod" << options << playlist;
    return !runTool("ffmpeg", args).isNull();
}

/// A presentation of 3 s made in `dir` with the extra muxer `options`; its playlist.
QString makePresentation(const QTemporaryDir& dir, const QStringList& options) {
    return makeHls("96x64", 3, {}, options, dir.filePath("index.m3u8")) ? dir.filePath("index.m3u8") : QString();
}

/// "spliced.m3u8" in `dir`: `seconds` one-second segments, then a discontinuity and as many segments whose clock
/// starts 1000 s later (the same pictures and tone); its path, empty when ffmpeg failed.
QString makeSplicedPresentation(const QTemporaryDir& dir, int seconds) {
    if (!makeHls("96x64", seconds, {}, {"-hls_segment_filename", dir.filePath("a%d.ts")}, dir.filePath("a.m3u8")) ||
        !makeHls("96x64", seconds, {"-output_ts_offset", "1000"}, {"-hls_segment_filename", dir.filePath("b%d.ts")},
                 dir.filePath("b.m3u8")))
        return {};
    QByteArray spliced = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n";
    for (const char half : {'a', 'b'}) {
        if (half == 'b')
            spliced += "#EXT-X-DISCONTINUITY\n";
        for (int i = 0; i < seconds; ++i)
            spliced += "#EXTINF:1.0,\n" + QByteArray(1, half) + QByteArray::number(i) + ".ts\n";
    }
    spliced += "#EXT-X-ENDLIST\n";
    const QString path = dir.filePath("spliced.m3u8");
    return TestSupport::writeFile(path, spliced) ? path : QString();
}

/// Writes "m.m3u8", a master of "v.m3u8" and of an i-frame list written from the packet positions of `segments`
/// segments "seg<N>.ts" (ffmpeg lists none in a master): each key frame runs from its segment's start to the second
/// picture, in whole packets. The lengths of those key frames, one for each segment; fewer when a probe fails.
QList<qint64> writeIFrameMaster(const QTemporaryDir& dir, int segments) {
    QList<qint64> lengths;
    QByteArray iframes = "#EXTM3U\n#EXT-X-VERSION:4\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n"
                         "#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-I-FRAMES-ONLY\n";
    for (int i = 0; i < segments; ++i) {
        const QString segment = dir.filePath(QString("seg%1.ts").arg(i));
        // One "pos," line for each packet, with empty lines between them.
        QList<qint64> positions;
        for (const QByteArray& line : runTool("ffprobe", {"-v", "error", "-select_streams", "v", "-show_entries",
                                                          "packet=pos", "-of", "csv=p=0", segment})
                                          .split('\n')) {
            bool ok = false;
            const qint64 position = line.left(line.indexOf(',')).trimmed().toLongLong(&ok);
            if (ok)
                positions << position;
        }
        if (positions.size() < 2 || positions.at(1) < 188)
            return lengths;
        const qint64 length = positions.at(1) / 188 * 188;
        lengths << length;
        iframes += "#EXTINF:1.0,\n#EXT-X-BYTERANGE:" + QByteArray::number(length) + "@0\nseg" + QByteArray::number(i) +
                   ".ts\n";
    }
    iframes += "#EXT-X-ENDLIST\n";
    const QByteArray master = "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=500000\nv.m3u8\n"
                              "#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=100000,URI=\"iframes.m3u8\"\n";
    for (const auto& [name, text] :
         {qMakePair(QString("iframes.m3u8"), iframes), qMakePair(QString("m.m3u8"), master)}) {
        QFile file(dir.filePath(name));
        if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size())
            return {};
    }
    return lengths;
}

/// A live playlist of the two 1 s chunks "seg<N>.ts" up to `newest`, ended once `newest` is `last`.
QByteArray liveWindow(int newest, int last) {
    const int first = std::max(0, newest - 1);
    QByteArray body =
        "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:" + QByteArray::number(first) + "\n";
    for (int i = first; i <= newest; ++i)
        body += "#EXTINF:1.0,\nseg" + QByteArray::number(i) + ".ts\n";
    if (newest == last)
        body += "#EXT-X-ENDLIST\n";
    return body;
}

/// The video PES of a transport stream, each as its header and payload, in order.
QList<QByteArray> videoPes(const QByteArray& ts) {
    QList<QByteArray> units;
    int videoPid = -1;
    for (int at = 0; at + 188 <= ts.size(); at += 188) {
        const auto* p = reinterpret_cast<const quint8*>(ts.constData()) + at;
        if (p[0] != 0x47 || !(p[3] & 0x10))
            continue;
        const int pid = (p[1] & 0x1F) << 8 | p[2];
        const int offset = p[3] & 0x20 ? 5 + p[4] : 4;
        if (offset >= 188)
            continue;
        const QByteArray payload(reinterpret_cast<const char*>(p) + offset, 188 - offset);
        const bool start = p[1] & 0x40;
        if (videoPid < 0 && start && payload.startsWith(QByteArray("\0\0\1\xE0", 4)))
            videoPid = pid;
        if (pid != videoPid)
            continue;
        if (start)
            units.append(QByteArray());
        if (!units.isEmpty())
            units.last() += payload;
    }
    return units;
}

/// What a capturing pipeline took, cut into its PES of video stream 0xE0.
QList<QByteArray> splitPes(const QByteArray& pes) {
    QList<QByteArray> units;
    const QByteArray prefix("\0\0\1\xE0", 4);
    for (int at = pes.indexOf(prefix); at >= 0;) {
        const int next = pes.indexOf(prefix, at + 4);
        units.append(pes.mid(at, next < 0 ? -1 : next - at));
        at = next;
    }
    return units;
}

/// Checks that every picture in `shown` (what a capturing pipeline took) is one of the video PES of the segments
/// "v<V>_<N>.ts" in `dir`, whole, and that the variant changes only where a segment of 25 pictures begins.
void expectOneVariantAtATime(const QTemporaryDir& dir, int variants, int segments, const QByteArray& shown,
                             QList<int>* played = nullptr) {
    QHash<QByteArray, int> variantOf;
    for (int v = 0; v < variants; ++v) {
        for (int s = 0; s < segments; ++s) {
            for (const QByteArray& unit :
                 videoPes(TestSupport::readFile(dir.filePath(QString("v%1_%2.ts").arg(v).arg(s)))))
                variantOf.insert(unit, v);
        }
    }
    const QList<QByteArray> units = splitPes(shown);
    ASSERT_EQ(units.size(), TestSupport::pesTimestamps(shown, 0xE0).size());
    for (int i = 0; i < units.size(); ++i) {
        ASSERT_TRUE(variantOf.contains(units.at(i))) << "picture " << i << " is no variant's";
        if (played)
            played->append(variantOf.value(units.at(i)));
        if (i % 25 != 0) {
            ASSERT_EQ(variantOf.value(units.at(i)), variantOf.value(units.at(i - 1))) << "picture " << i;
        }
    }
}

using TestSupport::ScreenHost;

/// Runs an injector on a playlist (a path, or an http URL) the way the player does, up to the decoders' start.
struct Session {
    /// `connect` attaches what the test itself answers before the start; `answer` is how a finished command is
    /// answered: later, on the test's thread, as the player does, or at once, inside the signal. With
    /// `restartsDecoders` the test answers the hand-over at a new stream as the player does.
    explicit Session(const QString& playlist, const std::function<void(InjectorHLS&)>& connect = {},
                     Qt::ConnectionType answer = Qt::AutoConnection, bool restartsDecoders = false) {
        screen.setRestartsDecoders(restartsDecoders);
        if (connect)
            connect(injector);
        QObject::connect(&injector, &InjectorAbstract::aboutToStart, &injector, [this] { ++aboutToStart; });
        QObject::connect(&injector, &InjectorAbstract::endOfMediaReached, &injector, [this] { ++ends; });
        QObject::connect(
            &injector, &InjectorAbstract::commandFinished, &injector,
            [this](int c) {
                injector.commandHandled(c);
                ++commands;
            },
            answer);
        QObject::connect(&injector, &InjectorAbstract::streamEvent, &injector,
                         [this](const StreamEvent& e) { events.append(e); });
        injector.setHost(&screen);
        const QUrl url = playlist.startsWith("http") ? QUrl(playlist) : QUrl::fromLocalFile(playlist);
        EXPECT_TRUE(injector.start(url, 0.0, 0xFFFF, 0xFFFF));
        EXPECT_TRUE(waitFor([this] { return aboutToStart == 1; }));
        video = static_cast<CapturingPipeline*>(injector.videoPipeline());
        audio = static_cast<CapturingPipeline*>(injector.audioPipeline());
        video->attach();
        audio->attach();
        injector.decodersReady();
    }
    ScreenHost screen;
    InjectorHLS injector{nullptr};
    CapturingPipeline* video = nullptr;
    CapturingPipeline* audio = nullptr;
    int aboutToStart = 0;
    int ends = 0;
    std::atomic<int> commands{0};
    QList<StreamEvent> events;
};

/// The five one-second chunks of a live window were each fetched once, in order, and all their pictures came.
void expectEveryChunkOnce(const TestSupport::ScriptedServer& server, const Session& session) {
    QStringList chunks;
    for (const QByteArray& request : server.requests()) {
        if (!request.startsWith("GET /live"))
            chunks << QString::fromLatin1(TestSupport::requestPath(request));
    }
    EXPECT_EQ(chunks, (QStringList{"/seg0.ts", "/seg1.ts", "/seg2.ts", "/seg3.ts", "/seg4.ts"}))
        << "each once, in order";
    EXPECT_EQ(TestSupport::pesTimestamps(session.video->data(), 0xE0).size(), 5 * 25);
}

} // namespace

TEST(InjectorHlsPlay, EveryPictureOnceAndOneEnd) {
    struct Row {
        const char* name;
        QStringList options;
        QByteArray junk; ///< put in front of the second segment
    };
    const Row rows[] = {
        {"segments", {}, {}},
        {"byte ranges of one file", {"-hls_flags", "single_file"}, {}},
        {"junk before a segment, sync bytes in it", {}, QByteArray(100, 0x47) + QByteArray(77, 0x00)},
    };
    CapturingPipeline::install();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QTemporaryDir dir;
        const QString playlist = makePresentation(dir, row.options);
        ASSERT_FALSE(playlist.isEmpty());
        if (!row.junk.isEmpty()) {
            const QString second = dir.filePath("index1.ts");
            const QByteArray bytes = TestSupport::readFile(second);
            ASSERT_FALSE(bytes.isEmpty());
            QFile file(second);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(row.junk + bytes);
        }

        InjectorHLS injector(nullptr);
        int aboutToStart = 0;
        int ends = 0;
        QObject::connect(&injector, &InjectorAbstract::aboutToStart, &injector, [&] { ++aboutToStart; });
        QObject::connect(&injector, &InjectorAbstract::endOfMediaReached, &injector, [&] { ++ends; });
        ASSERT_TRUE(injector.start(QUrl::fromLocalFile(playlist), 0.0, 0xFFFF, 0xFFFF));
        ASSERT_TRUE(waitFor([&] { return aboutToStart == 1; }));
        auto* video = static_cast<CapturingPipeline*>(injector.videoPipeline());
        auto* audio = static_cast<CapturingPipeline*>(injector.audioPipeline());
        video->attach();
        audio->attach();
        injector.decodersReady();
        ASSERT_TRUE(waitFor([&] { return ends == 1; }));

        const QList<qint64> pictures = TestSupport::pesTimestamps(video->data(), 0xE0);
        EXPECT_EQ(pictures.size(), kFrames);
        for (int i = 1; i < pictures.size(); ++i)
            EXPECT_EQ(Timestamp33::difference(pictures.at(i), pictures.at(i - 1)), 3600) << i;
        EXPECT_FALSE(TestSupport::pesTimestamps(audio->data(), 0xC0).isEmpty());
        EXPECT_NEAR(injector.duration(), 3.0, 0.1);
        EXPECT_EQ(injector.streamSource(), StreamSource_Hls);
        // The end is told once.
        QCoreApplication::processEvents();
        EXPECT_EQ(ends, 1);
        injector.stop();
    }
}

TEST(InjectorHlsPlay, AMissingPlaylistFailsToStart) {
    CapturingPipeline::install();
    InjectorHLS injector(nullptr);
    int failed = 0;
    QObject::connect(&injector, &InjectorAbstract::failedToStart, &injector, [&] { ++failed; });
    ASSERT_TRUE(injector.start(QUrl::fromLocalFile(QDir::temp().filePath("no-such-playlist.m3u8")), 0, 0xFFFF, 0xFFFF));
    ASSERT_TRUE(waitFor([&] { return failed == 1; }));
    EXPECT_TRUE(injector.waitState(InjectorAbstract::Idle, 5000));
}

// A presentation whose every PMT fails its CRC ends as soon as its segments are read, not at the start time-out.
TEST(InjectorHlsPlay, APresentationWithoutAValidProgramFailsAtItsEnd) {
    CapturingPipeline::install();
    QTemporaryDir dir;
    ASSERT_TRUE(makeHls("96x64", 1, {}, {}, dir.filePath("index.m3u8")));
    const QString segment = dir.filePath("index0.ts");
    ASSERT_TRUE(
        TestSupport::writeFile(segment, TestSupport::withBrokenSectionCrcs(TestSupport::readFile(segment), 0x1000)));
    InjectorHLS injector(nullptr);
    int failed = 0;
    QObject::connect(&injector, &InjectorAbstract::failedToStart, &injector, [&] { ++failed; });
    ASSERT_TRUE(injector.start(QUrl::fromLocalFile(dir.filePath("index.m3u8")), 0, 0xFFFF, 0xFFFF));
    EXPECT_TRUE(waitFor([&] { return failed == 1; }, std::chrono::seconds(5)));
    injector.stop();
}

// Whether the host answers the seek later or at once, before the injector reads on, the flush it asks for takes only
// what came before the seek.
TEST(InjectorHlsPlay, SeekStartsAtTheTargetSegment) {
    CapturingPipeline::install();
    QTemporaryDir dir;
    const QString playlist = makePresentation(dir, {});
    ASSERT_FALSE(playlist.isEmpty());
    for (const Qt::ConnectionType answer : {Qt::AutoConnection, Qt::DirectConnection}) {
        SCOPED_TRACE(answer == Qt::DirectConnection ? "answered at once" : "answered later");
        Session session(playlist, {}, answer);
        ASSERT_TRUE(waitFor([&] { return session.ends == 1; }));
        const qint64 first = TestSupport::pesTimestamps(session.video->data(), 0xE0).value(0, -1);
        session.video->takeData();

        ASSERT_TRUE(session.injector.updateSourceStream(2.0, std::numeric_limits<double>::lowest()));
        ASSERT_TRUE(waitFor([&] { return session.commands == 1 && session.ends == 2; }));
        const QList<qint64> pictures = TestSupport::pesTimestamps(session.video->data(), 0xE0);
        ASSERT_EQ(pictures.size(), 25) << "the last segment, once";
        EXPECT_EQ(Timestamp33::difference(pictures.first(), first), 2 * 90000);
        EXPECT_NEAR(session.injector.getPosition(pictures.first()), 2.0, 0.01);
        EXPECT_NEAR(session.injector.getPosition(pictures.last()), 2.96, 0.01);
    }
}

TEST(InjectorHlsPlay, VariantsSwitchWithinTheLimitsWithoutLosingAPicture) {
    struct Row {
        const char* name;
        const char* strategy;
        int ringBytes; // far smaller than the presentation: the download waits for injection
        int minimum;   // bit/s, -1 none
        int maximum;
        bool switches;
    };
    // The variants are listed at about 862 and 2182 kbit/s; the download is far faster. The conservative strategy
    // holds its first choice for 5 s, longer than these rows play, and wants a ring that holds a few seconds.
    const Row rows[] = {
        {"no limit: up", "aggressive", 65536, -1, -1, true},
        {"a maximum between them: stay", "aggressive", 65536, -1, 1000000, false},
        {"a maximum nearer the top: still the one inside", "aggressive", 65536, -1, 1800000, false},
        {"a minimum nearer the bottom: up to the one inside", "conservative", 1048576, 1000000, -1, true},
    };
    CapturingPipeline::install();
    QTemporaryDir dir;
    ASSERT_TRUE(makeHls(
        "320x240", 8, {"-map", "0:v", "-map", "1:a", "-map", "0:v", "-map", "1:a", "-b:v:0", "400k", "-b:v:1", "1600k"},
        {"-var_stream_map", "v:0,a:0 v:1,a:1", "-master_pl_name", "master.m3u8", "-hls_segment_filename",
         dir.filePath("v%v_%03d.ts")},
        dir.filePath("v%v.m3u8")));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ScopedSetting strategy("injector.hls.switch_strategy", row.strategy);
        const ScopedSetting ring("injector.hls.buffer_bytes", row.ringBytes);
        Settings::instance()->setHlsBitrateForHost(QString(), 1); // each row starts on the lowest variant
        Session session(dir.filePath("master.m3u8"), [&](InjectorHLS& injector) {
            injector.limitAdaptiveStreamingBitrates(row.minimum, row.maximum);
        });
        // The decoder takes a little at a time, as a real one does.
        session.video->setRoom(40000);
        QByteArray shown;
        ASSERT_TRUE(waitFor(
            [&] {
                shown += session.video->takeData();
                const QList<qint64> pictures = TestSupport::pesTimestamps(shown.right(20000), 0xE0);
                if (!pictures.isEmpty())
                    session.screen.show(pictures.last());
                return session.ends == 1;
            },
            std::chrono::seconds(30)));
        shown += session.video->takeData();

        EXPECT_EQ(!session.events.isEmpty(), row.switches) << "the variant on screen changed";
        if (!session.events.isEmpty()) {
            const QList<QVariant> change = session.events.first().values;
            ASSERT_EQ(change.size(), 2);
            EXPECT_LT(change.at(0).toInt(), change.at(1).toInt()) << "up to the richer variant";
        }
        const QList<qint64> pictures = TestSupport::pesTimestamps(shown, 0xE0);
        EXPECT_EQ(pictures.size(), 200);
        for (int i = 1; i < pictures.size(); ++i)
            EXPECT_EQ(Timestamp33::difference(pictures.at(i), pictures.at(i - 1)), 3600) << i;
        StreamStatistics statistics;
        ASSERT_TRUE(session.injector.acquireStreamStatistics(&statistics));
        EXPECT_EQ(statistics.availableBitrates.size(), 2);
    }
}

TEST(InjectorHlsPlay, PauseAndResumeLoseNothing) {
    CapturingPipeline::install();
    QTemporaryDir dir;
    const QString playlist = makePresentation(dir, {});
    ASSERT_FALSE(playlist.isEmpty());
    Session session(playlist);
    session.video->setRoom(40000);
    QByteArray shown;
    ASSERT_TRUE(waitFor([&] {
        shown += session.video->takeData();
        return TestSupport::pesTimestamps(shown, 0xE0).size() >= 10;
    }));
    ASSERT_TRUE(session.injector.requestSpeed(0.0));
    ASSERT_TRUE(waitFor([&] { return session.commands == 1; }));
    EXPECT_EQ(session.injector.scale(), 0.0);
    EXPECT_FALSE(session.injector.requestSpeed(0.0) && session.commands == 2) << "a second pause tells nothing";
    ASSERT_TRUE(session.injector.requestResume());
    ASSERT_TRUE(waitFor([&] {
        shown += session.video->takeData();
        return session.ends == 1;
    }));
    shown += session.video->takeData();
    EXPECT_EQ(session.injector.scale(), 1.0);
    EXPECT_EQ(TestSupport::pesTimestamps(shown, 0xE0).size(), kFrames);
}

TEST(InjectorHlsPlay, AfterTheDecodersRanDryPlaybackResumesOnceEnoughHasCome) {
    CapturingPipeline::install();
    QTemporaryDir dir;
    // Every picture a key frame at the finest quantiser: about 1 MB, more than the amount that ends the buffering.
    ASSERT_TRUE(makeHls("320x240", 3, {}, {"-g", "1", "-q:v", "1"}, dir.filePath("index.m3u8")));
    Session session(dir.filePath("index.m3u8"));
    session.video->setRoom(40000);
    qint64 taken = 0;
    QList<qint64> takenAtResume;
    QObject::connect(&session.injector, &InjectorAbstract::bufferIsFull, &session.injector,
                     [&] { takenAtResume << taken; });
    session.injector.hlsSwitch(InjectorAbstract::SwitchReason_DecoderBufferEmpty);
    ASSERT_TRUE(waitFor([&] {
        taken += session.video->takeData().size() + session.audio->takeData().size();
        return session.ends == 1;
    }));
    ASSERT_GT(taken, 819201 + 100000) << "the presentation is too small to show it";
    ASSERT_EQ(takenAtResume.size(), 1) << "the resume is told once";
    EXPECT_GT(takenAtResume.first(), 819201 - 100000) << "not before enough has come (within the data in transit)";
}

TEST(InjectorHlsPlay, TrickSpeedWithoutIFramesIsDropped) {
    CapturingPipeline::install();
    QTemporaryDir dir;
    const QString playlist = makePresentation(dir, {});
    ASSERT_FALSE(playlist.isEmpty());
    Session session(playlist);
    ASSERT_TRUE(waitFor([&] { return session.ends == 1; }));
    EXPECT_TRUE(session.injector.supportedSpeeds().isEmpty());
    const int flushes = session.video->flushes();
    session.injector.requestSpeed(8.0);
    ASSERT_TRUE(waitFor([&] { return session.commands == 1; }));
    EXPECT_EQ(session.injector.scale(), 1.0);
    EXPECT_FALSE(session.injector.scaleIsProcessing()) << "nothing stays queued";
    EXPECT_EQ(session.video->flushes(), flushes) << "nothing flushed";
}

TEST(InjectorHlsPlay, StopEndsAStalledPlaylistRequest) {
    CapturingPipeline::install();
    TestSupport::ScriptedServer stalled([](TestSupport::ScriptedServer::Connection& connection, const QByteArray&,
                                           int) { connection.waitForPeerClose(60000); });
    InjectorHLS injector(nullptr);
    ASSERT_TRUE(injector.start(QUrl(QString::fromLatin1(stalled.url("/index.m3u8"))), 0, 0xFFFF, 0xFFFF));
    ASSERT_TRUE(waitFor([&] { return stalled.requests().size() == 1; }));
    injector.stop();
    EXPECT_EQ(injector.currentState(), InjectorAbstract::Idle);
}

TEST(InjectorHlsPlay, CatchupAsksForTheWindowBeforeNow) {
    CapturingPipeline::install();
    QTemporaryDir dir;
    ASSERT_TRUE(makeHls("96x64", 3, {}, {"-hls_segment_filename", dir.filePath("seg%d.ts")}, dir.filePath("vod.m3u8")));
    // A live window of three segments that started five minutes ago, whatever the query asks.
    const QByteArray started = QDateTime::currentDateTimeUtc().addSecs(-300).toString(Qt::ISODateWithMs).toLatin1();
    const QString segments = dir.path();
    TestSupport::ScriptedServer server([&](TestSupport::ScriptedServer::Connection& c, const QByteArray& request, int) {
        const QByteArray path = TestSupport::requestPath(request);
        QByteArray body;
        if (path.startsWith("/live.m3u8")) {
            body = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n"
                   "#EXT-X-PROGRAM-DATE-TIME:" +
                   started + "\n#EXTINF:1.0,\nseg0.ts\n#EXTINF:1.0,\nseg1.ts\n#EXTINF:1.0,\nseg2.ts\n";
        } else {
            body = TestSupport::readFile(segments + QString::fromLatin1(path));
        }
        c.send("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
        c.waitForPeerClose(200);
    });
    const double now = QDateTime::currentMSecsSinceEpoch() / 1000.0;
    InjectorHLS injector(nullptr);
    int aboutToStart = 0;
    QObject::connect(&injector, &InjectorAbstract::aboutToStart, &injector, [&] { ++aboutToStart; });
    ASSERT_TRUE(injector.start(QUrl(QString::fromLatin1(server.url("/live.m3u8?offset=-300"))), 0, 0xFFFF, 0xFFFF));
    ASSERT_TRUE(waitFor([&] { return aboutToStart == 1; }));
    injector.stop();

    const QByteArray first = server.requests().first();
    const QRegularExpression query(
        "^GET /live\\.m3u8\\?offset=-300&utcstart=(\\d+\\.\\d{6})&utcend=(\\d+\\.\\d{6})&closefull&reason=seek ");
    const auto match = query.match(QString::fromLatin1(first));
    ASSERT_TRUE(match.hasMatch()) << first.left(120).constData();
    EXPECT_NEAR(match.captured(1).toDouble(), now - 300, 5);
    EXPECT_DOUBLE_EQ(match.captured(2).toDouble() - match.captured(1).toDouble(), 600);
}

TEST(InjectorHlsPlay, ADiscontinuityRestartsTheDecodersOnce) {
    CapturingPipeline::install();
    QTemporaryDir dir;
    const QString playlist = makeSplicedPresentation(dir, 3);
    ASSERT_FALSE(playlist.isEmpty());

    int restarts = 0;
    Session* running = nullptr;
    Session session(
        playlist,
        [&](InjectorHLS& injector) {
            QObject::connect(&injector, &InjectorAbstract::restartAfterChunk, &injector, [&] {
                ++restarts;
                running->injector.unblockInjection(); // the player restarts its decoders, then lets data flow
            });
        },
        Qt::AutoConnection, true);
    running = &session;
    QByteArray shown; // the decoder plays what it took, so what lies before the discontinuity drains
    ASSERT_TRUE(waitFor([&] {
        shown += session.video->takeData();
        return session.ends == 1;
    }));
    shown += session.video->takeData();
    const QList<qint64> pictures = TestSupport::pesTimestamps(shown, 0xE0);
    EXPECT_EQ(pictures.size(), 2 * kFrames) << "nothing lost on either side";
    EXPECT_EQ(restarts, 1);
}

// Through the player, in real time: the decoders show what they hold of the first half, start again on the new
// clock, and every picture of both halves is shown in order before the end.
TEST(InjectorHlsPlay, ThePlayerShowsBothSidesOfADiscontinuity) {
    CapturingPipeline::uninstall(); // the platform's decoders, whatever an earlier test installed
    ASSERT_TRUE(NexusPlatform::instance()->init(Gfx720));
    QTemporaryDir dir;
    const QString playlist = makeSplicedPresentation(dir, 2);
    ASSERT_FALSE(playlist.isEmpty());
    QStringList expected;
    for (const char* half : {"a.m3u8", "b.m3u8"})
        expected += TestSupport::md5Column(
            runTool("ffmpeg", {"-v", "error", "-i", dir.filePath(half), "-map", "0:v:0", "-f", "framemd5", "-"}));
    ASSERT_EQ(expected.size(), 100);

    TestSupport::ShownPictures pictures;
    TestSupport::RecordingEngine player;
    PlayerTypes::PlayArgs args;
    args.url = QUrl::fromLocalFile(playlist);
    ASSERT_TRUE(player.engine.play(args));
    EXPECT_TRUE(waitFor([&] { return player.ended(); }, std::chrono::seconds(20)));
    EXPECT_FALSE(player.saw(PlayerTypes::Event_Error));
    player.engine.stop();
    const QStringList shown = pictures.take();
    EXPECT_EQ(shown.join(' ').toStdString(), expected.join(' ').toStdString()) << shown.size() << " pictures shown";
}

// The player tells the application once that the bitrates are known, and hands on the span of time the playlist
// offers, which ends where its dated segments end.
TEST(InjectorHlsPlay, ThePlayerTellsTheBitratesAndTheOfferedTime) {
    ASSERT_TRUE(NexusPlatform::instance()->init(Gfx720));
    QTemporaryDir dir;
    const QString playlist = makePresentation(dir, {});
    ASSERT_FALSE(playlist.isEmpty());
    QByteArray dated = TestSupport::readFile(playlist);
    dated.insert(dated.indexOf("#EXTINF"), "#EXT-X-PROGRAM-DATE-TIME:2026-03-01T10:00:00Z\n");
    ASSERT_TRUE(TestSupport::writeFile(dir.filePath("dated.m3u8"), dated));
    PlayerImpl engine;
    QStringList events;
    QObject::connect(&engine, &PlayerImpl::event, &engine,
                     [&](PlayerTypes::Event e, int) { events << PlayerTypes::eventName(e); });
    PlayerTypes::PlayArgs args;
    QUrl url = QUrl::fromLocalFile(dir.filePath("dated.m3u8"));
    url.setQuery(QStringLiteral("utcend=1")); // a dated window, not a catch-up request
    args.url = url;
    ASSERT_TRUE(engine.play(args));
    ASSERT_TRUE(waitFor([&] { return events.contains("BitratesUpdated"); }));
    const QPair<QDateTime, QDateTime> offered = engine.availableInterval();
    EXPECT_FALSE(offered.first.isValid());
    EXPECT_EQ(offered.second, QDateTime(QDate(2026, 3, 1), QTime(10, 0, 3), Qt::UTC));
    waitFor([&] { return events.contains("EndOfMedia") || events.contains("Error"); }, std::chrono::seconds(20));
    EXPECT_EQ(events.count("BitratesUpdated"), 1);
    engine.stop();
    EXPECT_FALSE(engine.availableInterval().second.isValid());
}

// A seek during fast forward is answered in the stream itself (no command to finish): the player returns from
// positioning to trick play and tells the application that the position jumped.
TEST(InjectorHlsPlay, ASeekInTrickPlayThroughThePlayerEndsItsPositioning) {
    CapturingPipeline::uninstall(); // the platform's decoders, whatever an earlier test installed
    ASSERT_TRUE(NexusPlatform::instance()->init(Gfx720));
    QTemporaryDir dir;
    ASSERT_TRUE(makeHls("96x64", 20, {}, {"-hls_segment_filename", dir.filePath("seg%d.ts")}, dir.filePath("v.m3u8")));
    ASSERT_EQ(writeIFrameMaster(dir, 20).size(), 20);
    PlayerImpl engine;
    QStringList events;
    QObject::connect(&engine, &PlayerImpl::event, &engine,
                     [&](PlayerTypes::Event e, int) { events << PlayerTypes::eventName(e); });
    PlayerTypes::PlayArgs args;
    args.url = QUrl::fromLocalFile(dir.filePath("m.m3u8"));
    ASSERT_TRUE(engine.play(args));
    ASSERT_TRUE(waitFor([&] { return engine.state() == PlayerTypes::Playing; }));
    ASSERT_TRUE(engine.setSpeed(8.0));
    ASSERT_TRUE(waitFor([&] { return engine.state() == PlayerTypes::Trick; }));
    events.clear();
    ASSERT_TRUE(engine.setPosition(2.0));
    EXPECT_EQ(engine.state(), PlayerTypes::Positioning);
    EXPECT_TRUE(waitFor([&] { return engine.state() == PlayerTypes::Trick; })) << events.join(' ').toStdString();
    EXPECT_TRUE(events.contains("PositionAdjusted")) << events.join(' ').toStdString();
    engine.stop();
}

TEST(InjectorHlsPlay, TrickPlayTakesTheIFrameListAndComesBack) {
    CapturingPipeline::install();
    QTemporaryDir dir;
    ASSERT_TRUE(makeHls("96x64", 6, {}, {"-hls_segment_filename", dir.filePath("seg%d.ts")}, dir.filePath("v.m3u8")));
    ASSERT_EQ(writeIFrameMaster(dir, 6).size(), 6);

    // The commands finished before each end of the media: the end that matters is the one after the return to
    // normal play, and under load it can be delivered in the same turn of the event loop as that command.
    QList<int> commandsAtEnds;
    const Session* running = nullptr;
    Session session(dir.filePath("m.m3u8"), [&](InjectorHLS& injector) {
        QObject::connect(&injector, &InjectorAbstract::endOfMediaReached, &injector,
                         [&] { commandsAtEnds << running->commands; });
    });
    running = &session;
    EXPECT_EQ(session.injector.supportedSpeeds(), (QSet<int>{-32, -16, -8, 8, 16, 32}));
    session.video->setRoom(40000);
    QByteArray shown;
    ASSERT_TRUE(waitFor([&] {
        shown += session.video->takeData();
        return !TestSupport::pesTimestamps(shown, 0xE0).isEmpty();
    }));
    ASSERT_TRUE(session.injector.requestSpeed(8.0));
    ASSERT_TRUE(waitFor([&] { return session.commands == 1; }));
    EXPECT_EQ(session.injector.scale(), 8.0);
    EXPECT_EQ(session.injector.scaleBeforePause(), 1.0);
    EXPECT_FALSE(session.injector.scaleIsProcessing());
    // Key frames flow from the i-frame list.
    const int before = TestSupport::pesTimestamps(shown, 0xE0).size();
    ASSERT_TRUE(waitFor([&] {
        shown += session.video->takeData();
        return TestSupport::pesTimestamps(shown, 0xE0).size() > before;
    }));

    // Back to normal play from the variant's own playlist.
    ASSERT_TRUE(session.injector.requestSpeed(1.0));
    ASSERT_TRUE(waitFor([&] {
        shown += session.video->takeData();
        return session.commands == 2;
    }));
    EXPECT_EQ(session.injector.scale(), 1.0);
    EXPECT_EQ(session.injector.scaleBeforePause(), 1.0) << "the trick speed is remembered only through a pause";
    ASSERT_TRUE(waitFor([&] {
        shown += session.video->takeData();
        return !commandsAtEnds.isEmpty() && commandsAtEnds.last() == 2;
    })) << "normal play went on to the end";
}

TEST(InjectorHlsPlay, ALiveWindowPlaysEveryChunkOnceUntilItEnds) {
    CapturingPipeline::install();
    QTemporaryDir dir;
    ASSERT_TRUE(makeHls("96x64", 5, {}, {"-hls_segment_filename", dir.filePath("seg%d.ts")}, dir.filePath("v.m3u8")));
    // A window of two 1 s chunks that moves on every second, as a live encoder writes it; the list ends with the last.
    QElapsedTimer clock;
    clock.start();
    const QString segments = dir.path();
    TestSupport::ScriptedServer server([&](TestSupport::ScriptedServer::Connection& c, const QByteArray& request, int) {
        const QByteArray path = TestSupport::requestPath(request);
        QByteArray body;
        if (path.startsWith("/live.m3u8")) {
            const int newest = std::min(4, int(clock.elapsed() / 1000) + 1);
            body = liveWindow(newest, 4);
        } else {
            body = TestSupport::readFile(segments + QString::fromLatin1(path));
        }
        c.send("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
        c.waitForPeerClose(200);
    });
    Session session(QString::fromLatin1(server.url("/live.m3u8")));
    ASSERT_TRUE(waitFor([&] { return session.ends == 1; }, std::chrono::seconds(20)));
    EXPECT_EQ(session.injector.streamSource(), StreamSource_LiveHls);

    expectEveryChunkOnce(server, session);
}

TEST(InjectorHlsPlay, TrickPlayFetchesOnlyTheKeyFramesAndResumesWhereItStood) {
    CapturingPipeline::install();
    QTemporaryDir dir;
    constexpr int kSegments = 12;
    ASSERT_TRUE(
        makeHls("96x64", kSegments, {}, {"-hls_segment_filename", dir.filePath("seg%d.ts")}, dir.filePath("v.m3u8")));
    const QList<qint64> keyFrameBytes = writeIFrameMaster(dir, kSegments);
    ASSERT_EQ(keyFrameBytes.size(), kSegments);
    const QString root = dir.path();
    TestSupport::ScriptedServer server([&](TestSupport::ScriptedServer::Connection& c, const QByteArray& request, int) {
        const QByteArray path = TestSupport::requestPath(request);
        const QByteArray file = TestSupport::readFile(root + QString::fromLatin1(path));
        const QRegularExpressionMatch range =
            QRegularExpression("\r\nRange: bytes=(\\d+)-(\\d+)\r\n", QRegularExpression::CaseInsensitiveOption)
                .match(QString::fromLatin1(request));
        if (!range.hasMatch()) {
            c.send("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + QByteArray::number(file.size()) +
                   "\r\n\r\n" + file);
        } else {
            const qint64 from = range.captured(1).toLongLong();
            const qint64 to = std::min<qint64>(range.captured(2).toLongLong(), file.size() - 1);
            c.send("HTTP/1.1 206 Partial Content\r\nConnection: close\r\nContent-Range: bytes " +
                   QByteArray::number(from) + "-" + QByteArray::number(to) + "/" + QByteArray::number(file.size()) +
                   "\r\nContent-Length: " + QByteArray::number(to - from + 1) + "\r\n\r\n" +
                   file.mid(from, to - from + 1));
        }
        c.waitForPeerClose(200);
    });

    Session session(QString::fromLatin1(server.url("/m.m3u8")));
    session.video->setRoom(40000);
    QByteArray shown;
    auto take = [&] {
        shown += session.video->takeData();
        const QList<qint64> pictures = TestSupport::pesTimestamps(shown.right(20000), 0xE0);
        if (!pictures.isEmpty())
            session.screen.show(pictures.last());
        return pictures;
    };
    ASSERT_TRUE(waitFor([&] { return !take().isEmpty(); }));
    shown += session.video->takeData();
    const int trickFrom = shown.size();
    ASSERT_TRUE(session.injector.requestSpeed(8.0));
    ASSERT_TRUE(waitFor([&] {
        take();
        return session.commands == 1;
    }));
    // Normal play asks for whole segments; each i-frame request, for no more than its key frame.
    auto keyFrameRequests = [&] {
        int count = 0;
        for (const QByteArray& request : server.requests()) {
            const QByteArray path = TestSupport::requestPath(request);
            const QRegularExpressionMatch segment =
                QRegularExpression("^/seg(\\d+)\\.ts$").match(QString::fromLatin1(path));
            if (!segment.hasMatch() || !request.contains("\r\nRange: "))
                continue;
            ++count;
            const qint64 length = keyFrameBytes.at(segment.captured(1).toInt());
            EXPECT_TRUE(request.contains("\r\nRange: bytes=0-" + QByteArray::number(length - 1) + "\r\n"))
                << path.constData();
        }
        return count;
    };
    // Key frames of a few segments reach the decoder, each a jump from the picture before.
    auto jumps = [&] {
        const QList<qint64> pictures = TestSupport::pesTimestamps(shown.mid(trickFrom), 0xE0);
        int count = 0;
        for (int i = 1; i < pictures.size(); ++i)
            count += Timestamp33::difference(pictures.at(i), pictures.at(i - 1)) != 3600;
        return count;
    };
    ASSERT_TRUE(waitFor([&] {
        take();
        return jumps() >= 3;
    }));
    EXPECT_GE(keyFrameRequests(), 3);
    // Back to normal play: it starts on a key frame just shown, and runs on picture after picture.
    ASSERT_TRUE(session.injector.requestSpeed(1.0));
    ASSERT_TRUE(waitFor([&] {
        take();
        return session.commands == 2;
    }));
    ASSERT_TRUE(waitFor([&] {
        const QList<qint64> pictures = take();
        return pictures.size() >= 2 &&
               Timestamp33::difference(pictures.last(), pictures.at(pictures.size() - 2)) == 3600;
    }));
    const QList<qint64> pictures = TestSupport::pesTimestamps(shown.mid(trickFrom), 0xE0);
    int normal = pictures.size() - 1;
    while (normal > 0 && Timestamp33::difference(pictures.at(normal), pictures.at(normal - 1)) == 3600)
        --normal;
    ASSERT_GT(normal, 0);
    // The key frame normal play starts on is that of a segment, and no further back than the one before the last
    // key frame shown (the one on screen may still be arriving).
    const qint64 first = TestSupport::pesTimestamps(shown, 0xE0).first(); // the first segment's key frame
    const qint64 resumed = Timestamp33::difference(pictures.at(normal), first);
    const qint64 lastShown = Timestamp33::difference(pictures.at(normal - 1), first);
    EXPECT_EQ(resumed % 90000, 0) << resumed;
    EXPECT_LE(resumed, lastShown);
    EXPECT_GE(resumed, lastShown - 2 * 90000) << "not back at the start";
}

TEST(InjectorHlsPlay, DestructionDuringAStalledRefreshReturnsAtOnce) {
    CapturingPipeline::install();
    QTemporaryDir dir;
    ASSERT_TRUE(makeHls("96x64", 2, {}, {"-hls_segment_filename", dir.filePath("seg%d.ts")}, dir.filePath("v.m3u8")));
    // A live window whose first refresh never answers.
    const QString segments = dir.path();
    std::atomic<int> lists{0};
    TestSupport::ScriptedServer server([&](TestSupport::ScriptedServer::Connection& c, const QByteArray& request, int) {
        const QByteArray path = TestSupport::requestPath(request);
        QByteArray body;
        if (path.startsWith("/live.m3u8")) {
            if (lists++ > 0) {
                c.waitForPeerClose(60000);
                return;
            }
            body = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n"
                   "#EXTINF:1.0,\nseg0.ts\n#EXTINF:1.0,\nseg1.ts\n";
        } else {
            body = TestSupport::readFile(segments + QString::fromLatin1(path));
        }
        c.send("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + QByteArray::number(body.size()) +
               "\r\n\r\n" + body);
        c.waitForPeerClose(200);
    });
    auto session = std::make_unique<Session>(QString::fromLatin1(server.url("/live.m3u8")));
    auto playlistRequests = [&] {
        int count = 0;
        for (const QByteArray& request : server.requests())
            count += request.startsWith("GET /live.m3u8");
        return count;
    };
    ASSERT_TRUE(waitFor([&] { return playlistRequests() == 2; }, std::chrono::seconds(10)));
    QElapsedTimer clock;
    clock.start();
    session.reset();
    EXPECT_LT(clock.elapsed(), 30000) << "held by the stalled refresh, which lasts a minute";
}

TEST(InjectorHlsPlay, ALiveWindowOutlivesAFailedAndAStaleRefresh) {
    CapturingPipeline::install();
    QTemporaryDir dir;
    ASSERT_TRUE(makeHls("96x64", 5, {}, {"-hls_segment_filename", dir.filePath("seg%d.ts")}, dir.filePath("v.m3u8")));
    // The window of two 1 s chunks moves on every second; the first refresh fails with 503 and the third names the
    // first window again, as a lagging cache would.
    QElapsedTimer clock;
    clock.start();
    const QString segments = dir.path();
    std::atomic<int> lists{0};
    TestSupport::ScriptedServer server([&](TestSupport::ScriptedServer::Connection& c, const QByteArray& request, int) {
        const QByteArray path = TestSupport::requestPath(request);
        QByteArray body;
        if (path.startsWith("/live.m3u8")) {
            const int n = lists++;
            if (n == 1) {
                c.send("HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
                c.waitForPeerClose(200);
                return;
            }
            const int newest = n == 3 ? 1 : std::min(4, int(clock.elapsed() / 1000) + 1);
            body = liveWindow(newest, 4);
        } else {
            body = TestSupport::readFile(segments + QString::fromLatin1(path));
        }
        c.send("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + QByteArray::number(body.size()) +
               "\r\n\r\n" + body);
        c.waitForPeerClose(200);
    });
    Session session(QString::fromLatin1(server.url("/live.m3u8")));
    ASSERT_TRUE(waitFor([&] { return session.ends == 1; }, std::chrono::seconds(20)));
    EXPECT_GE(lists.load(), 4) << "the failed and the stale refresh were both served";

    expectEveryChunkOnce(server, session);
}

TEST(InjectorHlsPlay, VariantsFollowTheRateDownAndUpWithinTheMaximum) {
    if (!TestSupport::inPrivateNetwork())
        GTEST_SKIP() << "no private network";
    setenv("no_proxy", "*", 1);
    CapturingPipeline::install();
    // Three variants of the same pictures in three sizes, so that each picture tells where it came from; nginx lets
    // 40 kB/s through while the file "slow" exists, and 1 MB/s otherwise.
    constexpr int kSeconds =
        18; // the displayed rate is told as pictures are injected: the last change needs a few more
    const int rates[] = {300000, 800000, 2000000};
    QTemporaryDir dir;
    QByteArray master = "#EXTM3U\n";
    for (int v = 0; v < 3; ++v) {
        const QString name = QString("v%1").arg(v);
        ASSERT_TRUE(makeHls(QString("%1x64").arg(96 + 32 * v), kSeconds, {},
                            {"-hls_segment_filename", dir.filePath(name + "_%d.ts")}, dir.filePath(name + ".m3u8")));
        master += "#EXT-X-STREAM-INF:BANDWIDTH=" + QByteArray::number(rates[v]) + "\n" + name.toLatin1() + ".m3u8\n";
    }
    TestSupport::writeFile(dir.filePath("m.m3u8"), master);
    const QString slow = dir.filePath("slow");
    TestSupport::Nginx nginx(dir.path(),
                             "location / { limit_rate 1m; if (-f " + slow.toLatin1() + ") { set $limit_rate 40k; } }");
    ASSERT_TRUE(nginx.ready) << "nginx did not start";

    // The variant of each segment fetched whole that was asked for at or after `since` (ms since 1970), in the order
    // of the access log; a fetch given up at a switch is logged with the bytes sent so far. A fetch is logged when it
    // ends: one asked for before a change of the rate may end after it.
    const QRegularExpression segment("^/v(\\d)_(\\d+)\\.ts$");
    auto fetched = [&](qint64 since = 0) {
        QList<int> variants;
        for (const QStringList& entry : nginx.log()) {
            const auto match = segment.match(entry.value(2));
            const qint64 askedAt = qRound64((entry.value(0).toDouble() - entry.value(6).toDouble()) * 1000);
            if (match.hasMatch() && entry.value(5).toLongLong() == QFileInfo(dir.path() + entry[2]).size() &&
                askedAt >= since)
                variants << match.captured(1).toInt();
        }
        return variants;
    };
    const ScopedSetting strategy("injector.hls.switch_strategy", "aggressive");
    const ScopedSetting ring("injector.hls.buffer_bytes", 100000); // a segment and a half: the rate shows
    Settings::instance()->setHlsBitrateForHost("127.0.0.2", 1);    // from the lowest variant
    // Each change of the displayed bitrate, with the picture on screen when it was told.
    struct Told {
        qint64 shown;
        int from;
        int to;
    };
    std::mutex toldMutex;
    QList<Told> told;
    const Session* running = nullptr;
    Session session(nginx.url("m.m3u8").toString(), [&](InjectorHLS& injector) {
        QObject::connect(
            &injector, &InjectorAbstract::streamEvent, &injector,
            [&](const StreamEvent& e) {
                std::lock_guard<std::mutex> lock(toldMutex);
                told.append({running->screen.lastPts(), e.values.value(0).toInt(), e.values.value(1).toInt()});
            },
            Qt::DirectConnection);
    });
    running = &session;
    // The decoder takes what it holds when the pictures it took are due at three times the normal speed.
    session.video->setRoom(40000);
    TestSupport::PacedDecoder decoder(session.video, &session.screen);
    auto fetchedSince = [&](qint64 from, int variant) {
        decoder.play();
        return fetched(from).contains(variant);
    };
    ASSERT_TRUE(waitFor([&] { return fetchedSince(0, 2); }, std::chrono::seconds(20))) << "up to the highest ";
    qint64 mark = QDateTime::currentMSecsSinceEpoch();
    TestSupport::writeFile(slow, {});
    ASSERT_TRUE(waitFor([&] { return fetchedSince(mark, 0); }, std::chrono::seconds(20))) << "down to the lowest";
    mark = QDateTime::currentMSecsSinceEpoch();
    session.injector.limitAdaptiveStreamingBitrates(-1, rates[1]);
    QFile::remove(slow);
    ASSERT_TRUE(waitFor([&] { return fetchedSince(mark, 1); }, std::chrono::seconds(20))) << "up to the maximum";
    ASSERT_TRUE(waitFor(
        [&] {
            decoder.play();
            return session.ends == 1;
        },
        std::chrono::seconds(30)));
    const QByteArray shown = decoder.finish();

    EXPECT_FALSE(fetched(mark).contains(2)) << "above the maximum";
    const QList<qint64> pictures = TestSupport::pesTimestamps(shown, 0xE0);
    EXPECT_EQ(pictures.size(), kSeconds * 25);
    for (int i = 1; i < pictures.size(); ++i)
        ASSERT_EQ(Timestamp33::difference(pictures.at(i), pictures.at(i - 1)), 3600) << "picture " << i;
    expectOneVariantAtATime(dir, 3, kSeconds, shown);

    // The variant each one-second segment was played from: the one it was fetched whole from (a fetch given up at
    // a switch ends at the limit). The displayed bitrate is told when the picture on screen comes from the new
    // variant: each change names the one before it and the variant of the segment on screen.
    QMap<int, QSet<int>> sources;
    for (const QStringList& entry : nginx.log()) {
        const auto match = segment.match(entry.value(2));
        if (match.hasMatch() && entry.value(5).toLongLong() == QFileInfo(dir.path() + entry[2]).size())
            sources[match.captured(2).toInt()].insert(match.captured(1).toInt());
    }
    std::lock_guard<std::mutex> lock(toldMutex);
    ASSERT_FALSE(told.isEmpty());
    QList<int> shownVariants;
    int previous = rates[0];
    for (const Told& change : told) {
        EXPECT_EQ(change.from, previous);
        previous = change.to;
        const int variant = int(std::find(std::begin(rates), std::end(rates), change.to) - std::begin(rates));
        ASSERT_LT(variant, 3) << change.to;
        const QSet<int> from = sources.value(int(Timestamp33::difference(change.shown, pictures.first()) / 90000));
        if (from.size() == 1) { // fetched whole from one variant only
            EXPECT_EQ(*from.begin(), variant) << "on screen when " << change.to << " was told";
        }
        if (shownVariants.isEmpty() || shownVariants.last() != variant)
            shownVariants << variant;
    }
    const int highest = int(shownVariants.indexOf(2));
    EXPECT_GE(highest, 0) << "up to the highest";
    EXPECT_GT(shownVariants.indexOf(0, highest), highest) << "then down to the lowest";
    QString changes;
    for (const Told& change : told)
        changes += QString("%1->%2 at %3; ").arg(change.from).arg(change.to).arg(change.shown);
    EXPECT_EQ(shownVariants.last(), 1) << "and up to the maximum: " << changes.toStdString();
}

// While a switch from the lowest variant to the highest aligns (the low variant's second segment comes slowly), the
// application lowers its maximum to the middle variant, whose playlist cannot be had: the switch is given up before
// the old variant reaches the switch point and none follows it, and the limit it had set leaves nothing behind: play
// goes on to the end, every picture once and in order, all from the lowest variant.
TEST(InjectorHlsPlay, ASwitchGivenUpWhileAligningLeavesThePlayGoing) {
    if (!TestSupport::inPrivateNetwork())
        GTEST_SKIP() << "no private network";
    setenv("no_proxy", "*", 1);
    CapturingPipeline::install();
    constexpr int kSeconds = 6;
    const int rates[] = {300000, 800000, 2000000};
    QTemporaryDir dir;
    QByteArray master = "#EXTM3U\n";
    for (int v = 0; v < 3; ++v) {
        const QString name = QString("v%1").arg(v);
        // Pictures of noise, in segments of about 250 kB: two do not fit in the ring.
        ASSERT_TRUE(makeHls(QString("%1x64").arg(96 + 32 * v), kSeconds,
                            {"-vf", "noise=alls=60:allf=t", "-b:v", "2000k"},
                            {"-hls_segment_filename", dir.filePath(name + "_%d.ts")}, dir.filePath(name + ".m3u8")));
        master += "#EXT-X-STREAM-INF:BANDWIDTH=" + QByteArray::number(rates[v]) + "\n" + name.toLatin1() + ".m3u8\n";
    }
    TestSupport::writeFile(dir.filePath("m.m3u8"), master);
    ASSERT_TRUE(QFile::remove(dir.filePath("v1.m3u8")));
    TestSupport::Nginx nginx(dir.path(), "location / { limit_rate 1m; } location = /v0_1.ts { limit_rate 190k; }");
    ASSERT_TRUE(nginx.ready) << "nginx did not start";
    const ScopedSetting strategy("injector.hls.switch_strategy", "aggressive");
    Settings::instance()->setHlsBitrateForHost("127.0.0.2", 1); // from the lowest variant
    Session session(nginx.url("m.m3u8").toString());
    session.video->setRoom(40000);
    QByteArray shown;
    QElapsedTimer clock;
    clock.start();
    // The decoder takes what it holds when its pictures are due at three times the normal speed.
    const auto play = [&] {
        if (TestSupport::pesTimestamps(shown, 0xE0).size() <= 3 * clock.elapsed() * 25 / 1000)
            shown += session.video->takeData();
        const QList<qint64> pictures = TestSupport::pesTimestamps(shown.right(20000), 0xE0);
        if (!pictures.isEmpty())
            session.screen.show(pictures.last());
    };
    // The start of the highest variant's segment was read for the switch point while the slow one still comes.
    ASSERT_TRUE(waitFor(
        [&] {
            play();
            for (const QStringList& entry : nginx.log()) {
                if (entry.value(2) == "/v2_2.ts")
                    return true;
            }
            return false;
        },
        std::chrono::seconds(20)))
        << "no switch to the highest variant began";
    session.injector.limitAdaptiveStreamingBitrates(-1, rates[1]);
    ASSERT_TRUE(waitFor(
        [&] {
            play();
            return session.ends == 1;
        },
        std::chrono::seconds(30)))
        << "the play went on to the end";
    shown += session.video->takeData();

    QMap<QString, qint64> sent;
    for (const QStringList& entry : nginx.log())
        sent[entry.value(2)] = std::max(sent.value(entry.value(2), -1), entry.value(5).toLongLong());
    EXPECT_EQ(sent.value("/v0_1.ts"), QFileInfo(dir.filePath("v0_1.ts")).size()) << "the slow segment was cut";
    const QList<qint64> pictures = TestSupport::pesTimestamps(shown, 0xE0);
    ASSERT_EQ(pictures.size(), kSeconds * 25);
    for (int i = 1; i < pictures.size(); ++i)
        ASSERT_EQ(Timestamp33::difference(pictures.at(i), pictures.at(i - 1)), 3600) << "picture " << i;
    QList<int> played;
    expectOneVariantAtATime(dir, 3, kSeconds, shown, &played);
    EXPECT_EQ(played.count(0), played.size()) << "the switch to the highest variant was not given up";
}

namespace {

/// ffmpeg writing a live window of 1 s segments in real time into `dir`, deleting old ones.
QProcess* liveEncoder(const QString& dir, const QString& prefix, int seconds, const QString& flags) {
    auto* encoder = new QProcess;
    encoder->start("ffmpeg", {"-v",
                              "error",
                              "-re",
                              "-f",
                              "lavfi",
                              "-i",
                              "testsrc=size=96x64:rate=25",
                              "-t",
                              QString::number(seconds),
                              "-c:v",
                              "libx264",
                              "-g",
                              "25",
                              "-bf",
                              "0",
                              "-f",
                              "hls",
                              "-hls_time",
                              "1",
                              "-hls_list_size",
                              "3",
                              "-hls_flags",
                              flags,
                              "-hls_segment_filename",
                              dir + "/" + prefix + "%d.ts",
                              dir + "/live.m3u8"});
    return encoder;
}

} // namespace

// A live encoder behind nginx, deleting old segments, restarted once (a discontinuity in the list): play follows the
// window through both runs to the end, each segment fetched once, every picture of a run once and in order.
TEST(InjectorHlsPlay, ALiveEncoderBehindNginxWithARestart) {
    CapturingPipeline::install();
    QTemporaryDir dir;
    TestSupport::Nginx nginx(dir.path(), "location / { expires -1; }");
    ASSERT_TRUE(nginx.ready);
    std::unique_ptr<QProcess> first(liveEncoder(dir.path(), "a", 4, "delete_segments+omit_endlist"));
    ASSERT_TRUE(waitFor([&] { return TestSupport::readFile(dir.filePath("live.m3u8")).count("#EXTINF") >= 2; }));
    Session* running = nullptr;
    Session session(
        nginx.url("live.m3u8").toString(),
        [&](InjectorHLS& injector) {
            QObject::connect(&injector, &InjectorAbstract::restartAfterChunk, &injector,
                             [&] { running->injector.unblockInjection(); }); // as the player does after its restart
        },
        Qt::AutoConnection, true);
    running = &session;
    // The decoder takes and shows what comes, so what lies before the discontinuity drains.
    QByteArray shown;
    const auto shownAnd = [&](const std::function<bool()>& condition) {
        return [&, condition] {
            shown += session.video->takeData();
            const QList<qint64> pictures = TestSupport::pesTimestamps(shown.right(20000), 0xE0);
            if (!pictures.isEmpty())
                session.screen.show(pictures.last());
            return condition();
        };
    };
    ASSERT_TRUE(waitFor(shownAnd([&] { return first->state() == QProcess::NotRunning; }), std::chrono::seconds(20)));
    std::unique_ptr<QProcess> second(liveEncoder(dir.path(), "b", 3, "delete_segments+append_list+discont_start"));
    ASSERT_TRUE(waitFor(shownAnd([&] { return session.ends == 1; }), std::chrono::seconds(30)));
    second->waitForFinished(5000);
    shown += session.video->takeData();

    // The pictures: two runs of time stamps 3600 apart, the second starting again below the first's end.
    const QList<qint64> pts = TestSupport::pesTimestamps(shown, 0xE0);
    int restarts = 0;
    for (int i = 1; i < pts.size(); ++i) {
        if (pts[i] < pts[i - 1])
            ++restarts;
        else
            EXPECT_EQ(pts[i] - pts[i - 1], 3600) << "picture " << i;
    }
    EXPECT_EQ(restarts, 1);
    EXPECT_GE(pts.size(), 4 * 25) << "most of both runs";
    QStringList fetched;
    for (const QStringList& line : nginx.log()) {
        if (line.value(2).endsWith(".ts"))
            fetched << line.value(2);
    }
    EXPECT_EQ(fetched.size(), QSet<QString>(fetched.begin(), fetched.end()).size()) << fetched.join(' ').toStdString();
    EXPECT_FALSE(fetched.filter("/b").isEmpty()) << "the second run was played: " << fetched.join(' ').toStdString();
}

// A seek to the end of a presentation finds nothing more to inject: the decoders, just emptied by the seek, hold
// nothing to play out, and the play ends without their ever reporting an empty buffer again.
TEST(InjectorHlsPlay, ASeekToTheEndEndsThePlay) {
    CapturingPipeline::uninstall();
    ASSERT_TRUE(NexusPlatform::instance()->init(Gfx720));
    QTemporaryDir dir;
    const QString playlist = makePresentation(dir, {});
    ASSERT_FALSE(playlist.isEmpty());
    TestSupport::RecordingEngine player;
    PlayerTypes::PlayArgs args;
    args.url = QUrl::fromLocalFile(playlist);
    ASSERT_TRUE(player.engine.play(args));
    ASSERT_TRUE(waitFor([&] { return player.saw(PlayerTypes::Event_DecodingStarted); }));
    ASSERT_TRUE(player.engine.setPosition(3.0));
    EXPECT_TRUE(waitFor([&] { return player.ended(); }, std::chrono::seconds(10))) << player.events.size() << " events";
    EXPECT_FALSE(player.saw(PlayerTypes::Event_Error));
    player.engine.stop();
}
