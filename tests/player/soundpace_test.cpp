// Every sound codec the platform takes, on every path that carries it, played at the normal rate on the software
// decoders: the play lasts the media's length, its pictures are spread over it, and all its sound comes out.

#include "hls/nginxserver.h"
#include "kestrel/playertypes.h"
#include "platform/nexusplatform.h"
#include "player/playerimpl.h"
#include "support/media.h"
#include "support/wait.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <memory>

#include <nexus_sim.h>

using namespace Kestrel;
using namespace Kestrel::PlayerTypes;
namespace Support = Kestrel::TestSupport;

namespace {

constexpr int kSeconds = 3;
constexpr int kPicturesPerSecond = 25;
constexpr int kPictures = kSeconds * kPicturesPerSecond;
constexpr int kSampleRate = 48000;
// Together with the next constant and the sample rate, this turns the size of the sink's file into
// time: 48000 frames of 4 bytes make 192000 bytes a second, so 3 s of sound is 576000 bytes after
// the header.
constexpr int kWavHeaderBytes = 44;
constexpr int kStereoFrameBytes = 4;

// The values index kPathNames, so both lists must keep the same order; a path added here needs its
// name at the same place there.
enum Path { Mp4File, MkvFile, SoundOnlyMkv, TsFile, Mp4Http, TsHttp, Hls, Dash };

const char* const kPathNames[] = {"Mp4File", "MkvFile", "SoundOnlyMkv", "TsFile", "Mp4Http", "TsHttp", "Hls", "Dash"};

struct SoundCodec {
    const char* name;
    QStringList encode; // ffmpeg's options for the sound
    QList<Path> paths;  // the paths whose containers carry it
};

// These lists must stay above kCodecs: objects in one file are initialised in order of definition,
// and a codec copying a list not yet built would get no paths and so no tests.
const QList<Path> kEveryPath = {Mp4File, MkvFile, SoundOnlyMkv, TsFile, Mp4Http, TsHttp, Hls, Dash};
// Every path but Dash.
const QList<Path> kTransportStreamPaths = {Mp4File, MkvFile, SoundOnlyMkv, TsFile, Mp4Http, TsHttp, Hls};
const QList<Path> kMp4AndMatroska = {Mp4File, MkvFile, SoundOnlyMkv, Mp4Http};
const QList<Path> kMatroskaOnly = {MkvFile, SoundOnlyMkv};

const SoundCodec kCodecs[] = {
    {"Aac", {"-c:a", "aac", "-b:a", "128k"}, kEveryPath},
    {"Ac3", {"-c:a", "ac3", "-b:a", "192k"}, kEveryPath},
    {"Eac3", {"-c:a", "eac3", "-b:a", "192k"}, kEveryPath},
    {"Mp2", {"-c:a", "mp2", "-b:a", "192k"}, kTransportStreamPaths},
    {"Mp3", {"-c:a", "libmp3lame", "-b:a", "128k"}, kTransportStreamPaths},
    {"Vorbis", {"-c:a", "libvorbis"}, kMatroskaOnly},
    {"Flac", {"-c:a", "flac", "-strict", "-2"}, kMp4AndMatroska}, // FLAC in MP4 is new to ffmpeg
    {"Pcm", {"-c:a", "pcm_s16le"}, kMatroskaOnly},
};

// One test: an index into kCodecs, not a copy of the codec, and one of the paths that codec lists.
struct Row {
    int codec;
    Path path;
};

void PrintTo(const Row& row, std::ostream* out) {
    *out << kCodecs[row.codec].name << " on " << kPathNames[row.path];
}

// Pairs each codec with its own paths only, not with the full grid: 3 codecs on 8 paths, 2 on 7, 1
// on 4 and 2 on 2 give 46 tests.
std::vector<Row> rows() {
    std::vector<Row> all;
    for (int c = 0; c < int(sizeof kCodecs / sizeof kCodecs[0]); ++c)
        for (Path path : kCodecs[c].paths)
            all.push_back({c, path});
    return all;
}

// GoogleTest wants names that are unique and free of spaces, so this one is joined up, as in
// "AacOnMp4File", where PrintTo writes "Aac on Mp4File".
std::string rowName(const ::testing::TestParamInfo<Row>& info) {
    return std::string(kCodecs[info.param.codec].name) + "On" + kPathNames[info.param.path];
}

// Dash starts from an MP4 clip; Hls falls to the default with the two TS paths, so a new path is
// taken for MPEG-TS unless it gets a case.
QString container(Path path) {
    switch (path) {
    case Mp4File:
    case Mp4Http:
    case Dash:
        return QStringLiteral("mp4");
    case MkvFile:
    case SoundOnlyMkv:
        return QStringLiteral("matroska");
    default:
        return QStringLiteral("mpegts");
    }
}

/// The clip of `codec` in the container of `path`; empty when ffmpeg could not make it.
QString clip(const SoundCodec& codec, Path path) {
    QStringList args = Support::testSourceInputs(QStringLiteral("320x180"), kSeconds);
    // Mapping only the second input's sound leaves the video out, so this clip has no pictures to
    // pace the play by.
    if (path == SoundOnlyMkv)
        args << "-map"
             << "1:a";
    else
        args << Support::h264KeyFrameEachSecond();
    args << "-ar" << QString::number(kSampleRate) << codec.encode << "-f" << container(path);
    return Support::makeMedia(QStringLiteral("soundpace-%1-%2").arg(codec.name, container(path)), args);
}

/// What a play showed and when, measured on one clock.
struct Measured {
    QStringList events;
    int pictures = 0;
    qint64 firstPictureMs = -1;
    qint64 lastPictureMs = -1;
    qint64 playingMs = -1;
    qint64 endMs = -1;
    // Stamped when the wait loop looks, not when the picture was presented, so pictures that came
    // between two looks share one time.
    QList<qint64> pictureTimes; // when each picture counted was seen
};

class SoundPace : public ::testing::TestWithParam<Row> {
protected:
    void SetUp() override {
        ASSERT_TRUE(NexusPlatform::instance()->init(Gfx720));
        ASSERT_TRUE(dir.isValid());
    }
    void TearDown() override {
        // The sink is taken off while the platform is still up, so the next test does not write to
        // this one's file.
        NexusSim_SetAudioSink(NexusSim_Part_eAudioDac, nullptr);
        NexusPlatform::instance()->term();
    }

