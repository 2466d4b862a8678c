// HLS through the player against servers that ask for credentials, refuse and lose segments: each play shows the
// right pictures or ends in one Error within seconds, and no refusal is asked again and again.
#include "hls/aesdecrypt.h"
#include "platform/nexusplatform.h"
#include "player/playerimpl.h"
#include "sources/transferpolicy.h"
#include "support/capturingpipeline.h"
#include "support/media.h"
#include "support/rudeserver.h"
#include "support/wait.h"

#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include <nexus_sim.h>

using namespace Kestrel;
using namespace Kestrel::PlayerTypes;
using namespace std::chrono_literals;
using Kestrel::TestSupport::RudeServer;
using Kestrel::TestSupport::runTool;
using Kestrel::TestSupport::waitFor;

namespace {

/// `seconds` of 25 pictures a second of `size` and a tone in segments "s<N>.ts" of `segmentSeconds` under
/// "index.m3u8" in `dir`; false when ffmpeg failed.
bool makeSegments(const QDir& dir, int seconds, const QString& size = QStringLiteral("96x64"), int segmentSeconds = 1) {
    QStringList args = TestSupport::ffmpegQuiet() + TestSupport::testSourceInputs(size, seconds);
    args << QStringList{"-c:v",
                        "mpeg2video",
                        "-bf",
                        "0",
                        "-g",
                        "25",
                        "-c:a",
                        "mp2",
                        "-f",
                        "hls",
                        "-hls_time",
                        QString::number(segmentSeconds),
                        "-hls_playlist_type",
                        "vod",
                        "-hls_segment_filename",
                        dir.filePath("s%d.ts"),
                        dir.filePath("index.m3u8")};
    return !runTool("ffmpeg", args).isNull();
}

/// The checksums of the pictures of `file`, as ffmpeg decodes them.
QStringList decodedPictures(const QString& file) {
    return TestSupport::md5Column(
        runTool("ffmpeg", {"-v", "error", "-i", file, "-map", "0:v:0", "-f", "framemd5", "-"}));
}

/// The player on one URL, with what it told and what it showed.
class Play {
public:
    explicit Play(const QString& sinkPath)
        : m_sink(sinkPath) {
        NexusSim_SetVideoSink(NexusSim_VideoSink_eMd5, m_sink.toUtf8().constData());
        QObject::connect(&engine, &PlayerImpl::event, &engine, [this](Event e, int value) {
            events.append({e, value});
        });
    }
    ~Play() {
        engine.stop();
        NexusSim_SetVideoSink(NexusSim_VideoSink_eNone, nullptr);
    }
    bool start(const QUrl& url, double at = 0.0) {
        PlayArgs args;
        args.url = url;
        args.startOffset = at;
        args.probe = true; // as an application does for http
        return engine.play(args);
    }
    int count(Event kind) const {
        return int(std::count_if(events.begin(), events.end(), [kind](const auto& e) { return e.first == kind; }));
    }
    /// Waits for the end of the media or an error.
    bool ended(std::chrono::milliseconds within = 20s) {
        return waitFor([this] { return count(Event_EndOfMedia) > 0 || count(Event_Error) > 0; }, within);
    }
    QStringList shown() const { return TestSupport::md5Column(TestSupport::readFile(m_sink)); }

    PlayerImpl engine;
    QList<QPair<Event, int>> events;

private:
    QString m_sink;
};

/// Plays `url` through a transfer that stalls once and checks that the clock waited meanwhile: every picture of
/// `pictures` shown, no rush of them after the buffering, and the play as long as the media and the buffering.
void expectTheClockWaitedThroughAStall(const QString& sink, const QUrl& url, const QStringList& pictures, int mediaMs) {
    Play play(sink);
    QElapsedTimer clock;
    qint64 startedAt = -1;
    qint64 finishedAt = -1;
    qint64 endedAt = -1;
    QObject::connect(&play.engine, &PlayerImpl::event, &play.engine, [&](Event e, int) {
        if (e == Event_BufferingStarted && startedAt < 0)
            startedAt = clock.elapsed();
        if (e == Event_BufferingFinished && finishedAt < 0)
            finishedAt = clock.elapsed();
        if (e == Event_EndOfMedia && endedAt < 0)
            endedAt = clock.elapsed();
    });
    clock.start();
    ASSERT_TRUE(play.start(url));
    ASSERT_TRUE(waitFor([&] { return finishedAt >= 0 || play.count(Event_EndOfMedia) > 0; }, 30s));
    // Counted no sooner than the buffering finished: at most as many pictures are left to show as the count says.
    const int left = int(pictures.size()) - int(play.shown().size());
    EXPECT_TRUE(play.ended(60s));
    EXPECT_EQ(play.count(Event_Error), 0);
    EXPECT_EQ(play.count(Event_BufferingStarted), 1);
    EXPECT_EQ(play.shown().join(' ').toStdString(), pictures.join(' ').toStdString());
    // 25 pictures a second: those left after the buffering take their time, not the moment of a rush of the
    // second that stalled. A busy machine only makes them later.
    ASSERT_GE(finishedAt, 0);
    ASSERT_GE(endedAt, 0);
    EXPECT_GE(endedAt - finishedAt, left * 40 - 400) << left << " pictures after the buffering";
    // The seconds of media, and the buffering on top.
    ASSERT_GE(startedAt, 0);
    EXPECT_GT(finishedAt - startedAt, 1000);
    EXPECT_GE(clock.elapsed(), mediaMs + (finishedAt - startedAt) - 300);
}

class HlsRefusals : public testing::Test {
protected:
    void SetUp() override {
        setenv("no_proxy", "*", 1);
        TestSupport::CapturingPipeline::uninstall(); // the platform's decoders, whatever an earlier test installed
        ASSERT_TRUE(NexusPlatform::instance()->init(Gfx720));
        NexusSim_SetPresentImmediately(true);
        ASSERT_TRUE(makeSegments(QDir(dir.path()), 3));
        server.serveFiles(dir.path());
        expected = decodedPictures(dir.filePath("index.m3u8"));
        ASSERT_EQ(expected.size(), 75);
    }
    QTemporaryDir dir;
    QTemporaryDir out;
    RudeServer server;
    QStringList expected;
};

} // namespace

