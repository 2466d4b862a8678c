/*
 * Plays media through InjectorHttp from a scripted server and checks which signals it reports, and
 * how often. Capturing pipelines replace the real ones, so a test can see the video data that
 * would have been decoded. The start sequence matters: start, wait for aboutToStart, attach the
 * pipeline, then decodersReady. Outcome signals use queued connections, so they are counted when
 * the event loop runs, and each test stops the injector and drains the loop before it checks the
 * final counts.
 */
#include "sources/injectorhttp.h"

#include "scriptedserver.h"
#include "support/capturingpipeline.h"
#include "support/media.h"
#include "support/privatenetwork.h"
#include "support/wait.h"

#include <QElapsedTimer>
#include <gtest/gtest.h>

using namespace Kestrel;
using namespace Kestrel::TestSupport;

namespace {

QByteArray oneSecondOfTs() {
    // One second at 25 frames a second gives 25 small frames, and a group size of 10 puts a key
    // frame at least every tenth frame.
    return readFile(makeMedia("http-h264.ts", {"-f", "lavfi", "-i", "testsrc=size=96x64:rate=25:duration=1", "-c:v",
                                               "libx264", "-g", "10", "-f", "mpegts"}));
}

class InjectorHttpTest : public testing::Test {
protected:
    void SetUp() override {
        if (!inPrivateNetwork())
            GTEST_SKIP() << "no private network";
        // Installed before any test body creates an injector, because the static_cast to
        // CapturingPipeline below relies on it.
        CapturingPipeline::install();
    }
};

} // namespace

TEST_F(InjectorHttpTest, PlaysAStreamAndReportsItsEndOnce) {
    const QByteArray ts = oneSecondOfTs();
    ASSERT_FALSE(ts.isEmpty());
    ScriptedServer server([&](ScriptedServer::Connection& c, const QByteArray&, int) {
        // No length, and junk before the first packet.
        c.send("HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\n\r\n");
        // The four extra bytes shift the first packet to offset 4, so the injector has to find the
        // packet boundary itself. With no length given, the end of the connection marks the end of
        // the stream.
        c.send("junk" + ts);
    });
    InjectorHttp injector;
    int aboutToStart = 0;
    int terminated = 0;
    int failed = 0;
    QObject::connect(&injector, &InjectorAbstract::aboutToStart, &injector, [&] { ++aboutToStart; });
    // A queued slot runs later from the event loop and not inside the emitting call, so the
    // counter changes while waitFor or processEvents is running.
    QObject::connect(
        &injector, &InjectorAbstract::connectionTerminated, &injector, [&] { ++terminated; }, Qt::QueuedConnection);
    QObject::connect(
        &injector, &InjectorAbstract::failedToStart, &injector, [&] { ++failed; }, Qt::QueuedConnection);
    ASSERT_TRUE(injector.start(QUrl(server.url("/live.ts")), 0.0, 0xFFFF, 0xFFFF));
    // The pipeline is fetched after this signal, and the data is expected after decodersReady.
    ASSERT_TRUE(waitFor([&] { return aboutToStart == 1; }));
    auto* video = static_cast<CapturingPipeline*>(injector.videoPipeline());
    video->attach();
    injector.decodersReady();
    EXPECT_TRUE(waitFor([&] { return !video->data().isEmpty(); }));
    EXPECT_TRUE(waitFor([&] { return terminated == 1; }));
    // A plain HTTP stream can neither be paused nor moved to another position, and both calls say
    // so by returning false.
    EXPECT_FALSE(injector.pause());
    EXPECT_FALSE(injector.updateSourceStream(10.0, 1.0));
    injector.stop();
    // Delivers any report still queued around the stop, so that a second termination would show in
    // the count below.
    QCoreApplication::processEvents();
    EXPECT_EQ(terminated, 1);
    EXPECT_EQ(failed, 0);
}

TEST_F(InjectorHttpTest, RefusesHttpsAndStopsPromptlyWhileConnecting) {
    InjectorHttp tls;
    // An https URL is refused by start itself, without a connection attempt to wait for.
    EXPECT_FALSE(tls.start(QUrl("https://127.0.0.1/x.ts"), 0.0, 0xFFFF, 0xFFFF));

    // The server takes the request and never answers, which holds the injector in its wait for a
    // response header.
    ScriptedServer silent([](ScriptedServer::Connection& c, const QByteArray&, int) { c.waitForPeerClose(20000); });
    InjectorHttp injector;
    int reports = 0;
    QObject::connect(
        &injector, &InjectorAbstract::failedToStart, &injector, [&] { ++reports; }, Qt::QueuedConnection);
    QObject::connect(
        &injector, &InjectorAbstract::connectionTerminated, &injector, [&] { ++reports; }, Qt::QueuedConnection);
    ASSERT_TRUE(injector.start(QUrl(silent.url("/x.ts")), 0.0, 0xFFFF, 0xFFFF));
    // Waiting for the request makes sure that stop comes in the middle of the exchange and not
    // before the connection exists.
    ASSERT_TRUE(waitFor([&] { return silent.requests().size() == 1; }));
    QElapsedTimer clock;
    clock.start();
    injector.stop();
    // The server would stay silent for 20 seconds, so a stop that waited for it would go far past
    // this bound.
    EXPECT_LT(clock.elapsed(), 2000);
    QCoreApplication::processEvents();
    EXPECT_EQ(reports, 0); // nothing after a stop
}

// A whole body that holds no transport stream (an MP4 from the box's own server) is a play that never started: it
// fails to start, where it was told as played to its end with no picture shown.
TEST_F(InjectorHttpTest, AWholeBodyWithoutAProgramFailsToStart) {
    const QByteArray mp4 =
        readFile(makeMedia("http-h264.mp4", {"-f", "lavfi", "-i", "testsrc=size=96x64:rate=25:duration=1", "-c:v",
                                             "libx264", "-g", "10", "-f", "mp4"}));
    ASSERT_FALSE(mp4.isEmpty());
    ScriptedServer server([&](ScriptedServer::Connection& c, const QByteArray&, int) {
        // The length lets the injector know that the body arrived whole, which separates this case
        // from a connection that broke off.
        c.send("HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: " + QByteArray::number(mp4.size()) +
               "\r\n\r\n" + mp4);
    });
    InjectorHttp injector;
    int failed = 0;
    int ended = 0;
    int terminated = 0;
    QObject::connect(
        &injector, &InjectorAbstract::failedToStart, &injector, [&] { ++failed; }, Qt::QueuedConnection);
    QObject::connect(
        &injector, &InjectorAbstract::endOfMediaReached, &injector, [&] { ++ended; }, Qt::QueuedConnection);
    QObject::connect(
        &injector, &InjectorAbstract::connectionTerminated, &injector, [&] { ++terminated; }, Qt::QueuedConnection);
    ASSERT_TRUE(injector.start(QUrl(server.url("/film.mp4")), 0.0, 0xFFFF, 0xFFFF));
    // Waiting for any of the three reports ends the wait early even when the wrong one comes; the
    // exact counts below then decide.
    EXPECT_TRUE(waitFor([&] { return failed + ended + terminated > 0; }));
    injector.stop();
    // Runs the slots still queued, so an extra report sent after the first one is counted too.
    QCoreApplication::processEvents();
    EXPECT_EQ(failed, 1);
    EXPECT_EQ(ended, 0);
    EXPECT_EQ(terminated, 0);
}
