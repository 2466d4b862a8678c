// Subtitle files added beside the media, and the subtitle streams of the media itself, kept as cues by time.
#include "ffmpeg/injectorffmpeg.h"
#include "support/capturingpipeline.h"
#include "support/media.h"
#include "support/wait.h"

#include <QFile>

extern "C" {
#include <libavcodec/packet.h>
}
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace Kestrel;
using namespace std::chrono_literals;

namespace {

// Cue one runs from 0 to 800 ms, cue two from 1500 to 1900 ms, so the tests expect the times {0,
// 1500} and the durations 800 and 400. A start of 0 is a case of its own: it is a valid time and
// must not be read as "no time".
const QByteArray kCues = "1\n00:00:00,000 --> 00:00:00,800\nfrom the very start\n\n"
                         "2\n00:00:01,500 --> 00:00:01,900\nlater\n";

// Keys the cues by their start in milliseconds, so a test can compare all times at once with
// keys() and fetch one cue by its time.
SubtitlePackets byTime(const QList<SubtitlePacket>& packets) {
    SubtitlePackets map;
    for (const SubtitlePacket& packet : packets)
        map.insert(packet.time, packet);
    return map;
}

class FfmpegSubtitles : public ::testing::Test {
protected:
    // The pipelines must be installed before a test body makes its injector. A failed ASSERT here
    // keeps the body from running.
    void SetUp() override {
        TestSupport::CapturingPipeline::install();
        ASSERT_TRUE(dir.isValid());
    }

    // The file is closed when `file` goes out of scope, so the returned full path can be opened at
    // once. EXPECT is used because a fatal assertion cannot stand in a function that returns a
    // value.
    QString writeFile(const QString& name, const QByteArray& content) {
        QFile file(dir.filePath(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        return file.fileName();
    }

    /// Starts `path` with decoders that take everything; true once the tracks are announced.
    bool start(InjectorFFMPEG& injector, const QString& path) {
        // Connected before start(), so the signal cannot be missed. With the injector as context,
        // the lambda runs in the injector's thread and the connection ends with it.
        QObject::connect(&injector, &InjectorAbstract::aboutToStart, &injector, [&injector] {
            // The cast is unchecked: it holds as long as both pipelines are the CapturingPipeline
            // objects installed in SetUp. Both are attached before the injector hears that the
            // decoders are ready.
            for (AbstractDecoderPipeline* pipeline : {injector.videoPipeline(), injector.audioPipeline()})
                static_cast<TestSupport::CapturingPipeline*>(pipeline)->attach();
            injector.decodersReady();
        });
        // Keeps the latest value, so a later `false` would clear the flag again.
        QObject::connect(&injector, &InjectorAbstract::endOfMediaReached, &injector,
                         [this](unsigned, bool reached) { ended = reached; });
        // False either when start() refuses at once or when Working is not reached within ten
        // seconds.
        return injector.start(QUrl::fromLocalFile(path), 0.0, 0xFFFF, 0xFFFF) &&
               TestSupport::waitFor([&] { return injector.currentState() == InjectorAbstract::Working; }, 10s);
    }

    QTemporaryDir dir;
    bool ended = false;
};

} // namespace

TEST_F(FfmpegSubtitles, FilesGetTheirOwnTracksOnceAndKeepTheCueAtZero) {
    // The film holds video alone, so the subtitle tracks seen below can come from the added files
    // only.
    const QString film =
        TestSupport::makeMedia("ff-subs-film.mkv", {"-f", "lavfi", "-i", "testsrc=size=96x64:rate=25:duration=2",
                                                    "-c:v", "libx264", "-f", "matroska"});
    ASSERT_FALSE(film.isEmpty());
    const QString first = writeFile("first.srt", kCues);
    const QString second = writeFile("second.srt", kCues);
    InjectorFFMPEG injector;
    ASSERT_TRUE(start(injector, film));

    // The first added file is expected under track id 57007, the next one under 57008.
    ASSERT_TRUE(injector.addSource(QUrl::fromLocalFile(first), 0.0, CodecClass_Subtitles));
    ASSERT_TRUE(injector.subtitlesTracks().contains(57007));
    const TrackInfo track = injector.subtitlesTracks().value(57007);
    EXPECT_EQ(track.externalResource, first);
    EXPECT_EQ(track.codecType, CodecType_Subtitles_SRT);
    const SubtitlePackets cues = byTime(injector.storedSubtitlePackets(57007));
    EXPECT_EQ(cues.keys(), (QList<quint64>{0, 1500}));
    EXPECT_EQ(cues.value(0).duration, 800u);
    // Cues from a file are marked `keep`; those of the media's own stream are not, as the last
    // test checks.
    EXPECT_TRUE(cues.value(0).keep);

    // The content equals that of first.srt and is still accepted: a source counts as a repeat by
    // its location, not by its bytes.
    EXPECT_TRUE(injector.addSource(QUrl::fromLocalFile(second), 0.0, CodecClass_Subtitles));
    EXPECT_TRUE(injector.subtitlesTracks().contains(57008));
    // Refused, and nothing changes: the same file again, another scheme, a file that is not there, not subtitles.
    const QUrl refused[] = {QUrl::fromLocalFile(first), QUrl("http://127.0.0.2/first.srt"),
                            QUrl::fromLocalFile(dir.filePath("missing.srt")),
                            QUrl::fromLocalFile(writeFile("noise.srt", QByteArray(400, '\x01')))};
    for (const QUrl& url : refused)
        EXPECT_FALSE(injector.addSource(url, 0.0, CodecClass_Subtitles)) << url.toString().toStdString();
    EXPECT_EQ(injector.subtitlesTracks().keys(), (QList<quint16>{57007, 57008}));
    // The files' cues survive the end of the media and a flush.
    EXPECT_TRUE(TestSupport::waitFor([&] { return ended; }, 10s));
    injector.flushBuffers();
    EXPECT_EQ(injector.storedSubtitlePackets(57008).size(), 2);
    injector.stop();
}

// A SubRip block without its time line is left out; its text is not glued to the cue before it.
TEST_F(FfmpegSubtitles, AnUntimedSubRipBlockIsLeftOut) {
    const QString film =
        TestSupport::makeMedia("ff-subs-film.mkv", {"-f", "lavfi", "-i", "testsrc=size=96x64:rate=25:duration=2",
                                                    "-c:v", "libx264", "-f", "matroska"});
    ASSERT_FALSE(film.isEmpty());
    // The second block has a number and text but no time line. Line ends are CRLF here, unlike in
    // kCues.
    const QString untimed = writeFile("untimed.srt", "1\r\n00:00:00,000 --> 00:00:00,800\r\nfirst\r\n\r\n"
                                                     "2\r\nno time here\r\n\r\n"
                                                     "3\r\n00:00:01,500 --> 00:00:01,900\r\nlater\r\n");
    InjectorFFMPEG injector;
    ASSERT_TRUE(start(injector, film));
    ASSERT_TRUE(injector.addSource(QUrl::fromLocalFile(untimed), 0.0, CodecClass_Subtitles));
    const SubtitlePackets cues = byTime(injector.storedSubtitlePackets(57007));
    ASSERT_EQ(cues.keys(), (QList<quint64>{0, 1500}));
    const AVPacket* first = cues.value(0).packet.data();
    ASSERT_TRUE(first);
    // trimmed() cuts white space at the two ends only, so text glued on from the untimed block
    // would still fail the comparison.
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(first->data), first->size).trimmed(), QByteArray("first"));
    injector.stop();
}

