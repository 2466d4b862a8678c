#include "kestrel/settings.h"
#include "platform/nexusplatform.h"
#include "player/playerimpl.h"
#include "rtsp/injectorrtsp.h"
#include "rtspmediaserver.h"
#include "support/media.h"
#include "support/privatenetwork.h"
#include "support/wait.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <nexus_sim.h>

using namespace Kestrel;
using namespace Kestrel::PlayerTypes;
using namespace Kestrel::TestSupport;
using namespace std::chrono_literals;

namespace {

QString describe(const QList<QVariantMap>& commands) {
    QStringList out;
    for (const QVariantMap& c : commands)
        out << c.value("name").toString() + ":" + c.value("tag").toString();
    return out.join(' ');
}

QVariantMap play(const char* tag, bool noSignal = false) {
    return {{"name", "play"}, {"tag", tag}, {"offset", 1.0}, {"scale", 1.0}, {"nosignal", noSignal ? 1 : 0}};
}

QVariantMap pauseCommand(const char* tag) {
    return {{"name", "pause"}, {"tag", tag}};
}

} // namespace

// Plays and pauses replace the same-named commands waiting behind the first; a play that reports nothing stays.
TEST(InjectorRtspQueue, NewCommandsReplaceWhatWaitsBehindTheFirstOfTheirName) {
    struct Row {
        const char* name;
        QList<QVariantMap> queued;
        QVariantMap incoming;
        const char* expected;
    } rows[] = {
        {"play prunes",
         {play("A"), pauseCommand("B"), play("C"), pauseCommand("D")},
         play("E"),
         "play:A pause:B play:E"},
        {"pause after", {play("A"), pauseCommand("B"), play("E")}, pauseCommand("F"), "play:A pause:B play:E pause:F"},
        {"tail play replaced", {pauseCommand("B"), play("A")}, play("E"), "pause:B play:E"},
        {"silent play stays",
         {play("A"), pauseCommand("B"), play("C", true), pauseCommand("D"), play("G")},
         play("E"),
         "play:A pause:B play:C pause:D play:E"},
        {"without the mark",
         {play("A"), pauseCommand("B"), play("C"), pauseCommand("D"), play("G")},
         play("E"),
         "play:A pause:B play:E"},
        {"position request prunes nothing",
         {play("A"), pauseCommand("B")},
         {{"name", "get_position"}, {"tag", "P"}},
         "play:A pause:B get_position:P"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        InjectorRtsp injector;
        for (const QVariantMap& c : row.queued)
            injector.enqueueCommand(c);
        injector.enqueueCommand(row.incoming);
        EXPECT_EQ(describe(injector.pendingCommands()).toStdString(), row.expected);
    }
}

// A speed change that replaces a waiting seek keeps the seek's position: the seek is not lost.
TEST(InjectorRtspQueue, ASpeedChangeReplacingASeekKeepsItsPosition) {
    InjectorRtsp injector;
    injector.enqueueCommand({{"name", "play"}, {"offset", 42.0}, {"scale", 1.0}, {"change_udp_port", 1}});
    injector.enqueueCommand({{"name", "play"}, {"scale", 4.0}});
    const QList<QVariantMap> queue = injector.pendingCommands();
    ASSERT_EQ(queue.size(), 1);
    EXPECT_EQ(queue[0].value("offset").toDouble(), 42.0);
    EXPECT_EQ(queue[0].value("scale").toDouble(), 4.0);
    EXPECT_EQ(queue[0].value("change_udp_port").toInt(), 1);
}

TEST(InjectorRtspQueue, SlowSpeedsPlayAtNormalSpeedWithoutASignal) {
    for (double speed : {0.05, -0.05, 0.1}) {
        InjectorRtsp injector;
        injector.updateSourceStream(30.0, speed);
        ASSERT_EQ(injector.pendingCommands().size(), 1); // waits for a set-up that never comes
        const QVariantMap command = injector.pendingCommands().last();
        EXPECT_EQ(command.value("offset").toDouble(), 30.0);
        EXPECT_EQ(command.value("scale").toDouble(), speed == 0.1 ? 0.1 : 1.0);
        EXPECT_EQ(command.value("nosignal").toInt(), speed == 0.1 ? 0 : 1);
        EXPECT_FALSE(command.contains("change_udp_port"));
    }
    InjectorRtsp injector;
    injector.updateSourceStreamScale(2.0);
    EXPECT_FALSE(injector.pendingCommands().last().contains("offset"));
    EXPECT_EQ(injector.position(), 0.0);
}

namespace {

/// A 96x64 H.264 stream with AAC sound of `seconds`, made once per length, at a constant 2 Mbit/s as video on demand
/// is served: the receiving side sees a steady flow.
QString asset(int seconds) {
    return makeMedia(QStringLiteral("rtsp-%1s.ts").arg(seconds),
                     {"-f", "lavfi", "-i", QStringLiteral("testsrc=size=96x64:rate=25:duration=%1").arg(seconds), "-f",
                      "lavfi", "-i", QStringLiteral("sine=duration=%1").arg(seconds), "-c:v", "libx264", "-g", "12",
                      "-c:a", "aac", "-muxrate", "2000000", "-f", "mpegts"});
}

/// The player engine on a media server, with its events recorded.
class RtspPlay : public ::testing::Test {
protected:
    void SetUp() override {
        if (!inPrivateNetwork())
            GTEST_SKIP() << "no private network";
        ASSERT_TRUE(NexusPlatform::instance()->init(Gfx720));
        NexusSim_SetPresentImmediately(false); // pictures at their time: the decoder's input stays filled
        ASSERT_TRUE(dir.isValid());
    }
    void TearDown() override { NexusSim_SetVideoSink(NexusSim_VideoSink_eNone, nullptr); }

    /// Starts the server on an asset of `seconds` and the engine on it.
    void start(int seconds, const QString& serverType = QString(), const char* path = "/a.ts") {
        const QString file = asset(seconds);
        ASSERT_FALSE(file.isEmpty());
        media = readFile(file);
        server.reset(new RtspMediaServer(media, seconds));
        engine.reset(new PlayerImpl);
        QObject::connect(engine.get(), &PlayerImpl::event, engine.get(), [this](Event e, int value) {
            events << eventName(e);
            if (e == Event_Error)
                errors << value;
        });
        if (!serverType.isEmpty())
            engine->setRtspServerType(serverType);
        PlayArgs args;
        args.url = QUrl(QString::fromLatin1(server->url(path)));
        ASSERT_TRUE(engine->play(args));
    }
    bool waitForPlaying(std::chrono::milliseconds timeout = 10s) {
        return waitFor([&] { return engine->state() == Playing || events.contains("Error"); }, timeout) &&
               engine->state() == Playing;
    }
    /// The "npt=" start of the last PLAY with a Range, -1 when none.
    double lastRange() const {
        double range = -1.0;
        for (const RtspMediaServer::Request& r : server->requests("PLAY")) {
            if (r.headers.contains("range"))
                range = r.headers.value("range").mid(4).split('-').value(0).toDouble();
        }
        return range;
    }
    QByteArray lastScale() const { return server->requests("PLAY").last().headers.value("scale"); }
    int count(const QByteArray& method) const { return server->requests(method).size(); }

    QTemporaryDir dir;
    QByteArray media;
    std::unique_ptr<RtspMediaServer> server;
    std::unique_ptr<PlayerImpl> engine;
    QStringList events;
    QList<int> errors;
};

} // namespace

// The whole asset over either transport: every picture as the reference decoder makes it, one end, a TEARDOWN.
TEST_F(RtspPlay, PicturesMatchTheReferenceDecoderOverUdpAndInterleaved) {
    Settings::instance()->setValue("injector.rtsp.position_timer_type", "pts");
    for (const char* type : {"norvale/RAW/UDP", "norvale/RAW/TCP"}) {
        SCOPED_TRACE(type);
        events.clear();
        const QString sink = dir.filePath(QString::fromLatin1(type).replace('/', '-') + ".md5");
        NexusSim_SetVideoSink(NexusSim_VideoSink_eMd5, sink.toUtf8().constData());
        start(2, QString::fromLatin1(type));
        ASSERT_TRUE(waitFor([&] { return events.contains("EndOfMedia") || events.contains("Error"); }, 20s));
        EXPECT_FALSE(events.contains("Error"));
        const QList<RtspMediaServer::Request> setups = server->requests("SETUP");
        ASSERT_EQ(setups.size(), 1);
        const QByteArray transport = setups[0].headers.value("transport");
        if (QByteArray(type).contains("TCP")) {
            EXPECT_EQ(transport, "RAW/RAW/TCP;unicast;client_port=0");
        } else {
            EXPECT_TRUE(transport.startsWith("RAW/RAW/UDP;unicast;client_port=")) << transport.constData();
            EXPECT_NE(transport.split('=').last().toInt(), 0);
        }
        EXPECT_TRUE(waitFor([&] { return count("TEARDOWN") == 1; }, 2s));
        // Once, however long the decoders stay dry afterwards.
        waitFor([] { return false; }, 2500ms);
        EXPECT_EQ(events.count("EndOfMedia"), 1);
        engine->stop();
        NexusSim_SetVideoSink(NexusSim_VideoSink_eNone, nullptr);
        const QStringList expected =
            md5Column(runTool("ffmpeg", {"-v", "error", "-i", asset(2), "-map", "0:v:0", "-f", "framemd5", "-"}));
        ASSERT_EQ(expected.size(), 50);
        const QStringList shown = md5Column(readFile(sink));
        EXPECT_EQ(shown.join(' ').toStdString(), expected.join(' ').toStdString()) << shown.size() << " shown";
    }
}
