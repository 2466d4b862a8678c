// The DASH injector over nginx serving what ffmpeg's DASH muxer writes: every picture once and one end for each
// addressing ffmpeg offers, the "dash" scheme, a seek, and a presentation that cannot start.
#include "dash/injectordash.h"

#include "core/timestamp33.h"
#include "hls/nginxserver.h"
#include "injectors/injectorhost.h"
#include "support/capturingpipeline.h"
#include "support/media.h"
#include "support/wait.h"

#include <QMap>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <limits>

using namespace Kestrel;
using Kestrel::TestSupport::CapturingPipeline;
using Kestrel::TestSupport::runTool;
using Kestrel::TestSupport::waitFor;

namespace {

constexpr int kFrames = 75; // 3 s at 25 pictures a second
constexpr double kNotSet = std::numeric_limits<double>::lowest();

/// Three seconds of pictures and a tone through ffmpeg's DASH muxer into `dir`/m.mpd, a key frame each second.
bool makeDash(const QTemporaryDir& dir, const QStringList& options) {
    QStringList args{"-hide_banner",
                     "-loglevel",
                     "error",
                     "-nostdin",
                     "-y",
                     "-f",
                     "lavfi",
                     "-i",
                     "testsrc=size=96x64:rate=25:duration=3",
                     "-f",
                     "lavfi",
                     "-i",
                     "sine=frequency=440:duration=3",
                     "-c:v",
                     "libx264",
                     "-preset",
                     "ultrafast",
                     "-g",
                     "25",
                     "-keyint_min",
                     "25",
                     "-sc_threshold",
                     "0",
                     "-c:a",
                     "aac",
                     "-b:a",
                     "64k",
                     "-f",
                     "dash",
                     "-seg_duration",
                     "1"};
    args << options << dir.filePath("m.mpd");
    return !runTool("ffmpeg", args).isNull();
}

class ScreenHost : public InjectorHost {
public:
    qint64 lastPts() const override { return m_lastPts; }
    double position() const override { return 0; }
    bool firstPictureWasDisplayed() const override { return m_lastPts >= 0; }
    void requestSpeed(double) override {}
    void requestDecodersReinit() override {}
    void requestDecodersFlush() override {}
    void show(qint64 pts) { m_lastPts = pts; }

private:
    std::atomic<qint64> m_lastPts{-1};
};

/// Runs the injector on `url` the way the player does, up to the decoders' start.
struct Session {
    explicit Session(const QUrl& url, double offset = 0.0) {
        QObject::connect(&injector, &InjectorAbstract::aboutToStart, &injector, [this] { ++aboutToStart; });
        QObject::connect(&injector, &InjectorAbstract::failedToStart, &injector, [this] { ++failed; });
        QObject::connect(&injector, &InjectorAbstract::connectionTerminated, &injector, [this] { ++terminated; });
        QObject::connect(&injector, &InjectorAbstract::endOfMediaReached, &injector,
                         [this](unsigned, bool reached) { ends += reached ? 1 : 0; });
        QObject::connect(&injector, &InjectorAbstract::commandFinished, &injector, [this](int c) {
            ++commands;
            injector.commandHandled(c);
        });
        injector.setHost(&screen);
        EXPECT_TRUE(injector.start(url, offset, 0xFFFF, 0xFFFF));
    }
    bool started() {
        if (!waitFor([this] { return aboutToStart == 1 || failed > 0; }, std::chrono::milliseconds(20000)) ||
            aboutToStart != 1)
            return false;
        video = static_cast<CapturingPipeline*>(injector.videoPipeline());
        audio = static_cast<CapturingPipeline*>(injector.audioPipeline());
        video->attach();
        audio->attach();
        injector.decodersReady();
        return true;
    }
    ScreenHost screen;
    InjectorDASH injector;
    CapturingPipeline* video = nullptr;
    CapturingPipeline* audio = nullptr;
    int aboutToStart = 0;
    int failed = 0;
    int terminated = 0;
    int ends = 0;
    int commands = 0;
};

/// Requests per path in the access log.
QMap<QString, int> requestsByPath(const TestSupport::Nginx& nginx) {
    QMap<QString, int> counts;
    for (const QStringList& line : nginx.log()) {
        if (line.size() > 2)
            ++counts[line.at(2)];
    }
    return counts;
}

} // namespace

TEST(InjectorDashPlay, EveryPictureOnceAndOneEnd) {
    struct Row {
        const char* name;
        QStringList options;
        const char* scheme;
    };
    const Row rows[] = {
        {"template and timeline", {}, "http"},
        {"numbered template", {"-use_timeline", "0"}, "http"},
        {"segment list", {"-use_template", "0", "-use_timeline", "0"}, "http"},
        {"one file, ranged list", {"-single_file", "1"}, "http"},
        {"one fragment per frame", {"-streaming", "1"}, "http"},
        {"by the dash scheme", {}, "dash"},
    };
    CapturingPipeline::install();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QTemporaryDir dir;
        ASSERT_TRUE(makeDash(dir, row.options));
        TestSupport::Nginx nginx(dir.path());
        ASSERT_TRUE(nginx.ready);
        QUrl url = nginx.url("m.mpd");
        url.setScheme(row.scheme);
        Session session(url);
        ASSERT_TRUE(session.started());
        ASSERT_TRUE(
            waitFor([&] { return session.ends == 1 || session.terminated > 0; }, std::chrono::milliseconds(30000)));
        EXPECT_EQ(session.terminated, 0);

        const QList<qint64> pictures = TestSupport::pesTimestamps(session.video->data(), 0xE0);
        EXPECT_EQ(pictures.size(), kFrames);
        EXPECT_FALSE(TestSupport::pesTimestamps(session.audio->data(), 0xC0).isEmpty());
        EXPECT_NEAR(session.injector.duration(), 3.0, 0.1);
        if (!row.options.contains("-single_file")) {
            const QMap<QString, int> requests = requestsByPath(nginx);
            EXPECT_GE(requests.size(), 9);
            for (auto it = requests.cbegin(); it != requests.cend(); ++it)
                EXPECT_EQ(it.value(), 1) << it.key().toStdString() << " fetched once";
        }
        QCoreApplication::processEvents();
        EXPECT_EQ(session.ends, 1);
        session.injector.stop();
    }
}

