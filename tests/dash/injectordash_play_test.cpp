// The DASH injector over nginx serving what ffmpeg's DASH muxer writes: every picture once and one end for each
// addressing ffmpeg offers, the "dash" scheme, a seek, pause and speed 2, a change of language, and a presentation
// that cannot start.
#include "core/timestamp33.h"
#include "hls/nginxserver.h"
#include "support/rudeserver.h"
#include "tests/dash/dashsession.h"

#include <QMap>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

#include <limits>

using namespace Kestrel;
using Kestrel::TestSupport::CapturingPipeline;
using Kestrel::TestSupport::DashSession;
using Kestrel::TestSupport::makeDash;
using Kestrel::TestSupport::waitFor;

namespace {

constexpr int kSeconds = 3;
constexpr int kFrames = 25 * kSeconds;
constexpr double kNotSet = std::numeric_limits<double>::lowest();

/// Requests per path in the access log.
QMap<QString, int> requestsByPath(const TestSupport::Nginx& nginx) {
    QMap<QString, int> counts;
    for (const QStringList& line : nginx.log()) {
        if (line.size() > 2)
            ++counts[line.at(2)];
    }
    return counts;
}

/// A presentation in `dir` served by nginx, played to its end by `session`.
struct Played {
    explicit Played(const QStringList& options = {}, const char* scheme = "http") {
        ready = makeDash(dir.path(), kSeconds, options);
        nginx = std::make_unique<TestSupport::Nginx>(dir.path());
        QUrl url = nginx->url("m.mpd");
        url.setScheme(scheme);
        ready = ready && nginx->ready;
        session = std::make_unique<DashSession>(url);
        ready = ready && session->started() && session->playedToTheEnd();
    }
    QTemporaryDir dir;
    std::unique_ptr<TestSupport::Nginx> nginx;
    std::unique_ptr<DashSession> session;
    bool ready = false;
};

/// A presentation of periods of `shapes` served by nginx.
struct PeriodsServed {
    explicit PeriodsServed(const std::vector<TestSupport::PeriodShape>& shapes) {
        ready = TestSupport::makePeriods(dir.path(), shapes, nullptr);
        nginx = std::make_unique<TestSupport::Nginx>(dir.path());
        ready = ready && nginx->ready;
    }
    QTemporaryDir dir;
    std::unique_ptr<TestSupport::Nginx> nginx;
    bool ready = false;
};

/// The PID of the sound track in `language`, or NoPid.
quint16 soundOfLanguage(const InjectorDASH& injector, const QString& language) {
    for (const TrackInfo& track : injector.audioTracks()) {
        if (track.language == language)
            return track.pid;
    }
    return TrackInfo::NoPid;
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
        {"HEVC and MP3",
         {"-c:v", "libx265", "-x265-params", "keyint=25:min-keyint=25:scenecut=0:log-level=error", "-c:a",
          "libmp3lame"},
         "http"},
    };
    CapturingPipeline::install();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Played played(row.options, row.scheme);
        ASSERT_TRUE(played.ready);
        DashSession& session = *played.session;
        EXPECT_EQ(TestSupport::pesTimestamps(session.video->data(), 0xE0).size(), kFrames);
        EXPECT_FALSE(TestSupport::pesTimestamps(session.audio->data(), 0xC0).isEmpty());
        EXPECT_NEAR(session.injector.duration(), double(kSeconds), 0.1);
        if (!row.options.contains("-single_file")) {
            const QMap<QString, int> requests = requestsByPath(*played.nginx);
            EXPECT_GE(requests.size(), 2 * kSeconds + 3);
            for (auto it = requests.cbegin(); it != requests.cend(); ++it)
                EXPECT_EQ(it.value(), 1) << it.key().toStdString() << " fetched once";
        }
        QCoreApplication::processEvents();
        EXPECT_EQ(session.ends, 1);
        session.injector.stop();
    }
}

