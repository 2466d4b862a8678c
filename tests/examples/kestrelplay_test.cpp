#include "injectors/ts/tsbuilder.h"
#include "player/playerteletextcompanion.h"
#include "support/board.h"
#include "support/media.h"
#include "teletext/teletextbuilder.h"

#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using Kestrel::TestSupport::makeMedia;
using Kestrel::TestSupport::runTool;

namespace {

struct Outcome {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// An application takes the board down at its exit (the decoder modules unloaded): each run starts on a fresh board.
Outcome kestrelPlay(const QStringList& arguments) {
    Kestrel::TestSupport::BoardRoot::current()->restore();
    QProcess process;
    process.start(KESTREL_PLAY_BINARY, arguments);
    Outcome run;
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished();
        return run;
    }
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

QString clip() {
    return makeMedia("kestrel-play-h264-aac.ts",
                     {"-f", "lavfi", "-i", "testsrc=size=96x64:rate=25:duration=1", "-f", "lavfi", "-i",
                      "sine=duration=1", "-c:v", "libx264", "-c:a", "aac", "-f", "mpegts"});
}

} // namespace

TEST(KestrelPlay, WritesThePicturesOfTheReferenceDecoder) {
    const QString path = clip();
    ASSERT_FALSE(path.isEmpty());
    QTemporaryDir dir;
    const QString md5 = dir.filePath("shown.md5");
    const Outcome run = kestrelPlay({"--fast", "--video-md5", md5, path});
    ASSERT_EQ(run.exitCode, 0) << run.err.constData();
    QByteArray expected;
    for (const QByteArray& line :
         runTool("ffmpeg", {"-v", "error", "-i", path, "-map", "0:v", "-f", "framemd5", "-"}).split('\n')) {
        if (!line.isEmpty() && !line.startsWith('#'))
            expected += line.split(',').last().trimmed() + '\n';
    }
    QFile shown(md5);
    ASSERT_TRUE(shown.open(QIODevice::ReadOnly));
    EXPECT_EQ(shown.readAll(), expected);
    EXPECT_TRUE(run.err.contains("state Playing"));
    EXPECT_TRUE(run.err.contains("end of media"));
}

TEST(KestrelPlay, PicturesOnStdoutAndNothingElse) {
    const QString path = clip();
    ASSERT_FALSE(path.isEmpty());
    const Outcome run = kestrelPlay({"--fast", "--frames", "5", "--video-out", "-", path});
    ASSERT_EQ(run.exitCode, 0) << run.err.constData();
    EXPECT_TRUE(run.out.startsWith("YUV4MPEG2 "));
    EXPECT_GE(run.out.count("FRAME"), 5);
}

// The subtitles of a film are printed as they are shown, one line each with its time.
TEST(KestrelPlay, PrintsTheSubtitlesAsTheyAreShown) {
    QTemporaryDir dir;
    const QString cues = dir.filePath("cues.srt");
    QFile file(cues);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("1\n00:00:00,200 --> 00:00:00,800\nfrom the start\n\n2\n00:00:01,200 --> 00:00:01,800\nlater on\n");
    file.close();
    const QString film = dir.filePath("film.mkv");
    ASSERT_FALSE(runTool("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=96x64:rate=25:duration=2", "-i",
                                    cues, "-c:v", "libx264", "-c:s", "srt", film})
                     .isNull());
    const Outcome run = kestrelPlay({"--subtitles", film});
    ASSERT_EQ(run.exitCode, 0) << run.err.constData();
    QStringList printed;
    for (const QByteArray& line : run.err.split('\n')) {
        if (line.startsWith("subtitle ") && line.contains(" s: "))
            printed << QString::fromUtf8(line.mid(line.indexOf(" s: ") + 4));
    }
    EXPECT_EQ(printed.join('|').toStdString(), "from the start|later on");
}

