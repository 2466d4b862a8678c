/*
 * Exercises DefaultUriSource, which hands its calls to an inner source created to suit the URL's
 * scheme. The first test runs it with no URL, the second swaps between HTTP and file URLs, and the
 * last two talk to a scripted local server. Inner sources are children of the owner passed in, so
 * the tests count those children by type to see which one is in place. Settings such as the user
 * agent have to outlive a swap.
 */
#include "sources/defaulturisource.h"

#include "scriptedserver.h"
#include "sources/curlsource.h"
#include "sources/filesource.h"
#include "support/privatenetwork.h"

#include <QAuthenticator>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace Kestrel;
using namespace Kestrel::TestSupport;

// With no inner source each call falls back to a fixed answer. open() fails although error() stays
// Error_None and waitForConnected() returns true, so only the result of open() tells a caller that
// nothing is there.
TEST(DefaultUriSource, WithoutASource) {
    DefaultUriSource source;
    EXPECT_FALSE(source.open());
    EXPECT_TRUE(source.atEnd());
    EXPECT_EQ(source.pos(), -1);
    char byte;
    EXPECT_EQ(source.readData(&byte, 1), -1);
    EXPECT_EQ(source.peek(&byte, 1), 0);
    EXPECT_TRUE(source.waitForConnected(10));
    EXPECT_FALSE(source.reconnect());
    EXPECT_EQ(source.error(), UriSource::Error_None);
    EXPECT_TRUE(source.setBufferSize(65536));
}

TEST(DefaultUriSource, PicksTheSourceByScheme) {
    QObject owner;
    // QUrl lower-cases the scheme while parsing, so "HTTPS" has to end up at the curl source too.
    DefaultUriSource source(QUrl("HTTPS://example.invalid/a.m3u8"), &owner);
    source.setUserAgent("agent/1");
    source.setCustomHeaders(QList<QString>{"X-A: 1"});
    auto curls = [&] { return owner.findChildren<CurlSource*>().size(); };
    auto files = [&] { return owner.findChildren<FileSource*>().size(); };
    EXPECT_EQ(curls(), 1);
    source.setUrl(QUrl("http://example.invalid/b.ts"));
    // One HTTP URL after another must not pile up children: the count stays at one.
    EXPECT_EQ(curls(), 1);
    EXPECT_EQ(source.userAgent(), "agent/1");

    QTemporaryDir dir;
    QFile chunk(dir.filePath("c.ts"));
    ASSERT_TRUE(chunk.open(QIODevice::WriteOnly));
    chunk.write("local chunk");
    chunk.close();
    // Offset 6 skips "local " and -1 leaves the end open, so "chunk" is what remains.
    source.setUrl(QUrl::fromLocalFile(chunk.fileName()), 6, -1);
    EXPECT_EQ(files(), 1);
    EXPECT_TRUE(source.userAgent().isEmpty()); // a file has no agent
    ASSERT_TRUE(source.open());
    EXPECT_EQ(source.readAll(), "chunk");
    source.close();

    source.setUrl(QUrl("http://example.invalid/d.ts"));
    EXPECT_EQ(curls(), 1);
    // The file source reported no agent, so the value set at the start must have been kept outside
    // it.
    EXPECT_EQ(source.userAgent(), "agent/1");
}

TEST(DefaultUriSource, ReadsOverHttpAndPassesTheCredentialRequestOn) {
    if (!inPrivateNetwork())
        GTEST_SKIP() << "no private network";
    setenv("no_proxy", "*", 1);
    ScriptedServer server(fileServer(Serve::Ranges));
    DefaultUriSource source;
    // Both ends are inclusive: 10 to 19 is ten bytes.
    source.setUrl(QUrl(server.url("/seg.ts")), 10, 19);
    ASSERT_TRUE(source.open());
    ASSERT_TRUE(source.waitForConnected(5000));
    QByteArray out;
    while (!source.atEnd() && source.waitForReadyRead(5000))
        out += source.readAll();
    EXPECT_EQ(out, patternBytes(10, 10));
}

TEST(DefaultUriSource, PassesTheCredentialRequestOn) {
    if (!inPrivateNetwork())
        GTEST_SKIP() << "no private network";
    setenv("no_proxy", "*", 1);
    ScriptedServer server([](ScriptedServer::Connection& c, const QByteArray&, int) {
        c.send("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"box\", nonce=\"n\"\r\n"
               "Content-Length: 0\r\n\r\n");
    });
    DefaultUriSource source(QUrl(server.url("/key")));
    int asked = 0;
    QObject::connect(&source, &DefaultUriSource::authRequested, [&](CurlSource* curl) {
        ++asked;
        QAuthenticator auth;
        auth.setUser("u");
        auth.setPassword("p");
        curl->setAuthData(&auth);
    });
    ASSERT_TRUE(source.open());
    EXPECT_FALSE(source.waitForConnected(5000));
    // Every request gets the same 401, so the handler is asked once for the bare request and again
    // after its answer is refused. Then the connection fails instead of asking forever.
    EXPECT_EQ(asked, 2);
}
