// The DASH injector against what real operators serve: damaged segments, after which the play goes on or ends and
// never stands still, and samples larger than the injector's usual buffer.
#include "support/rudeserver.h"
#include "tests/dash/dashsession.h"

#include <QAuthenticator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <limits>

using namespace Kestrel;
using Kestrel::TestSupport::CapturingPipeline;
using Kestrel::TestSupport::DashSession;
using Kestrel::TestSupport::RudeServer;
using Kestrel::TestSupport::waitFor;

namespace {

constexpr int kSegmentFrames = 25;
const QByteArray kDamaged = "/chunk-stream0-00002.m4s"; // the second of three video segments

} // namespace

TEST(InjectorDashOperators, ADamagedSegmentIsPassedOverOrEndsThePlay) {
    QTemporaryDir dir;
    ASSERT_TRUE(TestSupport::makeDash(dir.path(), 3));
    const QByteArray whole = TestSupport::readFile(dir.filePath(kDamaged.mid(1)));
    ASSERT_GT(whole.size(), 1000);
    QByteArray scrambled = whole;
    const int moof = scrambled.indexOf("moof");
    ASSERT_GT(moof, 0);
    for (int i = moof + 4; i < moof + 100 && i < scrambled.size(); ++i)
        scrambled[i] = char(0xA5 ^ i);
    struct Row {
        const char* name;
        RudeServer::Reply reply;
    };
    const Row rows[] = {
        {"cut in half", {200, whole.left(whole.size() / 2), {}}},
        {"its body cut short", {200, whole, {}, -1, 0, whole.size() / 2}},
        {"its moof scrambled", {200, scrambled, {}}},
    };
    CapturingPipeline::install();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RudeServer server;
        server.serveFiles(dir.path());
        server.set(kDamaged, row.reply);
        DashSession session(server.url("/m.mpd"));
        ASSERT_TRUE(session.started());
        EXPECT_TRUE(waitFor([&] { return session.ends > 0 || session.terminated > 0; }, std::chrono::seconds(20)));
        // The first segment, whole, whatever became of the rest.
        EXPECT_GE(TestSupport::pesTimestamps(session.video->data(), 0xE0).size(), kSegmentFrames);
        session.injector.stop();
    }
}

// Lossless pictures of 1080 lines are each larger than the buffer a sample is usually read into: all are shown.
TEST(InjectorDashOperators, SamplesOfMoreThanTwoMebibytesArePlayed) {
    QTemporaryDir dir;
    QStringList args = TestSupport::ffmpegQuiet();
    args << QStringList{"-f",
                        "lavfi",
                        "-i",
                        "testsrc=size=1920x1080:rate=25:duration=0.12,noise=alls=8:allf=t",
                        "-c:v",
                        "libx264",
                        "-preset",
                        "ultrafast",
                        "-qp",
                        "0",
                        "-f",
                        "dash",
                        "-seg_duration",
                        "1",
                        dir.filePath("m.mpd")};
    ASSERT_FALSE(TestSupport::runTool("ffmpeg", args).isNull());
    RudeServer server;
    server.serveFiles(dir.path());
    CapturingPipeline::install();
    DashSession session(server.url("/m.mpd"));
    ASSERT_TRUE(session.started());
    EXPECT_TRUE(session.playedToTheEnd());
    EXPECT_EQ(TestSupport::pesTimestamps(session.video->data(), 0xE0).size(), 3);
}

// Dolby audio in the manifest's own codec names is offered and played.
TEST(InjectorDashOperators, DolbyAudioIsOffered) {
    struct Row {
        const char* encoder;
        CodecType codec;
    };
    const Row rows[] = {{"ac3", CodecType_Audio_AC3}, {"eac3", CodecType_Audio_EAC3}};
    CapturingPipeline::install();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.encoder);
        QTemporaryDir dir;
        ASSERT_TRUE(TestSupport::makeDash(dir.path(), 2, {"-c:a", row.encoder}));
        RudeServer server;
        server.serveFiles(dir.path());
        DashSession session(server.url("/m.mpd"));
        ASSERT_TRUE(session.started());
        const TracksInfoMap audio = session.injector.audioTracks();
        ASSERT_EQ(audio.size(), 1);
        EXPECT_EQ(audio.first().codecType, row.codec);
        EXPECT_TRUE(session.playedToTheEnd());
        EXPECT_FALSE(TestSupport::pesTimestamps(session.audio->data(), 0xBD).isEmpty());
    }
}

