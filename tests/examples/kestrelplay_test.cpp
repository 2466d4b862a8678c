#include "support/board.h"
#include "support/media.h"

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

TEST(KestrelPlay, ExitCodesTellUsageFromFailure) {
    struct Row {
        const char* name;
        QStringList arguments;
        int exitCode;
    } rows[] = {
        {"no URL", {}, 2},
        {"unknown option", {"--bogus", "x.ts"}, 2},
        {"bad frame count", {"--frames", "none", "x.ts"}, 2},
        {"nothing to read", {"/nonexistent/clip.ts"}, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Outcome run = kestrelPlay(row.arguments);
        EXPECT_EQ(run.exitCode, row.exitCode);
        EXPECT_FALSE(run.err.isEmpty());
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
