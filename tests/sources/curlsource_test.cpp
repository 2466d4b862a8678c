/*
 * Drives CurlSource against scripted HTTP servers and checks the bytes its reader gets, the
 * requests the server saw and the end state. Each test writes the server's replies as a handler,
 * opens a source, waits for the connection and then mostly reads through readToEnd. The count of
 * requests is the usual evidence of whether a seek, a failure or an abort led to a new transfer.
 * Bodies come mainly from patternBytes, where the offset decides the content, so that data from a
 * wrong position shows up.
 */
#include "sources/curlsource.h"

#include "scriptedserver.h"
#include "support/privatenetwork.h"
#include "support/wait.h"

#include <QAuthenticator>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <atomic>
#include <gtest/gtest.h>

#include <unistd.h>

using namespace Kestrel;
using namespace Kestrel::TestSupport;

namespace {

// The consumer loop of the segment readers: wait, read, until the end.
QByteArray readToEnd(CurlSource& source, qint64 limit = -1) {
    QByteArray out;
    // A wait that fails also ends the loop, so a source that stalls gives a short result instead
    // of a hang.
    while (!source.atEnd() && (limit < 0 || out.size() < limit)) {
        if (!source.waitForReadyRead(5000))
            break;
        // The last read is cut so that the position ends exactly at the limit: with 100000 and
        // 98304 bytes read, it asks for 1696.
        out += source.read(limit < 0 ? 32768 : std::min<qint64>(32768, limit - out.size()));
    }
    return out;
}

// A ranged handler that also honours "bytes=a-b".
ScriptedServer::Handler rangeServer() {
    return [](ScriptedServer::Connection& c, const QByteArray& request, int) {
        const QRegularExpression range(QStringLiteral("Range: bytes=(\\d+)-(\\d*)"));
        const auto match = range.match(QString::fromLatin1(request));
        // Without a range the whole file goes out as a 200 reply.
        if (!match.hasMatch()) {
            c.send("HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: " +
                   QByteArray::number(kPatternFileBytes) + "\r\n\r\n" + patternBytes(0, kPatternFileBytes));
            return;
        }
        const qint64 from = match.captured(1).toLongLong();
        // Both ends of an HTTP range are inclusive, hence the - 1 here and the + 1 in the length:
        // bytes=100-199 gives 100 bytes.
        const qint64 to = match.captured(2).isEmpty() ? kPatternFileBytes - 1 : match.captured(2).toLongLong();
        c.send("HTTP/1.1 206 Partial\r\nContent-Range: bytes " + QByteArray::number(from) + "-" +
               QByteArray::number(to) + "/" + QByteArray::number(kPatternFileBytes) + "\r\nContent-Length: " +
               QByteArray::number(to - from + 1) + "\r\n\r\n" + patternBytes(from, int(to - from + 1)));
    };
}

class CurlSourceTest : public testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running.
        if (!inPrivateNetwork())
            GTEST_SKIP() << "no private network";
        // Makes curl ignore proxies from the environment, so that requests go straight to the
        // scripted server.
        setenv("no_proxy", "*", 1);
    }
};

} // namespace

TEST_F(CurlSourceTest, SendsTheRequestSettings) {
    ScriptedServer server(rangeServer());
    CurlSource source(QUrl(server.url("/a?b=1")));
    source.setUserAgent("kestrel-test");
    source.setSessionId(7);
    // The line break inside X-Bad would start a header of its own if it were sent as it is; the
    // check for X-Injected below rules that out.
    source.setCustomHeaders(QMap<QString, QString>{{"X-Extra", "1"}, {"X-Bad", "a\r\nX-Injected: 1"}});
    source.setCookie({"udrm-token=abc", "b=2"});
    ASSERT_TRUE(source.open());
    ASSERT_TRUE(source.waitForConnected(5000));
    EXPECT_TRUE(source.acceptRangesBytes());
    EXPECT_EQ(source.size(), kPatternFileBytes);
    EXPECT_EQ(readToEnd(source), patternBytes(0, kPatternFileBytes));
    EXPECT_TRUE(source.atEnd());
    // value(0) gives an empty array when no request came, so the checks below fail instead of
    // reading out of bounds.
    const QByteArray request = server.requests().value(0);
    for (const char* line : {"GET /a?b=1 HTTP/1.1\r\n", "User-Agent: kestrel-test\r\n", "x-norvale-session-id: 7\r\n",
                             "X-Extra: 1\r\n", "Cookie: udrm-token=abc; b=2;"})
        EXPECT_TRUE(request.contains(line)) << line << "\n" << request.constData();
    EXPECT_FALSE(request.contains("X-Injected"));
    EXPECT_FALSE(request.contains("Expect"));
}

