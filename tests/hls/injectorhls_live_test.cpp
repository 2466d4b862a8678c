/*
 * Plays live HLS windows through InjectorHLS and checks what it asked for and which pictures
 * reached the video pipeline. In most tests ffmpeg cuts the segments beforehand and a
 * ScriptedServer computes the playlist anew for each request, so the window moves, fails or stalls
 * on cue; the last test has a real encoder write behind nginx. The capturing pipelines have to be
 * installed before an injector starts, since Session casts the injector's pipelines to them. The
 * verdict comes from the server's request log and from the time stamps in the captured PES.
 */
#include "hlsplaysession.h"

using namespace Kestrel;
using namespace Kestrel::HlsPlayTest;

// The relative offset in the URL becomes an absolute window in the first request: with a clock at
// 1000000 s, offset=-300 gives utcstart=999700 and utcend=1000300. No decoders are needed for
// this, so the injector is used without a Session and stopped as soon as it is about to start.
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
            // The request path begins with a slash, so "/seg0.ts" appended to the directory names
            // the file.
            body = TestSupport::readFile(segments + QString::fromLatin1(path));
        }
        c.send("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
        c.waitForPeerClose(200);
    });
    // Read before the start, so the injector's own reading is a little later; the tolerance of 5 s
    // below takes up the difference.
    const double now = QDateTime::currentMSecsSinceEpoch() / 1000.0;
    InjectorHLS injector(nullptr);
    int aboutToStart = 0;
    QObject::connect(&injector, &InjectorAbstract::aboutToStart, &injector, [&] { ++aboutToStart; });
    ASSERT_TRUE(injector.start(QUrl(QString::fromLatin1(server.url("/live.m3u8?offset=-300"))), 0, 0xFFFF, 0xFFFF));
    ASSERT_TRUE(waitFor([&] { return aboutToStart == 1; }));
    injector.stop();

    const QByteArray first = server.requests().first();
    // The space at the end is the one before the HTTP version, so nothing may follow reason=seek.
    const QRegularExpression query(
        "^GET /live\\.m3u8\\?offset=-300&utcstart=(\\d+\\.\\d{6})&utcend=(\\d+\\.\\d{6})&closefull&reason=seek ");
    const auto match = query.match(QString::fromLatin1(first));
    ASSERT_TRUE(match.hasMatch()) << first.left(120).constData();
    EXPECT_NEAR(match.captured(1).toDouble(), now - 300, 5);
    // Both ends must come from one clock reading: with two readings, even a microsecond between
    // them would break this comparison.
    EXPECT_DOUBLE_EQ(match.captured(2).toDouble() - match.captured(1).toDouble(), 600);
}