    /// Where the clip plays from on `path`: the file, or nginx serving it, cut into segments for HLS and DASH.
    bool request(const QString& media, Path path, PlayArgs* args) {
        // A local file needs no server, so `served` stays empty and `probe` keeps its default.
        if (path == Mp4File || path == MkvFile || path == SoundOnlyMkv || path == TsFile) {
            args->url = QUrl::fromLocalFile(media);
            return true;
        }
        const Support::Served how = path == Hls    ? Support::Served::Hls
                                    : path == Dash ? Support::Served::Dash
                                                   : Support::Served::Whole;
        served = Support::serveClip(media, how, dir.filePath(QStringLiteral("web")),
                                    path == Mp4Http ? QStringLiteral("clip.mp4") : QStringLiteral("clip.ts"));
        args->url = served.url;
        args->probe = served.probe;
        return served.nginx != nullptr;
    }

    // Runs one play to its first EndOfMedia or Error, or to the time limit of 24 s. On a time-out
    // endMs stays -1 and neither event is in the list, so the caller's check for EndOfMedia fails.
    Measured play(const PlayArgs& args) {
        Measured m;
        PlayerImpl engine;
        QElapsedTimer clock;
        QObject::connect(&engine, &PlayerImpl::event, &engine, [&](Event e, int) {
            m.events << eventName(e);
            // Only the first ending sets the time; later events are still listed, so an Error
            // after EndOfMedia is seen by the test.
            if ((e == Event_EndOfMedia || e == Event_Error) && m.endMs < 0)
                m.endMs = clock.elapsed();
        });
        QObject::connect(&engine, &PlayerImpl::stateChanged, &engine, [&](State s) {
            if (s == Playing && m.playingMs < 0)
                m.playingMs = clock.elapsed();
        });
        // The simulator's count is not reset here, so pictures are counted from this baseline.
        const unsigned before = NexusSim_PicturesPresented();
        clock.start();
        EXPECT_TRUE(engine.play(args));
        Support::waitFor(
            [&] {
                // New pictures are stamped before the end is tested, so those presented up to the
                // look that sees the end are counted too.
                const int shown = int(NexusSim_PicturesPresented() - before);
                while (m.pictureTimes.size() < shown)
                    m.pictureTimes << clock.elapsed();
                return m.endMs >= 0;
            },
            std::chrono::seconds(8 * kSeconds));
        engine.stop();
        m.pictures = int(m.pictureTimes.size());
        if (m.pictures > 0) {
            m.firstPictureMs = m.pictureTimes.first();
            m.lastPictureMs = m.pictureTimes.last();
        }
        return m;
    }

