// A live transport stream from a real HTTP server plays through the player, and the server going away ends the play
// request with one Error event.
#include "platform/nexusplatform.h"
#include "player/playerimpl.h"
#include "sources/scriptedserver.h"
#include "support/media.h"
#include "support/platformstate.h"
#include "support/privatenetwork.h"
#include "support/recordedplay.h"
#include "support/rudeserver.h"
#include "support/wait.h"

#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>

#include <nexus_sim.h>

using namespace Kestrel;
using namespace Kestrel::PlayerTypes;
using namespace std::chrono_literals;
using Kestrel::TestSupport::makeMedia;
using Kestrel::TestSupport::waitFor;

namespace {

// Whether a TCP socket listens on 127.0.0.1:`port` in this network.
bool isListening(int port) {
    const QByteArray local = "0100007F:" + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    for (const QByteArray& line : TestSupport::readFile("/proc/net/tcp").split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() > 3 && fields[1] == local && fields[3] == "0A")
            return true;
    }
    return false;
}

} // namespace

TEST(HttpLive, PlaysUntilTheServerDiesThenReportsOneError) {
    if (!TestSupport::inPrivateNetwork())
        GTEST_SKIP() << "no private network";
    setenv("no_proxy", "*", 1);
    TestSupport::PlatformUp platform;
    ASSERT_TRUE(platform.isUp());
    NexusSim_SetPresentImmediately(true);
    // Long enough that the server is still sending, at its real rate, when it is killed.
    const QString media = makeMedia("http-live.ts", {"-f", "lavfi", "-i", "testsrc=size=96x64:rate=25:duration=20",
                                                     "-c:v", "libx264", "-g", "10", "-f", "mpegts"});
    ASSERT_FALSE(media.isEmpty());
    const int port = 20000 + int(QCoreApplication::applicationPid() % 20000);
    const QString url = QStringLiteral("http://127.0.0.1:%1/live.ts").arg(port);
    QProcess ffmpeg;
    ffmpeg.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    ffmpeg.start("ffmpeg", {"-nostdin", "-loglevel", "error", "-re", "-i", media, "-c", "copy", "-f", "mpegts",
                            "-listen", "1", url});
    ASSERT_TRUE(ffmpeg.waitForStarted());

    PlayerImpl engine;
    QList<QPair<Event, int>> events;
    QObject::connect(&engine, &PlayerImpl::event, &engine, [&](Event e, int value) { events.append({e, value}); });
    bool firstPicture = false;
    QObject::connect(&engine, &PlayerImpl::firstPictureDisplayed, &engine, [&] { firstPicture = true; });
    // Connecting to find out would use up ffmpeg's single client, so look for its listening socket instead.
    ASSERT_TRUE(waitFor([&] { return isListening(port); }, 10s)) << "ffmpeg did not listen";
    PlayArgs args;
    args.url = QUrl(url);
    ASSERT_TRUE(engine.play(args));
    EXPECT_TRUE(waitFor([&] { return firstPicture; }, 20s));
    EXPECT_TRUE(events.isEmpty() || events.first().first != Event_Error);

    ffmpeg.kill();
    ffmpeg.waitForFinished(5000);
    EXPECT_TRUE(waitFor(
        [&] { return std::any_of(events.begin(), events.end(), [](const auto& e) { return e.first == Event_Error; }); },
        20s));
    // Nothing more follows once the request is gone.
    waitFor([] { return false; }, 500ms);
    const auto errors =
        std::count_if(events.begin(), events.end(), [](const auto& e) { return e.first == Event_Error; });
    EXPECT_EQ(errors, 1);
    for (const auto& e : events) {
        if (e.first == Event_Error) {
            EXPECT_EQ(e.second, Error_ConnectionTerminated);
        }
    }
    engine.stop();
}

// A short stream from the box's own server, which ends while the decoders are still starting: every picture it
// brought is shown before its end ends the play request. A body of announced length that came whole is the end of
// the media; one without a length may be a live stream cut short, and its end is the end of the connection.
TEST(HttpLive, AShortStreamIsShownBeforeItsEndIsTold) {
    setenv("no_proxy", "*", 1);
    TestSupport::PlatformUp platform;
    ASSERT_TRUE(platform.isUp());
    NexusSim_SetPresentImmediately(true);
    const QString media = makeMedia("http-short.ts", {"-f", "lavfi", "-i", "testsrc=size=96x64:rate=25:duration=2",
                                                      "-c:v", "libx264", "-g", "25", "-bf", "0", "-f", "mpegts"});
    ASSERT_FALSE(media.isEmpty());
    const QStringList expected = TestSupport::md5Column(
        TestSupport::runTool("ffmpeg", {"-v", "error", "-i", media, "-map", "0:v:0", "-f", "framemd5", "-"}));
    ASSERT_EQ(expected.size(), 50);
    const QByteArray body = TestSupport::readFile(media);
    TestSupport::RudeServer withLength; // which ignores ranges, as a plain file server may
    withLength.set("/clip.ts", body);
    TestSupport::ScriptedServer withoutLength([&](TestSupport::ScriptedServer::Connection& c, const QByteArray&, int) {
        c.send("HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\nConnection: close\r\n\r\n" + body);
    });
    const struct {
        const char* name;
        QUrl url;
        PlayerTypes::Event end;
    } rows[] = {{"with its length", withLength.url("/clip.ts"), Event_EndOfMedia},
                {"without a length", QUrl(QString::fromLatin1(withoutLength.url("/clip.ts"))), Event_Error}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TestSupport::ShownPictures pictures;
        TestSupport::RecordingEngine player;
        PlayArgs args;
        args.url = row.url;
        ASSERT_TRUE(player.engine.play(args));
        EXPECT_TRUE(waitFor([&] { return player.ended(); }, 15s));
        EXPECT_TRUE(player.saw(row.end));
        EXPECT_EQ(player.events.count(Event_EndOfMedia) + player.events.count(Event_Error), 1);
        player.engine.stop();
        const QStringList shown = pictures.take();
        EXPECT_EQ(shown.join(' ').toStdString(), expected.join(' ').toStdString()) << shown.size() << " pictures shown";
    }
}