// The credentials given for a play answer every request of it, whether the server asks once per connection in
// either scheme.
TEST_F(HlsRefusals, CredentialsAnswerEveryRequest) {
    for (const auto kind : {RudeServer::Auth::Basic, RudeServer::Auth::Digest}) {
        SCOPED_TRACE(kind == RudeServer::Auth::Basic ? "basic" : "digest");
        server.requireCredentials(kind, "viewer", "secret");
        const int before = server.requestCount();
        Play play(out.filePath("shown.md5"));
        play.engine.setCredentials("viewer", "secret");
        ASSERT_TRUE(play.start(server.url("/index.m3u8")));
        EXPECT_TRUE(play.ended());
        EXPECT_EQ(play.count(Event_Error), 0);
        EXPECT_EQ(play.count(Event_AuthenticationRequired), 0);
        EXPECT_EQ(play.shown().join(' ').toStdString(), expected.join(' ').toStdString());
        for (const QByteArray segment : {"/s0.ts", "/s1.ts", "/s2.ts"})
            EXPECT_GE(server.authorizedHits(segment), 1) << segment.constData();
        // One challenge a connection at most, never a storm of them.
        EXPECT_LT(server.requestCount() - before, 20);
    }
}

// Credentials that are missing or refused end the play with the event that asks for them, then one error, soon,
// after a handful of requests.
TEST_F(HlsRefusals, RefusedCredentialsAskOnceThenFail) {
    for (const char* password : {"", "guess"}) {
        SCOPED_TRACE(password);
        server.requireCredentials(RudeServer::Auth::Digest, "viewer", "secret");
        const int before = server.requestCount();
        Play play(out.filePath("shown.md5"));
        if (*password)
            play.engine.setCredentials("viewer", password);
        ASSERT_TRUE(play.start(server.url("/index.m3u8")));
        EXPECT_TRUE(waitFor([&] { return play.count(Event_Error) > 0; }, 10s));
        waitFor([] { return false; }, 500ms);
        EXPECT_EQ(play.count(Event_AuthenticationRequired), 1);
        EXPECT_EQ(play.count(Event_Error), 1);
        EXPECT_LT(server.requestCount() - before, 20);
    }
}

// A missing segment in the middle is passed over after its bounded few requests, and costs none of its neighbours'
// pictures.
TEST_F(HlsRefusals, AMissingSegmentIsPassedOverWhole) {
    server.set("/s1.ts", RudeServer::Reply{404, "gone", {}});
    const QStringList kept = decodedPictures(dir.filePath("s0.ts")) + decodedPictures(dir.filePath("s2.ts"));
    ASSERT_EQ(kept.size(), 50);
    Play play(out.filePath("shown.md5"));
    ASSERT_TRUE(play.start(server.url("/index.m3u8")));
    EXPECT_TRUE(play.ended());
    EXPECT_EQ(play.count(Event_Error), 0);
    EXPECT_EQ(play.shown().join(' ').toStdString(), kept.join(' ').toStdString());
    EXPECT_EQ(server.hits("/s1.ts"), TransferPolicy::kRequestAttempts);
}

// When nothing of the list can be shown because it is refused, the play ends with one error at once, not at the
// start time-out, and no refused request is repeated more than once.
TEST_F(HlsRefusals, NothingPlayableEndsAtOnce) {
    const QByteArray one = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\ns0.ts\n#EXT-X-ENDLIST\n";
    const QByteArray keyed =
        "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-KEY:METHOD=AES-128,URI=\"k.bin\"\n"
        "#EXTINF:1.0,\ns0.ts\n#EXT-X-ENDLIST\n";
    struct Row {
        const char* name;
        QByteArray playlist;
        QList<QByteArray> refused;
        int status;
    };
    const Row rows[] = {
        {"the only segment gone", one, {"/s0.ts"}, 410},
        {"every segment refused", {}, {"/s0.ts", "/s1.ts", "/s2.ts"}, 403},
        {"the key refused", keyed, {"/k.bin"}, 403},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (!row.playlist.isEmpty())
            server.set("/p.m3u8", row.playlist);
        for (const QByteArray& path : row.refused)
            server.set(path, RudeServer::Reply{row.status, "no", {}});
        const int before = server.requestCount();
        Play play(out.filePath("shown.md5"));
        ASSERT_TRUE(play.start(server.url(row.playlist.isEmpty() ? "/index.m3u8" : "/p.m3u8")));
        EXPECT_TRUE(waitFor([&] { return play.count(Event_Error) > 0; }, 8s));
        EXPECT_EQ(play.count(Event_EndOfMedia), 0);
        EXPECT_LE(server.requestCount() - before, 2 + 2 * row.refused.size());
        play.engine.stop();
        server.serveFiles(dir.path());
    }
}

