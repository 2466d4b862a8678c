/*
 * Drives an IndexBuilder with local files and with a scripted HTTP server, and checks both what it
 * reports and what it caches. A test queues URLs with buildIndex, the outcomes arrive through the
 * IndexBuilderEvents callbacks in a Results object, and the test polls that object with waitFor
 * before it asks getIndex for the blob. Each builder is given its delegate before its first URL,
 * so no outcome can be missed. The stop flag and the Results are handed over by address and must
 * outlive the builder.
 */
#include "ffmpeg/ffmpegcontext.h"
#include "ffmpeg/indexbuilder.h"
#include "sources/scriptedserver.h"
#include "support/media.h"
#include "support/scopedsetting.h"
#include "support/wait.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <mutex>

using namespace Kestrel;
using TestSupport::makeMedia;
using TestSupport::waitFor;

namespace {

/// Records every result the builder reports, on whatever thread.
class Results : public IndexBuilderEvents {
public:
    void buildDone(const QUrl& url) override { add(true, url); }
    void buildFailed(const QUrl& url) override { add(false, url); }

    // Takes the lock because waitFor polls this while the callbacks may be appending from another
    // thread.
    int size() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_results.size();
    }
    // Returns a copy made under the lock, so a caller can index or compare it while more results
    // arrive.
    QList<QPair<bool, QUrl>> all() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_results;
    }

private:
    // Keeps the order of arrival, which the tests compare with the order of the buildIndex calls.
    void add(bool done, const QUrl& url) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_results.append({done, url});
    }
    // Mutable so that the const readers can lock it too.
    mutable std::mutex m_mutex;
    QList<QPair<bool, QUrl>> m_results;
};

// Makes twenty seconds of tone. Callers check for an empty path or empty contents before they rely
// on the file.
QString mp3() {
    return makeMedia("index.mp3",
                     {"-f", "lavfi", "-i", "sine=duration=20", "-c:a", "libmp3lame", "-b:a", "64k", "-f", "mp3"});
}

// Content-Length is the exact body size, so the client can tell where the body ends without the
// connection closing.
QByteArray httpReply(const QByteArray& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\nContent-Length: " + QByteArray::number(body.size()) +
           "\r\n\r\n" + body;
}

/// A builder whose results are recorded.
struct RecordedBuilder {
    RecordedBuilder() { builder.delegate(&results); }
    /// Builds `url` and waits for its one result; false when none came in time.
    bool build(const QUrl& url, const QString& user = QString(), const QString& password = QString()) {
        // Use a RecordedBuilder for one build only: on a second call the first result already
        // satisfies the condition below, and the wait would return before the new build had
        // finished.
        builder.buildIndex(url, user, password);
        return waitFor([&] { return results.size() == 1; });
    }
    // Members are destroyed in reverse order, so the builder goes first, while the flag and the
    // results whose addresses it holds still exist. Keep it declared last.
    std::atomic<bool> abort{false};
    Results results;
    IndexBuilder builder{&abort};
};

} // namespace

TEST(PacketIndexBuilder, BuildsTheIndexOfALocalFileAndCachesIt) {
    const QString path = mp3();
    ASSERT_FALSE(path.isEmpty());
    const QUrl url = QUrl::fromLocalFile(path);
    std::atomic<bool> abort{false};
    Results results;
    IndexBlob blob;
    {
        IndexBuilder builder(&abort);
        builder.delegate(&results);
        // Nothing is cached before the first build, so the blob fetched below can only come from
        // buildIndex.
        EXPECT_TRUE(builder.getIndex(url).isEmpty());
        builder.buildIndex(url);
        builder.buildIndex(url); // built twice: the second replaces the first
        // Each call reports its own result even for the same URL, so the test waits for two.
        // Stopping at one would let the second build change the cache during the checks.
        ASSERT_TRUE(waitFor([&] { return results.size() == 2; }));
        EXPECT_EQ(results.all(), (QList<QPair<bool, QUrl>>{{true, url}, {true, url}}));
        blob = builder.getIndex(url);
        // One extra character in the path must miss, so the lookup goes by the whole URL.
        EXPECT_TRUE(builder.getIndex(QUrl::fromLocalFile(path + "x")).isEmpty());
    }
    // The blob outlives the builder and carries FFmpeg's records.
    ASSERT_FALSE(blob.isEmpty());
    // 20 s at the sine source's default 44100 Hz and 1152 samples a frame is about 766 MP3 frames.
    // A bound of 100 shows that the input was read well past its start without fixing an exact
    // count.
    ASSERT_GT(blob.entriesCount(), 100);
    // The blob holds raw bytes, so this must hold before they are read as an array of AVIndexEntry
    // below.
    ASSERT_GE(blob.entries()->size(), blob.entriesCount() * int(sizeof(AVIndexEntry)));
    const auto* entries = reinterpret_cast<const AVIndexEntry*>(blob.entries()->constData());
    // Starts at 1 because each entry is compared with the one before it. Equal positions fail too,
    // so a record stored twice is caught.
    for (int i = 1; i < blob.entriesCount(); ++i)
        ASSERT_GT(entries[i].pos, entries[i - 1].pos) << i;

    // Another context of the same input learns the whole index at once.
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    FFMPEGContext context(&file, &abort);
    ASSERT_GE(context.initialize(), 0);
    // The entries point into the blob's bytes, so the blob has to stay alive until this call
    // returns.
    context.updateIndexEntries(entries, blob.entriesCount());
    EXPECT_EQ(context.indexEntriesCount(), blob.entriesCount());
}

