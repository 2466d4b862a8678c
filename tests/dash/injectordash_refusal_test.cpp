// Representations whose server refuses them: the play goes on with another of the same kind, and ends in an error
// only when none is left.
#include "core/timestamp33.h"
#include "support/rudeserver.h"
#include "tests/dash/dashsession.h"

#include <QDir>
#include <QElapsedTimer>
#include <QSet>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace Kestrel;
using Kestrel::TestSupport::CapturingPipeline;
using Kestrel::TestSupport::DashSession;
using Kestrel::TestSupport::RudeServer;

namespace {

constexpr int kSeconds = 4;

/// Two picture representations (streams 0 and 1, the first the better) and two of sound (2 and 3), in one-second
/// segments, served by a rude server.
struct Ladder {
    Ladder() {
        const QStringList args = TestSupport::ffmpegQuiet() + TestSupport::testSourceInputs("96x64", kSeconds) +
                                 QStringList{"-map", "0:v", "-map", "0:v", "-map", "1:a", "-map", "1:a"} +
                                 TestSupport::h264KeyFrameEachSecond() +
                                 QStringList{"-b:v:0",
                                             "400k",
                                             "-b:v:1",
                                             "100k",
                                             "-c:a",
                                             "aac",
                                             "-b:a:0",
                                             "96k",
                                             "-b:a:1",
                                             "48k",
                                             "-adaptation_sets",
                                             "id=0,streams=v id=1,streams=a",
                                             "-f",
                                             "dash",
                                             "-seg_duration",
                                             "1",
                                             QDir(dir.path()).filePath("m.mpd")};
        ready = !TestSupport::runTool("ffmpeg", args).isNull();
        server.serveFiles(dir.path());
    }
    /// The presentation made live: it grows by a segment every three seconds and ends with the whole.
    void goLive() {
        const QString full = QString::fromUtf8(TestSupport::readFile(dir.filePath("m.mpd")));
        liveClock.start();
        server.set("/m.mpd", std::function<RudeServer::Reply()>([this, full]() -> RudeServer::Reply {
                       const int listed = 1 + int(liveClock.elapsed() / 3000);
                       return {200, TestSupport::liveMpd(full, listed, kSeconds), {}};
                   }));
    }
    /// The initialization segment of `stream` comes as `damage` makes it of its bytes.
    void damageInit(int stream, const std::function<QByteArray(const QByteArray&)>& damage) {
        const QString name = "init-stream" + QString::number(stream) + ".m4s";
        server.set("/" + name.toUtf8(), damage(TestSupport::readFile(dir.filePath(name))));
    }
    /// Every segment of `stream` from `from` on (0: the initialization segment too) answers `status`.
    void refuse(int stream, int from, int status) {
        const QByteArray name = QByteArray::number(stream);
        if (from == 0)
            server.set("/init-stream" + name + ".m4s", RudeServer::Reply{status, "refused", {}});
        for (int n = std::max(1, from); n <= kSeconds; ++n)
            server.set("/chunk-stream" + name + "-" + QByteArray::number(n).rightJustified(5, '0') + ".m4s",
                       RudeServer::Reply{status, "refused", {}});
    }
    QTemporaryDir dir;
    RudeServer server;
    bool ready = false;
    QElapsedTimer liveClock;
};

/// The distinct picture times the decoders got, and whether each came once.
QList<qint64> pictureTimes(const QByteArray& pes, bool* once) {
    QList<qint64> times = TestSupport::pesTimestamps(pes, 0xE0);
    const int all = times.size();
    std::sort(times.begin(), times.end());
    times.erase(std::unique(times.begin(), times.end()), times.end());
    *once = times.size() == all;
    return times;
}

} // namespace