TEST(InjectorHlsPlay, ALiveWindowPlaysEveryChunkOnceUntilItEnds) {
    CapturingPipeline::install();
    QTemporaryDir dir;
    ASSERT_TRUE(makeHls("96x64", 5, {}, {"-hls_segment_filename", dir.filePath("seg%d.ts")}, dir.filePath("v.m3u8")));
    // A window of two 1 s chunks that moves on every second, as a live encoder writes it; the list ends with the last.
    QElapsedTimer clock;
    // Started only after ffmpeg is done, because seg0 is listed just during the first second. Were
    // the clock started earlier, the first list could already begin at seg1 and the check for all
    // five chunks would fail.
    clock.start();
    const QString segments = dir.path();
    TestSupport::ScriptedServer server([&](TestSupport::ScriptedServer::Connection& c, const QByteArray& request, int) {
        const QByteArray path = TestSupport::requestPath(request);
        QByteArray body;
        if (path.startsWith("/live.m3u8")) {
            // At 0.5 s the newest is 1 and the list holds seg0 and seg1; at 2.3 s it is 3, with
            // seg2 and seg3; from 3 s on it stays 4 and the list carries its end tag.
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
    // Still live, although the last list that was read had an end tag.
    EXPECT_EQ(session.injector.streamSource(), StreamSource_LiveHls);

    expectEveryChunkOnce(server, session);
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
            // The counter gives 0 for the first list, which is answered; each later one is held
            // for up to a minute.
            if (lists++ > 0) {
                c.waitForPeerClose(60000);
                return;
            }
            // There is no end tag, so the injector has to ask for the list again.
            body = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n"
                   "#EXTINF:1.0,\nseg0.ts\n#EXTINF:1.0,\nseg1.ts\n";
        } else {
            body = TestSupport::readFile(segments + QString::fromLatin1(path));
        }
        c.send("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + QByteArray::number(body.size()) +
               "\r\n\r\n" + body);
        c.waitForPeerClose(200);
    });
    // On the heap so that the test can choose the moment of destruction and time it.
    auto session = std::make_unique<Session>(QString::fromLatin1(server.url("/live.m3u8")));
    auto playlistRequests = [&] {
        int count = 0;
        for (const QByteArray& request : server.requests())
            count += request.startsWith("GET /live.m3u8");
        return count;
    };
    // The second request is the refresh that now hangs; destroying the session earlier would not
    // meet the stalled case.
    ASSERT_TRUE(waitFor([&] { return playlistRequests() == 2; }, std::chrono::seconds(10)));
    QElapsedTimer clock;
    clock.start();
    session.reset();
    // Half of the server's minute: a destructor that waited for the answer would overrun it, while
    // a slow machine still has room.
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
            // Counts from 0: the first load is 0, the failing refresh 1, an ordinary one 2 and the
            // stale one 3.
            const int n = lists++;
            // A chunk stays listed for about two seconds, so the injector must try again soon
            // after the failure: seg2 appears at 1 s and is gone at 3 s.
            if (n == 1) {
                c.send("HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
                c.waitForPeerClose(200);
                return;
            }
            // The stale list takes the media sequence back to 0. An injector that took this for a
            // new start would fetch seg0 again and fail the check for each chunk once.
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
    // Without this, a play that reached the end tag by its third list would pass without having
    // met the stale one.
    EXPECT_GE(lists.load(), 4) << "the failed and the stale refresh were both served";

    expectEveryChunkOnce(server, session);
}

namespace {

/// ffmpeg writing a live window of 1 s segments in real time into `dir`, deleting old ones.
QProcess* liveEncoder(const QString& dir, const QString& prefix, int seconds, const QString& flags) {
    // Has no parent, so the caller owns the process. The start is not waited for; if ffmpeg does
    // not run, the caller notices because no playlist appears.
    auto* encoder = new QProcess;
    // The input is read at its own rate, so a run lasts about `seconds`. A key frame every 25
    // pictures at 25 a second lets each segment be cut at exactly 1 s, and without B-frames the
    // time stamps rise in stream order. The prefix keeps the segment names of two runs apart.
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
    // Leaves the list without an end tag, so the injector goes on refreshing between the two runs
    // instead of ending after the first.
    std::unique_ptr<QProcess> first(liveEncoder(dir.path(), "a", 4, "delete_segments+omit_endlist"));
    ASSERT_TRUE(waitFor([&] { return TestSupport::readFile(dir.filePath("live.m3u8")).count("#EXTINF") >= 2; }));
    // The slot is connected while the Session is still being constructed, so it reaches the
    // session through this pointer, set right after. It is set in time, since the discontinuity
    // appears only once the second encoder runs.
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
    // Wraps a condition so that each poll first drains the pipeline and reports the newest picture
    // as shown. Both waits need it: without a picture reported, the data before the discontinuity
    // would not count as played.
    const auto shownAnd = [&](const std::function<bool()>& condition) {
        return [&, condition] {
            shown += session.video->takeData();
            // Only the newest time stamp matters here, so the tail is enough and the growing
            // capture is not parsed whole at each poll.
            const QList<qint64> pictures = TestSupport::pesTimestamps(shown.right(20000), 0xE0);
            if (!pictures.isEmpty())
                session.screen.show(pictures.last());
            return condition();
        };
    };
    // Both encoders write the same playlist, and the second continues the one the first left, so
    // the first must have exited.
    ASSERT_TRUE(waitFor(shownAnd([&] { return first->state() == QProcess::NotRunning; }), std::chrono::seconds(20)));
    // Appends to the old list behind a discontinuity and, unlike the first run, writes the end tag
    // that lets the play end.
    std::unique_ptr<QProcess> second(liveEncoder(dir.path(), "b", 3, "delete_segments+append_list+discont_start"));
    ASSERT_TRUE(waitFor(shownAnd([&] { return session.ends == 1; }), std::chrono::seconds(30)));
    // Gives the encoder time to exit by itself, as destroying a running QProcess kills it.
    second->waitForFinished(5000);
    shown += session.video->takeData();

    // The pictures: two runs of time stamps 3600 apart, the second starting again below the first's end.
    const QList<qint64> pts = TestSupport::pesTimestamps(shown, 0xE0);
    int restarts = 0;
    for (int i = 1; i < pts.size(); ++i) {
        // At 90 kHz and 25 pictures a second one picture lasts 3600 ticks. A lost picture would
        // show as a step of 7200 and a repeated one as 0, both failures; only a step back counts
        // as a restart.
        if (pts[i] < pts[i - 1])
            ++restarts;
        else
            EXPECT_EQ(pts[i] - pts[i - 1], 3600) << "picture " << i;
    }
    EXPECT_EQ(restarts, 1);
    // The runs hold 4 s and 3 s, 175 pictures in all; the margin of 75 allows for a play that
    // joins the window late.
    EXPECT_GE(pts.size(), 4 * 25) << "most of both runs";
    QStringList fetched;
    for (const QStringList& line : nginx.log()) {
        if (line.value(2).endsWith(".ts"))
            fetched << line.value(2);
    }
    // A set drops duplicates, so equal sizes mean that no segment was fetched twice.
    EXPECT_EQ(fetched.size(), QSet<QString>(fetched.begin(), fetched.end()).size()) << fetched.join(' ').toStdString();
    EXPECT_FALSE(fetched.filter("/b").isEmpty()) << "the second run was played: " << fetched.join(' ').toStdString();
}
