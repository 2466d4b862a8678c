// Through the player on the software decoders: damaged and missing segments, what is whole is shown, in order, and
// the segment after a damaged one is read from its own start; a seek back while playing.
#include "hls/nginxserver.h"
#include "platform/nexusplatform.h"
#include "support/capturingpipeline.h"
#include "support/media.h"
#include "support/recordedplay.h"
#include "support/rudeserver.h"
#include "support/wait.h"
#include "tests/dash/dashsession.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <nexus_sim.h>

#include <functional>
#include <string>
#include <vector>

using namespace Kestrel;
using Kestrel::TestSupport::cutInHalf;
using Kestrel::TestSupport::kPeriodSeconds;
using Kestrel::TestSupport::makePeriods;
using Kestrel::TestSupport::PeriodShape;
using Kestrel::TestSupport::RudeServer;
using Kestrel::TestSupport::scrambledMovieHeader;
using Kestrel::TestSupport::waitFor;

namespace {

constexpr int kSeconds = 4;
constexpr int kPerSegment = 25;

/// A presentation of `kSeconds` one-second segments, without B-frames, so that a picture whose sample is whole
/// decodes whatever follows it.
struct Presentation {
    Presentation(const QStringList& options = {}) {
        ready = TestSupport::makeDash(dir.path(), kSeconds, QStringList{"-bf", "0"} + options);
        if (!ready)
            return;
        // The pictures as ffmpeg decodes the whole presentation.
        const QString joined = dir.filePath("whole-video.mp4");
        if (options.contains("-single_file")) {
            QFile::copy(dir.filePath("m-stream0.mp4"), joined);
        } else {
            QByteArray whole = TestSupport::readFile(dir.filePath("init-stream0.m4s"));
            for (int n = 1; n <= kSeconds; ++n)
                whole += segment(0, n);
            TestSupport::writeFile(joined, whole);
        }
        expected = TestSupport::md5Column(
            TestSupport::runTool("ffmpeg", {"-v", "error", "-i", joined, "-map", "0:v", "-f", "framemd5", "-"}));
        ready = expected.size() == kSeconds * kPerSegment;
        server.serveFiles(dir.path());
    }
    static QByteArray name(int stream, int number) {
        return "/chunk-stream" + QByteArray::number(stream) + "-" + QByteArray::number(number).rightJustified(5, '0') +
               ".m4s";
    }
    QByteArray segment(int stream, int number) const {
        return TestSupport::readFile(dir.path() + QString::fromLatin1(name(stream, number)));
    }
    /// The presentation made live: it grows by a segment a second, then ends with the whole.
    void goLive() {
        const QString full = QString::fromUtf8(TestSupport::readFile(dir.filePath("m.mpd")));
        liveClock.start();
        server.set("/m.mpd", std::function<RudeServer::Reply()>([this, full] {
                       const int listed = 1 + int(liveClock.elapsed() / 1000);
                       return RudeServer::Reply{200, TestSupport::liveMpd(full, listed, kSeconds), {}};
                   }));
    }
    QUrl url() const {
        QUrl u = server.url("/m.mpd");
        u.setScheme(QStringLiteral("dash"));
        return u;
    }

