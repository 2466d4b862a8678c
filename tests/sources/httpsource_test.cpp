/*
 * Drives HttpSource, a plain HTTP reader, through connecting, reading, seeking, resuming and
 * failing. Tests open it with open or with connectToUrl and a start offset, wait for the
 * connection, and then drain it through readToEnd. The scripted servers record their requests, so
 * a test can check the Range header that went out as well as the bytes that came back. A
 * predictable byte pattern makes any offset error visible in the data.
 */
#include "sources/httpsource.h"

#include "scriptedserver.h"
#include "support/privatenetwork.h"
#include "support/wait.h"

#include <gtest/gtest.h>

using namespace Kestrel;
using namespace Kestrel::TestSupport;

namespace {

// The consumer loop of the recording source: wait, read, until the end or a failure.
QByteArray readToEnd(HttpSource& source, qint64 limit = -1) {
    // A negative limit reads to the end of the source; otherwise the loop stops once that many
    // bytes have arrived.
    QByteArray out;
    char buffer[65536];
    while (!source.atEnd() && (limit < 0 || out.size() < limit)) {
        // The request is trimmed to what is still missing, so the read position ends exactly at
        // the limit and a following seek starts from a known place.
        const qint64 want = limit < 0 ? qint64(sizeof buffer) : std::min<qint64>(sizeof buffer, limit - out.size());
        const qint64 n = source.readData(buffer, want);
        if (n > 0)
            out.append(buffer, int(n));
        else if (n < 0 || source.state() == HttpSource::State_Error || !source.waitForReadyRead(5000))
            break;
    }
    return out;
}

class HttpSourceTest : public testing::Test {
protected:
    void SetUp() override {
        if (!inPrivateNetwork())
            GTEST_SKIP() << "no private network";
    }
};

} // namespace

TEST_F(HttpSourceTest, OpensOnlyPlainHttp) {
    // A source without a URL has nothing to open, but it can still be given one through
    // connectToUrl.
    HttpSource empty(nullptr);
    EXPECT_FALSE(empty.open());
    for (const char* url : {"https://127.0.0.1/x", "ftp://127.0.0.1/x"})
        EXPECT_FALSE(empty.connectToUrl(QUrl(url), 0)) << url;
    // A refused URL leaves the source as it was, ready for another attempt.
    EXPECT_EQ(empty.state(), HttpSource::State_Disconnected);

    HttpSource tls(QUrl("https://127.0.0.1/x"), nullptr);
    EXPECT_FALSE(tls.open());

    ScriptedServer server(fileServer(Serve::Ranges));
    QUrl upper(server.url("/x"));
    // A scheme set in capitals must be accepted like "http".
    upper.setScheme("HTTP");
    HttpSource source(nullptr);
    ASSERT_TRUE(source.connectToUrl(upper, 0));
    // Once a connection is under way, a second open or connectToUrl is refused, and the first
    // carries on undisturbed, as the full read below shows.
    EXPECT_FALSE(source.open());
    EXPECT_FALSE(source.connectToUrl(upper, 0));
    ASSERT_TRUE(source.waitForConnected(5000));
    char byte;
    // Peeking is not supported and reports -1, even while connected.
    EXPECT_EQ(source.peek(&byte, 1), -1);
    EXPECT_EQ(readToEnd(source), patternBytes(0, kPatternFileBytes));
}

TEST_F(HttpSourceTest, StartsAtAnOffset) {
    ScriptedServer server(fileServer(Serve::Ranges));
    HttpSource source(QUrl(server.url("/")), "recorder/1", nullptr);
    source.setRequestHeaderValue("X-Extra", "1");
    ASSERT_TRUE(source.connectToUrl(QUrl(server.url("/")), 5000));
    ASSERT_TRUE(source.waitForConnected(5000));
    // The size is that of the whole file, not of the part requested, and the position counts from
    // the start of the file. Starting at 5000 therefore leaves the size less 5000 bytes to read.
    EXPECT_EQ(source.size(), kPatternFileBytes);
    EXPECT_EQ(source.pos(), 5000);
    EXPECT_EQ(readToEnd(source), patternBytes(5000, kPatternFileBytes - 5000));
    const QByteArray request = server.requests().value(0);
    EXPECT_TRUE(request.contains("User-Agent: recorder/1\r\n"));
    EXPECT_TRUE(request.contains("Range: bytes=5000-\r\n"));
    EXPECT_TRUE(request.contains("X-Extra: 1\r\n"));

    // Reconnecting continues from the current position, which is the end of the file by now, so
    // the second request asks for a range starting at the file size.
    source.reconnect();
    ASSERT_TRUE(source.waitForConnected(5000));
    EXPECT_TRUE(server.requests().value(1).contains("Range: bytes=" + QByteArray::number(kPatternFileBytes) + "-"));
}

