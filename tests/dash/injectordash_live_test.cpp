// The DASH injector on a live presentation that grows with every refresh (one refresh corrupt, one answered 404)
// and then ends, and on a presentation whose segment is missing for good.
#include "core/timestamp33.h"
#include "hls/nginxserver.h"
#include "sources/transferpolicy.h"
#include "support/privatenetwork.h"
#include "support/rudeserver.h"
#include "tests/dash/dashsession.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <gtest/gtest.h>

using namespace Kestrel;
using Kestrel::TestSupport::CapturingPipeline;
using Kestrel::TestSupport::DashSession;
using Kestrel::TestSupport::liveMpd;
using Kestrel::TestSupport::makeDash;
using Kestrel::TestSupport::RudeServer;
using Kestrel::TestSupport::waitFor;

namespace {

constexpr int kSegments = 4; // of one second each
constexpr int kFrames = 100; // 4 s at 25 pictures a second

/// ffmpeg's presentation served by a rude server, with its whole MPD to be made live.
struct LiveServed {
    LiveServed() {
        ready = makeDash(dir.path(), kSegments);
        full = QString::fromUtf8(TestSupport::readFile(dir.filePath("m.mpd")));
        server.serveFiles(dir.path());
    }
    QTemporaryDir dir;
    QString full;
    RudeServer server;
    bool ready = false;
};

QString utc(qint64 ms) {
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs);
}

/// Counts of the segment requests of a presentation served by the clock.
struct ClockServed {
    std::atomic<int> early{0};
    std::atomic<int> deleted{0};
    std::atomic<int> first{0};
};

/// Serves the segments of `segmentSeconds` of ffmpeg's presentation in `dir` by the clock, as a live packager does:
/// segment n is there from its end on (`startMs` + n segments), `lagMs` later when the packager lags, and is deleted
/// once it leaves the window of `windowSeconds`.
void serveByTheClock(RudeServer& server, const QString& dir, int length, qint64 startMs, int windowSeconds,
                     ClockServed& counts, int segmentSeconds = 1, int lagMs = 0) {
    for (int n = 1; n <= length / segmentSeconds; ++n) {
        for (const char* stream : {"0", "1"}) {
            const QByteArray path =
                "/chunk-stream" + QByteArray(stream) + "-" + QByteArray::number(n).rightJustified(5, '0') + ".m4s";
            const QByteArray body = TestSupport::readFile(dir + QString::fromLatin1(path));
            server.set(path, std::function<RudeServer::Reply()>([&counts, n, body, startMs, windowSeconds,
                                                                 segmentSeconds, lagMs]() -> RudeServer::Reply {
                           const qint64 now = QDateTime::currentMSecsSinceEpoch() - startMs;
                           int expected = 0;
                           counts.first.compare_exchange_strong(expected, n);
                           const qint64 end = qint64(n) * segmentSeconds * 1000;
                           if (end + lagMs > now) {
                               ++counts.early;
                               return {404, "not yet", {}};
                           }
                           if (end < now - windowSeconds * 1000) {
                               ++counts.deleted;
                               return {404, "deleted", {}};
                           }
                           return {200, body, {}};
                       }));
        }
    }
}

/// ffmpeg's numbered presentation in `dir` made live: available from `startMs`, with a window of `windowSeconds`.
QByteArray numberedLiveMpd(const QString& dir, qint64 startMs, int windowSeconds) {
    QString mpd = QString::fromUtf8(TestSupport::readFile(QDir(dir).filePath("m.mpd")));
    mpd.replace(QRegularExpression("type=\"static\"\\s*mediaPresentationDuration=\"[^\"]*\""),
                "type=\"dynamic\" availabilityStartTime=\"" + utc(startMs) + "\" timeShiftBufferDepth=\"PT" +
                    QString::number(windowSeconds) + "S\" minimumUpdatePeriod=\"PT2S\"");
    return mpd.toUtf8();
}

/// Seconds of media between the first and the last time stamp of `stream` in `data`.
double spanOf(const QByteArray& data, int stream) {
    const QList<qint64> stamps = TestSupport::pesTimestamps(data, stream);
    return stamps.size() < 2 ? 0.0 : double(Timestamp33::difference(stamps.last(), stamps.first())) / 90000.0;
}

/// Waits until both tracks of `session` span more than `seconds` (or the play ended as a failure) for at most
/// `limit`; `longestPause` receives the longest time the data of the `other` track (0xE0 or 0xC0) stood still.
bool bothTracksReach(DashSession& session, int other, double seconds, std::chrono::seconds limit,
                     qint64* longestPause) {
    CapturingPipeline* const pipeline = other == 0xE0 ? session.video : session.audio;
    QElapsedTimer sinceGrowth;
    sinceGrowth.start();
    *longestPause = 0;
    int bytes = 0;
    return waitFor(
        [&] {
            const int now = pipeline->data().size();
            if (now != bytes) {
                bytes = now;
                sinceGrowth.restart();
            }
            *longestPause = qMax(*longestPause, sinceGrowth.elapsed());
            return (spanOf(session.video->data(), 0xE0) > seconds && spanOf(session.audio->data(), 0xC0) > seconds) ||
                   session.terminated > 0;
        },
        limit);
}

/// The longest step between two time stamps of `stream` in `data` (90 kHz).
qint64 largestGap(const QByteArray& data, int stream) {
    const QList<qint64> stamps = TestSupport::pesTimestamps(data, stream);
    qint64 gap = 0;
    for (int i = 1; i < stamps.size(); ++i)
        gap = qMax(gap, Timestamp33::difference(stamps.at(i), stamps.at(i - 1)));
    return gap;
}

} // namespace

TEST(InjectorDashLive, GrowsWithEveryRefreshThroughBadAnswersAndEnds) {
    CapturingPipeline::install();
    LiveServed live;
    ASSERT_TRUE(live.ready);
    const QString& full = live.full;
    RudeServer& server = live.server;
    std::atomic<int> refreshes{0};
    server.set("/m.mpd", std::function<RudeServer::Reply()>([&]() -> RudeServer::Reply {
                   const int n = refreshes++;
                   if (n == 2)
                       return {200, "<MPD type=\"dynamic\"><Period>", {}};
                   if (n == 3)
                       return {404, "gone", {}};
                   const int listed = n < 2 ? n + 1 : n - 1;
                   return {200, liveMpd(full, listed, kSegments), {}};
               }));
    DashSession session(server.url("/m.mpd"));
    ASSERT_TRUE(session.started());
    EXPECT_EQ(session.injector.duration(), 0.0) << "a live presentation's duration is not known";
    ASSERT_TRUE(session.playedToTheEnd());
    EXPECT_GE(refreshes.load(), kSegments + 2);

    const QList<qint64> pictures = TestSupport::pesTimestamps(session.video->data(), 0xE0);
    EXPECT_EQ(pictures.size(), kFrames) << "every picture once";
    QList<qint64> decoding = pictures;
    std::sort(decoding.begin(), decoding.end());
    EXPECT_EQ(std::unique(decoding.begin(), decoding.end()), decoding.end());
    EXPECT_FALSE(TestSupport::pesTimestamps(session.audio->data(), 0xC0).isEmpty());
    for (int i = 1; i <= kSegments; ++i) {
        const QByteArray name = "/chunk-stream0-" + QByteArray::number(i).rightJustified(5, '0') + ".m4s";
        EXPECT_EQ(server.hits(name), 1) << name.constData();
    }
}