namespace {

struct Cue {
    double at; ///< seconds from the stream's first time stamp
    const char* text;
};

// A capture of a broadcast whose pictures and sound carry nothing: its programme lists a video and a sound stream,
// and only its teletext comes. Subtitle page 150 shows `cues` as a broadcaster sends them: an empty page that clears
// the one before, then the page with the text; another magazine's pages run beside them.
QByteArray teletextOnlyCapture(const QVector<Cue>& cues) {
    using namespace TeletextBuilder;
    constexpr std::uint16_t kPmtPid = 0x100, kVideoPid = 0x101, kAudioPid = 0x102, kTeletextPid = 0x103;
    constexpr unsigned kSubtitleControl = 0x01 | 0x02 | 0x04; // C4 erase, C5 newsflash, C6 subtitle: boxed text
    constexpr long long kFirstPts = 900000;
    constexpr double kClearBefore = 0.2; // seconds
    const QVector<TsBuilder::Stream> streams = {
        {0x1B, kVideoPid, {}},
        {0x04, kAudioPid, {}},
        {0x06, kTeletextPid, TsBuilder::descriptor(0x56, QByteArray("eng\x11\x50", 5))}};
    std::uint8_t patCc = 0, pmtCc = 0, teletextCc = 0;
    QByteArray ts = TsBuilder::packets(0, TsBuilder::pat({{1, kPmtPid}}), patCc, true) +
                    TsBuilder::packets(kPmtPid, TsBuilder::pmt(1, kVideoPid, streams), pmtCc, true);
    auto packet = [&](const QVector<QByteArray>& units, double at) {
        const long long pts = kFirstPts + (long long)(at * 90000);
        ts += TsBuilder::packets(kTeletextPid, pes(units, pts), teletextCc, false);
    };
    // The stream's clock starts with the index of magazine 2.
    packet({unit(2, 0, header(0x00, 0, "index"))}, 0.0);
    packet({unit(2, 0, header(0x01, 0, "index"))}, 0.1);
    for (const Cue& cue : cues) {
        packet({unit(1, 0, header(0x50, kSubtitleControl, ""))}, cue.at - kClearBefore);
        packet({unit(1, 0, header(0x50, kSubtitleControl, "")),
                unit(1, 22, row(QByteArray("\x0B\x0B") + cue.text + "\x0A\x0A"))},
               cue.at);
    }
    packet({unit(1, 0, header(0x50, kSubtitleControl, ""))}, cues.last().at + 0.5);
    // Then a burst of magazine 2, more than the teletext queue holds, read at once behind the cues.
    for (int i = 0; i < 2 * Kestrel::PlayerTeletextCompanion::kMaxQueuedPes; ++i)
        packet({unit(2, 0, header(0x02, 0, "index"))}, cues.last().at + 0.6 + i * 0.0005);
    return ts;
}

} // namespace

// A stream whose only content is teletext shows its subtitle page in the page's time, and ends as played.
TEST(KestrelPlay, PrintsTeletextOfAStreamWithoutPictureOrSound) {
    const QVector<Cue> cues = {{0.6, "first words"}, {1.4, "second words"}, {2.2, "last words"}};
    QTemporaryDir dir;
    const QString path = dir.filePath("teletext.ts");
    ASSERT_TRUE(Kestrel::TestSupport::writeFile(path, teletextOnlyCapture(cues)));
    const Outcome run = kestrelPlay({"--teletext", path});
    EXPECT_EQ(run.exitCode, 0) << run.err.constData();
    EXPECT_TRUE(run.err.contains("teletext: following page 150")) << run.err.constData();
    QStringList printed;
    QList<double> times;
    for (const QByteArray& line : run.err.split('\n')) {
        if (!line.startsWith("teletext ") || !line.contains(" s: "))
            continue;
        times << line.mid(9, line.indexOf(" s: ") - 9).toDouble();
        printed << QString::fromUtf8(line.mid(line.indexOf(" s: ") + 4));
    }
    ASSERT_EQ(printed.join('|').toStdString(), "first words|second words|last words") << run.err.constData();
    // Each in its time: not before its stamp, and before the next one's.
    for (int i = 0; i < cues.size(); ++i) {
        EXPECT_GE(times[i], cues[i].at - 0.05) << cues[i].text;
        EXPECT_LT(times[i], i + 1 < cues.size() ? cues[i + 1].at : cues[i].at + 1.0) << cues[i].text;
    }
    // Without the teletext nothing is shown: the play fails, and says why.
    const Outcome unwatched = kestrelPlay({path});
    EXPECT_EQ(unwatched.exitCode, 1);
    EXPECT_TRUE(unwatched.err.contains("its picture and sound streams carried no data")) << unwatched.err.constData();
}

TEST(KestrelPlay, ExitCodesTellUsageFromFailure) {
    struct Row {
        const char* name;
        QStringList arguments;
        int exitCode;
        const char* says = ""; ///< the reason, where it is the media's
    } rows[] = {
        {"no URL", {}, 2},
        {"unknown option", {"--bogus", "x.ts"}, 2},
        {"bad frame count", {"--frames", "none", "x.ts"}, 2},
        {"nothing to read", {"/nonexistent/clip.ts"}, 1},
        {"codecs no decoder takes",
         {makeMedia("kestrel-play-vp9.webm", {"-f", "lavfi", "-i", "testsrc=size=96x64:rate=25:duration=1", "-c:v",
                                              "libvpx-vp9", "-f", "webm"})},
         1,
         "vp9 (video)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Outcome run = kestrelPlay(row.arguments);
        EXPECT_EQ(run.exitCode, row.exitCode);
        EXPECT_FALSE(run.err.isEmpty());
        EXPECT_TRUE(run.err.contains(row.says)) << run.err.constData();
    }
}

// An application that returns from main while the player still holds its decoders: the library's exit handler
// takes everything down without a crash.
TEST(MinimalApplication, PlaysToTheEndAndExitsCleanly) {
    const QString path = clip();
    ASSERT_FALSE(path.isEmpty());
    Kestrel::TestSupport::BoardRoot::current()->restore();
    QProcess process;
    process.start(KESTREL_MINIMAL_BINARY, {path});
    ASSERT_TRUE(process.waitForFinished(60000));
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 0);
    const QByteArray err = process.readAllStandardError();
    EXPECT_FALSE(err.contains("Terminating application")) << err.right(2000).constData();
    EXPECT_TRUE(err.contains("state 3")) << "it played";
}