// A seek back from the end, by segments or inside one indexed file.
TEST(InjectorDashPlay, SeekStartsAtTheSegmentThatHoldsThePosition) {
    struct Row {
        const char* name;
        QStringList options;
    };
    const Row rows[] = {
        {"template and timeline", {}},
        {"segment list", {"-use_template", "0", "-use_timeline", "0"}},
        {"one file, ranged list", {"-single_file", "1"}},
    };
    CapturingPipeline::install();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Played played(row.options);
        ASSERT_TRUE(played.ready);
        DashSession& session = *played.session;
        session.video->takeData();
        session.audio->takeData();

        session.injector.updateSourceStream(2.5, kNotSet);
        ASSERT_TRUE(session.playedToTheEnd(2));
        EXPECT_EQ(session.finished, QList<int>{InjectorCommand_UpdateSource});
        const QList<qint64> pictures = TestSupport::pesTimestamps(session.video->data(), 0xE0);
        ASSERT_EQ(pictures.size(), 25) << "the last segment";
        const QList<qint64> sounds = TestSupport::pesTimestamps(session.audio->data(), 0xC0);
        ASSERT_FALSE(sounds.isEmpty());
        EXPECT_LT(std::abs(Timestamp33::difference(sounds.first(), pictures.first())), 90000 / 2)
            << "audio starts with the picture";
        session.screen.show(pictures.first());
        EXPECT_NEAR(session.injector.getPosition(pictures.first()), 2.0, 0.05);
        session.injector.stop();
    }
}

TEST(InjectorDashPlay, PauseResumeAndKeyFramesAtSpeedTwo) {
    CapturingPipeline::install();
    Played played;
    ASSERT_TRUE(played.ready);
    DashSession& session = *played.session;
    EXPECT_EQ(session.injector.supportedSpeeds(), QSet<int>{2});

    EXPECT_FALSE(session.injector.updateSourceStream(kNotSet, 0.0));
    EXPECT_EQ(session.finished, QList<int>{InjectorCommand_Pause});
    EXPECT_EQ(session.injector.scale(), 0.0);
    session.injector.updateSourceStream(kNotSet, 0.0);
    EXPECT_EQ(session.finished.size(), 1) << "a second pause changes nothing";
    session.injector.updateSourceStream(kNotSet, 1.0);
    EXPECT_EQ(session.finished.last(), int(InjectorCommand_Resume));
    EXPECT_EQ(session.injector.scale(), 1.0);

    session.video->takeData();
    session.audio->takeData();
    session.injector.updateSourceStream(0.0, 2.0);
    ASSERT_TRUE(
        waitFor([&] { return session.finished.contains(InjectorCommand_UpdateSource); }, std::chrono::seconds(10)));
    EXPECT_EQ(session.injector.scale(), 2.0);
    ASSERT_TRUE(waitFor([&] { return TestSupport::pesTimestamps(session.video->data(), 0xE0).size() >= 3; },
                        std::chrono::seconds(20)));
    const QList<qint64> pictures = TestSupport::pesTimestamps(session.video->data(), 0xE0);
    for (qint64 pts : pictures)
        EXPECT_EQ(pts % 90000, pictures.first() % 90000) << "key frames only, one a second";
    EXPECT_TRUE(TestSupport::pesTimestamps(session.audio->data(), 0xC0).isEmpty()) << "no sound at speed 2";
}

TEST(InjectorDashPlay, AMissingOrBrokenManifestFailsToStart) {
    CapturingPipeline::install();
    QTemporaryDir dir;
    TestSupport::writeFile(dir.filePath("broken.mpd"), "<MPD><Period>");
    TestSupport::Nginx nginx(dir.path());
    ASSERT_TRUE(nginx.ready);
    for (const char* name : {"none.mpd", "broken.mpd"}) {
        DashSession session(nginx.url(name));
        EXPECT_FALSE(session.started()) << name;
        EXPECT_EQ(session.failed, 1) << name;
        EXPECT_TRUE(session.injector.waitState(InjectorAbstract::Idle, 5000));
    }
}