// A body that breaks off before its length is asked for again from where it broke.
TEST_F(HttpSourceTest, ResumesABodyCutShort) {
    // The first reply announces the full length but sends 12345 bytes. The second request must
    // start there, and its reply sends the rest as a 206 from that offset.
    ScriptedServer server([](ScriptedServer::Connection& c, const QByteArray& request, int index) {
        const qint64 from = rangeStart(request);
        const QByteArray body = patternBytes(from, int(kPatternFileBytes - from));
        c.send((from ? "HTTP/1.1 206 Partial\r\nContent-Range: bytes " + QByteArray::number(from) + "-/*\r\n"
                     : QByteArray("HTTP/1.1 200 OK\r\n")) +
               "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n");
        c.send(index == 0 ? body.left(12345) : body);
    });
    HttpSource source(QUrl(server.url("/")), nullptr);
    ASSERT_TRUE(source.open());
    ASSERT_TRUE(source.waitForConnected(5000));
    EXPECT_EQ(readToEnd(source), patternBytes(0, kPatternFileBytes));
    EXPECT_TRUE(server.requests().value(1).contains("Range: bytes=12345-"));
}

TEST_F(HttpSourceTest, FailuresEndInTheErrorState) {
    // A missing file, an unsatisfiable range and a redirect to https must all end the same way,
    // without a retry.
    const QByteArray replies[] = {
        "HTTP/1.1 404 Not Found\r\n\r\n",
        "HTTP/1.1 416 Range Not Satisfiable\r\n\r\n",
        "HTTP/1.1 302 Found\r\nLocation: https://127.0.0.1/secret\r\n\r\n",
    };
    for (const QByteArray& reply : replies) {
        SCOPED_TRACE(reply.constData());
        ScriptedServer server([&](ScriptedServer::Connection& c, const QByteArray&, int) { c.send(reply); });
        HttpSource source(QUrl(server.url("/")), nullptr);
        ASSERT_TRUE(source.open());
        EXPECT_FALSE(source.waitForConnected(5000));
        EXPECT_EQ(source.state(), HttpSource::State_Error);
        EXPECT_FALSE(source.waitForReadyRead(1000));
        char byte;
        // A failed source returns 0 and not -1, and it is not at its end either, so a consumer has
        // to look at the state to tell failure from a pause.
        EXPECT_EQ(source.readData(&byte, 1), 0);
        EXPECT_FALSE(source.atEnd());
        EXPECT_FALSE(source.seek(10));
        EXPECT_EQ(server.requests().size(), 1); // nothing went out in the clear
        source.close();
    }
}

TEST_F(HttpSourceTest, SeeksFromTheRingOrByARequest) {
    ScriptedServer server(fileServer(Serve::Ranges));
    HttpSource source(QUrl(server.url("/")), nullptr);
    ASSERT_TRUE(source.open());
    ASSERT_TRUE(source.waitForConnected(5000));
    // The whole file has to be buffered before the seeks; otherwise whether they need a request
    // would depend on timing.
    ASSERT_TRUE(waitFor([&] { return source.bytesAvailable() >= kPatternFileBytes; }));
    EXPECT_EQ(readToEnd(source, 2000), patternBytes(0, 2000));
    // The 1500 bytes between 500 and 2000 have been read already but are still held, so going back
    // needs no request.
    ASSERT_TRUE(source.seek(500));
    EXPECT_EQ(readToEnd(source, 100), patternBytes(500, 100));
    ASSERT_TRUE(source.seek(200000));
    EXPECT_EQ(readToEnd(source, 100), patternBytes(200000, 100));
    // The backward and the forward seek were both met from the buffer: the server has still seen
    // just the first request.
    EXPECT_EQ(server.requests().size(), 1);
    // After a jump to 200100 this goes far back. Only the bytes are checked, so the source may
    // send a new request for them.
    ASSERT_TRUE(source.seek(100));
    EXPECT_EQ(readToEnd(source, 10), patternBytes(100, 10));
}
