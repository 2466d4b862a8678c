/*
 * Tests HttpDevice, a QIODevice that fetches a URL on a reader thread into a ring buffer, from
 * which the consumer reads and seeks. open() only starts the work; waitForConnected() tells
 * whether a usable reply came, and later failures show in state() and errorCode(). Most tests
 * script a local server and then inspect the requests it received, since their number and Range
 * headers show whether a seek was served from the ring or needed a new connection. States that the
 * reader thread changes are polled with waitFor() instead of being checked once.
 */
#include "sources/httpdevice.h"

#include "scriptedserver.h"
#include "support/privatenetwork.h"
#include "support/rudeserver.h"
#include "support/wait.h"

#include <QElapsedTimer>
#include <gtest/gtest.h>

using namespace Kestrel;
using namespace Kestrel::TestSupport;

namespace {

// Reads until the end or a failure; waits are bounded.
QByteArray readToEnd(HttpDevice& device, qint64 limit = -1) {
    QByteArray out;
    char buffer[10000];
    while (limit < 0 || out.size() < limit) {
        // Never asks for more than the limit leaves, so the device stands exactly at the limit
        // afterwards. The tests that seek next depend on that position. With a limit of 1000 the
        // first read asks for 1000 bytes, not 10000.
        const qint64 want = limit < 0 ? qint64(sizeof buffer) : std::min<qint64>(sizeof buffer, limit - out.size());
        const qint64 n = device.read(buffer, want);
        if (n > 0) {
            out.append(buffer, int(n));
            continue;
        }
        // A result of 0 means nothing has arrived yet, not the end. Only a negative result,
        // atEnd() or five seconds of silence stops the loop, so a stalled device yields short data
        // that the caller's comparison catches.
        if (n < 0 || device.atEnd() || !device.waitForReadyRead(5000))
            break;
    }
    return out;
}

class HttpDeviceTest : public testing::Test {
protected:
    void SetUp() override {
        if (!inPrivateNetwork())
            GTEST_SKIP() << "no private network";
    }
};

} // namespace

TEST_F(HttpDeviceTest, ReadsABodyOfKnownLength) {
    ScriptedServer server(fileServer(Serve::Ranges));
    HttpDevice device(QUrl(server.url("/file?a=1")), "kestrel-test");
    ASSERT_TRUE(device.open(QIODevice::ReadOnly));
    ASSERT_TRUE(device.waitForConnected(5000));
    // A Content-Length gives the device a size and makes it seekable; the chunked test below
    // expects the opposite.
    EXPECT_FALSE(device.isSequential());
    EXPECT_EQ(device.size(), kPatternFileBytes);
    EXPECT_EQ(readToEnd(device), patternBytes(0, kPatternFileBytes));
    EXPECT_TRUE(device.atEnd());
    char byte;
    EXPECT_EQ(device.read(&byte, 1), -1);
    const QByteArray request = server.requests().value(0);
    // The whole header is compared, so the order of its lines counts. It also shows that the query
    // is kept and that a read from offset 0 sends no Range.
    EXPECT_TRUE(request.startsWith("GET /file?a=1 HTTP/1.1\r\nConnection: close\r\nUser-Agent: kestrel-test\r\nHost: "
                                   "127.0.0.1:" +
                                   QByteArray::number(server.port()) + "\r\n\r\n"))
        << request.constData();
    device.close();
    EXPECT_EQ(device.state(), HttpDevice::State_Disconnected);
    EXPECT_EQ(device.read(&byte, 1), -1);
}

TEST_F(HttpDeviceTest, DecodesChunkedBodies) {
    ScriptedServer server(fileServer(Serve::Chunked));
    HttpDevice device(QUrl(server.url("/")));
    ASSERT_TRUE(device.open(QIODevice::ReadOnly));
    ASSERT_TRUE(device.waitForConnected(5000));
    // A chunked body does not announce its length, so the device cannot offer random access.
    EXPECT_TRUE(device.isSequential());
    EXPECT_EQ(readToEnd(device), patternBytes(0, kPatternFileBytes));
    // The closing chunk may be handled after the last data byte has been read, so the end can show
    // a moment later.
    EXPECT_TRUE(waitFor([&] { return device.atEnd(); }));
}