// On demand and live: refused segments of a representation, from the start or from the middle, or its
// initialization segment refused or come damaged, move its track to the other one of its kind at the segment
// refused; every picture comes once and the sound goes on to the end.
TEST(InjectorDashRefusal, ARefusedRepresentationGivesWayToAnotherOfItsKind) {
    struct Row {
        const char* name;
        int stream;
        int from;
        int status;
        bool live = false;
        /// Instead of a refusal: the initialization segment comes whole, damaged so.
        std::function<QByteArray(const QByteArray&)> damage = {};
    };
    const Row rows[] = {
        {"better pictures' segments 403", 0, 1, 403},
        {"better pictures' segments 404 from the third", 0, 3, 404},
        {"better pictures' initialization segment 403", 0, 0, 403},
        {"first sound's segments 404 from the second", 2, 2, 404},
        {"live: better pictures' segments 403 from the second", 0, 2, 403, true},
        {"live: better pictures' segments 404 from the second", 0, 2, 404, true},
        {"live: better pictures' initialization segment 404", 0, 0, 404, true},
        {"live: first sound's segments 404 from the second", 2, 2, 404, true},
        {"better pictures' initialization segment cut in half", 0, 0, 200, false, TestSupport::cutInHalf},
        {"live: first sound's initialization segment scrambled", 2, 0, 200, true, TestSupport::scrambledMovieHeader},
    };
    CapturingPipeline::install();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Ladder ladder;
        ASSERT_TRUE(ladder.ready);
        if (row.damage)
            ladder.damageInit(row.stream, row.damage);
        else
            ladder.refuse(row.stream, row.from, row.status);
        if (row.live)
            ladder.goLive();
        DashSession session(ladder.server.url("/m.mpd"));
        ASSERT_TRUE(session.started());
        EXPECT_TRUE(session.playedToTheEnd());
        bool once = false;
        const QList<qint64> pictures = pictureTimes(session.video->data(), &once);
        EXPECT_TRUE(once);
        ASSERT_EQ(pictures.size(), 25 * kSeconds);
        for (int i = 1; i < pictures.size(); ++i)
            ASSERT_EQ(Timestamp33::difference(pictures.at(i), pictures.at(i - 1)), 3600) << "picture " << i;
        const QList<qint64> sounds = TestSupport::pesTimestamps(session.audio->data(), 0xC0);
        ASSERT_FALSE(sounds.isEmpty());
        EXPECT_GT(Timestamp33::difference(sounds.last(), pictures.first()), (kSeconds - 1) * 90000)
            << "sound to the end";
        session.injector.stop();
    }
}

// When every representation of a kind refuses the last segments, they are passed over: what came before is played,
// and the end is told as a failure that names the last refusal; on demand and live.
TEST(InjectorDashRefusal, WhenEveryRepresentationOfAKindRefusesTheLastSegmentsTheEndIsAFailure) {
    CapturingPipeline::install();
    for (const bool live : {false, true}) {
        SCOPED_TRACE(live ? "live" : "on demand");
        Ladder ladder;
        ASSERT_TRUE(ladder.ready);
        ladder.refuse(0, 3, 403);
        ladder.refuse(1, 3, 403);
        if (live)
            ladder.goLive();
        testing::internal::CaptureStderr();
        DashSession session(ladder.server.url("/m.mpd"));
        const bool started = session.started();
        EXPECT_TRUE(
            TestSupport::waitFor([&] { return session.terminated > 0 || session.ends > 0; }, std::chrono::seconds(40)));
        const std::string log = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(started);
        EXPECT_EQ(session.terminated, 0);
        EXPECT_EQ(session.ends, 1);
        const QString why = session.injector.endFailure();
        EXPECT_TRUE(why.contains("the last segments of") && why.contains("could not be had - HTTP 403 for"))
            << why.toStdString();
        EXPECT_NE(log.find("passes over"), std::string::npos);
        bool once = false;
        EXPECT_EQ(pictureTimes(session.video->data(), &once).size(), 50) << "the two segments before";
        session.injector.stop();
    }
}