// The credentials of the play answer the manifest and every segment request, in either scheme; without them the
// play fails to start after one refusal, not a storm of them.
TEST(InjectorDashOperators, CredentialsAnswerEveryRequest) {
    QTemporaryDir dir;
    ASSERT_TRUE(TestSupport::makeDash(dir.path(), 2));
    CapturingPipeline::install();
    for (const auto kind : {RudeServer::Auth::Basic, RudeServer::Auth::Digest}) {
        SCOPED_TRACE(kind == RudeServer::Auth::Basic ? "basic" : "digest");
        RudeServer server;
        server.serveFiles(dir.path());
        server.requireCredentials(kind, "viewer", "secret");
        DashSession session(server.url("/m.mpd"), [](InjectorDASH& injector) {
            auto* credentials = new QAuthenticator;
            credentials->setUser("viewer");
            credentials->setPassword("secret");
            injector.setAuthData(credentials);
        });
        ASSERT_TRUE(session.started());
        EXPECT_TRUE(session.playedToTheEnd());
        EXPECT_EQ(TestSupport::pesTimestamps(session.video->data(), 0xE0).size(), 2 * kSegmentFrames);
        for (const QByteArray path :
             {"/m.mpd", "/init-stream0.m4s", "/chunk-stream0-00002.m4s", "/chunk-stream1-00002.m4s"})
            EXPECT_GE(server.authorizedHits(path), 1) << path.constData();
        EXPECT_LE(server.refusals(), server.requestCount() / 2 + 1);
    }
    RudeServer refusing;
    refusing.serveFiles(dir.path());
    refusing.requireCredentials(RudeServer::Auth::Digest, "viewer", "secret");
    DashSession session(refusing.url("/m.mpd"));
    EXPECT_TRUE(waitFor([&] { return session.failed > 0; }));
    EXPECT_LE(refusing.requestCount(), 2);
}

// A start inside a one-file representation indexed by 'sidx' (SegmentBase): picture and sound begin together, at
// the key frame of the subsegment that holds the position.
TEST(InjectorDashOperators, AStartInOneIndexedFileKeepsSoundWithPicture) {
    QTemporaryDir dir;
    ASSERT_TRUE(
        TestSupport::makeDash(dir.path(), 3, {"-single_file", "1", "-use_template", "0", "-use_timeline", "0"}));
    // The same files addressed by their index alone.
    QString manifest = QString::fromUtf8(TestSupport::readFile(dir.filePath("m.mpd")));
    const QRegularExpression list(R"re(<SegmentList[^>]*>\s*<Initialization range="([0-9-]+)"\s*/>\s*)re"
                                  R"re(<SegmentURL [^>]*indexRange="([0-9-]+)"\s*/>.*?</SegmentList>)re",
                                  QRegularExpression::DotMatchesEverythingOption);
    manifest.replace(list, R"re(<SegmentBase indexRange="\2"><Initialization range="\1"/></SegmentBase>)re");
    ASSERT_EQ(manifest.count("<SegmentBase"), 2);
    RudeServer server;
    server.serveFiles(dir.path());
    server.set("/m.mpd", manifest.toUtf8());
    CapturingPipeline::install();
    DashSession session(server.url("/m.mpd"), {}, 1.2);
    ASSERT_TRUE(session.started());
    EXPECT_TRUE(session.playedToTheEnd());
    const QList<qint64> pictures = TestSupport::pesTimestamps(session.video->data(), 0xE0);
    const QList<qint64> sound = TestSupport::pesTimestamps(session.audio->data(), 0xC0);
    ASSERT_FALSE(pictures.isEmpty());
    ASSERT_FALSE(sound.isEmpty());
    EXPECT_EQ(pictures.size(), 2 * kSegmentFrames); // from the key frame at 1 s
    EXPECT_LT(std::abs(pictures.first() - sound.first()), 90000 / 20) << pictures.first() << " " << sound.first();
}

// A change of speed alone goes on from the picture on screen in the new mode: what was read ahead at the old speed
// is not shown at the new one.
TEST(InjectorDashOperators, ASpeedChangeGoesOnFromThePictureOnScreen) {
    QTemporaryDir dir;
    ASSERT_TRUE(TestSupport::makeDash(dir.path(), 8));
    RudeServer server;
    server.serveFiles(dir.path());
    CapturingPipeline::install();
    DashSession session(server.url("/m.mpd"));
    ASSERT_TRUE(session.started());
    // As the player does: what the decoders held goes before the injector is told to go on.
    QObject::disconnect(&session.injector, &InjectorAbstract::commandFinished, nullptr, nullptr);
    QObject::connect(&session.injector, &InjectorAbstract::commandFinished, &session.injector, [&](int command) {
        if (command == InjectorCommand_UpdateSource) {
            session.video->takeData();
            session.audio->takeData();
        }
        session.finished.append(command);
        session.injector.commandHandled(command);
    });
    ASSERT_TRUE(waitFor([&] { return TestSupport::pesTimestamps(session.video->data(), 0xE0).size() > 40; }));
    const qint64 shown = TestSupport::pesTimestamps(session.video->data(), 0xE0).at(kSegmentFrames); // at 1 s
    session.screen.show(shown);
    session.injector.updateSourceStream(std::numeric_limits<double>::lowest(), 2.0);
    ASSERT_TRUE(waitFor([&] { return session.finished.contains(InjectorCommand_UpdateSource); }));
    ASSERT_TRUE(waitFor([&] { return TestSupport::pesTimestamps(session.video->data(), 0xE0).size() >= 2; }));
    const QList<qint64> pictures = TestSupport::pesTimestamps(session.video->data(), 0xE0);
    EXPECT_LE(std::abs(pictures.first() - shown), 90000) << pictures.first() << " after " << shown;
    for (qint64 pts : pictures)
        EXPECT_EQ((pts - shown) % 90000, 0) << "key frames only";
}