// On demand, a segment missing for good that no other representation has is passed over with a line that names it,
// and the presentation plays to its end.
TEST(InjectorDashLive, ASegmentMissingForGoodIsPassedOver) {
    CapturingPipeline::install();
    QTemporaryDir dir;
    ASSERT_TRUE(makeDash(dir.path(), kSegments));
    ASSERT_TRUE(QFile::remove(dir.filePath("chunk-stream0-00002.m4s")));
    RudeServer server;
    server.serveFiles(dir.path());
    testing::internal::CaptureStderr();
    DashSession session(server.url("/m.mpd"));
    const bool started = session.started();
    const bool over = waitFor([&] { return session.terminated > 0 || session.ends > 0; }, std::chrono::seconds(60));
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(started && over);
    EXPECT_EQ(session.terminated, 0);
    EXPECT_EQ(session.ends, 1);
    EXPECT_EQ(session.injector.endFailure(), QString()) << "the media did end there";
    const std::string tries = "passes over segment 1 after " + std::to_string(TransferPolicy::kRequestAttempts) +
                              " tries and goes on with the next one; the last: \"HTTP 404 for http://127.0.0.1:";
    EXPECT_NE(log.find(tries), std::string::npos) << log;
    EXPECT_NE(log.find("/chunk-stream0-00002.m4s"), std::string::npos) << "the lost segment";
    EXPECT_EQ(TestSupport::pesTimestamps(session.video->data(), 0xE0).size(), kFrames - kFrames / kSegments);
}

TEST(InjectorDashLive, SwitchesRepresentationWithoutLosingAPicture) {
    CapturingPipeline::install();
    QTemporaryDir dir;
    ASSERT_TRUE(makeDash(dir.path(), kSegments,
                         {"-map", "0:v", "-map", "0:v", "-map", "1:a", "-b:v:0", "100k", "-b:v:1", "600k",
                          "-adaptation_sets", "id=0,streams=v id=1,streams=a"}));
    RudeServer server;
    server.serveFiles(dir.path());
    server.setDelay(400);
    // Starts on the lower representation under a maximum; once playing, a minimum above it asks for the other.
    DashSession session(server.url("/m.mpd"),
                        [](InjectorDASH& injector) { injector.limitAdaptiveStreamingBitrates(-1, 300000); });
    ASSERT_TRUE(session.started());
    session.injector.limitAdaptiveStreamingBitrates(2000000, -1);
    ASSERT_TRUE(session.playedToTheEnd());
    const QList<qint64> pictures = TestSupport::pesTimestamps(session.video->data(), 0xE0);
    EXPECT_EQ(pictures.size(), kFrames);
    QList<qint64> decoding = pictures;
    std::sort(decoding.begin(), decoding.end());
    EXPECT_EQ(std::unique(decoding.begin(), decoding.end()), decoding.end()) << "no picture twice";
    // Each segment comes from one representation, except the one at the switch: the old representation had begun
    // it when the new one took over at its first fragment.
    int low = 0;
    int high = 0;
    int twice = 0;
    for (int i = 1; i <= kSegments; ++i) {
        const QByteArray number = QByteArray::number(i).rightJustified(5, '0');
        const int a = server.hits("/chunk-stream0-" + number + ".m4s");
        const int b = server.hits("/chunk-stream1-" + number + ".m4s");
        EXPECT_LE(a, 1);
        EXPECT_LE(b, 1);
        EXPECT_GE(a + b, 1) << "segment " << i;
        twice += a + b - 1;
        low += a;
        high += b;
    }
    EXPECT_LE(twice, 1);
    EXPECT_GT(low, 0);
    EXPECT_GT(high, 0) << "the switch up took place";
}

TEST(InjectorDashLive, TwoPeriodsBehindARedirectionPlayOneAfterTheOther) {
    CapturingPipeline::install();
    QTemporaryDir first;
    QTemporaryDir second;
    ASSERT_TRUE(makeDash(first.path(), kSegments, {"-use_timeline", "0"}));
    ASSERT_TRUE(makeDash(second.path(), kSegments, {"-use_timeline", "0"}));
    const QByteArray templ = "<SegmentTemplate timescale=\"1000000\" duration=\"1000000\" "
                             "initialization=\"init-stream$RepresentationID$.m4s\" "
                             "media=\"chunk-stream$RepresentationID$-$Number%05d$.m4s\" startNumber=\"1\"/>";
    auto period = [&](const char* id, const char* base) {
        return "<Period id=\"" + QByteArray(id) + "\" duration=\"PT4S\"><BaseURL>" + base +
               "</BaseURL><AdaptationSet id=\"0\" mimeType=\"video/mp4\"><Representation id=\"0\" "
               "codecs=\"avc1.f4000a\" bandwidth=\"110000\">" +
               templ +
               "</Representation></AdaptationSet>"
               "<AdaptationSet id=\"2\" mimeType=\"video/mp4\"><Representation id=\"9\" codecs=\"vp09.00.10.08\" "
               "bandwidth=\"90000\">" +
               templ +
               "</Representation></AdaptationSet>"
               "<AdaptationSet id=\"1\" mimeType=\"audio/mp4\"><Representation id=\"1\" codecs=\"mp4a.40.2\" "
               "bandwidth=\"64000\">" +
               templ + "</Representation></AdaptationSet></Period>";
    };
    RudeServer server;
    server.serveFiles(first.path(), "/real/a");
    server.serveFiles(second.path(), "/real/b");
    server.set("/real/m.mpd", "<MPD type=\"static\" mediaPresentationDuration=\"PT8S\">" + period("one", "a/") +
                                  period("two", "b/") + "</MPD>");
    server.set("/moved.mpd", {302, {}, "Location: /real/m.mpd\r\n"});
    DashSession session(server.url("/moved.mpd"));
    ASSERT_TRUE(session.started());
    ASSERT_TRUE(session.playedToTheEnd());
    const QList<qint64> pictures = TestSupport::pesTimestamps(session.video->data(), 0xE0);
    ASSERT_EQ(pictures.size(), 2 * kFrames);
    EXPECT_NEAR(session.injector.getPosition(pictures.last()), 2 * kSegments - 0.04, 0.1)
        << "the position goes on across the period change";
    for (const char* base : {"/real/a", "/real/b"}) {
        for (int i = 1; i <= kSegments; ++i) {
            const QByteArray number = QByteArray::number(i).rightJustified(5, '0');
            EXPECT_EQ(server.hits(base + QByteArray("/chunk-stream0-") + number + ".m4s"), 1) << base << " " << i;
            EXPECT_EQ(server.hits(base + QByteArray("/chunk-stream1-") + number + ".m4s"), 1) << base << " " << i;
        }
    }
    EXPECT_EQ(session.ends, 1);
}

