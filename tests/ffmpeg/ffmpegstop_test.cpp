// Stopping the FFmpeg injector at any moment, with the player's questions asked meanwhile from its thread.
#include "ffmpeg/injectorffmpeg.h"
#include "support/capturingpipeline.h"
#include "support/media.h"
#include "support/wait.h"

#include <QElapsedTimer>
#include <gtest/gtest.h>

#include <random>

using namespace Kestrel;
using namespace std::chrono_literals;

TEST(FfmpegStop, StopsPromptlyAtAnyMomentWhileQuestionsAreAsked) {
    TestSupport::CapturingPipeline::install();
    // With 25 frames a second and -g 10, keyframes come at most 0.4 s apart, so the 2 s clip has
    // several to seek to.
    const QString path = TestSupport::makeMedia(
        "ff-stop.mkv", {"-f", "lavfi", "-i", "testsrc=size=96x64:rate=25:duration=2", "-f", "lavfi", "-i",
                        "sine=duration=2", "-c:v", "libx264", "-g", "10", "-c:a", "aac", "-f", "matroska"});
    ASSERT_FALSE(path.isEmpty());
    // The fixed seed gives the same sequence of stop delays on each run; only thread timing still
    // varies.
    std::mt19937 random(20261228);
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        InjectorFFMPEG injector;
        bool aboutToStart = false;
        // With the injector as context, an emission from another thread is queued until
        // processEvents() below runs the lambda on the test's thread.
        QObject::connect(&injector, &InjectorAbstract::aboutToStart, &injector, [&] {
            aboutToStart = true;
            for (AbstractDecoderPipeline* pipeline : {injector.videoPipeline(), injector.audioPipeline()})
                static_cast<TestSupport::CapturingPipeline*>(pipeline)->attach();
            injector.decodersReady();
        });
        ASSERT_TRUE(injector.start(QUrl::fromLocalFile(path), 0.0, 0xFFFF, 0xFFFF));
        QElapsedTimer running;
        running.start();
        // Gives 0 to 149 ms; at 0 the loop is normally skipped, so stop() follows start() before
        // any queued event is handled here.
        const int stopAfterMs = int(random() % 150);
        while (running.elapsed() < stopAfterMs) {
            injector.streamContainer();
            injector.bufferPositionInSec();
            injector.durationDetected();
            injector.audioTracks();
            injector.seekIsProcessing();
            // Rounds 1, 4, 7 and 10 repeat the seek on every pass, but not before aboutToStart has
            // been delivered.
            if (round % 3 == 1 && aboutToStart)
                injector.requestPosition(0.5, 1.0);
            QCoreApplication::processEvents();
        }
        QElapsedTimer stopping;
        stopping.start();
        EXPECT_TRUE(injector.stop());
        EXPECT_LT(stopping.elapsed(), 1000);
        // No events are processed after stop(), so Idle must already be set when it returns.
        EXPECT_EQ(injector.currentState(), InjectorAbstract::Idle);
    }
}