    QTemporaryDir dir;
    QElapsedTimer liveClock; // before the server, whose thread reads it
    RudeServer server;       // serves every connection at once: a stalled reply holds no other
    QStringList expected;
    bool ready = false;
};

/// The bytes of `segment` with the payload of its `nth` box of `type` (from 1; a movie fragment box by default)
/// turned to noise.
QByteArray scrambledMoof(QByteArray segment, int nth = 1, const char* type = "moof") {
    int at = -1;
    for (int i = 0; i < nth; ++i)
        at = segment.indexOf(type, at + 1);
    if (at < 4)
        return {};
    const int size = int(quint8(segment[at - 4])) << 24 | int(quint8(segment[at - 3])) << 16 |
                     int(quint8(segment[at - 2])) << 8 | int(quint8(segment[at - 1]));
    for (int i = at + 4; i < at - 4 + size && i < segment.size(); ++i)
        segment[i] = char(segment[i] ^ 0x5A);
    return segment;
}

std::string text(const QStringList& pictures) {
    return pictures.join(' ').toStdString();
}

struct Outcome {
    QStringList shown;
    bool error = false;
    bool end = false;
    qint64 ms = 0; ///< from the play to its end
};

/// Plays `url` to its end; the analogue output's sound goes to the WAV file `sound` when one is given.
Outcome play(const QUrl& url, const QString& sound = {}) {
    TestSupport::CapturingPipeline::uninstall(); // the platform's decoders
    Outcome outcome;
    if (!NexusPlatform::instance()->init(Gfx720))
        return outcome;
    if (!sound.isEmpty())
        NexusSim_SetAudioSink(NexusSim_Part_eAudioDac, sound.toUtf8().constData());
    TestSupport::ShownPictures pictures;
    TestSupport::RecordingEngine player;
    PlayerTypes::PlayArgs args;
    args.url = url;
    QElapsedTimer clock;
    clock.start();
    if (!player.engine.play(args))
        return outcome;
    waitFor([&] { return player.ended(); }, std::chrono::seconds(30));
    outcome.ms = clock.elapsed();
    outcome.error = player.saw(PlayerTypes::Event_Error);
    outcome.end = player.saw(PlayerTypes::Event_EndOfMedia);
    player.engine.stop();
    if (!sound.isEmpty())
        NexusSim_SetAudioSink(NexusSim_Part_eAudioDac, nullptr);
    outcome.shown = pictures.take();
    return outcome;
}

/// Where the top-level box `type` of `file` begins, and its size; -1 when it has none.
std::pair<int, int> topBox(const QByteArray& file, const char* type) {
    for (int at = 0; at + 8 <= file.size();) {
        const int size = int(quint8(file[at])) << 24 | int(quint8(file[at + 1])) << 16 |
                         int(quint8(file[at + 2])) << 8 | int(quint8(file[at + 3]));
        if (file.mid(at + 4, 4) == type)
            return {at, size};
        if (size < 8)
            break;
        at += size;
    }
    return {-1, 0};
}

/// `seconds` of pictures and sound in two fragmented files, each indexed by one segment index, and m.mpd naming
/// them by their index and initialization ranges alone (an on-demand presentation of one file a track).
bool makeIndexedFiles(const QString& dir, int seconds) {
    const QString length = QString::number(seconds);
    const QStringList flags{"-movflags", "+frag_keyframe+empty_moov+default_base_moof+global_sidx", "-f", "mp4"};
    const QDir at(dir);
    if (TestSupport::runTool("ffmpeg",
                             TestSupport::ffmpegQuiet() +
                                 QStringList{"-f", "lavfi", "-i", "testsrc=size=96x64:rate=25:duration=" + length} +
                                 TestSupport::h264KeyFrameEachSecond() + flags + QStringList{at.filePath("v.mp4")})
            .isNull() ||
        TestSupport::runTool("ffmpeg", TestSupport::ffmpegQuiet() +
                                           QStringList{"-f", "lavfi", "-i", "sine=duration=" + length, "-c:a", "aac",
                                                       "-frag_duration", "1000000"} +
                                           flags + QStringList{at.filePath("a.mp4")})
            .isNull())
        return false;
    QByteArray representations;
    for (const char* track : {"v", "a"}) {
        const QByteArray file = TestSupport::readFile(at.filePath(QString::fromLatin1(track) + ".mp4"));
        const auto moov = topBox(file, "moov");
        const auto sidx = topBox(file, "sidx");
        if (moov.first < 0 || sidx.first < 0)
            return false;
        const bool video = track[0] == 'v';
        representations +=
            QByteArray("<AdaptationSet mimeType=\"") + (video ? "video" : "audio") + "/mp4\"><Representation id=\"" +
            track + "\" bandwidth=\"100000\" codecs=\"" + (video ? "avc1.64000b" : "mp4a.40.2") + "\"><BaseURL>" +
            track + ".mp4</BaseURL><SegmentBase indexRange=\"" + QByteArray::number(sidx.first) + "-" +
            QByteArray::number(sidx.first + sidx.second - 1) + "\"><Initialization range=\"0-" +
            QByteArray::number(moov.first + moov.second - 1) + "\"/></SegmentBase></Representation></AdaptationSet>\n";
    }
    return TestSupport::writeFile(at.filePath("m.mpd"),
                                  "<?xml version=\"1.0\"?>\n<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" "
                                  "type=\"static\" mediaPresentationDuration=\"PT" +
                                      length.toUtf8() + "S\" minBufferTime=\"PT2S\"><Period>\n" + representations +
                                      "</Period></MPD>\n");
}

/// Seconds of stereo 16-bit sound in the WAV file at `path`, at the rate its header gives.
double secondsOfSound(const QString& path) {
    const QByteArray wav = TestSupport::readFile(path);
    if (wav.size() <= 44)
        return 0.0;
    const quint32 rate =
        quint8(wav[24]) | quint8(wav[25]) << 8 | quint8(wav[26]) << 16 | quint32(quint8(wav[27])) << 24;
    return rate ? double(wav.size() - 44) / (rate * 4.0) : 0.0;
}

/// A segment damaged on its server: the `number`th (from 1) of `stream` (0 pictures, 1 sound), or the one file of
/// the pictures when `options` make one.
struct DamagedSegment {
    const char* name;
    QStringList options;
    int stream;
    int number;
    std::function<RudeServer::Reply(const QByteArray&)> damage;
    bool live = false; ///< the presentation grows a segment a second, then ends
};

const std::vector<DamagedSegment>& damagedSegments() {
    auto half = [](const QByteArray& body) { return RudeServer::Reply{200, body.left(body.size() / 2), {}}; };
    auto cut = [](const QByteArray& body) {
        RudeServer::Reply reply{200, body, {}};
        reply.cutAt = body.size() / 2;
        return reply;
    };
    auto scrambled = [](const QByteArray& body) { return RudeServer::Reply{200, scrambledMoof(body), {}}; };
    auto secondScrambled = [](const QByteArray& body) { return RudeServer::Reply{200, scrambledMoof(body, 2), {}}; };
    auto indexScrambled = [](const QByteArray& body) {
        return RudeServer::Reply{200, scrambledMoof(body, 1, "sidx"), {}};
    };
    // The first track run of the second fragment names a first sample larger than the segment holds.
    auto oversized = [](QByteArray body) {
        const int trun = body.indexOf("trun", body.indexOf("moof", body.indexOf("moof") + 1));
        if (trun < 0)
            return RudeServer::Reply{200, {}, {}};
        const int flags = quint8(body[trun + 6]) << 8 | quint8(body[trun + 7]);
        // After the count: the data offset, the first sample's flags, then its duration and size, when present.
        const int size = trun + 12 + (flags & 0x001 ? 4 : 0) + (flags & 0x004 ? 4 : 0) + (flags & 0x100 ? 4 : 0);
        if (flags & 0x200)
            body[size] = char(0x7F);
        return RudeServer::Reply{200, flags & 0x200 ? body : QByteArray(), {}};
    };
    auto empty = [](const QByteArray&) { return RudeServer::Reply{200, {}, {}}; };
    // Every try stalls half way, for longer than the tries of a segment last.
    auto stalled = [](const QByteArray& body) { return RudeServer::Reply{200, body, {}, int(body.size() / 2), 9000}; };
    auto html = [](const QByteArray&) {
        return RudeServer::Reply{200, "<html><body>Service temporarily unavailable</body></html>\n",
                                 "Content-Type: text/html\r\n"};
    };
    const QStringList list{"-use_template", "0", "-use_timeline", "0"};
    const QStringList oneFile{"-single_file", "1"};
    static const std::vector<DamagedSegment> rows = {
        {"SecondPictureSegmentHalfServed", {}, 0, 2, half},
        {"SecondPictureSegmentCutForGood", {}, 0, 2, cut},
        {"SecondPictureSegmentsFragmentHeaderScrambled", {}, 0, 2, scrambled},
        {"FirstPictureSegmentHalfServed", {}, 0, 1, half},
        {"SecondSoundSegmentHalfServed", {}, 1, 2, half},
        {"SegmentListSecondPictureSegmentHalfServed", list, 0, 2, half},
        {"SegmentListSecondPictureSegmentsFragmentHeaderScrambled", list, 0, 2, scrambled},
        {"OneIndexedFileItsSecondPictureFragmentsHeaderScrambled", oneFile, 0, 2, secondScrambled},
        {"LiveSecondPictureSegmentHalfServed", {}, 0, 2, half, true},
        {"LiveSecondPictureSegmentsFragmentHeaderScrambled", {}, 0, 2, scrambled, true},
        {"LiveSecondSoundSegmentCutForGood", {}, 1, 2, cut, true},
        {"FirstPictureSegmentAnHtmlPageWith200", {}, 0, 1, html},
        {"FirstSoundSegmentEmpty", {}, 1, 1, empty},
        {"LiveFirstPictureSegmentsFragmentHeaderScrambled", {}, 0, 1, scrambled, true},
        {"SecondPictureSegmentStallsHalfWayForGood", {}, 0, 2, stalled},
        {"OneIndexedFileItsSegmentIndexScrambledNothingLost", oneFile, 0, 2, indexScrambled},
        {"OneIndexedFileItsSecondFragmentNamingMoreDataThanItHolds", oneFile, 0, 2, oversized},
        {"LiveSecondSoundSegmentStallsHalfWayForGood", {}, 1, 2, stalled, true},
        {"LiveSecondPictureSegmentStallsHalfWayForGood", {}, 0, 2, stalled, true},
    };
    return rows;
}

/// One damaged segment a test: each plays in real time for several seconds.
class InjectorDashPlayerDamage : public ::testing::TestWithParam<std::size_t> {};

} // namespace