TEST(InjectorDashLive, StartsOnTheHighestRepresentationUnderTheMaximum) {
    CapturingPipeline::install();
    QTemporaryDir dir;
    ASSERT_TRUE(makeDash(dir.path(), kSegments, {"-use_timeline", "0"}));
    const QByteArray templ = "<SegmentTemplate timescale=\"1000000\" duration=\"1000000\" "
                             "initialization=\"init-stream$R$.m4s\" media=\"chunk-stream$R$-$Number%05d$.m4s\"/>";
    auto representation = [&](const char* id, const char* bandwidth, const char* stream) {
        return "<Representation id=\"" + QByteArray(id) + "\" bandwidth=\"" + bandwidth + "\">" +
               QByteArray(templ).replace("$R$", stream) + "</Representation>";
    };
    RudeServer server;
    server.serveFiles(dir.path());
    server.set("/three.mpd", "<MPD type=\"static\" mediaPresentationDuration=\"PT4S\"><Period>"
                             "<AdaptationSet mimeType=\"video/mp4\" codecs=\"avc1.f4000a\">" +
                                 representation("four", "4000000", "0") + representation("one", "1000000", "0") +
                                 representation("two", "2000000", "0") +
                                 "</AdaptationSet><AdaptationSet mimeType=\"audio/mp4\" codecs=\"mp4a.40.2\">" +
                                 representation("a", "128000", "1") + "</AdaptationSet></Period></MPD>");
    const struct {
        int maximum;
        quint16 pid;
        int bandwidth;
    } rows[] = {{3000000, 3, 2128000}, {500000, 2, 1128000}, {-1, 1, 4128000}};
    for (const auto& row : rows) {
        DashSession session(server.url("/three.mpd"),
                            [&](InjectorDASH& injector) { injector.limitAdaptiveStreamingBitrates(-1, row.maximum); });
        ASSERT_TRUE(session.started()) << row.maximum;
        EXPECT_EQ(session.injector.currentVideoPid(), row.pid) << row.maximum;
        StreamStatistics statistics;
        ASSERT_TRUE(session.injector.acquireStreamStatistics(&statistics));
        EXPECT_EQ(statistics.streamBitrate, row.bandwidth) << "video and audio together";
        EXPECT_EQ(statistics.availableBitrates, (QList<int>{1128000, 2128000, 4128000}));
        ASSERT_TRUE(session.playedToTheEnd());
        EXPECT_EQ(TestSupport::pesTimestamps(session.video->data(), 0xE0).size(), kFrames);
    }
}

TEST(InjectorDashLive, PauseLiveAsksForACatchupWindow) {
    CapturingPipeline::install();
    QTemporaryDir dir;
    ASSERT_TRUE(makeDash(dir.path(), kSegments));
    RudeServer server;
    server.serveFiles(dir.path());
    QUrl url = server.url("/m.mpd");
    url.setQuery("reason=play");
    const qint64 now = QDateTime::currentMSecsSinceEpoch() / 1000;
    InjectorDASH injector;
    injector.setPauseLiveHint(true);
    int started = 0;
    QObject::connect(&injector, &InjectorAbstract::aboutToStart, &injector, [&] { ++started; });
    ASSERT_TRUE(injector.start(url, -60.0, 0xFFFF, 0xFFFF));
    ASSERT_TRUE(waitFor([&] { return started == 1; }));
    const QByteArray first = server.targets().value(0);
    const QUrlQuery query(QUrl(QString::fromUtf8(first)));
    EXPECT_TRUE(first.startsWith("/m.mpd?reason=play&utcstart=")) << first.constData();
    EXPECT_TRUE(first.endsWith("&closefull")) << first.constData();
    const qint64 from = query.queryItemValue("utcstart").toLongLong();
    EXPECT_NEAR(double(from), double(now - 90), 2.0) << "never later than half the 180 s window before now";
    EXPECT_EQ(query.queryItemValue("utcend").toLongLong(), from + 180);
    injector.stop();
}