// Queues all five inputs before it waits, so a failed build must not keep the worker from taking
// the next one.
TEST(PacketIndexBuilder, InputsThatGiveNoIndexFail) {
    QTemporaryDir dir;
    const QString junk = dir.filePath("junk.mp3");
    QFile file(junk);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // An MPEG audio frame header begins with eleven set bits. A run of 0x5A never has them, so
    // nothing in this file can pass for a frame despite its name.
    file.write(QByteArray(4096, '\x5A'));
    // Closing flushes the bytes, so the builder finds the full 4096 when it opens the path.
    file.close();
    // Unlike the junk this is real media, yet it has to count as a failure because the build
    // yields no index for it.
    const QString ts = makeMedia("noindex.ts", {"-f", "lavfi", "-i", "sine=duration=2", "-c:a", "mp2", "-f", "mpegts"});
    ASSERT_FALSE(ts.isEmpty());

    const QList<QUrl> urls = {QUrl("https://127.0.0.1:1/a.mp3"), QUrl("ftp://127.0.0.1/a.mp3"),
                              QUrl::fromLocalFile(dir.filePath("missing.mp3")), QUrl::fromLocalFile(junk),
                              QUrl::fromLocalFile(ts)};
    std::atomic<bool> abort{false};
    Results results;
    IndexBuilder builder(&abort);
    builder.delegate(&results);
    // Capturing starts before the first URL is queued, as the worker may log as soon as it has
    // one.
    testing::internal::CaptureStderr();
    for (const QUrl& url : urls)
        builder.buildIndex(url);
    ASSERT_TRUE(waitFor([&] { return results.size() == urls.size(); }));
    // Read only after the last result is in, otherwise messages of builds still running could be
    // lost.
    const std::string log = testing::internal::GetCapturedStderr();
    for (int i = 0; i < urls.size(); ++i) {
        // Results have to come in the order the URLs were queued, one for each.
        EXPECT_EQ(results.all()[i], qMakePair(false, urls[i]));
        EXPECT_TRUE(builder.getIndex(urls[i]).isEmpty());
    }
    EXPECT_NE(log.find("Failed to create source for url \"https://127.0.0.1:1/a.mp3\""), std::string::npos) << log;
    EXPECT_NE(log.find("Context initialization failed for url"), std::string::npos);
}

TEST(PacketIndexBuilder, ReadsOverHttpWithItsOwnUserAgent) {
    const QByteArray body = TestSupport::readFile(mp3());
    ASSERT_FALSE(body.isEmpty());
    // The handler uses the body by reference, so the body is declared before the server and
    // outlives it.
    TestSupport::ScriptedServer server([&](TestSupport::ScriptedServer::Connection& c, const QByteArray&, int) {
        c.send(httpReply(body));
        c.waitForPeerClose(5000);
    });
    const QUrl url(QString::fromLatin1(server.url("/audio.mp3")));
    RecordedBuilder b;
    ASSERT_TRUE(b.build(url));
    EXPECT_TRUE(b.results.all().first().first);
    EXPECT_FALSE(b.builder.getIndex(url).isEmpty());
    ASSERT_FALSE(server.requests().isEmpty());
    // The line ending is part of the match, so a longer value such as a name followed by a version
    // would fail.
    EXPECT_TRUE(server.requests().first().contains("User-Agent: ZP\r\n")) << server.requests().first().constData();
}