TEST_F(HttpDeviceTest, IcyReplyWithoutLengthEndsWhenThePeerCloses) {
    ScriptedServer server([](ScriptedServer::Connection& c, const QByteArray&, int) {
        // The header's blank line arrives split after its first line feed.
        c.send("ICY 200 OK\r\nicy-name: radio\r\n");
        // The pauses let the pieces arrive in separate receives, so the end of the header has to
        // be recognised across two of them.
        QThread::msleep(20);
        c.send("\r\nstream");
        QThread::msleep(20);
        c.send(" bytes");
    });
    HttpDevice device(QUrl(server.url("/")));
    ASSERT_TRUE(device.open(QIODevice::ReadOnly));
    ASSERT_TRUE(device.waitForConnected(5000));
    EXPECT_EQ(device.responseHeader().value("icy-name"), "radio");
    EXPECT_EQ(readToEnd(device), "stream bytes");
    // With neither a length nor chunks, only the closed connection marks the end, and that can
    // come after the last bytes were read.
    EXPECT_TRUE(waitFor([&] { return device.atEnd(); }));
}

TEST_F(HttpDeviceTest, FailedRepliesEndInTheirErrorCode) {
    // `code` is the expected errorCode(), and `atEnd` tells whether the failure also counts as the
    // end of the data.
    struct Row {
        const char* name;
        QByteArray reply;
        int code;
        bool atEnd;
    };
    // Different causes share a code: 3 covers the server error, both unusable redirects and the
    // wrong offset, while 4 covers a reply that is not HTTP and a header cut short. Only 416 also
    // sets the end, because an offset outside the file leaves nothing to read.
    const Row rows[] = {
        {"not found", "HTTP/1.1 404 Not Found\r\n\r\n", 2, false},
        {"forbidden", "HTTP/1.1 403 Forbidden\r\n\r\n", 5, false},
        {"range not satisfiable", "HTTP/1.1 416 Range Not Satisfiable\r\n\r\n", 7, true},
        {"server error", "HTTP/1.1 500 Oops %1\r\n\r\n", 3, false},
        {"not HTTP", "SSH-2.0-x\r\n\r\n", 4, false},
        {"closed inside the header", "HTTP/1.1 200 OK\r\nContent-Le", 4, false},
        {"redirect without Location", "HTTP/1.1 302 Found\r\n\r\n", 3, false},
        {"redirect to another scheme", "HTTP/1.1 302 Found\r\nLocation: file:///etc/passwd\r\n\r\n", 3, false},
        {"206 at another offset", "HTTP/1.1 206 Partial\r\nContent-Range: bytes 0-9/10\r\nContent-Length: 10\r\n\r\n",
         3, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedServer server([&row](ScriptedServer::Connection& c, const QByteArray&, int) { c.send(row.reply); });
        // The device starts at offset 5. That makes the last row fail: its 206 begins at byte 0,
        // and accepting it would deliver data from the wrong place.
        HttpDevice device(QUrl(server.url("/")), QString(), 5);
        ASSERT_TRUE(device.open(QIODevice::ReadOnly));
        EXPECT_FALSE(device.waitForConnected(5000));
        EXPECT_TRUE(waitFor([&] { return device.state() == HttpDevice::State_Error; }));
        EXPECT_EQ(device.errorCode(), row.code);
        EXPECT_EQ(device.atEnd(), row.atEnd);
        EXPECT_FALSE(device.seek(0));
        device.close();
    }
}

TEST_F(HttpDeviceTest, FollowsRedirectsAndEndsLoops) {
    // The second server listens on another loopback address, so following the last redirect means
    // changing host and port, not only the path.
    ScriptedServer target(fileServer(Serve::Ranges), "127.0.0.2");
    const QByteArray elsewhere = target.url("/file");
    ScriptedServer server([&](ScriptedServer::Connection& c, const QByteArray& request, int) {
        if (request.startsWith("GET /loop "))
            c.send("HTTP/1.1 302 Found\r\nLocation: loop\r\n\r\n");
        else if (request.startsWith("GET /a/start "))
            c.send("HTTP/1.1 301 Moved\r\nLocation: ../b/next\r\n\r\n"); // relative: same host and port
        else
            c.send("HTTP/1.1 307 Temporary\r\nLocation: " + elsewhere + "\r\n\r\n"); // other host and port
    });
    // The path taken is /a/start, then /b/next on the same server, then /file on the other one.
    // url() has to name the final address.
    HttpDevice device(QUrl(server.url("/a/start")));
    ASSERT_TRUE(device.open(QIODevice::ReadOnly));
    ASSERT_TRUE(device.waitForConnected(5000));
    EXPECT_EQ(device.url(), QUrl(QString::fromLatin1(elsewhere)));
    EXPECT_EQ(readToEnd(device), patternBytes(0, kPatternFileBytes));
    EXPECT_TRUE(server.requests().value(1).startsWith("GET /b/next HTTP/1.1"));

    // "loop" resolves to /loop again, so this redirect leads to itself. The device must give up
    // with code 3 instead of following it without end.
    HttpDevice loop(QUrl(server.url("/loop")));
    ASSERT_TRUE(loop.open(QIODevice::ReadOnly));
    EXPECT_FALSE(loop.waitForConnected(10000));
    EXPECT_EQ(loop.errorCode(), 3);
}

TEST_F(HttpDeviceTest, SeeksInsideTheRingWithoutARequest) {
    ScriptedServer server(fileServer(Serve::Ranges));
    // A ring of 1 MiB has room for the whole pattern file. The wait below lets all of it arrive
    // first, so no seek can depend on data still under way.
    HttpDevice device(1 << 20, QUrl(server.url("/")), QString(), 0, false);
    ASSERT_TRUE(device.open(QIODevice::ReadOnly));
    ASSERT_TRUE(device.waitForConnected(5000));
    ASSERT_TRUE(waitFor([&] { return device.bytesAvailable() >= kPatternFileBytes; }));
    EXPECT_EQ(readToEnd(device, 1000), patternBytes(0, 1000));
    ASSERT_TRUE(device.seek(1000)); // where it is
    ASSERT_TRUE(device.seek(150000));
    EXPECT_EQ(readToEnd(device, 1000), patternBytes(150000, 1000));
    // Bytes already read stay in the ring until newer ones overwrite them, so a step back to 500
    // needs no connection.
    ASSERT_TRUE(device.seek(500)); // behind the tail, still held
    EXPECT_EQ(device.pos(), 500);
    EXPECT_EQ(readToEnd(device, 1000), patternBytes(500, 1000));
    ASSERT_TRUE(device.seek(kPatternFileBytes)); // the end needs no request
    EXPECT_TRUE(device.atEnd());
    // The single request from opening is the proof that every seek above was served from memory.
    EXPECT_EQ(server.requests().size(), 1);
}

TEST_F(HttpDeviceTest, SeeksOutsideTheRingReconnect) {
    // A server that ignores Range answers from byte 0. The device must then drop the first 250000
    // bytes itself, and the consumer must see the same data in both modes.
    for (Serve mode : {Serve::Ranges, Serve::IgnoreRanges}) {
        SCOPED_TRACE(mode == Serve::Ranges ? "ranges" : "server ignores ranges");
        ScriptedServer server(fileServer(mode));
        HttpDevice device(QUrl(server.url("/")));
        ASSERT_TRUE(device.open(QIODevice::ReadOnly));
        ASSERT_TRUE(device.waitForConnected(5000));
        EXPECT_EQ(readToEnd(device, 100), patternBytes(0, 100));
        ASSERT_TRUE(device.seek(250000));
        EXPECT_EQ(device.pos(), 250000);
        EXPECT_EQ(readToEnd(device), patternBytes(250000, kPatternFileBytes - 250000));
        EXPECT_TRUE(device.atEnd());
        ASSERT_TRUE(device.seek(10));
        EXPECT_EQ(readToEnd(device, 100), patternBytes(10, 100));
        // Opening, the jump forward and the jump back account for one request each; extra ones are
        // tolerated.
        ASSERT_GE(server.requests().size(), 3);
        EXPECT_TRUE(server.requests().at(1).contains("Range: bytes=250000-"));
    }
}

TEST_F(HttpDeviceTest, BufferedSeekKeepsAWindowBehindTheTarget) {
    ScriptedServer server(fileServer(Serve::Ranges));
    HttpDevice device(QUrl(server.url("/")));
    // Set before open(), so the ring has its size when data starts to flow. 20000 rounds up to
    // 32768, the next power of two.
    ASSERT_TRUE(device.enableSpecificSeek(20000)); // a 64 KiB ring: a 32 KiB window
    EXPECT_EQ(device.prebufferedSeekSize(), 32768);
    ASSERT_TRUE(device.open(QIODevice::ReadOnly));
    ASSERT_TRUE(device.waitForConnected(5000));
    ASSERT_TRUE(device.seek(200000));
    // The request starts one window early, at 200000 - 32768 = 167232, and the device passes over
    // the bytes up to the target.
    EXPECT_TRUE(server.requests().value(1).contains("Range: bytes=" + QByteArray::number(200000 - 32768) + "-"));
    EXPECT_EQ(readToEnd(device, 100), patternBytes(200000, 100));
    // 190000 lies after 167232, the start of the window, so it is already in the ring and costs no
    // request.
    ASSERT_TRUE(device.seek(190000));
    EXPECT_EQ(readToEnd(device, 100), patternBytes(190000, 100));
    ASSERT_TRUE(device.seek(100)); // before the window's start: from 0, skipping 100
    EXPECT_EQ(readToEnd(device, 100), patternBytes(100, 100));
    // One request each for opening, the seek to 200000 and the seek to 100.
    EXPECT_EQ(server.requests().size(), 3);
}

// The bytes a buffered seek passes over are not the consumer's to read: the reader thread takes them however the
// server sends them, here a few kilobytes at a time, without waiting for the consumer to make room.
TEST_F(HttpDeviceTest, BufferedSeekPassesOverItsWindowAsItTrickles) {
    ScriptedServer server(fileServer(Serve::Trickling));
    HttpDevice device(QUrl(server.url("/")));
    ASSERT_TRUE(device.enableSpecificSeek(20000)); // a 64 KiB ring: a 32 KiB window
    ASSERT_TRUE(device.open(QIODevice::ReadOnly));
    ASSERT_TRUE(device.waitForConnected(5000));
    ASSERT_TRUE(device.seek(200000));
    EXPECT_EQ(readToEnd(device, 1000), patternBytes(200000, 1000));
    // Continues from 201000, where the limited read stopped, to show that passing over the window
    // has not lost or repeated bytes.
    EXPECT_EQ(readToEnd(device), patternBytes(201000, kPatternFileBytes - 201000));
    EXPECT_TRUE(device.atEnd());
}

// A window is turned into a ring the ring can be: the device asks for a power of two, and the window is half of it
// (the limit of 10 MiB, not a power of two itself, gives 16 MiB), with no warning from the ring.
TEST_F(HttpDeviceTest, BufferedSeekAsksForARingOfAPowerOfTwo) {
    // For example, 819200 doubled is 1638400; the next power of two is 2097152, and half of that
    // is 1048576. Windows that are powers of two already keep their size, up to the limit. The
    // last row is far above it and ends at half of 16 MiB.
    const struct {
        int window;
        int kept;
    } rows[] = {{20000, 32768}, {819200, 1048576}, {1048576, 1048576}, {8388608, 8388608}, {157509665, 8388608}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.window);
        // The device is never opened, so nothing needs to listen at this address.
        HttpDevice device(QUrl("http://127.0.0.1:9/"));
        testing::internal::CaptureStderr();
        const bool enabled = device.enableSpecificSeek(row.window);
        const std::string said = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(enabled);
        EXPECT_EQ(device.prebufferedSeekSize(), row.kept);
        EXPECT_EQ(said.find("circular buffer"), std::string::npos) << said;
    }
}