    QTemporaryDir dir;
    // Kept in the fixture so that what serves the clip outlives request() and lasts through the
    // play. Declared after `dir`, it is destroyed before the directory it serves from is removed.
    Support::ServedClip served;
};

TEST_P(SoundPace, PlaysInTheMediasTime) {
    const SoundCodec& codec = kCodecs[GetParam().codec];
    const Path path = GetParam().path;
    const QString media = clip(codec, path);
    ASSERT_FALSE(media.isEmpty());
    PlayArgs args;
    ASSERT_TRUE(request(media, path, &args));
    const QString wav = dir.filePath(QStringLiteral("sound.wav"));
    // Set before the play starts, so that the sound is captured from its beginning.
    NexusSim_SetAudioSink(NexusSim_Part_eAudioDac, wav.toUtf8().constData());

    const Measured m = play(args);

    ASSERT_TRUE(m.events.contains("EndOfMedia")) << m.events.join(' ').toStdString();
    EXPECT_FALSE(m.events.contains("Error"));
    const double mediaMs = kSeconds * 1000.0;
    // With no pictures to measure, the time runs from the Playing state to the end: between 2400
    // and 4500 ms for 3 s of media.
    if (path == SoundOnlyMkv) {
        ASSERT_GE(m.playingMs, 0);
        const double lasted = double(m.endMs - m.playingMs);
        EXPECT_GT(lasted, 0.8 * mediaMs);
        EXPECT_LT(lasted, 1.5 * mediaMs);
    } else {
        // One picture may be missing: 74 of 75 will do.
        EXPECT_GE(m.pictures, kPictures - 1);
        // From the first picture to the last, the pictures take their time, neither crawling nor poured out...
        const double span = double(m.lastPictureMs - m.firstPictureMs);
        // 75 pictures have 74 gaps of 40 ms between them, so the span should be near 2960 ms; 2368
        // to 4440 ms passes.
        const double pictureMs = mediaMs * (kPictures - 1) / kPictures;
        EXPECT_GT(span, 0.8 * pictureMs);
        EXPECT_LT(span, 1.5 * pictureMs);
        // ... and are spread over it: about half of them by half of that time.
        int byHalf = 0;
        for (qint64 at : m.pictureTimes)
            byHalf += at <= m.firstPictureMs + qint64(span / 2) ? 1 : 0;
        // With 75 pictures, 23 to 51 must come in the first half. This catches a burst followed by
        // a long wait for the last picture, whose span alone would look right.
        EXPECT_GT(byHalf, m.pictures * 3 / 10);
        EXPECT_LT(byHalf, m.pictures * 7 / 10);
    }
    // All the sound came out.
    const qint64 soundMs = (QFile(wav).size() - kWavHeaderBytes) / kStereoFrameBytes * 1000 / kSampleRate;
    // Between 2700 and 3300 ms of sound passes. A sink file that was never written has size 0,
    // which comes to 0 ms and fails here.
    EXPECT_GT(soundMs, 0.9 * mediaMs);
    EXPECT_LT(soundMs, 1.1 * mediaMs);
}

INSTANTIATE_TEST_SUITE_P(EveryCodecOnEveryPath, SoundPace, ::testing::ValuesIn(rows()), rowName);

} // namespace