// Two sound tracks in their own adaptation sets, told apart by their sample rates (a frame of 1024 samples is 1920
// ticks at 48 kHz, 3840 at 24 kHz): the change at 30 s goes on from the picture on screen in the other language,
// none of it lost while the player restarts the audio decoder, and the pictures go on as they were, each once.
TEST(InjectorDashPlay, AnAudioChangeAtThirtySecondsGoesOnFromThePictureOnScreen) {
    CapturingPipeline::install();
    constexpr int kLength = 34;
    QTemporaryDir dir;
    const QString seconds = QString::number(kLength);
    ASSERT_FALSE(
        TestSupport::runTool(
            "ffmpeg", TestSupport::ffmpegQuiet() + TestSupport::testSourceInputs("96x64", kLength, false) +
                          QStringList{"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=" + seconds,
                                      "-f", "lavfi", "-i", "sine=frequency=880:sample_rate=24000:duration=" + seconds,
                                      "-map", "0:v", "-map", "1:a", "-map", "2:a"} +
                          TestSupport::h264KeyFrameEachSecond() +
                          QStringList{"-bf", "0", "-c:a", "aac", "-b:a", "64k", "-metadata:s:a:0", "language=eng",
                                      "-metadata:s:a:1", "language=fra", "-adaptation_sets",
                                      "id=0,streams=v id=1,streams=1 id=2,streams=2", "-f", "dash", "-seg_duration",
                                      "1", dir.filePath("m.mpd")})
            .isNull());
    TestSupport::Nginx nginx(dir.path());
    ASSERT_TRUE(nginx.ready);
    DashSession session(nginx.url("m.mpd"));
    QList<int> changed;
    QObject::connect(&session.injector, &InjectorAbstract::audioTrackChanged, &session.injector,
                     [&](int pid) { changed << pid; });
    // On the injector's thread as it takes the change: the picture on screen. The decoders here take as fast as
    // they are fed, a second of pictures in a few milliseconds under a sanitizer, so the screen stands still from
    // the request until the change is taken, as it nearly does on a box: the picture read then is the one the
    // injector went by.
    std::atomic<qint64> changedAt{-1};
    std::atomic<bool> changing{false};
    QObject::connect(
        &session.injector, &InjectorAbstract::audioTrackChanged, &session.injector,
        [&] {
            changedAt = session.screen.lastPts();
            changing = false;
        },
        Qt::DirectConnection);
    // The player's answer, well after the signal as a decoder restart may take: the new decoder's input attached,
    // then the injector told. What is written before that is lost.
    QObject::connect(&session.injector, &InjectorAbstract::audioTrackChanged, &session.injector, [&] {
        QTimer::singleShot(1500, &session.injector, [&] {
            session.audio->attach();
            session.injector.decodersReady();
        });
    });
    ASSERT_TRUE(session.started());
    const quint16 french = soundOfLanguage(session.injector, "fra");
    ASSERT_NE(french, TrackInfo::NoPid) << "both languages are listed";
    ASSERT_NE(french, session.injector.currentAudioPid()) << "the first one plays first";

    // The decoders take a little at a time and show the newest picture they took.
    session.video->setRoom(4000);
    session.audio->setRoom(2000);
    QByteArray pictures;
    QByteArray sounds;
    qint64 first = -1;
    auto play = [&] {
        pictures += session.video->takeData();
        sounds += session.audio->takeData();
        const QList<qint64> shown = TestSupport::pesTimestamps(pictures.right(4000), 0xE0);
        if (!shown.isEmpty() && !changing) {
            session.screen.show(shown.last());
            if (first < 0)
                first = TestSupport::pesTimestamps(pictures, 0xE0).first();
        }
    };
    ASSERT_TRUE(waitFor(
        [&] {
            play();
            return first >= 0 && Timestamp33::difference(session.screen.lastPts(), first) >= 30 * 90000;
        },
        std::chrono::seconds(20)));
    const int soundsBefore = TestSupport::pesTimestamps(sounds, 0xC0).size();
    changing = true;
    ASSERT_TRUE(session.injector.setAudioTrack(french));
    ASSERT_TRUE(waitFor(
        [&] {
            play();
            return session.ends == 1 || session.terminated > 0;
        },
        std::chrono::seconds(30)));
    play();
    EXPECT_EQ(session.terminated, 0);
    EXPECT_EQ(changed, QList<int>{french});
    EXPECT_EQ(session.injector.currentAudioPid(), french);

    // The new sound: frames of the other rate, from the picture on screen to the end.
    const QList<qint64> heard = TestSupport::pesTimestamps(sounds, 0xC0);
    int from = -1;
    for (int i = std::max(1, soundsBefore); i + 1 < heard.size(); ++i) {
        if (Timestamp33::difference(heard.at(i + 1), heard.at(i)) == 3840) {
            from = i;
            break;
        }
    }
    ASSERT_GE(from, 0) << "the other language came";
    // From the start of the segment that holds the picture on screen.
    const qint64 lead = Timestamp33::difference(changedAt, heard.at(from));
    EXPECT_GE(lead, -3840) << "not after the picture on screen";
    EXPECT_LE(lead, 90000 + 3840) << "within a segment of the picture on screen";
    for (int i = from + 1; i < heard.size(); ++i)
        ASSERT_EQ(Timestamp33::difference(heard.at(i), heard.at(i - 1)), 3840) << "sound frame " << i;
    EXPECT_GT(Timestamp33::difference(heard.last(), first), (kLength - 1) * 90000) << "to the end";

    QList<qint64> decoding = TestSupport::pesTimestamps(pictures, 0xE0);
    EXPECT_EQ(decoding.size(), kLength * 25) << "every picture";
    std::sort(decoding.begin(), decoding.end());
    for (int i = 1; i < decoding.size(); ++i)
        ASSERT_EQ(Timestamp33::difference(decoding.at(i), decoding.at(i - 1)), 3600) << "picture " << i;
}