namespace {

const QByteArray kKeyHex = "00112233445566778899aabbccddeeff";
const QByteArray kIvHex = "0f0e0d0c0b0a09080706050403020100";

/// `plain` as the openssl tool encrypts it with the test key and IV; empty when it failed.
QByteArray encrypted(const QString& plain) {
    return runTool("openssl", {"enc", "-aes-128-cbc", "-K", QString::fromLatin1(kKeyHex), "-iv",
                               QString::fromLatin1(kIvHex), "-in", plain});
}

/// One segment line of a media playlist: an optional discontinuity, the key in force (none when empty) and its URI.
QByteArray segmentLines(bool discontinuity, const QByteArray& keyUri, const QByteArray& uri) {
    QByteArray lines;
    if (discontinuity)
        lines += "#EXT-X-DISCONTINUITY\n";
    lines += keyUri.isEmpty() ? QByteArray("#EXT-X-KEY:METHOD=NONE\n")
                              : "#EXT-X-KEY:METHOD=AES-128,URI=\"" + keyUri + "\",IV=0x" + kIvHex + "\n";
    return lines + "#EXTINF:1.0,\n" + uri + "\n";
}

QList<QByteArray> repeated(const QByteArray& lines, int times) {
    QList<QByteArray> list;
    for (int i = 0; i < times; ++i)
        list << lines;
    return list;
}

QByteArray mediaList(const QList<QByteArray>& segments, bool ended) {
    QByteArray list = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n";
    for (const QByteArray& s : segments)
        list += s;
    return ended ? list + "#EXT-X-ENDLIST\n" : list;
}

/// What a live list does once all its segments are out.
enum class LiveEnd { Ends, StopsAdvancing, Refused, Forbidden };

/// Serves `segments` at "/p.m3u8": on demand at once, or live gaining one segment a second.
/// `initial` segments are listed at once. Returns the count of the list's requests answered 404 or 403 at its end.
std::shared_ptr<std::atomic<int>> serveList(RudeServer& server, const QList<QByteArray>& segments, bool live,
                                            LiveEnd end = LiveEnd::Ends, int initial = 1,
                                            const QByteArray& path = "/p.m3u8") {
    auto since = std::make_shared<QElapsedTimer>();
    since->start();
    auto refused = std::make_shared<std::atomic<int>>(0);
    server.set(path, [since, segments, live, end, initial, refused] {
        const qint64 ms = since->elapsed();
        const int n = live ? int(qMin<qint64>(segments.size(), initial + ms / 1000)) : int(segments.size());
        const bool over = ms > 1000 * (segments.size() - initial + 1);
        if (live && over && (end == LiveEnd::Refused || end == LiveEnd::Forbidden)) {
            ++*refused;
            return end == LiveEnd::Refused ? RudeServer::Reply{404, "gone", {}} : RudeServer::Reply{403, "no", {}};
        }
        return RudeServer::Reply{200, mediaList(segments.mid(0, n), !live || (over && end == LiveEnd::Ends)), {}};
    });
    return refused;
}

} // namespace

// A segment whose key cannot be had (refused or unreachable), before the first picture or after a discontinuity, on
// demand or live, is passed over after a bounded few tries and the play goes on with the next segment that can be
// had; when none follows, the play ends in one error within seconds.
TEST_F(HlsRefusals, ASegmentWhoseKeyCannotBeHadIsPassedOver) {
    server.set("/good.bin", QByteArray::fromHex(kKeyHex));
    server.set("/refused.bin", RudeServer::Reply{404, "no key", {}});
    // Its answer begins, and its 16 bytes stay away past the bound of a key request.
    server.set("/stalled.bin",
               RudeServer::Reply{200, QByteArray::fromHex(kKeyHex), {}, 0, AESDecrypt::kKeyRequestMs + 1000});
    const QByteArray unreachable = "http://127.0.0.1:1/key.bin";
    for (int i = 0; i < 3; ++i) {
        const QByteArray cipher = encrypted(dir.filePath(QStringLiteral("s%1.ts").arg(i)));
        ASSERT_FALSE(cipher.isEmpty());
        server.set("/e" + QByteArray::number(i) + ".ts", cipher);
    }
    const auto pictures = [&](std::initializer_list<int> segments) {
        QStringList all;
        for (int i : segments)
            all += decodedPictures(dir.filePath(QStringLiteral("s%1.ts").arg(i)));
        return all;
    };
    struct Row {
        const char* name;
        QList<QByteArray> segments;
        bool live;
        QStringList shown; // empty: the play ends in an error after what it showed
        QStringList before;
    };
    const Row rows[] = {
        {"refused after a discontinuity, then granted",
         {segmentLines(false, {}, "s0.ts"), segmentLines(true, "refused.bin", "e1.ts"),
          segmentLines(false, "good.bin", "e2.ts")},
         false,
         pictures({0, 2}),
         {}},
        {"unreachable after a discontinuity, then granted",
         {segmentLines(false, {}, "s0.ts"), segmentLines(true, unreachable, "e1.ts"),
          segmentLines(false, "good.bin", "e2.ts")},
         false,
         pictures({0, 2}),
         {}},
        {"stalled after a discontinuity, then granted",
         {segmentLines(false, {}, "s0.ts"), segmentLines(true, "stalled.bin", "e1.ts"),
          segmentLines(false, "good.bin", "e2.ts")},
         false,
         pictures({0, 2}),
         {}},
        {"refused before the first picture, then granted",
         {segmentLines(false, "refused.bin", "e0.ts"), segmentLines(false, "good.bin", "e1.ts"),
          segmentLines(true, {}, "s2.ts")},
         false,
         pictures({1, 2}),
         {}},
        {"live, refused after a discontinuity, then granted",
         {segmentLines(false, {}, "s0.ts"), segmentLines(true, "refused.bin", "e1.ts"),
          segmentLines(false, "good.bin", "e2.ts")},
         true,
         pictures({0, 2}),
         {}},
        {"refused after a discontinuity for good",
         {segmentLines(false, {}, "s0.ts"), segmentLines(true, "refused.bin", "e1.ts"),
          segmentLines(false, "refused.bin", "e2.ts")},
         false,
         {},
         pictures({0})},
        // The key's tries are spent on the first segment; each of the others asks it once, without waits.
        {"refused for good over a long list",
         QList<QByteArray>{segmentLines(false, {}, "s0.ts"), segmentLines(true, "refused.bin", "e1.ts")} +
             repeated(segmentLines(false, "refused.bin", "e2.ts"), 10),
         false,
         {},
         pictures({0})},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        serveList(server, row.segments, row.live);
        const int keyHits = server.hits("/refused.bin");
        const int stalledHits = server.hits("/stalled.bin");
        Play play(out.filePath("shown.md5"));
        ASSERT_TRUE(play.start(server.url("/p.m3u8")));
        EXPECT_TRUE(play.ended(15s));
        if (row.shown.isEmpty()) {
            EXPECT_EQ(play.count(Event_Error), 1);
            EXPECT_EQ(play.count(Event_EndOfMedia), 0);
            EXPECT_EQ(play.shown().join(' ').toStdString(), row.before.join(' ').toStdString());
        } else {
            EXPECT_EQ(play.count(Event_Error), 0);
            EXPECT_EQ(play.shown().join(' ').toStdString(), row.shown.join(' ').toStdString());
        }
        // Each refused segment is tried a bounded few times, never again and again.
        EXPECT_LE(server.hits("/refused.bin") - keyHits, 3 * row.segments.size());
        // A key server that stalled is not waited on again for the same segment: its one request is taken up
        // again as every stalled transfer is, and no more.
        EXPECT_LE(server.hits("/stalled.bin") - stalledHits, 1 + TransferPolicy::kStallResumes);
        play.engine.stop();
    }
}