TEST(PacketIndexBuilder, AStopDuringABuildReportsFailureAndCachesNothing) {
    const QByteArray body = TestSupport::readFile(mp3());
    // Atomic because the server's handler sets it while the test polls it.
    std::atomic<bool> sent{false};
    TestSupport::ScriptedServer server([&](TestSupport::ScriptedServer::Connection& c, const QByteArray&, int) {
        // Half the body, then nothing more: the read-through waits in the middle of the input.
        c.send(httpReply(body).left(body.size() / 2));
        sent = true;
        c.waitForPeerClose(20000);
    });
    const QUrl url(QString::fromLatin1(server.url("/slow.mp3")));
    // The test never sets this flag: the stop comes from destroying the builder at the end of the
    // block.
    std::atomic<bool> abort{false};
    Results results;
    {
        IndexBuilder builder(&abort);
        builder.delegate(&results);
        builder.buildIndex(url);
        // Without this wait the builder could be destroyed before the worker took the task, and
        // then there might be no result to check.
        ASSERT_TRUE(waitFor([&] { return sent.load(); }));
    }
    // Checked without waiting, so the failure must have been reported by the time the builder's
    // destructor returned.
    EXPECT_EQ(results.all(), (QList<QPair<bool, QUrl>>{{false, url}}));
}

TEST(PacketIndexBuilder, StopFlagsEndTheWorker) {
    {
        // Without a stop flag the worker ends at once and handles nothing.
        Results results;
        IndexBuilder builder(nullptr);
        builder.delegate(&results);
        builder.buildIndex(QUrl::fromLocalFile(mp3()));
        // This wait is meant to run out. No result within 300 ms stands for a task that is not
        // handled, so a passing run spends the full time here and again below.
        EXPECT_FALSE(waitFor([&] { return results.size() > 0; }, std::chrono::milliseconds(300)));
    }
    {
        // The owner's flag is seen when the worker next wakes: the task queued then is not handled.
        std::atomic<bool> abort{false};
        Results results;
        IndexBuilder builder(&abort);
        builder.delegate(&results);
        // Set before the task is queued, because queueing wakes the worker. The other way round,
        // it could start the build before it saw the flag.
        abort = true;
        builder.buildIndex(QUrl::fromLocalFile(mp3()));
        EXPECT_FALSE(waitFor([&] { return results.size() > 0; }, std::chrono::milliseconds(300)));
    }
}

// The builder's requests belong to the media's play: a server that asks for credentials gets the play's.
TEST(PacketIndexBuilder, AnswersAServerThatAsksForCredentials) {
    const QByteArray body = TestSupport::readFile(mp3());
    ASSERT_FALSE(body.isEmpty());
    // Basic credentials are the user and password joined by a colon, in Base64. The line ending
    // makes the whole value count.
    const QByteArray expected = "Authorization: Basic " + QByteArray("viewer:secret").toBase64() + "\r\n";
    TestSupport::ScriptedServer server([&](TestSupport::ScriptedServer::Connection& c, const QByteArray& request, int) {
        // Each request is judged by itself, so any later request that leaves out the credentials
        // is refused and counted below.
        if (request.contains(expected))
            c.send(httpReply(body));
        else
            c.send("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"media\"\r\nContent-Length: 0\r\n\r\n");
        c.waitForPeerClose(5000);
    });
    const QUrl url(QString::fromLatin1(server.url("/audio.mp3")));
    RecordedBuilder b;
    ASSERT_TRUE(b.build(url, QStringLiteral("viewer"), QStringLiteral("secret")));
    EXPECT_TRUE(b.results.all().first().first);
    EXPECT_FALSE(b.builder.getIndex(url).isEmpty());
    int refused = 0;
    // Counts the requests without the expected header. One refused and two answered give 1, while
    // a client that forgot the credentials between requests would give more.
    for (const QByteArray& request : server.requests())
        refused += request.contains(expected) ? 0 : 1;
    EXPECT_EQ(refused, 1); // the first asks without, as clients do, and learns the scheme
}

// A server that takes the connection and never answers is asked again a bounded number of times, then the build fails.
TEST(PacketIndexBuilder, AServerThatNeverAnswersIsGivenUp) {
    // Both settings are in place before the builder exists. If three requests each wait the full
    // 300 ms, that is about 0.9 s plus any pause between attempts.
    TestSupport::ScopedSetting timeout(QStringLiteral("player.http.connection_timeout_msec"), 300);
    TestSupport::ScopedSetting attempts(QStringLiteral("http.reconnect.attempts"), 2);
    TestSupport::ScriptedServer server(
        [](TestSupport::ScriptedServer::Connection& c, const QByteArray&, int) { c.waitForPeerClose(10000); });
    RecordedBuilder b;
    // True here only means that a result arrived in time. Whether it was a failure is checked
    // next.
    ASSERT_TRUE(b.build(QUrl(QString::fromLatin1(server.url("/audio.mp3"))))); // before, it asked until stopped
    EXPECT_FALSE(b.results.all().first().first);
    EXPECT_LE(server.requests().size(), 3); // the first request and two more
}
