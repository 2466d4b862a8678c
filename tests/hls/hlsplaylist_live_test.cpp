// A live presentation from ffmpeg's muxer in real time, served by nginx and followed through the refresh thread:
// every segment is fetched once and in order, all its bytes reach the reader, and refreshes keep their spacing.
#include "hls/hlscollection.h"

#include "hlsplaylist_fixtures.h"
#include "nginxserver.h"
#include "support/media.h"
#include "support/privatenetwork.h"
#include "support/wait.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

using namespace Kestrel;
using namespace Kestrel::TestSupport;

TEST(HlsLive, EverySegmentOnceInOrderWithSpacedRefreshes) {
    if (!inPrivateNetwork())
        GTEST_SKIP() << "no private network";
    setenv("no_proxy", "*", 1);
    QTemporaryDir media;
    Nginx nginx(media.path());
    ASSERT_TRUE(nginx.ready) << "nginx did not start";
    QProcess ffmpeg;
    ffmpeg.start("ffmpeg", ffmpegHlsArgs(7, 1, {"-hls_list_size", "4", "-hls_flags", "delete_segments"},
                                         media.filePath("live.m3u8"), true));
    ASSERT_TRUE(ffmpeg.waitForStarted());
    ASSERT_TRUE(waitFor([&] { return readFile(media.filePath("live.m3u8")).count("#EXTINF") >= 2; }));

    const QUrl url = nginx.url("live.m3u8");
    HlsCollection collection(nullptr, url, url, "agent", false);
    ASSERT_TRUE(collection.open(static_cast<UriSource*>(nullptr)));
    HlsFile* file = collection.getPlaylists(0).value(0);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->isLiveStream());
    collection.setActivePlaylist(0, false);
    file->setPosition(0, HlsFile::Nearest); // from the oldest listed segment
    // At the live edge the file reports its end until a refresh brings more; only an ended playlist ends the read.
    QByteArray read;
    char buffer[65536];
    QElapsedTimer clock;
    clock.start();
    while (!(file->atEnd() && !file->isLiveStream()) && clock.elapsed() < 20000) {
        const qint64 n = file->read(buffer, sizeof buffer);
        if (n > 0)
            read.append(buffer, int(n));
        else if (!file->waitForReadyRead(50))
            QThread::msleep(10);
    }
    EXPECT_FALSE(file->isLiveStream());
    EXPECT_TRUE(file->atEnd());
    ffmpeg.waitForFinished(10000);

    const QRegularExpression segment(QStringLiteral("^/live(\\d+)\\.ts$"));
    QList<int> fetched;
    qint64 segmentBytes = 0;
    QList<double> refreshTimes;
    for (const QStringList& entry : nginx.log()) {
        ASSERT_GE(entry.size(), 6);
        const auto match = segment.match(entry[2]);
        if (match.hasMatch()) {
            EXPECT_EQ(entry[4], "200");
            fetched << match.captured(1).toInt();
            segmentBytes += entry[5].toLongLong();
        } else if (entry[2] == "/live.m3u8") {
            refreshTimes << entry[0].toDouble();
        }
    }
    ASSERT_GE(fetched.size(), 5);
    for (int i = 1; i < fetched.size(); ++i)
        EXPECT_EQ(fetched[i], fetched[i - 1] + 1) << "segment order"; // each once, none skipped
    EXPECT_EQ(read.size(), segmentBytes);
    for (int i = 2; i < refreshTimes.size(); ++i) // the first two are the opening and the variant's load
        EXPECT_GE(refreshTimes[i] - refreshTimes[i - 1], 0.4) << "refresh " << i;
}