// ffmpeg writing a live presentation in real time (a sliding window of one-second segments) behind nginx, whose
// manifest answers 500 for two seconds while "fail" exists: play goes on through it to the end, each segment is
// fetched once, the pictures run on without a gap or a repeat, and the failed refreshes are spaced.
TEST(InjectorDashLive, ALiveEncoderBehindNginxThroughAFailingManifest) {
    if (!TestSupport::inPrivateNetwork())
        GTEST_SKIP() << "no private network";
    setenv("no_proxy", "*", 1);
    CapturingPipeline::install();
    QTemporaryDir dir;
    const QString fail = dir.filePath("fail");
    TestSupport::Nginx nginx(dir.path(), "location / { expires -1; } location = /live.mpd { expires -1; if (-f " +
                                             fail.toLatin1() + ") { return 500; } }");
    ASSERT_TRUE(nginx.ready);
    QProcess encoder;
    encoder.start("ffmpeg", QString("-hide_banner -loglevel error -nostdin -re -f lavfi -i testsrc=size=96x64:rate=25 "
                                    "-f lavfi -i sine -t 10 -c:v libx264 -preset ultrafast -g 25 -keyint_min 25 "
                                    "-sc_threshold 0 -bf 0 -c:a aac -f dash -seg_duration 1 -window_size 4 "
                                    "-extra_window_size 2 -update_period 1")
                                    .split(' ')
                                << dir.filePath("live.mpd"));
    ASSERT_TRUE(encoder.waitForStarted());
    // Both the picture and the sound are listed.
    ASSERT_TRUE(waitFor([&] { return TestSupport::readFile(dir.filePath("live.mpd")).count("<S ") >= 2; },
                        std::chrono::seconds(10)));
    DashSession session(nginx.url("live.mpd"));
    ASSERT_TRUE(session.started());
    QByteArray pictures;
    auto play = [&] {
        pictures += session.video->takeData();
        const QList<qint64> shown = TestSupport::pesTimestamps(pictures.right(4000), 0xE0);
        if (!shown.isEmpty())
            session.screen.show(shown.last());
    };
    auto failures = [&] {
        int count = 0;
        for (const QStringList& line : nginx.log())
            count += line.value(2) == "/live.mpd" && line.value(4) == "500";
        return count;
    };
    ASSERT_TRUE(waitFor(
        [&] {
            play();
            return TestSupport::pesTimestamps(pictures, 0xE0).size() >= 50;
        },
        std::chrono::seconds(10)));
    TestSupport::writeFile(fail, {});
    QElapsedTimer failing;
    failing.start();
    ASSERT_TRUE(waitFor(
        [&] {
            play();
            return failing.elapsed() > 2000 && failures() >= 2;
        },
        std::chrono::seconds(10)))
        << "the manifest was asked for while it failed";
    QFile::remove(fail);
    // The encoder ends with a static manifest: the play ends with it.
    ASSERT_TRUE(waitFor(
        [&] {
            play();
            return session.ends == 1 || session.terminated > 0;
        },
        std::chrono::seconds(30)))
        << "play went on to the end";
    EXPECT_EQ(session.terminated, 0);
    session.injector.stop();
    EXPECT_EQ(session.injector.currentState(), InjectorAbstract::Idle);
    encoder.kill();
    encoder.waitForFinished(3000);

    const QList<qint64> shown = TestSupport::pesTimestamps(pictures, 0xE0);
    EXPECT_GE(shown.size(), 5 * 25) << "the window and what followed";
    EXPECT_FALSE(TestSupport::pesTimestamps(session.audio->data(), 0xC0).isEmpty());
    for (int i = 1; i < shown.size(); ++i)
        ASSERT_EQ(Timestamp33::difference(shown.at(i), shown.at(i - 1)), 3600) << "picture " << i;
    QMap<QString, int> segments;
    for (const QStringList& line : nginx.log()) {
        if (line.value(2).endsWith(".m4s"))
            ++segments[line.value(2)];
    }
    for (auto it = segments.cbegin(); it != segments.cend(); ++it)
        EXPECT_EQ(it.value(), 1) << it.key().toStdString() << " fetched once";
    // The failed refreshes were retried, a second or so apart, not at every pass.
    QList<double> refused;
    for (const QStringList& line : nginx.log()) {
        if (line.value(2) == "/live.mpd" && line.value(4) == "500")
            refused << line.value(0).toDouble();
    }
    for (int i = 1; i < refused.size(); ++i)
        EXPECT_GT(refused.at(i) - refused.at(i - 1), 0.5) << "retry " << i;
}

// A live presentation that stops (its manifest lists nothing new, or is refused or answers 404 for good): what came
// is played, and the play ends as a failure that says why, instead of waiting in silence. A refused manifest is asked
// for once, one not there a bounded number of times, and neither waits for the live-silence rule.
TEST(InjectorDashLive, APresentationThatStopsEndsWithAnError) {
    struct Row {
        const char* name;
        int status; // of the manifest from its third request on; 200: it stops advancing
        int asked;  // requests of the manifest in all
        const char* how;
        const char* why;
    };
    const Row rows[] = {
        {"manifest stops advancing", 200, -1, "the live presentation stopped: no new media for",
         "its manifest lists nothing new"},
        {"manifest refused", 403, 3, "has played what its manifest listed", "HTTP 403"},
        {"manifest answers 404 for good", 404, 2 + TransferPolicy::kRequestAttempts,
         "has played what its manifest listed", "HTTP 404"},
    };
    CapturingPipeline::install();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LiveServed live;
        ASSERT_TRUE(live.ready);
        const QString& full = live.full;
        RudeServer& server = live.server;
        std::atomic<int> refreshes{0};
        const int status = row.status;
        server.set("/m.mpd", std::function<RudeServer::Reply()>([&, status]() -> RudeServer::Reply {
                       const int n = refreshes++;
                       if (status != 200 && n >= 2)
                           return {status, "gone", {}};
                       return {200, liveMpd(full, std::min(n + 1, 2), kSegments), {}};
                   }));
        testing::internal::CaptureStderr();
        DashSession session(server.url("/m.mpd"));
        const bool started = session.started();
        QElapsedTimer clock;
        clock.start();
        const bool over = waitFor([&] { return session.terminated > 0 || session.ends > 0; }, std::chrono::seconds(40));
        const qint64 after = clock.elapsed();
        const std::string log = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(started && over);
        EXPECT_EQ(session.terminated, 1);
        EXPECT_EQ(session.ends, 0);
        EXPECT_LT(after, status == 200 ? 20000 : 8000) << "from the media running out";
        if (row.asked > 0) {
            EXPECT_EQ(refreshes.load(), row.asked) << "requests of the manifest";
        }
        EXPECT_EQ(TestSupport::pesTimestamps(session.video->data(), 0xE0).size(), 50) << "what was listed";
        EXPECT_NE(log.find(row.how), std::string::npos);
        EXPECT_NE(log.find(row.why), std::string::npos) << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
        session.injector.stop();
    }
}

// A numbered template served by the clock, as a live packager does: a segment is there from its end on and is
// deleted once it leaves the 10 s window. Joined 40 s after the start, the play begins inside the window near the
// live edge and asks for no segment before it is out or after it was deleted.
TEST(InjectorDashLive, JoinsAShortWindowNearTheEdgeAndAsksForSegmentsOnceOut) {
    CapturingPipeline::install();
    constexpr int kLength = 60;
    constexpr int kJoinedAfter = 40;
    constexpr int kWindow = 10;
    QTemporaryDir dir;
    ASSERT_TRUE(makeDash(dir.path(), kLength, {"-use_timeline", "0"}));
    const qint64 startMs = QDateTime::currentMSecsSinceEpoch() - kJoinedAfter * 1000;
    RudeServer server;
    server.serveFiles(dir.path());
    server.set("/m.mpd", numberedLiveMpd(dir.path(), startMs, kWindow));
    ClockServed counts;
    serveByTheClock(server, dir.path(), kLength, startMs, kWindow, counts);
    DashSession session(server.url("/m.mpd"));
    ASSERT_TRUE(session.started());
    EXPECT_EQ(session.injector.duration(), 0.0);
    ASSERT_TRUE(waitFor([&] { return TestSupport::pesTimestamps(session.video->data(), 0xE0).size() >= 150; },
                        std::chrono::seconds(20)))
        << TestSupport::pesTimestamps(session.video->data(), 0xE0).size() << " pictures";
    EXPECT_EQ(counts.early.load(), 0) << "segments asked for before they were out";
    EXPECT_EQ(counts.deleted.load(), 0) << "segments asked for after they were deleted";
    EXPECT_GE(counts.first.load(), kJoinedAfter - 4) << "near the live edge";
    EXPECT_EQ(session.terminated, 0);
    session.injector.stop();
}