TEST(InjectorDashPlay, SeekStartsAtTheSegmentThatHoldsThePosition) {
    CapturingPipeline::install();
    QTemporaryDir dir;
    ASSERT_TRUE(makeDash(dir, {}));
    TestSupport::Nginx nginx(dir.path());
    ASSERT_TRUE(nginx.ready);
    Session session(nginx.url("m.mpd"));
    ASSERT_TRUE(session.started());
    ASSERT_TRUE(waitFor([&] { return session.ends == 1; }, std::chrono::milliseconds(30000)));
    const QList<qint64> all = TestSupport::pesTimestamps(session.video->data(), 0xE0);
    ASSERT_FALSE(all.isEmpty());
    session.video->takeData();
    session.audio->takeData();

    session.injector.updateSourceStream(2.5, kNotSet);
    ASSERT_TRUE(waitFor([&] { return session.commands == 1 && session.ends == 2; }, std::chrono::milliseconds(30000)));
    const QList<qint64> pictures = TestSupport::pesTimestamps(session.video->data(), 0xE0);
    ASSERT_EQ(pictures.size(), 25) << "the last segment";
    const QList<qint64> sounds = TestSupport::pesTimestamps(session.audio->data(), 0xC0);
    ASSERT_FALSE(sounds.isEmpty());
    EXPECT_LT(std::abs(Timestamp33::difference(sounds.first(), pictures.first())), 90000 / 2)
        << "audio starts with the picture";
    session.screen.show(pictures.first());
    EXPECT_NEAR(session.injector.getPosition(pictures.first()), 2.0, 0.05);
}

TEST(InjectorDashPlay, AMissingOrBrokenManifestFailsToStart) {
    CapturingPipeline::install();
    QTemporaryDir dir;
    TestSupport::writeFile(dir.filePath("broken.mpd"), "<MPD><Period>");
    TestSupport::Nginx nginx(dir.path());
    ASSERT_TRUE(nginx.ready);
    for (const char* name : {"none.mpd", "broken.mpd"}) {
        Session session(nginx.url(name));
        EXPECT_FALSE(session.started()) << name;
        EXPECT_EQ(session.failed, 1) << name;
        EXPECT_TRUE(session.injector.waitState(InjectorAbstract::Idle, 5000));
    }
}

TEST(InjectorDashPlay, PauseResumeAndKeyFramesAtSpeedTwo) {
    CapturingPipeline::install();
    QTemporaryDir dir;
    ASSERT_TRUE(makeDash(dir, {}));
    TestSupport::Nginx nginx(dir.path());
    ASSERT_TRUE(nginx.ready);
    Session session(nginx.url("m.mpd"));
    QList<int> finished;
    QObject::connect(&session.injector, &InjectorAbstract::commandFinished, &session.injector,
                     [&](int command) { finished.append(command); });
    ASSERT_TRUE(session.started());
    ASSERT_TRUE(waitFor([&] { return session.ends == 1; }, std::chrono::milliseconds(30000)));
    EXPECT_EQ(session.injector.supportedSpeeds(), QSet<int>{2});

    EXPECT_FALSE(session.injector.updateSourceStream(kNotSet, 0.0));
    EXPECT_EQ(finished, QList<int>{InjectorCommand_Pause});
    EXPECT_EQ(session.injector.scale(), 0.0);
    session.injector.updateSourceStream(kNotSet, 0.0);
    EXPECT_EQ(finished.size(), 1) << "a second pause changes nothing";
    session.injector.updateSourceStream(kNotSet, 1.0);
    EXPECT_EQ(finished.last(), int(InjectorCommand_Resume));
    EXPECT_EQ(session.injector.scale(), 1.0);

    session.video->takeData();
    session.audio->takeData();
    session.injector.updateSourceStream(0.0, 2.0);
    ASSERT_TRUE(
        waitFor([&] { return finished.contains(InjectorCommand_UpdateSource); }, std::chrono::milliseconds(10000)));
    EXPECT_EQ(session.injector.scale(), 2.0);
    ASSERT_TRUE(waitFor([&] { return TestSupport::pesTimestamps(session.video->data(), 0xE0).size() >= 3; },
                        std::chrono::milliseconds(20000)));
    const QList<qint64> pictures = TestSupport::pesTimestamps(session.video->data(), 0xE0);
    for (qint64 pts : pictures)
        EXPECT_EQ(pts % 90000, pictures.first() % 90000) << "key frames only, one a second";
    EXPECT_TRUE(TestSupport::pesTimestamps(session.audio->data(), 0xC0).isEmpty()) << "no sound at speed 2";
}