TEST_F(CurlSourceTest, RangesEndWhereAsked) {
    struct Row {
        const char* name;
        Serve mode; // Ranges: the range server; IgnoreRanges: always 200 from byte 0
        qint64 from, to;
        // The slice of the file that the reader must see, whatever the server sends.
        qint64 first;
        int count;
    };
    // In the last two rows the reply starts at byte 0, so the source itself must drop the bytes
    // before `from`, and in the closed range also stop after byte 199, leaving 100 bytes.
    const Row rows[] = {
        {"closed range", Serve::Ranges, 100, 199, 100, 100},
        {"open end", Serve::Ranges, 1000, -1, 1000, kPatternFileBytes - 1000},
        {"server ignores the range", Serve::IgnoreRanges, 100, 199, 100, 100},
        {"server ignores an open range", Serve::IgnoreRanges, 250000, -1, 250000, kPatternFileBytes - 250000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedServer server(row.mode == Serve::Ranges ? rangeServer() : fileServer(Serve::IgnoreRanges));
        CurlSource source;
        source.setUrl(QUrl(server.url("/")), row.from, row.to);
        ASSERT_TRUE(source.open());
        ASSERT_TRUE(source.waitForConnected(5000));
        EXPECT_EQ(readToEnd(source), patternBytes(row.first, row.count));
        EXPECT_TRUE(source.atEnd());
    }
}

TEST_F(CurlSourceTest, ErrorRepliesNeverReachTheReader) {
    // The path picks the reply. Each one except the redirect carries a body that would show up in
    // the reads below if it leaked through.
    ScriptedServer server([](ScriptedServer::Connection& c, const QByteArray& request, int) {
        if (request.startsWith("GET /gone"))
            c.send("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found");
        else if (request.startsWith("GET /range"))
            c.send("HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 3\r\n\r\nbad");
        else if (request.startsWith("GET /file"))
            c.send("HTTP/1.1 302 Found\r\nLocation: file:///etc/hostname\r\nContent-Length: 0\r\n\r\n");
        else
            c.send("HTTP/1.1 206 Partial\r\nContent-Range: bytes 0-2/3\r\nContent-Length: 3\r\n\r\nabc");
    });
    struct Row {
        const char* path;
        // -1 asks for no range.
        qint64 from;
        bool waitResult;
    };
    // A 416 to a ranged request counts as connected, but with nothing to read. The redirect must
    // not lead to a local file, and a 206 that starts at byte 0 when byte 5 was asked for is
    // refused, since its bytes would land at the wrong position.
    for (const Row& row :
         {Row{"/gone", -1, false}, Row{"/range", 5, true}, Row{"/file", -1, false}, Row{"/wrong-start", 5, false}}) {
        SCOPED_TRACE(row.path);
        CurlSource source;
        source.setUrl(QUrl(server.url(row.path)), row.from, -1);
        ASSERT_TRUE(source.open());
        EXPECT_EQ(source.waitForConnected(5000), row.waitResult);
        EXPECT_EQ(source.bytesAvailable(), 0);
        EXPECT_TRUE(source.read(100).isEmpty());
    }
}

TEST_F(CurlSourceTest, RefusesOtherSchemesAndUnresolvableHosts) {
    // Schemes other than HTTP are turned down by open() itself, before any wait.
    for (const char* url : {"file:///etc/hostname", "gopher://127.0.0.1/x", "ftp://127.0.0.1/x"}) {
        CurlSource source(QUrl(QString::fromLatin1(url)));
        EXPECT_FALSE(source.open()) << url;
    }
    ScriptedServer server(rangeServer());
    CurlSource source(QUrl(server.url("/")));
    ASSERT_TRUE(source.open());
    ASSERT_TRUE(source.waitForConnected(5000));
    source.close();
    // The source has already worked with one server, so state left from it could hide the failure.
    // Names under .invalid are reserved and never resolve.
    source.setUrl(QUrl("http://no-such-host.invalid/x"));
    EXPECT_FALSE(source.open());
    EXPECT_EQ(source.error(), UriSource::Error_HostNotFound);
    EXPECT_FALSE(source.waitForReadyRead(200));
    // Still the one request from before: the failed open didn't go back to the old server.
    EXPECT_EQ(server.requests().size(), 1);
}

TEST_F(CurlSourceTest, PostBodyGoesWithEveryConnection) {
    ScriptedServer server([](ScriptedServer::Connection& c, const QByteArray&, int) {
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    CurlSource source(QUrl(server.url("/licence")));
    // The body is nine bytes long, which is the Content-Length checked below.
    source.setPostRequest("challenge");
    ASSERT_TRUE(source.open());
    ASSERT_TRUE(source.waitForConnected(5000));
    EXPECT_EQ(readToEnd(source), "ok");
    // The second open doesn't set the body again, so it must have outlived close().
    source.close();
    ASSERT_TRUE(source.open());
    ASSERT_TRUE(source.waitForConnected(5000));
    // Covers the request of the first connection and that of the second one.
    for (const QByteArray& request : server.requests()) {
        EXPECT_TRUE(request.startsWith("POST /licence")) << request.constData();
        EXPECT_TRUE(request.contains("Content-Length: 9")) << request.constData();
    }
}

TEST_F(CurlSourceTest, SeeksInHistoryAheadOrByANewTransfer) {
    ScriptedServer server(rangeServer());
    CurlSource source(QUrl(server.url("/")));
    ASSERT_TRUE(source.open());
    ASSERT_TRUE(source.waitForConnected(5000));
    EXPECT_EQ(readToEnd(source, 100000), patternBytes(0, 100000));
    // 30000 bytes behind the position, which the source must still hold.
    ASSERT_TRUE(source.seek(70000)); // back into the history
    EXPECT_EQ(readToEnd(source, 100), patternBytes(70000, 100));
    // The position is 70100 here, so the source has to pass over the bytes up to 200000.
    ASSERT_TRUE(source.seek(200000)); // ahead on the running transfer
    EXPECT_EQ(readToEnd(source, 100), patternBytes(200000, 100));
    // One request in all: neither seek started a new transfer.
    EXPECT_EQ(server.requests().size(), 1);
    // The position just past the last byte is a valid target and counts as the end without a read.
    ASSERT_TRUE(source.seek(kPatternFileBytes));
    EXPECT_TRUE(source.atEnd());
}

TEST_F(CurlSourceTest, ReconnectsABrokenTransferAtItsPosition) {
    ScriptedServer server([](ScriptedServer::Connection& c, const QByteArray& request, int index) {
        // The first request asks for no range and gets a 200; a reconnect that names an offset
        // gets a 206 from there.
        const qint64 from = rangeStart(request);
        const QByteArray body = patternBytes(from, int(kPatternFileBytes - from));
        c.send((from ? "HTTP/1.1 206 Partial\r\nContent-Range: bytes " + QByteArray::number(from) + "-" +
                           QByteArray::number(kPatternFileBytes - 1) + "/" + QByteArray::number(kPatternFileBytes) +
                           "\r\n"
                     : QByteArray("HTTP/1.1 200 OK\r\n")) +
               "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n");
        // The header has already promised the full length, so the first transfer ends 54321 bytes
        // into its body.
        c.send(index == 0 ? body.left(54321) : body);
    });
    CurlSource source(QUrl(server.url("/")));
    ASSERT_TRUE(source.open());
    ASSERT_TRUE(source.waitForConnected(5000));
    // Comparing the whole file shows that no byte is lost or repeated where the second transfer
    // takes over.
    EXPECT_EQ(readToEnd(source), patternBytes(0, kPatternFileBytes));
    // Stops the test here if there was no reconnect, since at(1) below needs a second request.
    ASSERT_GE(server.requests().size(), 2);
    EXPECT_TRUE(server.requests().at(1).contains("Range: bytes=")); // from what the reader had taken
}

TEST_F(CurlSourceTest, FailedReconnectKeepsTheResourceIncomplete) {
    ScriptedServer server([](ScriptedServer::Connection& c, const QByteArray&, int index) {
        // The first transfer gives 300 of 1000 bytes, and each later connection is refused with a
        // 503.
        if (index == 0)
            c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + patternBytes(0, 300));
        else
            c.send("HTTP/1.1 503 Busy\r\nContent-Length: 4\r\n\r\nbusy");
    });
    CurlSource source(QUrl(server.url("/")));
    ASSERT_TRUE(source.open());
    ASSERT_TRUE(source.waitForConnected(5000));
    // The loop ends through a failed wait, not through atEnd(), and the body "busy" must not be
    // appended.
    EXPECT_EQ(readToEnd(source), patternBytes(0, 300));
    // At 300 of 1000 the source must not claim the end, or a caller would take the cut body for a
    // whole one. The size also stays that of the resource, not the 4 bytes of the error reply.
    EXPECT_FALSE(source.atEnd());
    EXPECT_EQ(source.pos(), 300);
    EXPECT_EQ(source.size(), 1000);
}

TEST_F(CurlSourceTest, TerminationPipeEndsAWaitForGood) {
    ScriptedServer server([](ScriptedServer::Connection& c, const QByteArray&, int) {
        // Ten bytes come and then the connection stays open, so that a later wait has neither data
        // nor an end of stream to return for.
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + patternBytes(0, 10));
        c.waitForPeerClose(10000);
    });
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    CurlSource source(QUrl(server.url("/")));
    source.setTermPipe(pipe[0]);
    ASSERT_TRUE(source.open());
    ASSERT_TRUE(source.waitForConnected(5000));
    EXPECT_EQ(source.read(100), patternBytes(0, 10));
    // Written before the wait begins, so the wait has to notice a pipe that is already readable.
    ASSERT_EQ(::write(pipe[1], "T", 1), 1);
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(source.waitForReadyRead(5000));
    // Well below the 5000 ms timeout, which shows that the pipe ended the wait.
    EXPECT_LT(clock.elapsed(), 2000);
    EXPECT_EQ(source.read(100), QByteArray()); // no reconnect after an abort
    EXPECT_EQ(server.requests().size(), 1);
    ::close(pipe[0]);
    ::close(pipe[1]);
}

TEST_F(CurlSourceTest, AsksForCredentialsOnEvery401) {
    ScriptedServer server([](ScriptedServer::Connection& c, const QByteArray&, int) {
        // Each request gets this reply, with or without credentials, so no answer can succeed.
        c.send("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"box\", nonce=\"abc\", qop=\"auth\"\r\n"
               "Content-Length: 0\r\n\r\n");
    });
    CurlSource source(QUrl(server.url("/")));
    int asked = 0;
    // The slot runs inside the emit, so the credentials are set before the source goes on, and
    // `auth` has to live only that long.
    QObject::connect(&source, &CurlSource::authRequested, [&](CurlSource* s) {
        ++asked;
        QAuthenticator auth;
        auth.setUser("user");
        auth.setPassword("wrong");
        s->setAuthData(&auth);
    });
    // Set before open(), as the first 401 may arrive while connecting.
    source.setCredentialsAsked(true);
    ASSERT_TRUE(source.open());
    EXPECT_FALSE(source.waitForConnected(5000));
    // A second refusal asks again, but then the source gives up instead of asking without end.
    EXPECT_EQ(asked, 2);
    // Shows that the answer from the slot was really used in a request.
    EXPECT_TRUE(server.requests().last().contains("Authorization: Digest username=\"user\""));
}

// The new transfer's body is skipped up to the target once: judging the reply again while the skip runs used to
// restart the skip, so the transfer ended short and reconnected over and over.
TEST_F(CurlSourceTest, SeekBeyondTheRingOnAServerThatIgnoresRanges) {
    ScriptedServer server(fileServer(Serve::IgnoreRanges));
    CurlSource source(QUrl(server.url("/")));
    // The target lies 249000 bytes past the position, far more than this buffer can hold.
    source.setBufferSize(65536);
    ASSERT_TRUE(source.open());
    ASSERT_TRUE(source.waitForConnected(5000));
    EXPECT_EQ(readToEnd(source, 1000), patternBytes(0, 1000));
    ASSERT_TRUE(source.seek(250000));
    EXPECT_EQ(readToEnd(source, 100), patternBytes(250000, 100));
    // One request for open() and at most one more for the seek.
    EXPECT_LE(server.requests().size(), 2);
}

// A reader that wants more than the ring holds (a picture of a lossless film, say) gets the body at the network's
// pace: the chunk curl holds back while the ring has no room for it is taken by the next read, without a wait.
TEST_F(CurlSourceTest, AReadLargerThanTheRingIsNotHeldBack) {
    // Six times the 1 MiB ring set below, so the ring has to be emptied and refilled several times
    // within the test.
    constexpr int kBody = 6 * 1024 * 1024;
    const QByteArray body = patternBytes(0, kBody);
    ScriptedServer server([&](ScriptedServer::Connection& c, const QByteArray&, int) {
        c.send("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(kBody) + "\r\n\r\n" + body);
    });
    CurlSource source(QUrl(server.url("/")));
    ASSERT_TRUE(source.setBufferSize(1024 * 1024));
    ASSERT_TRUE(source.open());
    ASSERT_TRUE(source.waitForConnected(5000));
    QElapsedTimer clock;
    clock.start();
    QByteArray got;
    int waits = 0;
    int sliceLongWaits = 0; // waits that lasted the poll slice of a second that a held-back chunk sat out
    // The segment reader's loop: a wait, then a read of all it still wants.
    while (got.size() < kBody && clock.elapsed() < 60000) {
        QElapsedTimer wait;
        wait.start();
        // The result is ignored on purpose: readData below tells data, nothing yet (0) and failure
        // (below 0) apart.
        source.waitForReadyRead(3000);
        ++waits;
        // The comparison adds 1 for a long wait and 0 otherwise. The threshold lies a little under
        // the one-second slice, so a wait that returns slightly early still counts.
        sliceLongWaits += wait.elapsed() >= 900;
        QByteArray part(kBody - got.size(), '\0');
        // Called directly rather than through read(), so the source sees the full remaining room
        // in one call.
        const qint64 n = source.readData(part.data(), part.size());
        if (n < 0)
            break;
        got += part.left(int(n));
    }
    ASSERT_EQ(got.size(), kBody);
    // Compared as a bool, so a mismatch doesn't print megabytes of data.
    EXPECT_TRUE(got == body);
    // No ring's worth (six of them) waits out a poll slice; a busy machine may stretch a wait or two.
    EXPECT_LE(sliceLongWaits, 2) << "of " << waits << " waits for 6 MiB through a 1 MiB ring over loopback";
    EXPECT_FALSE(source.rateHiddenByIdleness()) << "a reader that never went away saw the link's rate";
}

// A reader idle while the whole body came, as a variant's first chunk waits while the player aligns a switch: the
// rate is the bytes over the whole transfer, never that of the millisecond the reader took to read them afterwards,
// nor 0, and the source says that this rate tells nothing of the link.
TEST_F(CurlSourceTest, ATransferThatCameWhileItsReaderWasIdleIsTimedWhole) {
    constexpr int kBytes = 60000;
    constexpr int kIdleMs = 500;
    // Atomic because the server's handler sets it while the test's thread polls it.
    std::atomic<bool> sent{false};
    ScriptedServer server([&sent](ScriptedServer::Connection& c, const QByteArray&, int) {
        c.send("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(kBytes) + "\r\n\r\n" +
               patternBytes(0, kBytes));
        // Set only after send() returned. The connection then stays open, so its closing can't be
        // what ends the transfer.
        sent = true;
        c.waitForPeerClose(5000);
    });
    CurlSource source(QUrl(server.url("/chunk")));
    ASSERT_TRUE(source.open());
    ASSERT_TRUE(source.waitForConnected(5000));
    source.startIdleTimer();
    // The reader is busy elsewhere until the whole body was sent and waits in the socket.
    QElapsedTimer idle;
    idle.start();
    // Both conditions are needed: the body must have been sent, and the idle period must have
    // lasted at least kIdleMs for the bound below to hold.
    ASSERT_TRUE(waitFor([&] { return sent && idle.elapsed() >= kIdleMs; }, std::chrono::seconds(30)));
    source.stopIdleTimer();
    ASSERT_EQ(readToEnd(source).size(), kBytes);
    const qint64 rate = source.totalDownloadRate();
    EXPECT_GT(rate, 0);
    // In bits per second: 60000 bytes over 500 ms give at most 960000. Timing only the final reads
    // would give a far higher figure.
    EXPECT_LE(rate, qint64(kBytes) * 8 * 1000 / kIdleMs) << "the bytes took at least the idle time";
    EXPECT_TRUE(source.rateHiddenByIdleness());
}