// A period of codecs that nothing here decodes, between periods of pictures and sound: the play ends as a failure
// that says why, after the first period, never as the end of the media.
TEST(InjectorDashPlay, APeriodOfNothingThatCanBePlayedIsNoEndOfTheMedia) {
    CapturingPipeline::install();
    TestSupport::PeriodShape unknown;
    unknown.unknownCodecs = true;
    PeriodsServed served({{}, unknown, {}});
    ASSERT_TRUE(served.ready);
    testing::internal::CaptureStderr();
    DashSession session(served.nginx->url("m.mpd"));
    const bool started = session.started();
    const bool over = waitFor([&] { return session.ends > 0 || session.terminated > 0; }, std::chrono::seconds(20));
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(started && over);
    EXPECT_EQ(session.ends, 0) << "not the end of the media";
    EXPECT_EQ(session.terminated, 1);
    EXPECT_NE(log.find("its period \"p1\" offers no pictures or sound of a codec that can be played"),
              std::string::npos);
    EXPECT_EQ(TestSupport::pesTimestamps(session.video->data(), 0xE0).size(), 50) << "the first period";
}

// Periods of pictures and sound, then sound alone, then both: a seek into the second goes on there with its sound
// alone, then the third period's pictures and sound come after a restart of the decoders, to one end.
TEST(InjectorDashPlay, ASeekIntoAPeriodOfAnotherLayoutPlaysItsOwnStreams) {
    CapturingPipeline::install();
    TestSupport::PeriodShape soundAlone;
    soundAlone.pictures = false;
    PeriodsServed served({{}, soundAlone, {}});
    ASSERT_TRUE(served.ready);
    // Decoders that take nothing until the seek: what they get is what the seek brings.
    DashSession session(served.nginx->url("m.mpd"), [](InjectorDASH& injector) {
        for (AbstractDecoderPipeline* pipeline : {injector.videoPipeline(), injector.audioPipeline()})
            static_cast<CapturingPipeline*>(pipeline)->setRoom(0);
    });
    ASSERT_TRUE(session.started());
    session.injector.updateSourceStream(3.0, kNotSet);
    ASSERT_TRUE(
        waitFor([&] { return session.finished.contains(InjectorCommand_UpdateSource); }, std::chrono::seconds(10)));
    EXPECT_EQ(session.injector.currentVideoPid(), TrackInfo::NoPid) << "the period has no pictures";
    EXPECT_TRUE(session.injector.videoTracks().isEmpty());
    EXPECT_EQ(session.injector.audioTracks().size(), 1);
    for (CapturingPipeline* pipeline : {session.video, session.audio}) {
        EXPECT_TRUE(pipeline->takeData().isEmpty());
        pipeline->setRoom(-1);
    }
    ASSERT_TRUE(session.playedToTheEnd());
    EXPECT_EQ(session.restarts, 1) << "into the third period";
    EXPECT_EQ(TestSupport::pesTimestamps(session.video->data(), 0xE0).size(), 50) << "the third period's pictures";
    // From the segment that holds 3 s, the second of the second period, to the end of the third: a frame of 1024
    // samples at 44.1 kHz is about 2090 ticks.
    const QList<qint64> sounds = TestSupport::pesTimestamps(session.audio->data(), 0xC0);
    EXPECT_NEAR(sounds.size(), 3 * 44100 / 1024, 6) << "three seconds of sound";
    EXPECT_EQ(session.ends, 1);
}