TEST_F(FfmpegSubtitles, TheMediasOwnSubtitleStreamIsKeptByTime) {
    const QString cues = writeFile("muxed.srt", kCues);
    // The order of the -map options puts the video at stream 0 and the subtitles at stream 1, the
    // id used below.
    const QString film = TestSupport::makeMedia(
        "ff-subs-muxed.mkv", {"-f", "lavfi", "-i", "testsrc=size=96x64:rate=25:duration=2", "-i", cues, "-map", "0:v",
                              "-map", "1:s", "-c:v", "libx264", "-c:s", "srt", "-f", "matroska"});
    ASSERT_FALSE(film.isEmpty());
    InjectorFFMPEG injector;
    ASSERT_TRUE(start(injector, film));
    ASSERT_TRUE(injector.subtitlesTracks().contains(1));
    EXPECT_FALSE(injector.subtitlesTracks().value(1).external);
    // Cues of the media's own stream arrive as the film is read, so the whole film must pass
    // first. Those of an added file are there as soon as addSource() returns.
    ASSERT_TRUE(TestSupport::waitFor([&] { return ended; }, 10s));
    const SubtitlePackets stored = byTime(injector.storedSubtitlePackets(1));
    EXPECT_EQ(stored.keys(), (QList<quint64>{0, 1500}));
    const SubtitlePacket later = stored.value(1500);
    ASSERT_TRUE(later.packet);
    // Compared untrimmed: the payload is the bare text, without number, time line or line end.
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(later.packet->data), later.packet->size), QByteArray("later"));
    EXPECT_EQ(later.duration, 400u);
    EXPECT_FALSE(later.keep);
    injector.stop();
}
