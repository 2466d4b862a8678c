/*
 * Pins down how HTTP header blocks are parsed, edited and written back as text. Response and
 * request headers share the same field handling, so lookup, repeated keys and line breaks are
 * tested on whichever is handier, while status and request lines have tests of their own. Parsing
 * never throws here: a bad line leaves an object whose isValid is false, though parts read before
 * the fault can still be queried. None of the tests needs a network.
 */
#include "sources/httpheader.h"

#include "core/log.h"

#include <gtest/gtest.h>

using namespace Kestrel;

TEST(HttpHeader, ParsesResponseBlock) {
    const HttpResponseHeader h(QStringLiteral("HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                              "Content-Length: 42\r\n\r\n"));
    EXPECT_TRUE(h.isValid());
    EXPECT_EQ(h.statusCode(), 200);
    EXPECT_EQ(h.reasonPhrase(), "OK");
    EXPECT_EQ(h.majorVersion(), 1);
    EXPECT_EQ(h.minorVersion(), 1);
    EXPECT_EQ(h.contentType(), "text/plain");
    EXPECT_EQ(h.contentLength(), 42u);
    EXPECT_TRUE(h.hasKey("CONTENT-LENGTH"));
}

TEST(HttpHeader, LineEndingsAndContinuations) {
    // With a first line ending in a bare LF, the block splits at LF. The indented line continues
    // B, and its leading blanks shrink to one space, as does the double space in the reason.
    const HttpResponseHeader bare(QStringLiteral("HTTP/1.0 404 Not  Found\nA: 1\nB: 2\n  more\n\n"));
    EXPECT_EQ(bare.statusCode(), 404);
    EXPECT_EQ(bare.reasonPhrase(), "Not Found");
    EXPECT_EQ(bare.value("b"), "2 more");

    // The first line ends in CRLF: the block splits at CRLF only and a bare LF stays inside its line.
    const HttpResponseHeader mixed(QStringLiteral("HTTP/1.1 200 OK\r\nA: x\ny\r\n\r\n"));
    EXPECT_EQ(mixed.value("a"), "x\ny");

    // A continuation line with nothing before it to continue is skipped, and the status line is
    // then taken from the next line.
    const HttpResponseHeader leading(QStringLiteral("  orphan\nHTTP/1.1 200 OK\nK: v\n"));
    EXPECT_TRUE(leading.isValid());
    EXPECT_EQ(leading.keys(), QStringList{"K"});
}

TEST(HttpHeader, RefusedLinesMakeItInvalid) {
    // Parsing stops at the line without a colon: A, before it, is kept, and B, after it, is never
    // read.
    HttpResponseHeader h(QStringLiteral("HTTP/1.1 200 OK\r\nA: 1\r\nno colon here\r\nB: 2\r\n"));
    EXPECT_FALSE(h.isValid());
    EXPECT_EQ(h.value("a"), "1");
    EXPECT_FALSE(h.hasKey("b"));
    // The qualified call bypasses the response's own toString and asks the base class for the
    // fields alone; an invalid header writes none, even though A is still stored.
    EXPECT_TRUE(h.HttpHeader::toString().isEmpty());
    EXPECT_FALSE(HttpResponseHeader(QStringLiteral("ICY 200 OK\r\n")).isValid());
}

TEST(HttpHeader, StatusLines) {
    struct Row {
        const char* line;
        bool valid;
        int code;
        const char* reason; // nullptr: a null reason phrase
    };
    // A status that starts with a digit but is no number, such as "200abc", keeps the line valid
    // with code 0, while "x" makes it invalid. Runs of spaces count as one separator.
    const Row rows[] = {
        {"HTTP/1.1 204", true, 204, nullptr},
        {"HTTP/1.1 200abc", true, 0, nullptr},
        {"HTTP/1.1   301   Moved   Permanently", true, 301, "Moved Permanently"},
        {"HTTP/1.10 200 OK", false, 0, nullptr},
        {"HTTP/1.1 x", false, 0, nullptr},
        {"HTTP/1.1", false, 0, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        const HttpResponseHeader h(QString::fromLatin1(row.line));
        EXPECT_EQ(h.isValid(), row.valid);
        if (!row.valid)
            continue;
        EXPECT_EQ(h.statusCode(), row.code);
        // QString tells null from empty, and the header uses null to say that the line had no
        // reason phrase.
        EXPECT_EQ(h.reasonPhrase().isNull(), row.reason == nullptr);
        if (row.reason) {
            EXPECT_EQ(h.reasonPhrase(), row.reason);
        }
    }
}

TEST(HttpHeader, RequestLines) {
    // Just the one digit after the dot counts as the minor version, so "1.1extra" gives 1 and the
    // trailing word is ignored.
    const HttpRequestHeader longVersion(QStringLiteral("GET /a HTTP/1.1extra more\r\nHost: h\r\n"));
    EXPECT_TRUE(longVersion.isValid());
    EXPECT_EQ(longVersion.method(), "GET");
    EXPECT_EQ(longVersion.path(), "/a");
    EXPECT_EQ(longVersion.minorVersion(), 1);

    // Without a version the request is invalid, yet the path that was read stays available.
    const HttpRequestHeader twoWords(QStringLiteral("GET /b\r\n"));
    EXPECT_FALSE(twoWords.isValid());
    EXPECT_EQ(twoWords.path(), "/b");

    EXPECT_FALSE(HttpRequestHeader().isValid());
    // The two leading spaces are the separators after an empty method and an empty path.
    EXPECT_EQ(HttpRequestHeader().toString(), "  HTTP/0.0\r\n\r\n");

    HttpRequestHeader get(QStringLiteral("GET"), QStringLiteral("/x?y"), 1, 1);
    get.setValue("Host", "h:80");
    get.setValue("Range", "bytes=5-");
    // Fields are written in the order they were set, after the request line and before the blank
    // line.
    EXPECT_EQ(get.toString(), "GET /x?y HTTP/1.1\r\nHost: h:80\r\nRange: bytes=5-\r\n\r\n");
}

TEST(HttpHeader, KeysMatchWithoutCase) {
    HttpResponseHeader h(200);
    h.addValue("Set-Cookie", "a");
    h.addValue("set-cookie", "b");
    h.addValue("X", "1");
    // setValue replaces the first match and keeps its position and original spelling. The second
    // cookie is left alone, so the values become "c" and "b".
    h.setValue("SET-COOKIE", "c");
    EXPECT_EQ(h.values().at(0), qMakePair(QString("Set-Cookie"), QString("c")));
    EXPECT_EQ(h.allValues("set-COOKIE"), (QStringList{"c", "b"}));
    // A key that occurs twice is listed once, in the spelling of its first occurrence.
    EXPECT_EQ(h.keys(), (QStringList{"Set-Cookie", "X"}));
    // removeValue takes away the first match alone, here "c"; removeAllValues is needed to clear
    // the key.
    h.removeValue("set-cookie");
    EXPECT_EQ(h.allValues("Set-Cookie"), QStringList{"b"});
    h.removeAllValues("SET-cookie");
    EXPECT_FALSE(h.hasKey("set-cookie"));
    EXPECT_TRUE(h.value("missing").isNull());
}

TEST(HttpHeader, ContentLengthAndType) {
    // 4294967296 is 2^32, one more than 32 unsigned bits can hold. Negative, overflowing, partly
    // numeric and empty values all read as 0, so "12a" is not taken for 12.
    for (const char* text : {"-5", "4294967296", "12a", ""}) {
        HttpResponseHeader h(200);
        h.setValue("Content-Length", text);
        EXPECT_EQ(h.contentLength(), 0u) << text;
    }
    HttpResponseHeader h(200);
    h.setContentLength(7);
    EXPECT_EQ(h.contentLength(), 7u);
    h.setContentType("video/mp2t");
    EXPECT_EQ(h.contentType(), "video/mp2t");
    h.setContentType("");
    EXPECT_TRUE(h.contentType().isNull());
}

// A value holding a line break would put a line of the caller's choosing on the wire.
TEST(HttpHeader, LineBreaksNeverReachTheWire) {
    HttpRequestHeader get(QStringLiteral("GET"), QStringLiteral("/"));
    get.setValue("User-Agent", "a\r\nX-Injected: 1");
    // A break in the key is as harmful as one in the value. In both cases the whole field is left
    // out, not shortened, and the good field after them is still written.
    get.addValue("X\nY", "v");
    get.setValue("Ok", "yes");
    EXPECT_EQ(get.toString(), "GET / HTTP/1.1\r\nOk: yes\r\n\r\n");
}

TEST(HttpHeader, ReasonPhraseIsWrittenAsItIs) {
    // The phrase holds QString::arg markers on purpose: building the line with a later arg call
    // would replace them.
    const HttpResponseHeader h(500, QStringLiteral("Bad %1 %2"), 1, 0);
    EXPECT_EQ(h.toString(), "HTTP/1.0 500 Bad %1 %2\r\n\r\n");
}

TEST(HttpHeader, CopiesAreIndependent) {
    HttpResponseHeader a(206, QStringLiteral("Partial"), 1, 1);
    a.setValue("K", "1");
    // A change to the copy must not reach its source, either through the copy constructor or
    // through the assignment below.
    HttpResponseHeader b(a);
    b.setValue("K", "2");
    HttpResponseHeader c;
    c = b;
    c.setStatusLine(200, "OK");
    EXPECT_EQ(a.value("k"), "1");
    EXPECT_EQ(b.value("k"), "2");
    EXPECT_EQ(b.statusCode(), 206);
    EXPECT_EQ(c.value("k"), "2");
    EXPECT_EQ(c.statusCode(), 200);
}

TEST(HttpHeader, LogPrinter) {
    testing::internal::CaptureStdout();
    {
        LogMessage m(Log::Info, Log::Source, "f");
        HttpResponseHeader h(200, QStringLiteral("OK"), 1, 1);
        h.setValue("A", "b");
        // The stream operator's result is assigned back to the message it came from, so the
        // message must survive that and still accept "end".
        m = m << h;
        m << "end";
    }
    fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    // Each header line gets the log prefix of its own, and the text streamed afterwards starts on
    // a new prefixed line.
    EXPECT_NE(out.find("HTTP A: HTTP/1.1 200 OK\nHTTP A: A: b\nHTTP A:  end"), std::string::npos) << out;
}