// Two languages, then a period of one sound track, then two languages again: the language chosen in the first
// period is heard again in the third. Told apart by their rates: a frame of 1024 samples is 3840 ticks at 24 kHz,
// about 2090 at 44.1 kHz.
TEST(InjectorDashPlay, TheLanguageChosenIsHeardAgainInAPeriodThatOffersIt) {
    CapturingPipeline::install();
    TestSupport::PeriodShape twoLanguages;
    twoLanguages.options = TestSupport::twoLanguages();
    PeriodsServed served({twoLanguages, {}, twoLanguages});
    ASSERT_TRUE(served.ready);
    DashSession session(served.nginx->url("m.mpd"), [](InjectorDASH& injector) {
        for (AbstractDecoderPipeline* pipeline : {injector.videoPipeline(), injector.audioPipeline()})
            static_cast<CapturingPipeline*>(pipeline)->setRoom(0);
    });
    QObject::connect(&session.injector, &InjectorAbstract::audioTrackChanged, &session.injector, [&] {
        session.audio->attach(); // the player's new audio decoder
        session.injector.decodersReady();
    });
    ASSERT_TRUE(session.started());
    const quint16 french = soundOfLanguage(session.injector, "fra");
    ASSERT_NE(french, TrackInfo::NoPid);
    ASSERT_TRUE(session.injector.setAudioTrack(french));
    ASSERT_TRUE(waitFor([&] { return session.injector.currentAudioPid() == french; }, std::chrono::seconds(10)));
    for (CapturingPipeline* pipeline : {session.video, session.audio})
        pipeline->setRoom(-1);
    ASSERT_TRUE(session.playedToTheEnd());
    const QList<qint64> heard = TestSupport::pesTimestamps(session.audio->data(), 0xC0);
    QList<qint64> steps;
    for (int i = 1; i < heard.size(); ++i)
        steps << Timestamp33::difference(heard.at(i), heard.at(i - 1));
    ASSERT_GT(steps.size(), 20);
    EXPECT_TRUE(steps.contains(2089) || steps.contains(2090)) << "the second period's one sound track";
    for (int i = steps.size() - 20; i < steps.size(); ++i)
        EXPECT_EQ(steps.at(i), 3840) << "the third period in the language chosen, step " << i;
    EXPECT_EQ(session.ends, 1);
}