// A live list that gains a segment a second to its end, its ring emptied at once each time and the decoders never
// full, has not stopped: it plays every picture and ends as the media ends, without an error, however long ago the
// ring was first empty.
TEST_F(HlsRefusals, ALiveListThatKeepsAdvancingPlaysToItsEnd) {
    constexpr int kSeconds = 12;
    QTemporaryDir longer;
    ASSERT_TRUE(makeSegments(QDir(longer.path()), kSeconds));
    server.serveFiles(longer.path());
    QList<QByteArray> segments;
    for (int i = 0; i < kSeconds; ++i)
        segments << segmentLines(false, {}, "s" + QByteArray::number(i) + ".ts");
    serveList(server, segments, true);
    Play play(out.filePath("shown.md5"));
    ASSERT_TRUE(play.start(server.url("/p.m3u8")));
    EXPECT_TRUE(play.ended(kSeconds * 1s + 10s));
    EXPECT_EQ(play.count(Event_Error), 0);
    EXPECT_EQ(play.count(Event_EndOfMedia), 1);
    EXPECT_EQ(play.shown().join(' ').toStdString(),
              decodedPictures(longer.filePath("index.m3u8")).join(' ').toStdString());
}

// A start into a segment that cannot be had (refused, or its key server stalls) shows the next segment whole: its
// gap lies where that segment begins, and no picture is cut.
TEST_F(HlsRefusals, AStartIntoASegmentThatCannotBeHadShowsTheNextWhole) {
    QTemporaryDir large;
    ASSERT_TRUE(makeSegments(QDir(large.path()), 3, QStringLiteral("640x360")));
    server.serveFiles(large.path());
    // The next segment comes in two reads, the first ending inside a transport packet, as the network hands it.
    server.set("/s2.ts", RudeServer::Reply{200, TestSupport::readFile(large.filePath("s2.ts")), {}, 65520, 300});
    server.set("/good.bin", QByteArray::fromHex(kKeyHex));
    server.set("/stalled.bin",
               RudeServer::Reply{200, QByteArray::fromHex(kKeyHex), {}, 0, AESDecrypt::kKeyRequestMs + 1000});
    const QByteArray cipher = encrypted(large.filePath("s1.ts"));
    ASSERT_FALSE(cipher.isEmpty());
    server.set("/e1.ts", cipher);
    server.set("/gone.ts", RudeServer::Reply{410, "gone", {}});
    const QStringList next = decodedPictures(large.filePath("s2.ts"));
    struct Row {
        const char* name;
        QByteArray second;
    };
    const Row rows[] = {
        {"refused", segmentLines(false, {}, "gone.ts")},
        {"its key server stalls", segmentLines(false, "stalled.bin", "e1.ts")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        serveList(server, {segmentLines(false, {}, "s0.ts"), row.second, segmentLines(false, {}, "s2.ts")}, false);
        Play play(out.filePath("shown.md5"));
        ASSERT_TRUE(play.start(server.url("/p.m3u8"), 1.5));
        EXPECT_TRUE(play.ended(15s));
        EXPECT_EQ(play.count(Event_Error), 0);
        EXPECT_EQ(play.shown().join(' ').toStdString(), next.join(' ').toStdString());
        play.engine.stop();
    }
}

namespace {

/// A master playlist of three variants of `seconds` one-second segments each, "v<i>/s<N>.ts" from 96x64 to 192x128.
class HlsVariantRefusals : public HlsRefusals {
protected:
    static constexpr int kSeconds = 6;
    void SetUp() override {
        HlsRefusals::SetUp();
        const char* sizes[] = {"96x64", "128x96", "192x128"};
        QByteArray master = "#EXTM3U\n";
        for (int i = 0; i < 3; ++i) {
            const QString sub = QStringLiteral("v%1").arg(i);
            ASSERT_TRUE(QDir(dir.path()).mkpath(sub));
            const QDir variant(dir.filePath(sub));
            ASSERT_TRUE(makeSegments(variant, kSeconds, QString::fromLatin1(sizes[i])));
            server.serveFiles(variant.path(), "/" + sub.toLatin1());
            variants[i] = decodedPictures(variant.filePath("index.m3u8"));
            ASSERT_EQ(variants[i].size(), 25 * kSeconds);
            master += "#EXT-X-STREAM-INF:BANDWIDTH=" + QByteArray::number(200000 * (i + 1)) +
                      ",RESOLUTION=" + sizes[i] + "\n" + sub.toLatin1() + "/index.m3u8\n";
        }
        server.set("/master.m3u8", master);
    }
    /// Whether every picture of `shown` is the picture of one variant at its place, in order, up to the last one, with
    /// none missing.
    ::testing::AssertionResult eachInPlace(const QStringList& shown) const {
        const auto at = [&](int i, const QString& picture) {
            return picture == variants[0][i] || picture == variants[1][i] || picture == variants[2][i];
        };
        int i = 0;
        int lost = 0;
        for (const QString& picture : shown) {
            while (i < variants[0].size() && !at(i, picture))
                ++i, ++lost;
            if (i == variants[0].size())
                return ::testing::AssertionFailure() << "a picture out of place, after " << lost << " lost";
            ++i;
        }
        lost += int(variants[0].size()) - i;
        if (lost > 0)
            return ::testing::AssertionFailure() << lost << " of " << variants[0].size() << " pictures lost";
        return ::testing::AssertionSuccess();
    }
    void refuse(int variant, int fromSegment, int status = 403) {
        for (int n = fromSegment; n < kSeconds; ++n)
            server.set("/v" + QByteArray::number(variant) + "/s" + QByteArray::number(n) + ".ts",
                       RudeServer::Reply{status, "refused", {}});
    }
    QStringList variants[3];
};

} // namespace

// A variant whose segments are refused, from the start or from the middle, moves the play to another variant: every
// picture is shown, in its place; only when every variant refuses does the play end, in one error.
TEST_F(HlsVariantRefusals, ARefusedVariantMovesThePlayToAnother) {
    struct Row {
        const char* name;
        QList<QPair<int, int>> refused; // variant, first segment refused
        bool plays;
        int status = 403;
    };
    const Row rows[] = {
        {"nothing refused", {}, true},
        {"the one played, from the start", {{2, 0}}, true},
        {"the one played, from 3 s", {{2, 3}}, true},
        // Not there for good: asked for again a few times, then the play moves as for a refusal.
        {"the one played, missing from 3 s", {{2, 3}}, true, 404},
        {"the one played and the next, from 2 s and 4 s", {{2, 2}, {1, 4}}, true},
        {"every variant", {{0, 0}, {1, 0}, {2, 0}}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        for (int i = 0; i < 3; ++i)
            server.serveFiles(dir.filePath(QStringLiteral("v%1").arg(i)), "/v" + QByteArray::number(i));
        for (const auto& r : row.refused)
            refuse(r.first, r.second, row.status);
        Play play(out.filePath("shown.md5"));
        // Held on the top variant, which the play starts on: only a refusal moves it.
        play.engine.setBitrateLimits(600000, 600000);
        ASSERT_TRUE(play.start(server.url("/master.m3u8")));
        EXPECT_TRUE(play.ended(20s));
        if (row.plays) {
            EXPECT_EQ(play.count(Event_Error), 0);
            EXPECT_EQ(play.count(Event_EndOfMedia), 1);
            EXPECT_TRUE(eachInPlace(play.shown()));
        } else {
            EXPECT_EQ(play.count(Event_Error), 1);
            EXPECT_EQ(play.count(Event_EndOfMedia), 0);
        }
        play.engine.stop();
    }
}

// A variant whose key is refused moves the play to another variant as a refused segment does: every picture is shown,
// in its place.
TEST_F(HlsVariantRefusals, AVariantWhoseKeyIsRefusedMovesThePlayToAnother) {
    server.set("/refused.bin", RudeServer::Reply{404, "no key", {}});
    QList<QByteArray> keyed;
    for (int n = 0; n < kSeconds; ++n)
        keyed << segmentLines(false, "/refused.bin", "s" + QByteArray::number(n) + ".ts");
    serveList(server, keyed, false, LiveEnd::Ends, 1, "/v2/index.m3u8");
    Play play(out.filePath("shown.md5"));
    play.engine.setBitrateLimits(600000, 600000); // held on the top variant, which the play starts on
    ASSERT_TRUE(play.start(server.url("/master.m3u8")));
    EXPECT_TRUE(play.ended(20s));
    EXPECT_EQ(play.count(Event_Error), 0);
    EXPECT_EQ(play.count(Event_EndOfMedia), 1);
    EXPECT_TRUE(eachInPlace(play.shown()));
}

// A live list that stops advancing, or that is refused or not there for good, ends the play in one error within
// seconds of the media running out, after every picture that came was shown. A refused list is asked for once, one
// not there a bounded number of times; neither waits for the live-silence rule.
TEST_F(HlsRefusals, ALiveListThatStopsEndsInAnError) {
    const QList<QByteArray> segments{segmentLines(false, {}, "s0.ts"), segmentLines(false, {}, "s1.ts"),
                                     segmentLines(false, {}, "s2.ts")};
    struct Row {
        const char* name;
        LiveEnd end;
        int refusedAnswers; // -1: not counted
        qint64 withinMs;    // from the media running out
    };
    const Row rows[] = {
        {"stops advancing", LiveEnd::StopsAdvancing, -1, 20000},
        {"404 for good", LiveEnd::Refused, TransferPolicy::kRequestAttempts, 6000},
        {"403", LiveEnd::Forbidden, 1, 3000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto refused = serveList(server, segments, true, row.end);
        Play play(out.filePath("shown.md5"));
        QElapsedTimer clock;
        clock.start();
        ASSERT_TRUE(play.start(server.url("/p.m3u8")));
        EXPECT_TRUE(play.ended(30s));
        // The last segment is out after 2 s and plays to 3 s; the media ran out then.
        EXPECT_LT(clock.elapsed(), 3000 + row.withinMs);
        EXPECT_EQ(play.count(Event_Error), 1);
        EXPECT_EQ(play.count(Event_EndOfMedia), 0);
        if (row.refusedAnswers >= 0) {
            EXPECT_EQ(refused->load(), row.refusedAnswers) << "requests of the list once it was refused";
        }
        EXPECT_EQ(play.shown().join(' ').toStdString(), expected.join(' ').toStdString());
        play.engine.stop();
    }
}

namespace {
class HlsLiveStart : public HlsVariantRefusals {};
} // namespace

// A live play asked for no position begins the setting's three segments from the end of the list, not at its oldest.
TEST_F(HlsLiveStart, BeginsThreeSegmentsFromTheEnd) {
    QList<QByteArray> segments;
    for (int n = 0; n < kSeconds; ++n)
        segments << segmentLines(false, {}, "v0/s" + QByteArray::number(n) + ".ts");
    serveList(server, segments, true, LiveEnd::Ends, kSeconds);
    Play play(out.filePath("shown.md5"));
    ASSERT_TRUE(play.start(server.url("/p.m3u8")));
    EXPECT_TRUE(play.ended(20s));
    EXPECT_EQ(play.count(Event_Error), 0);
    EXPECT_EQ(play.shown().join(' ').toStdString(), variants[0].mid(25 * (kSeconds - 3)).join(' ').toStdString());
}

// Buffering at a live discontinuity ends as soon as the decoders have data again, not when a fixed amount of the
// slow live data has come: long before the end.
TEST_F(HlsLiveStart, BufferingAtADiscontinuityEndsWhenDataCame) {
    QList<QByteArray> segments;
    for (int n = 0; n < kSeconds; ++n)
        segments << segmentLines(n == 3, {}, "v0/s" + QByteArray::number(n) + ".ts");
    serveList(server, segments, true, LiveEnd::Ends, 3); // the play begins at the oldest, three from the end
    Play play(out.filePath("shown.md5"));
    QElapsedTimer clock;
    clock.start();
    QList<QPair<Event, qint64>> timed;
    QObject::connect(&play.engine, &PlayerImpl::event, &play.engine, [&](Event e, int) {
        if (e == Event_BufferingStarted || e == Event_BufferingFinished || e == Event_EndOfMedia)
            timed.append({e, clock.elapsed()});
    });
    ASSERT_TRUE(play.start(server.url("/p.m3u8")));
    EXPECT_TRUE(play.ended(20s));
    EXPECT_EQ(play.count(Event_Error), 0);
    EXPECT_EQ(play.shown().join(' ').toStdString(), variants[0].join(' ').toStdString());
    EXPECT_GE(play.count(Event_BufferingStarted), 1); // the decoders drain at the discontinuity
    for (int i = 0; i < timed.size(); ++i) {
        if (timed[i].first != Event_BufferingStarted)
            continue;
        ASSERT_LT(i + 1, timed.size());
        EXPECT_EQ(timed[i + 1].first, Event_BufferingFinished);
        // The next segment is listed within a second and a half of the one before.
        EXPECT_LT(timed[i + 1].second - timed[i].second, 2000) << "buffering " << i;
    }
}

// A segment whose transfer stalls makes the player buffer, and its clock waits meanwhile: once the data comes again
// the pictures go on at their pace, none of the stalled seconds rushes out.
TEST_F(HlsRefusals, TheClockWaitsWhileAStalledTransferBuffers) {
    NexusSim_SetPresentImmediately(false); // pictures shown at their time, as on a box
    QByteArray body = TestSupport::readFile(dir.filePath("s1.ts"));
    server.set("/s1.ts", RudeServer::Reply{200, body, {}, int(body.size() / 2), 3000});
    expectTheClockWaitedThroughAStall(out.filePath("shown.md5"), server.url("/index.m3u8"), expected, 3000);
}

namespace {

/// Makes six seconds of noisy pictures at 12 Mbit/s with sound, more than the decoders hold, in the form `form`
/// (ffmpeg's output arguments) as `played` in `out`; serves `out` with `stalled` standing still for `stallMs` once
/// `stallAt` of its bytes are sent, and plays `played` through the stall.
void expectTheClockWaitedThroughAStalledFile(const QTemporaryDir& out, const QStringList& form, const QString& played,
                                             const QString& stalled, double stallAt, int stallMs) {
    constexpr int kSeconds = 6;
    const QStringList args = TestSupport::ffmpegQuiet() + TestSupport::testSourceInputs("320x240", kSeconds) +
                             QStringList{"-vf",      "noise=alls=30:allf=t",
                                         "-c:v",     "libx264",
                                         "-preset",  "ultrafast",
                                         "-bf",      "0",
                                         "-g",       "25",
                                         "-b:v",     "12M",
                                         "-maxrate", "12M",
                                         "-bufsize", "4M",
                                         "-c:a",     "aac"} +
                             form + QStringList{out.filePath(played)};
    ASSERT_FALSE(runTool("ffmpeg", args).isNull());
    const QStringList pictures = decodedPictures(out.filePath(played));
    ASSERT_EQ(pictures.size(), 25 * kSeconds);
    RudeServer files("127.0.0.2");
    files.serveFiles(out.path());
    const QByteArray body = TestSupport::readFile(out.filePath(stalled));
    files.set("/" + stalled.toLatin1(), RudeServer::Reply{200, body, {}, int(body.size() * stallAt), stallMs});
    NexusSim_SetPresentImmediately(false); // pictures shown at their time, as on a box
    expectTheClockWaitedThroughAStall(out.filePath("shown.md5"), files.url(("/" + played.toLatin1()).constData()),
                                      pictures, 1000 * kSeconds);
}

} // namespace

// The same for a DASH segment, in a presentation larger than what the decoders hold, so that they cannot take the
// rest of it while their clock stands: after the stall the pictures go on at their pace, and the play ends.
TEST_F(HlsRefusals, TheClockWaitsWhileAStalledDashSegmentBuffers) {
    // In segments of 2 s.
    expectTheClockWaitedThroughAStalledFile(out, {"-f", "dash", "-seg_duration", "2"}, "m.mpd",
                                            "chunk-stream0-00001.m4s", 0.5, 3000);
}

// And for a film read through FFmpeg, whose transfer stands still a third of the way in, for less time than the
// reader waits before it tries a new connection: the stall is waited out, and the clock with it.
TEST_F(HlsRefusals, TheClockWaitsWhileAStalledFilmOverHttpBuffers) {
    expectTheClockWaitedThroughAStalledFile(out, {"-movflags", "+faststart", "-f", "mp4"}, "m.mp4", "m.mp4", 1.0 / 3,
                                            4500);
}

// A seek lands on the key frame at or before the position (here the start of the segment that holds it, each segment
// one group of pictures), also in the last half of the last segment, and plays on from there to the end.
TEST_F(HlsRefusals, ASeekLandsOnTheKeyFrameAtOrBeforeThePosition) {
    NexusSim_SetPresentImmediately(false); // pictures shown at their time: the seek comes while the first play
    const struct {
        double position;
        int segment;
    } rows[] = {{1.0, 1}, {1.5, 1}, {1.9, 1}, {2.6, 2}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.position);
        Play play(out.filePath("shown.md5"));
        ASSERT_TRUE(play.start(server.url("/index.m3u8")));
        ASSERT_TRUE(waitFor([&] { return play.count(Event_DecodingStarted) > 0; }, 10s));
        ASSERT_TRUE(play.engine.setPosition(row.position));
        EXPECT_TRUE(play.ended(10s));
        EXPECT_EQ(play.count(Event_Error), 0);
        const QStringList shown = play.shown();
        const QStringList after = expected.mid(25 * row.segment);
        EXPECT_EQ(shown.mid(shown.size() - after.size()).join(' ').toStdString(), after.join(' ').toStdString());
        // The picture before the key frame landed on was shown, if at all, before the seek, not after it.
        EXPECT_LT(shown.size() - after.size(), 25 * row.segment) << shown.size() << " pictures";
        play.engine.stop();
    }
}

// An on-demand list of two programmes, the second's time stamps from the start again: the position follows the list's
// time line across the discontinuity, never falling back, up to its end.
TEST_F(HlsRefusals, ThePositionFollowsTheListAcrossADiscontinuity) {
    NexusSim_SetPresentImmediately(false);
    QList<QByteArray> segments;
    for (int programme = 0; programme < 2; ++programme) {
        for (int n = 0; n < 3; ++n)
            segments << segmentLines(programme == 1 && n == 0, {}, "s" + QByteArray::number(n) + ".ts");
    }
    serveList(server, segments, false);
    Play play(out.filePath("shown.md5"));
    ASSERT_TRUE(play.start(server.url("/p.m3u8")));
    double last = 0;
    double lowest = 1e9;
    bool backwards = false;
    ASSERT_TRUE(waitFor(
        [&] {
            if (play.engine.state() == Playing) {
                const double now = play.engine.position();
                backwards = backwards || now < last - 0.2;
                lowest = qMin(lowest, now);
                last = qMax(last, now);
            }
            return play.count(Event_EndOfMedia) > 0 || play.count(Event_Error) > 0;
        },
        15s));
    EXPECT_EQ(play.count(Event_Error), 0);
    EXPECT_FALSE(backwards) << "fell back below " << last;
    EXPECT_GE(lowest, -0.05);
    EXPECT_GT(last, 5.5); // of 6 s
    EXPECT_EQ(play.shown().size(), 150);
}

// The positions of a live list without dates are seconds before the present, as those of a dated one: a play begun
// at the live edge or asked for six seconds before it reports a few seconds below 0, never seconds since 1970.
TEST_F(HlsLiveStart, PositionsOfAnUndatedListAreRelativeToLive) {
    NexusSim_SetPresentImmediately(false);
    QList<QByteArray> segments;
    for (int n = 0; n < kSeconds; ++n)
        segments << segmentLines(false, {}, "v0/s" + QByteArray::number(n) + ".ts");
    for (const char* query : {"", "?offset=-6"}) {
        SCOPED_TRACE(query);
        serveList(server, segments, true, LiveEnd::Ends, 3);
        Play play(out.filePath("shown.md5"));
        ASSERT_TRUE(play.start(server.url((QByteArray("/p.m3u8") + query).constData())));
        double lowest = 1e12;
        double highest = -1e12;
        ASSERT_TRUE(waitFor(
            [&] {
                if (play.engine.state() == Playing) {
                    lowest = qMin(lowest, play.engine.position());
                    highest = qMax(highest, play.engine.position());
                }
                return play.count(Event_EndOfMedia) > 0 || play.count(Event_Error) > 0;
            },
            20s));
        EXPECT_EQ(play.count(Event_Error), 0);
        EXPECT_GT(lowest, -10.0);
        EXPECT_LT(highest, 0.5);
        play.engine.stop();
    }
    // A seek to a position so reported lands there.
    serveList(server, segments, true, LiveEnd::StopsAdvancing, kSeconds);
    Play play(out.filePath("shown.md5"));
    ASSERT_TRUE(play.start(server.url("/p.m3u8")));
    ASSERT_TRUE(waitFor([&] { return play.engine.state() == Playing; }, 10s));
    ASSERT_TRUE(play.engine.setPosition(play.engine.position() - 2.0));
    ASSERT_TRUE(waitFor([&] { return play.engine.state() == Playing && play.engine.position() < -4.0; }, 10s))
        << play.engine.position();
    EXPECT_GT(play.engine.position(), -8.0);
    EXPECT_EQ(play.count(Event_Error), 0);
}

// Seeks in a sliding live window without dates keep the position in the window `duration()` gives: the window moves
// on as the present does, and the position read after each seek is where the play landed in it.
TEST_F(HlsRefusals, SeeksInASlidingUndatedWindowStayInIt) {
    NexusSim_SetPresentImmediately(false);
    constexpr int kSegments = 15; // of 2 s
    constexpr int kWindow = 5;
    QTemporaryDir segments;
    ASSERT_TRUE(makeSegments(QDir(segments.path()), 2 * kSegments, QStringLiteral("96x64"), 2));
    server.serveFiles(segments.path());
    auto since = std::make_shared<QElapsedTimer>();
    since->start();
    server.set("/w.m3u8", [since] {
        const int newest = int(qMin<qint64>(kSegments - 1, kWindow - 1 + since->elapsed() / 2000));
        const int first = newest - kWindow + 1;
        QByteArray list =
            "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:" + QByteArray::number(first) +
            "\n";
        for (int i = first; i <= newest; ++i)
            list += "#EXTINF:2.0,\ns" + QByteArray::number(i) + ".ts\n";
        return RudeServer::Reply{200, newest == kSegments - 1 ? list + "#EXT-X-ENDLIST\n" : list, {}};
    });
    Play play(out.filePath("shown.md5"));
    ASSERT_TRUE(play.start(server.url("/w.m3u8")));
    ASSERT_TRUE(waitFor([&] { return play.engine.state() == Playing; }, 10s));
    EXPECT_NEAR(play.engine.duration(), 2.0 * kWindow, 0.1);
    // Read while playing, for a while after each seek: never outside the window, and near where it was asked (a live
    // start keeps three segments back from the newest, so 0 and -4 land at -6).
    const auto settledNear = [&](double target) {
        double lowest = 1e12;
        double highest = -1e12;
        QElapsedTimer watch;
        watch.start();
        waitFor(
            [&] {
                if (play.engine.state() == Playing && watch.elapsed() > 500) {
                    lowest = qMin(lowest, play.engine.position());
                    highest = qMax(highest, play.engine.position());
                }
                return watch.elapsed() > 2500 || play.count(Event_Error) > 0;
            },
            5s);
        EXPECT_GE(lowest, -2.0 * kWindow - 0.5) << "after a seek to " << target;
        EXPECT_LE(highest, 0.5) << "after a seek to " << target;
        EXPECT_NEAR(lowest, target, 3.0) << "after a seek to " << target;
    };
    settledNear(-6.0);
    for (const double target : {-8.0, 0.0, -4.0}) {
        ASSERT_TRUE(play.engine.setPosition(target));
        settledNear(qMin(target, -6.0));
    }
    EXPECT_EQ(play.count(Event_Error), 0);
}

// Live, a refusal of the variant played moves the play to another one too, instead of freezing it.
TEST_F(HlsVariantRefusals, ALiveRefusedVariantMovesThePlayToAnother) {
    for (int i = 0; i < 3; ++i) {
        QList<QByteArray> segments;
        for (int n = 0; n < kSeconds; ++n)
            segments << segmentLines(false, {}, "s" + QByteArray::number(n) + ".ts");
        serveList(server, segments, true, LiveEnd::Ends, 3, "/v" + QByteArray::number(i) + "/index.m3u8");
    }
    refuse(2, 4);
    Play play(out.filePath("shown.md5"));
    play.engine.setBitrateLimits(600000, 600000);
    ASSERT_TRUE(play.start(server.url("/master.m3u8")));
    EXPECT_TRUE(play.ended(20s));
    EXPECT_EQ(play.count(Event_Error), 0);
    EXPECT_EQ(play.count(Event_EndOfMedia), 1);
    // From the oldest segment (three from the end when the play began) to the last, the picture before the change
    // of picture size included.
    const QStringList shown = play.shown();
    EXPECT_GE(shown.size(), 25 * kSeconds);
    EXPECT_TRUE(eachInPlace(shown));
}