// A segment cut short (its body shorter than its boxes say, or its connection closed for good before the end), with
// its fragment header scrambled, or whose transfer stalls half way for good, in either track, before or after the
// first picture: the segments before it and every one after it are shown whole, and of the damaged one only pictures
// it holds whole, from its start; after a stall the play goes on at its pace to the end.
TEST_P(InjectorDashPlayerDamage, TheSegmentAfterADamagedOneIsShownWhole) {
    const DamagedSegment& row = damagedSegments()[GetParam()];
    Presentation presentation(row.options);
    ASSERT_TRUE(presentation.ready);
    if (row.options.contains("-single_file")) {
        presentation.server.set("/m-stream0.mp4",
                                row.damage(TestSupport::readFile(presentation.dir.filePath("m-stream0.mp4"))));
    } else {
        const QByteArray path = Presentation::name(row.stream, row.number);
        presentation.server.set(path, row.damage(presentation.segment(row.stream, row.number)));
    }
    if (row.live)
        presentation.goLive();
    const Outcome outcome = play(presentation.url());
    EXPECT_TRUE(outcome.end) << "the media plays to its end";
    EXPECT_FALSE(outcome.error);
    const QStringList& expected = presentation.expected;
    const QStringList& shown = outcome.shown;
    // Picture damage: the whole segments around it; sound damage: every picture.
    const int damagedFrom = row.stream == 0 ? (row.number - 1) * kPerSegment : expected.size();
    const int after = row.stream == 0 ? expected.size() - row.number * kPerSegment : 0;
    ASSERT_GE(shown.size(), damagedFrom + after) << shown.size() << " pictures shown";
    EXPECT_EQ(text(shown.mid(0, damagedFrom)), text(expected.mid(0, damagedFrom))) << "before the damage";
    EXPECT_EQ(text(shown.mid(shown.size() - after)), text(expected.mid(expected.size() - after))) << "after the damage";
    const QStringList middle = shown.mid(damagedFrom, shown.size() - damagedFrom - after);
    EXPECT_EQ(text(middle), text(expected.mid(damagedFrom, middle.size()))) << "of the damaged segment, from its start";
}