// A numbered live presentation served by the clock, by a server slower than the clock, ends while the play is behind
// its edge: its manifest turns static. The play goes on with the segment it stood at and reads the presentation to its
// last segment, where the clock's position, taken for a position in the static presentation, named a segment past its
// end and the last seconds were lost.
TEST(InjectorDashLive, ANumberedPresentationThatEndsBehindThePlayIsReadToItsLastSegment) {
    CapturingPipeline::install();
    constexpr int kLength = 20;
    constexpr int kJoinedAfter = 12;
    QTemporaryDir dir;
    ASSERT_TRUE(makeDash(dir.path(), kLength, {"-use_timeline", "0"}));
    const qint64 startMs = QDateTime::currentMSecsSinceEpoch() - kJoinedAfter * 1000;
    constexpr int kWindow = 60; // nothing leaves it during the play
    const QByteArray live = numberedLiveMpd(dir.path(), startMs, kWindow);
    const QByteArray ended = TestSupport::readFile(dir.filePath("m.mpd"));
    RudeServer server;
    server.serveFiles(dir.path());
    server.set("/m.mpd", std::function<RudeServer::Reply()>([&]() -> RudeServer::Reply {
                   const bool over = QDateTime::currentMSecsSinceEpoch() - startMs >= kLength * 1000;
                   return {200, over ? ended : live, {}};
               }));
    ClockServed counts;
    serveByTheClock(server, dir.path(), kLength, startMs, kWindow, counts);
    server.setDelay(1000); // slower than the clock: the play falls behind the edge
    DashSession session(server.url("/m.mpd"));
    ASSERT_TRUE(session.started());
    EXPECT_TRUE(waitFor([&] { return session.ends == 1 || session.terminated > 0; }, std::chrono::seconds(40)));
    session.injector.stop();
    EXPECT_EQ(session.terminated, 0);
    EXPECT_EQ(session.ends, 1);
    for (int n = kLength - 2; n <= kLength; ++n) {
        const QByteArray path = "/chunk-stream0-" + QByteArray::number(n).rightJustified(5, '0') + ".m4s";
        EXPECT_GE(server.hits(path), 1) << path.toStdString();
    }
}

// A live presentation that grows by periods: pictures and sound, then sound alone, then both again, each period
// listed a few refreshes after the one before, and then the whole presentation, static. Each new period plays with
// its own streams once the one before has been read, the decoders restarting for them, to one end.
TEST(InjectorDashLive, PeriodsOfAnotherLayoutListedAsTheyComePlayInTurn) {
    CapturingPipeline::install();
    QTemporaryDir dir;
    TestSupport::PeriodShape soundAlone;
    soundAlone.pictures = false;
    ASSERT_TRUE(TestSupport::makePeriods(dir.path(), {{}, soundAlone, {}}, nullptr));
    const QString whole = QString::fromUtf8(TestSupport::readFile(dir.filePath("m.mpd")));
    static const QRegularExpression period("<Period .*?</Period>\\n", QRegularExpression::DotMatchesEverythingOption);
    QStringList periods;
    for (auto it = period.globalMatch(whole); it.hasNext();)
        periods << it.next().captured(0);
    ASSERT_EQ(periods.size(), 3);
    RudeServer server;
    for (const char* part : {"p0", "p1", "p2"})
        server.serveFiles(QDir(dir.path()).filePath(part), "/" + QByteArray(part));
    std::atomic<int> refreshes{0};
    server.set("/m.mpd", std::function<RudeServer::Reply()>([&]() -> RudeServer::Reply {
                   const int listed = 1 + refreshes++ / 5;
                   if (listed > periods.size())
                       return {200, whole.toUtf8(), {}};
                   return {200,
                           "<MPD type=\"dynamic\" availabilityStartTime=\"1970-01-01T00:00:00Z\" "
                           "minimumUpdatePeriod=\"PT0.2S\">" +
                               periods.mid(0, listed).join(QString()).toUtf8() + "</MPD>",
                           {}};
               }));
    DashSession session(server.url("/m.mpd"));
    ASSERT_TRUE(session.started());
    ASSERT_TRUE(session.playedToTheEnd());
    EXPECT_GT(refreshes.load(), 3 * 5) << "the periods came one by one";
    EXPECT_EQ(session.restarts, 2);
    EXPECT_EQ(TestSupport::pesTimestamps(session.video->data(), 0xE0).size(), 2 * 25 * TestSupport::kPeriodSeconds)
        << "the pictures of the first and the last period";
    EXPECT_NEAR(TestSupport::pesTimestamps(session.audio->data(), 0xC0).size(),
                3 * TestSupport::kPeriodSeconds * 44100 / 1024, 6)
        << "the sound of every period";
    EXPECT_EQ(session.ends, 1);
}