// Two periods of the same streams: the decoders go on when the second one's time stamps follow on from the first's
// (the two halves of one presentation, the second from its third segment on), and restart on its clock when they
// begin again (each period made on its own).
TEST(InjectorDashPlay, TheDecodersRestartAtAPeriodOnlyWhenItsClockDoesNotFollowOn) {
    CapturingPipeline::install();
    constexpr int kHalf = TestSupport::kPeriodSeconds;
    QTemporaryDir halves;
    ASSERT_TRUE(makeDash(halves.path(), 2 * kHalf, {"-use_timeline", "0"}));
    const QByteArray whole = TestSupport::readFile(halves.filePath("m.mpd"));
    const int from = whole.indexOf("<Period");
    const int inside = whole.indexOf('>', from) + 1;
    const int to = whole.indexOf("</Period>");
    ASSERT_TRUE(from > 0 && inside > from && to > inside);
    const QByteArray sets = whole.mid(inside, to - inside);
    const QByteArray half = QByteArray::number(kHalf);
    const QByteArray later =
        QByteArray(sets).replace("startNumber=\"1\"", "startNumber=\"" + QByteArray::number(kHalf + 1) +
                                                          "\" presentationTimeOffset=\"" + half + "000000\"");
    const QByteArray mpd = whole.left(from) + "<Period id=\"a\" start=\"PT0S\" duration=\"PT" + half + "S\">" + sets +
                           "</Period><Period id=\"b\" start=\"PT" + half + "S\" duration=\"PT" + half + "S\">" + later +
                           whole.mid(to);
    ASSERT_TRUE(TestSupport::writeFile(halves.filePath("halves.mpd"), mpd));
    TestSupport::RudeServer server; // beside the nginx of the other presentation
    server.serveFiles(halves.path());
    PeriodsServed separate({{}, {}});
    ASSERT_TRUE(separate.ready);
    const struct {
        const char* name;
        QUrl url;
        int restarts;
    } rows[] = {
        {"following on", server.url("/halves.mpd"), 0},
        {"from zero again", separate.nginx->url("m.mpd"), 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        DashSession session(row.url);
        ASSERT_TRUE(session.started());
        ASSERT_TRUE(session.playedToTheEnd());
        EXPECT_EQ(session.restarts, row.restarts);
        EXPECT_EQ(TestSupport::pesTimestamps(session.video->data(), 0xE0).size(), 2 * 25 * kHalf);
    }
}

// At speed 2 through periods of pictures and sound, sound alone, other codecs and both again: each period's key
// frames, one a second, the decoders restarting for each period, and a period of sound alone passed by, to one end.
TEST(InjectorDashPlay, SpeedTwoGoesThroughPeriodsOfAnotherLayout) {
    CapturingPipeline::install();
    TestSupport::PeriodShape soundAlone;
    soundAlone.pictures = false;
    TestSupport::PeriodShape hevc;
    hevc.options = QStringList{"-c:v", "libx265", "-x265-params", "keyint=25:min-keyint=25:scenecut=0:log-level=error"};
    PeriodsServed served({{}, soundAlone, hevc, {}});
    ASSERT_TRUE(served.ready);
    // Decoders that take nothing until speed 2 is in force.
    DashSession session(served.nginx->url("m.mpd"), [](InjectorDASH& injector) {
        for (AbstractDecoderPipeline* pipeline : {injector.videoPipeline(), injector.audioPipeline()})
            static_cast<CapturingPipeline*>(pipeline)->setRoom(0);
    });
    ASSERT_TRUE(session.started());
    session.injector.updateSourceStream(0.0, 2.0);
    ASSERT_TRUE(
        waitFor([&] { return session.finished.contains(InjectorCommand_UpdateSource); }, std::chrono::seconds(10)));
    for (CapturingPipeline* pipeline : {session.video, session.audio}) {
        pipeline->takeData();
        pipeline->setRoom(-1);
    }
    ASSERT_TRUE(session.playedToTheEnd());
    EXPECT_EQ(session.restarts, 3);
    EXPECT_EQ(TestSupport::pesTimestamps(session.video->data(), 0xE0).size(), 3 * TestSupport::kPeriodSeconds);
    EXPECT_TRUE(TestSupport::pesTimestamps(session.audio->data(), 0xC0).isEmpty()) << "no sound at speed 2";
    EXPECT_EQ(session.ends, 1);
}