INSTANTIATE_TEST_SUITE_P(Segments, InjectorDashPlayerDamage, ::testing::Range<std::size_t>(0, damagedSegments().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return std::string(damagedSegments()[info.param].name);
                         });

// An initialization segment that comes whole from its server but cannot be read (cut, its movie header scrambled),
// on demand and live, with no other representation of its kind: the other kind of track plays alone to the end;
// only when neither can be read does the play end, in the Error event, at once.
TEST(InjectorDashPlayer, AnInitializationSegmentThatCannotBeReadLeavesTheOtherTrackPlaying) {
    struct Row {
        const char* name;
        bool pictures; ///< the pictures' initialization segment is damaged
        bool sound;    ///< the sound's
        std::function<QByteArray(const QByteArray&)> damage;
        bool live = false;
    };
    const Row rows[] = {
        {"pictures' cut in half", true, false, cutInHalf},
        {"sound's movie header scrambled", false, true, scrambledMovieHeader},
        {"live, pictures' movie header scrambled", true, false, scrambledMovieHeader, true},
        {"live, sound's cut in half", false, true, cutInHalf, true},
        {"both cut in half", true, true, cutInHalf},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Presentation presentation;
        ASSERT_TRUE(presentation.ready);
        for (const int stream : {0, 1}) {
            if (stream == 0 ? row.pictures : row.sound) {
                const QByteArray name = "/init-stream" + QByteArray::number(stream) + ".m4s";
                presentation.server.set(
                    name, row.damage(TestSupport::readFile(presentation.dir.path() + QString::fromLatin1(name))));
            }
        }
        if (row.live)
            presentation.goLive();
        const QString wav = presentation.dir.filePath("sound.wav");
        const Outcome outcome = play(presentation.url(), wav);
        const double sound = secondsOfSound(wav);
        if (row.pictures && row.sound) {
            EXPECT_TRUE(outcome.error);
            EXPECT_FALSE(outcome.end);
            EXPECT_LT(outcome.ms, 5000) << "ms to the error";
            EXPECT_TRUE(outcome.shown.isEmpty());
            continue;
        }
        EXPECT_TRUE(outcome.end) << "the media plays to its end";
        EXPECT_FALSE(outcome.error);
        EXPECT_EQ(text(outcome.shown), text(row.pictures ? QStringList() : presentation.expected))
            << outcome.shown.size() << " pictures shown";
        if (row.sound)
            EXPECT_EQ(sound, 0.0) << "seconds of sound";
        else
            EXPECT_GT(sound, kSeconds - 0.3) << "seconds of sound";
    }
}