// The positions of a live presentation are seconds before the present, as a live HLS list's are, never seconds
// since 1970 or since the availability start: joined at the live edge, after a seek to such a position, and in a
// catch-up play 20 s behind; a seek past the present lands at the live edge; in the numbered form, whose numbers the
// clock gives, and in the timeline form.
TEST(InjectorDashLive, PositionsAreSecondsBeforeThePresent) {
    CapturingPipeline::install();
    constexpr int kLength = 60;
    constexpr int kJoinedAfter = 40;
    constexpr int kWindow = 30;
    for (const bool timeline : {false, true}) {
        SCOPED_TRACE(timeline ? "timeline" : "numbered");
        QTemporaryDir dir;
        ASSERT_TRUE(makeDash(dir.path(), kLength, {"-use_timeline", timeline ? "1" : "0"}));
        const qint64 startMs = QDateTime::currentMSecsSinceEpoch() - kJoinedAfter * 1000;
        const QString full = QString::fromUtf8(TestSupport::readFile(dir.filePath("m.mpd")));
        RudeServer server;
        server.serveFiles(dir.path());
        server.set("/m.mpd", std::function<RudeServer::Reply()>([&]() -> RudeServer::Reply {
                       // The timeline lists the segments that are out; the numbers need no list.
                       const int out = int((QDateTime::currentMSecsSinceEpoch() - startMs) / 1000);
                       return {200, liveMpd(full, timeline ? out : 0, kLength, utc(startMs)), {}};
                   }));
        ClockServed counts;
        serveByTheClock(server, dir.path(), kLength, startMs, kWindow, counts);
        // The position of the first or the newest picture that comes, within 10 s.
        auto positionOf = [](DashSession& session, bool newest) {
            QList<qint64> pictures;
            if (!waitFor(
                    [&] {
                        pictures = TestSupport::pesTimestamps(session.video->data(), 0xE0);
                        return pictures.size() >= (newest ? 50 : 1);
                    },
                    std::chrono::seconds(10)))
                return std::numeric_limits<double>::quiet_NaN();
            return session.injector.getPosition(newest ? pictures.last() : pictures.first());
        };
        {
            DashSession session(server.url("/m.mpd"));
            ASSERT_TRUE(session.started());
            const double edge = positionOf(session, true);
            EXPECT_GT(edge, -10.0);
            EXPECT_LT(edge, 0.5);
            // A seek to such a position lands there, at the start of the segment that holds it.
            session.injector.requestPosition(-12.0, 0.0);
            ASSERT_TRUE(waitFor([&] { return session.finished.contains(InjectorCommand_UpdateSource); }));
            session.video->takeData();
            const double sought = positionOf(session, false);
            EXPECT_GT(sought, -14.0);
            EXPECT_LT(sought, -10.5);
            // A seek past the present lands at the live edge, as a join does.
            session.finished.clear();
            session.injector.requestPosition(sought + 60.0, 0.0);
            ASSERT_TRUE(waitFor([&] { return session.finished.contains(InjectorCommand_UpdateSource); }));
            session.video->takeData();
            const double past = positionOf(session, true);
            EXPECT_GT(past, -10.0);
            EXPECT_LT(past, 0.5);
        }
        // A catch-up play, 20 s behind the present.
        DashSession catchup(
            server.url("/m.mpd"), [](InjectorDASH& injector) { injector.setPauseLiveHint(true); }, -20.0);
        ASSERT_TRUE(catchup.started());
        const double behind = positionOf(catchup, false);
        EXPECT_GT(behind, -23.0);
        EXPECT_LT(behind, -17.0);
        EXPECT_EQ(counts.early.load(), 0);
    }
}

// A live track whose segments are refused for a while (two in a row answer 404 for good) passes over them after its
// bounded tries and goes on with the next one; meanwhile the other track plays on, the sound without the pictures or
// the pictures without the sound, and the play does not end.
TEST(InjectorDashLive, ATrackThatLosesSegmentsPassesOverThemAndLeavesTheOtherPlaying) {
    CapturingPipeline::install();
    constexpr int kLength = 60;
    constexpr int kJoinedAfter = 10;
    constexpr int kFirstRefused = kJoinedAfter + 3;
    constexpr int kRefused = 2;
    QTemporaryDir dir;
    ASSERT_TRUE(makeDash(dir.path(), kLength, {"-use_timeline", "0"}));
    const struct {
        const char* name;
        const char* stream;
        int failing;
        int other;
    } rows[] = {{"sound refused", "1", 0xC0, 0xE0}, {"pictures refused", "0", 0xE0, 0xC0}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const qint64 startMs = QDateTime::currentMSecsSinceEpoch() - kJoinedAfter * 1000;
        RudeServer server;
        server.serveFiles(dir.path());
        server.set("/m.mpd", numberedLiveMpd(dir.path(), startMs, 30));
        ClockServed counts;
        serveByTheClock(server, dir.path(), kLength, startMs, 30, counts);
        for (int n = kFirstRefused; n < kFirstRefused + kRefused; ++n)
            server.set("/chunk-stream" + QByteArray(row.stream) + "-" + QByteArray::number(n).rightJustified(5, '0') +
                           ".m4s",
                       std::function<RudeServer::Reply()>([] {
                           return RudeServer::Reply{404, "gone", {}};
                       }));
        testing::internal::CaptureStderr();
        DashSession session(server.url("/m.mpd"));
        ASSERT_TRUE(session.started());
        // Both tracks reach eight seconds past where they began, the refused one after the segments it lost, and the
        // other is never held back for the tries of the refused segments: its data comes as its segments come out.
        qint64 longestPause = 0;
        const bool both = bothTracksReach(session, row.other, 8.0, std::chrono::seconds(20), &longestPause);
        EXPECT_LT(longestPause, 2500) << "the other track waited for the refused one";
        const std::string log = testing::internal::GetCapturedStderr();
        const QByteArray failing = row.failing == 0xE0 ? session.video->data() : session.audio->data();
        const QByteArray other = row.other == 0xE0 ? session.video->data() : session.audio->data();
        EXPECT_TRUE(both) << "the refused track " << spanOf(failing, row.failing) << " s, the other "
                          << spanOf(other, row.other) << " s";
        EXPECT_EQ(session.terminated, 0);
        EXPECT_NE(log.find("passes over live segment"), std::string::npos);
        // The refused track lost what the two segments held, no more.
        const qint64 gap = largestGap(failing, row.failing);
        EXPECT_GT(gap, (kRefused - 1) * 90000);
        EXPECT_LT(gap, (kRefused + 1) * 90000);
        session.injector.stop();
    }
}