TEST_F(HttpDeviceTest, CloseIsPromptInEveryPhase) {
    // This server accepts the request and then says nothing for up to 20 seconds, so a close()
    // that waited for the peer would far exceed the two seconds allowed.
    ScriptedServer silent([](ScriptedServer::Connection& c, const QByteArray&, int) { c.waitForPeerClose(20000); });
    // The first pass closes straight after open(), while the reader thread may still be starting
    // or connecting. The second gives it 200 ms, so that it is waiting for a reply header when it
    // is stopped.
    for (bool waitConnected : {false, true}) {
        HttpDevice device(QUrl(silent.url("/")));
        ASSERT_TRUE(device.open(QIODevice::ReadOnly));
        if (waitConnected) {
            EXPECT_FALSE(device.waitForConnected(200));
        }
        QElapsedTimer clock;
        clock.start();
        device.close();
        EXPECT_LT(clock.elapsed(), 2000);
    }
    // Nothing listens: the connection is refused, and the device fails without trying again.
    HttpDevice refused(QUrl("http://127.0.0.1:1/"));
    ASSERT_TRUE(refused.open(QIODevice::ReadOnly));
    EXPECT_FALSE(refused.waitForConnected(300));
    // Already in the error state after at most 300 ms, which leaves no room for a series of
    // attempts.
    EXPECT_EQ(refused.state(), HttpDevice::State_Error);
    QElapsedTimer clock;
    clock.start();
    refused.close();
    EXPECT_LT(clock.elapsed(), 2000);
}

