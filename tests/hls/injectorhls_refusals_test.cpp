// HLS through the player against servers that ask for credentials, refuse and lose segments: each play shows the
// right pictures or ends in one Error within seconds, and no refusal is asked again and again.
#include "platform/nexusplatform.h"
#include "player/playerimpl.h"
#include "support/capturingpipeline.h"
#include "support/media.h"
#include "support/rudeserver.h"
#include "support/wait.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <nexus_sim.h>

using namespace Kestrel;
using namespace Kestrel::PlayerTypes;
using namespace std::chrono_literals;
using Kestrel::TestSupport::RudeServer;
using Kestrel::TestSupport::runTool;
using Kestrel::TestSupport::waitFor;

namespace {

/// `seconds` one-second segments "s<N>.ts" of 25 pictures and a tone under "index.m3u8" in `dir`; false when
/// ffmpeg failed.
bool makeSegments(const QTemporaryDir& dir, int seconds) {
    QStringList args = TestSupport::ffmpegQuiet() + TestSupport::testSourceInputs("96x64", seconds);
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
                        "1",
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
    bool start(const QUrl& url) {
        PlayArgs args;
        args.url = url;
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

class HlsRefusals : public testing::Test {
protected:
    void SetUp() override {
        setenv("no_proxy", "*", 1);
        TestSupport::CapturingPipeline::uninstall(); // the platform's decoders, whatever an earlier test installed
        ASSERT_TRUE(NexusPlatform::instance()->init(Gfx720));
        NexusSim_SetPresentImmediately(true);
        ASSERT_TRUE(makeSegments(dir, 3));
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

// A missing segment in the middle is passed over, asked for once, and costs none of its neighbours' pictures.
TEST_F(HlsRefusals, AMissingSegmentIsPassedOverWhole) {
    server.set("/s1.ts", RudeServer::Reply{404, "gone", {}});
    const QStringList kept = decodedPictures(dir.filePath("s0.ts")) + decodedPictures(dir.filePath("s2.ts"));
    ASSERT_EQ(kept.size(), 50);
    Play play(out.filePath("shown.md5"));
    ASSERT_TRUE(play.start(server.url("/index.m3u8")));
    EXPECT_TRUE(play.ended());
    EXPECT_EQ(play.count(Event_Error), 0);
    EXPECT_EQ(play.shown().join(' ').toStdString(), kept.join(' ').toStdString());
    EXPECT_LE(server.hits("/s1.ts"), 2);
}

// When nothing of the list can be shown, the play ends with one error at once, not at the start time-out, and no
// refused request is repeated more than once.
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
        {"the only segment missing", one, {"/s0.ts"}, 404},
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