// A segment whose transfer stalls half way, live and on demand, in either track: it is taken up again from where it
// stood, a bounded number of times; a server that never sends the rest gets the segment passed over on its track
// after a few seconds, with what came of it kept, and the play goes on to the end. The other track is held back for
// those seconds alone, and the play never ends for it. A stall that the next try gets over loses nothing.
TEST(InjectorDashLive, ASegmentThatStallsIsTakenUpAgainOrPassedOver) {
    constexpr int kLength = 30;
    QTemporaryDir dir;
    ASSERT_TRUE(makeDash(dir.path(), kLength, {"-use_timeline", "0"}));
    CapturingPipeline::install();
    constexpr int kJoinedAfter = 10;
    constexpr int kStalled = kJoinedAfter + 3; // live; on demand the third
    constexpr int kStallMs = 10000;            // longer than the tries of a segment
    const struct {
        const char* name;
        const char* stream;
        int failing;
        int other;
        bool live;
        bool forGood; ///< every try stalls at the same byte; else the first alone
    } rows[] = {
        {"live, sound stalls for good", "1", 0xC0, 0xE0, true, true},
        {"live, pictures stall for good", "0", 0xE0, 0xC0, true, true},
        {"live, pictures stall once", "0", 0xE0, 0xC0, true, false},
        {"on demand, sound stalls for good", "1", 0xC0, 0xE0, false, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const qint64 startMs = QDateTime::currentMSecsSinceEpoch() - kJoinedAfter * 1000;
        std::atomic<int> tries{0}; // of the stalled segment
        RudeServer server;         // a stalled reply holds no other: every connection is served at once
        server.serveFiles(dir.path());
        ClockServed counts;
        if (row.live) {
            server.set("/m.mpd", numberedLiveMpd(dir.path(), startMs, 30));
            serveByTheClock(server, dir.path(), kLength, startMs, 30, counts);
        }
        const int stalled = row.live ? kStalled : 3;
        const QByteArray path = "/chunk-stream" + QByteArray(row.stream) + "-" +
                                QByteArray::number(stalled).rightJustified(5, '0') + ".m4s";
        const QByteArray body = TestSupport::readFile(dir.path() + QString::fromLatin1(path));
        server.set(path, std::function<RudeServer::Reply()>([&tries, &row, body] {
                       RudeServer::Reply reply{200, body, {}};
                       if (tries++ == 0 || row.forGood) {
                           reply.stallAt = body.size() / 2;
                           reply.stallMs = kStallMs;
                       }
                       return reply;
                   }));
        testing::internal::CaptureStderr();
        DashSession session(server.url("/m.mpd"));
        ASSERT_TRUE(session.started());
        qint64 longestPause = 0;
        const bool both = bothTracksReach(session, row.other, row.live ? 8.0 : kLength - 1.5, std::chrono::seconds(30),
                                          &longestPause);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(both);
        EXPECT_EQ(session.terminated, 0);
        EXPECT_LT(longestPause, 8000) << "ms the other track waited for the stalled one";
        // Asked again from where it stood (a read back to the start of a box may ask once more), then, for good,
        // given up.
        EXPECT_GE(tries.load(), 2);
        EXPECT_LE(tries.load(), 2 * (1 + TransferPolicy::kStallResumes));
        EXPECT_NE(log.find("taking it up again from there"), std::string::npos);
        EXPECT_EQ(log.find("stalled for good") != std::string::npos, row.forGood);
        // A segment given up loses its second half alone; one taken up again nothing.
        const qint64 gap = largestGap(row.failing == 0xE0 ? session.video->data() : session.audio->data(), row.failing);
        if (row.forGood) {
            EXPECT_GT(gap, 90000 / 4);
            EXPECT_LT(gap, 90000);
        } else {
            EXPECT_LT(gap, 90000 / 10);
        }
        session.injector.stop();
    }
}

// While the player buffers (its decoders ran dry and their clock stands) the injector says when it has read enough
// ahead of the picture shown, also at the pace of a live presentation, whose data would take minutes to fill the
// decoders' inputs: the play goes on after a stall instead of standing for good.
TEST(InjectorDashLive, SaysWhenEnoughIsReadAfterTheDecodersRanDry) {
    CapturingPipeline::install();
    constexpr int kLength = 20;
    QTemporaryDir dir;
    ASSERT_TRUE(makeDash(dir.path(), kLength, {"-use_timeline", "0"}));
    const qint64 startMs = QDateTime::currentMSecsSinceEpoch() - 5000;
    RudeServer server;
    server.set("/m.mpd", numberedLiveMpd(dir.path(), startMs, 30));
    server.serveFiles(dir.path());
    ClockServed counts;
    serveByTheClock(server, dir.path(), kLength, startMs, 30, counts);
    DashSession session(server.url("/m.mpd"));
    ASSERT_TRUE(session.started());
    int told = 0;
    QObject::connect(&session.injector, &InjectorAbstract::bufferIsFull, &session.injector, [&told] { ++told; });
    ASSERT_TRUE(waitFor([&] { return !TestSupport::pesTimestamps(session.video->data(), 0xE0).isEmpty(); }));
    // The first picture is on screen and the decoders have nothing more.
    session.screen.show(TestSupport::pesTimestamps(session.video->data(), 0xE0).first());
    session.injector.reportDecoderBuffer(InjectorAbstract::SwitchReason_DecoderBufferEmpty);
    EXPECT_TRUE(waitFor([&] { return told > 0; }, std::chrono::seconds(8)));
    EXPECT_GE(spanOf(session.video->data(), 0xE0), 1.9) << "seconds read ahead when it said so";
    session.injector.stop();
}

// A packager that announces its segments as out almost from their start (availabilityTimeOffset, as a muxer that
// sends them in pieces writes it) but whose server has each only once it is whole: a segment asked for early is
// tried until after its end and played, not passed over after its tries.
TEST(InjectorDashLive, ASegmentAskedForEarlyIsTriedUntilItsEnd) {
    CapturingPipeline::install();
    constexpr int kLength = 60;
    constexpr int kSegmentSeconds = 4;
    QTemporaryDir dir;
    ASSERT_TRUE(makeDash(dir.path(), kLength, {"-use_timeline", "0", "-seg_duration", "4"}));
    const qint64 startMs = QDateTime::currentMSecsSinceEpoch() - 20 * 1000;
    QString mpd = QString::fromUtf8(numberedLiveMpd(dir.path(), startMs, 30));
    mpd.replace("<SegmentTemplate ", "<SegmentTemplate availabilityTimeOffset=\"3.96\" ");
    RudeServer server;
    server.serveFiles(dir.path());
    server.set("/m.mpd", mpd.toUtf8());
    ClockServed counts;
    serveByTheClock(server, dir.path(), kLength, startMs, 30, counts, kSegmentSeconds, 300);
    testing::internal::CaptureStderr();
    DashSession session(server.url("/m.mpd"));
    ASSERT_TRUE(session.started());
    // Joined with three segments out: the play goes on into those that come out later.
    const bool played = waitFor(
        [&] {
            return spanOf(session.video->data(), 0xE0) > 3.5 * kSegmentSeconds &&
                   spanOf(session.audio->data(), 0xC0) > 3.5 * kSegmentSeconds;
        },
        std::chrono::seconds(25));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(played) << spanOf(session.video->data(), 0xE0) << " s of pictures";
    EXPECT_EQ(log.find("passes over"), std::string::npos);
    EXPECT_EQ(session.terminated, 0);
    EXPECT_GT(counts.early.load(), 0) << "asked for early";
    session.injector.stop();
}

// ffmpeg writing a live presentation in real time that ends, its manifest promising no change for minutes: its
// last manifest is static and says how long the presentation is. In the numbered form, whose numbers the clock gives,
// as in the timeline form, the play ends with it, at the end of the media and not in an error, and its last pictures
// are placed in the presentation that ended, not on the clock.
TEST(InjectorDashLive, ALiveEncoderThatEndsEndsThePlayInEitherForm) {
    if (!TestSupport::inPrivateNetwork())
        GTEST_SKIP() << "no private network";
    setenv("no_proxy", "*", 1);
    CapturingPipeline::install();
    constexpr double kWindow = 20.0;
    constexpr double kLength = 8.0;
    for (const char* timeline : {"1", "0"}) {
        SCOPED_TRACE(std::string("use_timeline ") + timeline);
        QTemporaryDir dir;
        TestSupport::Nginx nginx(dir.path(), "location / { expires -1; }");
        ASSERT_TRUE(nginx.ready);
        QProcess encoder;
        encoder.start("ffmpeg",
                      QString("-hide_banner -loglevel error -nostdin -re -f lavfi -i testsrc=size=96x64:rate=25 "
                              "-f lavfi -i sine -t 8 -c:v libx264 -preset ultrafast -g 25 -keyint_min 25 "
                              "-sc_threshold 0 -bf 0 -c:a aac -f dash -seg_duration 1 -window_size 20 "
                              "-use_timeline")
                              .split(' ')
                          << timeline << dir.filePath("live.mpd"));
        ASSERT_TRUE(encoder.waitForStarted());
        ASSERT_TRUE(waitFor([&] { return QFileInfo::exists(dir.filePath("chunk-stream0-00001.m4s")); },
                            std::chrono::seconds(10)));
        DashSession session(nginx.url("live.mpd"));
        ASSERT_TRUE(session.started());
        QByteArray pictures;
        QList<double> positions;
        const bool over = waitFor(
            [&] {
                pictures += session.video->takeData();
                const QList<qint64> shown = TestSupport::pesTimestamps(pictures.right(4000), 0xE0);
                if (!shown.isEmpty()) {
                    session.screen.show(shown.last());
                    positions << session.injector.getPosition(shown.last());
                }
                return session.ends == 1 || session.terminated > 0;
            },
            std::chrono::seconds(40));
        session.injector.stop();
        encoder.waitForFinished(5000);
        ASSERT_TRUE(over) << "the play never ended";
        EXPECT_EQ(session.terminated, 0);
        EXPECT_EQ(session.ends, 1);
        // Every picture the encoder made, joined at its start.
        EXPECT_GE(TestSupport::pesTimestamps(pictures, 0xE0).size(), 7 * 25);
        // Seconds before the present while live, then seconds of the presentation that ended: never the clock's.
        ASSERT_FALSE(positions.isEmpty());
        for (const double position : positions) {
            ASSERT_GT(position, -kWindow - 1.0);
            ASSERT_LT(position, kLength + 1.0);
        }
        EXPECT_GT(positions.last(), 0.0) << "the last pictures were not placed in the presentation that ended";
    }
}

// ffmpeg writing a live presentation in real time is killed and started again in the same folder 8 s later:
// its new manifest has another availability start and numbers its segments from 1 again. In either form the play
// takes it up as a new presentation: the pictures come again within seconds, and the position stays in the window.
TEST(InjectorDashLive, ALiveEncoderThatRestartsIsTakenUpAfresh) {
    if (!TestSupport::inPrivateNetwork())
        GTEST_SKIP() << "no private network";
    setenv("no_proxy", "*", 1);
    CapturingPipeline::install();
    constexpr double kWindow = 20.0;
    for (const char* timeline : {"1", "0"}) {
        SCOPED_TRACE(std::string("use_timeline ") + timeline);
        QTemporaryDir dir;
        TestSupport::Nginx nginx(dir.path(), "location / { expires -1; }");
        ASSERT_TRUE(nginx.ready);
        const QStringList arguments =
            QString("-hide_banner -loglevel error -nostdin -re -f lavfi -i testsrc=size=96x64:rate=25 "
                    "-f lavfi -i sine -t 60 -c:v libx264 -preset ultrafast -g 25 -keyint_min 25 "
                    "-sc_threshold 0 -bf 0 -c:a aac -f dash -seg_duration 1 -window_size 20 -use_timeline")
                .split(' ')
            << timeline << dir.filePath("live.mpd");
        QProcess encoder;
        encoder.start("ffmpeg", arguments);
        ASSERT_TRUE(encoder.waitForStarted());
        ASSERT_TRUE(waitFor([&] { return QFileInfo::exists(dir.filePath("chunk-stream0-00003.m4s")); },
                            std::chrono::seconds(10)));
        DashSession session(nginx.url("live.mpd"));
        ASSERT_TRUE(session.started());
        QList<qint64> shown;
        QList<double> positions;
        auto play = [&] {
            const QList<qint64> now = TestSupport::pesTimestamps(session.video->takeData(), 0xE0);
            if (now.isEmpty())
                return;
            shown += now;
            session.screen.show(now.last());
            positions << session.injector.getPosition(now.last());
        };
        auto playFor = [&](std::chrono::seconds span, const std::function<bool()>& done) {
            return waitFor(
                [&] {
                    play();
                    return done() || session.terminated > 0;
                },
                span);
        };
        // The window fills before the encoder dies.
        QElapsedTimer playing;
        playing.start();
        ASSERT_TRUE(playFor(std::chrono::seconds(40), [&] { return playing.elapsed() > 24000; }));
        ASSERT_GE(shown.size(), 15 * 25);
        encoder.kill();
        encoder.waitForFinished(3000);
        // Away for 8 s: segments asked for by the clock are not there meanwhile, while the server answers all
        // along. No sign that the server has gone: the play waits for the encoder, up to the live-silence rule.
        playFor(std::chrono::seconds(8), [] { return false; });
        const QByteArray before = TestSupport::readFile(dir.filePath("live.mpd"));
        encoder.start("ffmpeg", arguments);
        ASSERT_TRUE(encoder.waitForStarted());
        QElapsedTimer restarted;
        restarted.start();
        ASSERT_TRUE(waitFor([&] { return TestSupport::readFile(dir.filePath("live.mpd")) != before; },
                            std::chrono::seconds(10)));
        // The pictures of the new presentation: their clock starts again, away from where the old one was.
        const int old = shown.size();
        positions.clear();
        const bool again = playFor(std::chrono::seconds(20), [&] {
            for (int i = old; i < shown.size(); ++i) {
                if (std::abs(Timestamp33::difference(shown.at(i), shown.at(i - 1))) > 2 * 90000LL)
                    return shown.size() - i >= 2 * 25;
            }
            return false;
        });
        const qint64 resumedMs = restarted.elapsed();
        ASSERT_TRUE(again) << "no pictures of the new presentation; " << shown.size() - old << " pictures in all";
        EXPECT_EQ(session.terminated, 0);
        EXPECT_LT(resumedMs, 12000) << "pictures came again only after the restart";
        // A few seconds more: the position stays in the window, before the present.
        playFor(std::chrono::seconds(5), [] { return false; });
        EXPECT_EQ(session.terminated, 0);
        for (const double position : positions) {
            ASSERT_GT(position, -kWindow - 1.0);
            ASSERT_LT(position, 0.5);
        }
        session.injector.stop();
        encoder.kill();
        encoder.waitForFinished(3000);
    }
}