TEST_F(HttpDeviceTest, AbortFromAnotherThreadEndsASeek) {
    ScriptedServer server([](ScriptedServer::Connection& c, const QByteArray& request, int) {
        // The first request is promised a million bytes but gets 1000, so a seek to 900000 cannot
        // be met from the ring and has to send a Range request.
        if (!request.contains("Range:"))
            c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + patternBytes(0, 1000));
        c.waitForPeerClose(20000); // the seek's request gets no answer
    });
    HttpDevice device(QUrl(server.url("/")));
    ASSERT_TRUE(device.open(QIODevice::ReadOnly));
    ASSERT_TRUE(device.waitForConnected(5000));
    std::thread aborter([&] {
        // Waits until the server has seen the seek's request. An abort sent earlier could come
        // before seek() blocks, and the test would not show that a waiting seek is woken.
        waitFor([&] { return server.requests().size() >= 2; }, std::chrono::seconds(5));
        device.abort();
    });
    EXPECT_FALSE(device.seek(900000));
    // The thread uses the device and the server by reference, so it has to finish before either is
    // closed or destroyed.
    aborter.join();
    device.close();
}

TEST_F(HttpDeviceTest, SilentServerWithoutReconnectEndsInError) {
    ScriptedServer server([](ScriptedServer::Connection& c, const QByteArray&, int) {
        // Ten bytes of the hundred announced: the body is incomplete, so silence cannot be taken
        // for its end.
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
        c.waitForPeerClose(20000);
    });
    HttpDevice device(QUrl(server.url("/")));
    // With reconnecting off, the missing data has to end in an error instead of another request.
    device.enableReconnect(false);
    ASSERT_TRUE(device.open(QIODevice::ReadOnly));
    ASSERT_TRUE(device.waitForConnected(5000));
    // The limit equals what was sent, so the helper returns without waiting for bytes that do not
    // come.
    EXPECT_EQ(readToEnd(device, 10), "0123456789");
    // Allows more than the usual time, because the device must first decide for itself that the
    // server has gone silent.
    EXPECT_TRUE(waitFor([&] { return device.state() == HttpDevice::State_Error; }, std::chrono::seconds(10)));
    EXPECT_EQ(device.errorCode(), 6);
}