// A picture segment missing for good (404 after its tries) is passed over: in the middle the play shows every
// other picture and reaches its end; as the last segment, the pictures before it are shown and the play ends in the
// Error event, since the media did not end there.
TEST(InjectorDashPlayer, AMissingSegmentIsPassedOverAndOnlyTheLastOneEndsThePlayInError) {
    struct Row {
        const char* name;
        int segment;
        bool endOfMedia;
    };
    const Row rows[] = {{"in the middle", 3, true}, {"the last", kSeconds, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Presentation presentation;
        ASSERT_TRUE(presentation.ready);
        presentation.server.set(Presentation::name(0, row.segment), RudeServer::Reply{404, "gone", {}});
        const Outcome outcome = play(presentation.url());
        EXPECT_EQ(outcome.end, row.endOfMedia);
        EXPECT_EQ(outcome.error, !row.endOfMedia);
        QStringList expected = presentation.expected;
        expected.erase(expected.begin() + (row.segment - 1) * kPerSegment,
                       expected.begin() + row.segment * kPerSegment);
        EXPECT_EQ(text(outcome.shown), text(expected)) << outcome.shown.size() << " pictures shown";
    }
}

// A seek back while playing, then one ahead, inside one indexed file as over every form of segment addressing: the
// play goes on from the key frame at or before each position, to the end.
TEST(InjectorDashPlayer, SeeksWhilePlayingGoOnFromThePosition) {
    struct Row {
        const char* name;
        bool indexed;
        QStringList options;
    };
    const Row rows[] = {
        {"one indexed file a track", true, {}},
        {"template and timeline", false, {}},
        {"numbered template", false, {"-use_timeline", "0"}},
        {"segment list", false, {"-use_template", "0", "-use_timeline", "0"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QTemporaryDir dir;
        ASSERT_TRUE(row.indexed ? makeIndexedFiles(dir.path(), 10)
                                : TestSupport::makeDash(dir.path(), 10, row.options));
        RudeServer server;
        server.serveFiles(dir.path());
        TestSupport::CapturingPipeline::uninstall();
        ASSERT_TRUE(NexusPlatform::instance()->init(Gfx720));
        TestSupport::RecordingEngine player;
        PlayerTypes::PlayArgs args;
        QUrl url = server.url("/m.mpd");
        url.setScheme(QStringLiteral("dash"));
        args.url = url;
        ASSERT_TRUE(player.engine.play(args));
        ASSERT_TRUE(waitFor([&] { return player.engine.position() >= 5.0; }, std::chrono::seconds(20)));
        struct Seek {
            double to;
            double from;
            double before;
        };
        int seeks = 0;
        for (const Seek seek : {Seek{2.5, 2.0, 4.0}, Seek{7.5, 7.0, 9.0}}) {
            SCOPED_TRACE(seek.to);
            ASSERT_TRUE(player.engine.setPosition(seek.to));
            ++seeks;
            EXPECT_TRUE(waitFor([&] { return player.events.count(PlayerTypes::Event_PositionAdjusted) >= seeks; },
                                std::chrono::seconds(10)));
            EXPECT_TRUE(waitFor(
                [&] {
                    const double at = player.engine.position();
                    return at >= seek.from - 0.1 && at < seek.before;
                },
                std::chrono::seconds(10)))
                << player.engine.position();
            EXPECT_TRUE(waitFor([&] { return player.engine.position() >= seek.to + 0.5; }, std::chrono::seconds(10)))
                << "the play goes on from there: " << player.engine.position();
        }
        EXPECT_TRUE(waitFor([&] { return player.ended(); }, std::chrono::seconds(20)));
        EXPECT_TRUE(player.saw(PlayerTypes::Event_EndOfMedia));
        EXPECT_FALSE(player.saw(PlayerTypes::Event_Error));
        player.engine.stop();
    }
}

// Periods whose layout of tracks differs from the one before: sound alone or pictures alone between periods of
// both, other codecs of both, another picture size with a second language, subtitles that come and go. The
// presentation plays through to its end: every picture of the periods that have them, as ffmpeg decodes them, and
// the sound of every period that has it.
TEST(InjectorDashPlayer, PeriodsOfAnotherLayoutPlayOneAfterTheOther) {
    const QStringList hevcAndMp3{"-c:v",         "libx265",
                                 "-x265-params", "keyint=25:min-keyint=25:scenecut=0:bframes=0:log-level=error",
                                 "-c:a",         "libmp3lame"};
    PeriodShape both;
    PeriodShape soundAlone;
    soundAlone.pictures = false;
    PeriodShape picturesAlone;
    picturesAlone.sound = false;
    PeriodShape otherCodecs;
    otherCodecs.options = hevcAndMp3;
    PeriodShape largerWithTwoLanguages;
    largerWithTwoLanguages.options = TestSupport::twoLanguages();
    largerWithTwoLanguages.size = QStringLiteral("160x96");
    PeriodShape withSubtitles;
    withSubtitles.subtitles = true;
    struct Row {
        const char* name;
        std::vector<PeriodShape> periods;
        int periodsOfSound;
    };
    const Row rows[] = {
        {"sound alone between", {both, soundAlone, both}, 3},
        {"pictures alone between", {both, picturesAlone, both}, 2},
        {"other codecs between", {both, otherCodecs, both}, 3},
        {"another size and a second language between", {both, largerWithTwoLanguages, both}, 3},
        {"subtitles between", {both, withSubtitles, both}, 3},
        {"sound alone first", {soundAlone, both}, 2},
        {"sound alone last", {both, soundAlone}, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QTemporaryDir dir;
        QStringList expected;
        ASSERT_TRUE(makePeriods(dir.path(), row.periods, &expected));
        TestSupport::Nginx nginx(dir.path());
        ASSERT_TRUE(nginx.ready);
        TestSupport::CapturingPipeline::uninstall();
        ASSERT_TRUE(NexusPlatform::instance()->init(Gfx720));
        const QString wav = dir.filePath("sound.wav");
        NexusSim_SetAudioSink(NexusSim_Part_eAudioDac, wav.toUtf8().constData());
        TestSupport::ShownPictures pictures;
        TestSupport::RecordingEngine player;
        PlayerTypes::PlayArgs args;
        args.url = nginx.url("m.mpd");
        ASSERT_TRUE(player.engine.play(args));
        // The position moves on while the decoders play out one period and restart on the next.
        double position = 0.0;
        QElapsedTimer still;
        qint64 longestStill = 0;
        waitFor(
            [&] {
                const double now = player.engine.position();
                if (now != position || !still.isValid())
                    still.start();
                if (position > 0.0)
                    longestStill = qMax(longestStill, still.elapsed());
                position = now;
                return player.ended();
            },
            std::chrono::seconds(30));
        EXPECT_TRUE(player.saw(PlayerTypes::Event_EndOfMedia));
        EXPECT_FALSE(player.saw(PlayerTypes::Event_Error));
        player.engine.stop();
        NexusSim_SetAudioSink(NexusSim_Part_eAudioDac, nullptr);
        const QStringList shown = pictures.take();
        EXPECT_EQ(text(shown), text(expected)) << shown.size() << " of " << expected.size() << " pictures shown";
        // The decoders restart once they played out what they hold: nothing of the sound is lost.
        const double sound = secondsOfSound(wav);
        EXPECT_GT(sound, kPeriodSeconds * row.periodsOfSound - 0.2) << "seconds of sound";
        EXPECT_LT(sound, kPeriodSeconds * row.periodsOfSound + 0.3) << "seconds of sound";
        EXPECT_GT(position, kPeriodSeconds * int(row.periods.size()) - 0.5) << "the position goes on across periods";
        EXPECT_LT(longestStill, 1000) << "ms the position stood still";
        NexusPlatform::instance()->term();
    }
}

// A representation of one file whose segment index cannot be read, addressed by its index range alone: the index is
// passed over and the fragments after it are read one after another, every picture shown, to the end.
TEST(InjectorDashPlayer, AOneFileRepresentationWhoseIndexIsDamagedPlaysWhole) {
    QTemporaryDir dir;
    ASSERT_TRUE(makeIndexedFiles(dir.path(), 4));
    const QString file = QDir(dir.path()).filePath("v.mp4");
    const QStringList expected = TestSupport::md5Column(
        TestSupport::runTool("ffmpeg", {"-v", "error", "-i", file, "-map", "0:v", "-f", "framemd5", "-"}));
    ASSERT_EQ(expected.size(), 100);
    RudeServer server;
    server.serveFiles(dir.path());
    server.set("/v.mp4", scrambledMoof(TestSupport::readFile(file), 1, "sidx"));
    QUrl url = server.url("/m.mpd");
    url.setScheme(QStringLiteral("dash"));
    const Outcome outcome = play(url);
    EXPECT_TRUE(outcome.end);
    EXPECT_FALSE(outcome.error);
    EXPECT_EQ(text(outcome.shown), text(expected)) << outcome.shown.size() << " pictures shown";
}

/// The big-endian number of `bytes` bytes at `at` of `data`.
quint64 bigEndian(const QByteArray& data, int at, int bytes) {
    quint64 value = 0;
    for (int i = 0; i < bytes; ++i)
        value = value << 8 | quint8(data[at + i]);
    return value;
}

/// `segment` with the decoding time of each of its fragments `seconds` later, on the track's `timescale`.
QByteArray later(QByteArray segment, quint64 seconds, quint64 timescale) {
    for (int at = segment.indexOf("tfdt"); at >= 0; at = segment.indexOf("tfdt", at + 4)) {
        const int bytes = segment.at(at + 4) == 1 ? 8 : 4;
        quint64 time = bigEndian(segment, at + 8, bytes) + seconds * timescale;
        for (int i = bytes - 1; i >= 0; --i, time >>= 8)
            segment[at + 8 + i] = char(time & 0xFF);
    }
    return segment;
}

// Media times above 2^32 ticks of 90 kHz (a presentation whose fragments' times count from 50,000 s, as a live one
// counting from 1970 has them in half of its days): the decoders' 32-bit stamps are completed to the media's 33, so
// the position runs from the start to the end and the level read ahead is seen, rather than 47,722 s off and none.
TEST(InjectorDashPlayer, MediaTimesAboveTheStampsThirtySecondBitKeepThePositionAndTheLevel) {
    constexpr quint64 kLater = 50000;
    Presentation presentation({"-use_timeline", "0"});
    ASSERT_TRUE(presentation.ready);
    for (int stream = 0; stream < 2; ++stream) {
        const QByteArray init =
            TestSupport::readFile(presentation.dir.filePath(QStringLiteral("init-stream%1.m4s").arg(stream)));
        const int mdhd = init.indexOf("mdhd");
        ASSERT_GT(mdhd, 0);
        const quint64 timescale = bigEndian(init, mdhd + 8 + (init[mdhd + 4] == 1 ? 16 : 8), 4);
        for (int number = 1;; ++number) {
            const QString path = presentation.dir.path() + QString::fromLatin1(Presentation::name(stream, number));
            const QByteArray segment = TestSupport::readFile(path);
            if (segment.isEmpty())
                break;
            ASSERT_TRUE(TestSupport::writeFile(path, later(segment, kLater, timescale)));
        }
    }
    presentation.server.serveFiles(presentation.dir.path());
    TestSupport::CapturingPipeline::uninstall();
    ASSERT_TRUE(NexusPlatform::instance()->init(Gfx720));
    TestSupport::ShownPictures pictures;
    TestSupport::RecordingEngine player;
    PlayerTypes::PlayArgs args;
    args.url = presentation.url();
    ASSERT_TRUE(player.engine.play(args));
    double lowest = 1e12, highest = -1e12, level = 0.0;
    waitFor(
        [&] {
            if (player.saw(PlayerTypes::Event_DecodingStarted)) {
                const double at = player.engine.position();
                lowest = qMin(lowest, at);
                highest = qMax(highest, at);
                StreamStatistics statistics;
                if (player.engine.statistics(statistics))
                    level = qMax(level, statistics.bufferDuration);
            }
            return player.ended();
        },
        std::chrono::seconds(30));
    EXPECT_TRUE(player.saw(PlayerTypes::Event_EndOfMedia));
    player.engine.stop();
    EXPECT_EQ(text(pictures.take()), text(presentation.expected));
    EXPECT_GE(lowest, -0.2);
    EXPECT_LE(highest, kSeconds + 0.3);
    EXPECT_GE(highest, kSeconds - 0.5);
    EXPECT_GT(level, 0.5) << "seconds read ahead of the picture shown";
}
