/*
 * Checks how probeStreamSource sorts a URL into HLS, DASH, file or none. The name is tried first
 * and settles the matter without a request; otherwise the Content-Type that a loopback
 * ScriptedServer sends decides. The tests also follow the out-parameter: it holds an open device,
 * owned by the caller, once a server has answered, and null when the name decided or no answer
 * came.
 */
#include "hls/hlsprobe.h"

#include "sources/scriptedserver.h"

#include <QIODevice>
#include <gtest/gtest.h>

#include <memory>

using namespace Kestrel;
using TestSupport::ScriptedServer;

// The suffix counts at the end of the path, in either case and without the query:
// "index.m3u8?token=a.mpd" is HLS although the URL ends in ".mpd". "index.m3u8.ts" is not settled
// by its name, so it goes to the dead port and comes back as none.
TEST(HlsProbe, NamesDecideWithoutTheNetwork) {
    struct Row {
        const char* url;
        StreamSource expected;
    };
    // Port 9 on loopback has no listener: a request would give StreamSource_None.
    const Row rows[] = {
        {"http://127.0.0.1:9/live/INDEX.M3U8", StreamSource_Hls},
        {"https://127.0.0.1:9/live/index.m3u8?token=a.mpd", StreamSource_Hls},
        {"file:///media/show.m3u8", StreamSource_Hls},
        {"file:///media/show.ts", StreamSource_File},
        {"file:///media/show.mpd", StreamSource_File},
        {"http://127.0.0.1:9/vod/manifest.MPD", StreamSource_Dash},
        {"dash://127.0.0.1:9/vod/manifest", StreamSource_Dash},
        {"http://127.0.0.1:9/vod/index.m3u8.ts", StreamSource_None},
    };
    for (const Row& row : rows) {
        // A non-null value that is never dereferenced: the check below passes only if the probe
        // itself writes null, which a variable starting as null could not show.
        QIODevice* device = reinterpret_cast<QIODevice*>(1);
        EXPECT_EQ(probeStreamSource(QUrl(row.url), QString(), &device, {}), row.expected) << row.url;
        EXPECT_EQ(device, nullptr) << row.url;
    }
}

TEST(HlsProbe, ContentTypeOfTheAnswer) {
    struct Row {
        const char* contentType;
        StreamSource expected;
    };
    const Row rows[] = {
        {"application/vnd.apple.mpegurl; charset=utf-8", StreamSource_Hls},
        {"Audio/MpegURL", StreamSource_Hls},
        {"video/vnd.mpeg.dash.mpd", StreamSource_Dash},
        {"text/plain", StreamSource_None},
    };
    for (const Row& row : rows) {
        const QByteArray type = row.contentType;
        ScriptedServer server([type](ScriptedServer::Connection& connection, const QByteArray&, int) {
            connection.send("HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: 8\r\n\r\n#EXTM3U\n");
            connection.waitForPeerClose(5000);
        });
        QIODevice* device = nullptr;
        // The path has no suffix, so only the Content-Type can decide.
        const QUrl url(QString::fromLatin1(server.url("/play?id=7")));
        EXPECT_EQ(probeStreamSource(url, QString(), &device, {{"X-Token", "abc"}}), row.expected) << row.contentType;
        // Takes ownership before the ASSERT lines, which leave the test on failure, and goes
        // before the server does, as it is declared later.
        std::unique_ptr<QIODevice> owned(device);
        ASSERT_NE(device, nullptr) << "an answering server's device goes to the caller";
        EXPECT_TRUE(device->isOpen());
        ASSERT_EQ(server.requests().size(), 1);
        EXPECT_NE(server.requests().first().indexOf("X-Token: abc\r\n"), -1);
    }
}

TEST(HlsProbe, NoAnswerGivesNone) {
    QIODevice* device = nullptr;
    EXPECT_EQ(probeStreamSource(QUrl("http://127.0.0.1:9/play"), QString(), &device, {}), StreamSource_None);
    EXPECT_EQ(device, nullptr);

    // Unlike the dead port above, this server accepts the connection and reads the request, but
    // sends no byte back.
    ScriptedServer silent(
        [](ScriptedServer::Connection& connection, const QByteArray&, int) { connection.waitForPeerClose(10000); });
    EXPECT_EQ(probeStreamSource(QUrl(QString::fromLatin1(silent.url("/play"))), QString(), &device, {}),
              StreamSource_None);
    EXPECT_EQ(device, nullptr);
    // Without an out-parameter the answered device is freed.
    ScriptedServer answering([](ScriptedServer::Connection& connection, const QByteArray&, int) {
        connection.send("HTTP/1.1 200 OK\r\nContent-Type: audio/mpegurl\r\nContent-Length: 0\r\n\r\n");
        connection.waitForPeerClose(5000);
    });
    EXPECT_EQ(probeStreamSource(QUrl(QString::fromLatin1(answering.url("/x"))), QString(), nullptr, {}),
              StreamSource_Hls);
}

// The probe is the play's first request: a server that asks for credentials gets the play's, and tells its type.
TEST(HlsProbe, AServerThatAsksForCredentialsGetsThePlays) {
    const QByteArray authorized = "Authorization: Basic " + QByteArray("viewer:secret").toBase64() + "\r\n";
    // Only a request with exactly this header line gets the playlist type; the others get a 401
    // that asks for Basic credentials.
    ScriptedServer server([&](ScriptedServer::Connection& connection, const QByteArray& request, int) {
        if (request.contains(authorized))
            connection.send("HTTP/1.1 200 OK\r\nContent-Type: application/vnd.apple.mpegurl\r\n"
                            "Content-Length: 8\r\n\r\n#EXTM3U\n");
        else
            connection.send("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"tv\"\r\n"
                            "Content-Length: 0\r\n\r\n");
        connection.waitForPeerClose(5000);
    });
    const QUrl url(QString::fromLatin1(server.url("/live?channel=1")));
    QIODevice* device = nullptr;
    EXPECT_EQ(probeStreamSource(url, QString(), &device, {}, QStringLiteral("viewer"), QStringLiteral("secret")),
              StreamSource_Hls);
    std::unique_ptr<QIODevice> owned(device);
    EXPECT_NE(device, nullptr);
    EXPECT_EQ(probeStreamSource(url, QString(), nullptr, {}), StreamSource_None); // without them: refused
}