TEST_F(HttpDeviceTest, OpenRefusals) {
    HttpDevice ftp(QUrl("ftp://127.0.0.1/x"));
    // An unsupported scheme is refused at once by open(), as is any mode that includes writing.
    EXPECT_FALSE(ftp.open(QIODevice::ReadOnly));
    HttpDevice writer(QUrl("http://127.0.0.1/x"));
    EXPECT_FALSE(writer.open(QIODevice::ReadWrite));
    EXPECT_EQ(writer.write("x", 1), -1);
    EXPECT_EQ(writer.totalDownloadRate(), 0u);

    ScriptedServer server(fileServer(Serve::Ranges));
    HttpDevice device(QUrl(server.url("/")));
    ASSERT_TRUE(device.open(QIODevice::ReadOnly));
    // A second open() is refused without disturbing the first, whose connection still comes up
    // below.
    EXPECT_FALSE(device.open(QIODevice::ReadOnly));
    EXPECT_TRUE(device.waitForConnected(5000));
}

// A server that asks for credentials on every request gets them in the scheme it names, once it asked; credentials
// that are missing or refused end in an error after one more request, never in a storm of them.
TEST_F(HttpDeviceTest, AnswersBasicAndDigestChallengesOnce) {
    const QByteArray body = patternBytes(0, 5000);
    struct Row {
        const char* name;
        RudeServer::Auth kind;
        const char* password;
        bool served;
    };
    const Row rows[] = {
        {"basic", RudeServer::Auth::Basic, "secret", true},
        {"digest", RudeServer::Auth::Digest, "secret", true},
        {"refused", RudeServer::Auth::Digest, "guess", false},
        {"none given", RudeServer::Auth::Basic, "", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new server for each row, so that the request counts below start at zero.
        RudeServer server;
        server.set("/film.ts", body);
        server.requireCredentials(row.kind, "viewer", "secret");
        // The query matters for digest: the hash covers the requested path together with its
        // query, while the server looks the file up by path alone.
        HttpDevice device(server.url("/film.ts?part=1"), "kestrel-test");
        // An empty password stands for a device that was given no credentials, so the call is left
        // out altogether.
        if (*row.password)
            device.setCredentials("viewer", row.password);
        ASSERT_TRUE(device.open(QIODevice::ReadOnly));
        EXPECT_EQ(device.waitForConnected(5000), row.served);
        if (row.served)
            EXPECT_EQ(readToEnd(device), body);
        else
            EXPECT_TRUE(waitFor([&] { return device.state() == HttpDevice::State_Error; }));
        // One request to learn the challenge and one to answer it. A device without credentials,
        // or with refused ones, must stay within the same two.
        EXPECT_LE(server.requestCount(), 2);
        // Served rows have exactly one request let in, which shows that the first went out without
        // credentials or was refused, and that the body was not fetched twice.
        EXPECT_EQ(server.authorizedHits("/film.ts"), row.served ? 1 : 0);
    }
}
