#pragma once
// What the DASH injector tests share: presentations from ffmpeg's DASH muxer and a session that runs the injector
// the way the player does, over capturing pipelines.

#include "dash/injectordash.h"
#include "injectors/injectorhost.h"
#include "support/capturingpipeline.h"
#include "support/media.h"
#include "support/screenhost.h"
#include "support/wait.h"

#include <QDir>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

namespace Kestrel::TestSupport {

/// `seconds` of 25 pictures a second of `size` and a tone through ffmpeg's DASH muxer into `dir`/m.mpd, in
/// one-second segments with a key frame each, with the extra muxer `options`.
inline bool makeDash(const QString& dir, int seconds, const QStringList& options = {},
                     const QString& size = QStringLiteral("96x64")) {
    QStringList args = TestSupport::ffmpegQuiet() + TestSupport::testSourceInputs(size, seconds);
    args << TestSupport::h264KeyFrameEachSecond()
         << QStringList{"-c:a", "aac", "-b:a", "64k", "-f", "dash", "-seg_duration", "1"};
    args << options << QDir(dir).filePath("m.mpd");
    return !runTool("ffmpeg", args).isNull();
}

using TestSupport::ScreenHost;

/// Starts the injector on `url` (after `before`, for settings); `started()` waits for aboutToStart and starts the
/// decoders. Commands are handled as the player handles them.
struct DashSession {
    explicit DashSession(const QUrl& url, const std::function<void(InjectorDASH&)>& before = {}, double offset = 0.0) {
        if (before)
            before(injector);
        QObject::connect(&injector, &InjectorAbstract::aboutToStart, &injector, [this] { ++aboutToStart; });
        QObject::connect(&injector, &InjectorAbstract::failedToStart, &injector, [this] { ++failed; });
        QObject::connect(&injector, &InjectorAbstract::connectionTerminated, &injector, [this] { ++terminated; });
        QObject::connect(&injector, &InjectorAbstract::endOfMediaReached, &injector,
                         [this](unsigned, bool reached) { ends += reached ? 1 : 0; });
        QObject::connect(&injector, &InjectorAbstract::commandFinished, &injector, [this](int c) {
            finished.append(c);
            injector.commandHandled(c);
        });
        injector.setHost(&screen);
        EXPECT_TRUE(injector.start(url, offset, 0xFFFF, 0xFFFF));
    }
    bool started() {
        if (!waitFor([this] { return aboutToStart == 1 || failed > 0; }, std::chrono::seconds(20)) || aboutToStart != 1)
            return false;
        video = static_cast<CapturingPipeline*>(injector.videoPipeline());
        audio = static_cast<CapturingPipeline*>(injector.audioPipeline());
        video->attach();
        audio->attach();
        injector.decodersReady();
        return true;
    }
    /// Waits for the end of the media or an error; true for the end.
    bool playedToTheEnd(int endings = 1) {
        return waitFor([&] { return ends >= endings || terminated > 0; }, std::chrono::seconds(30)) && terminated == 0;
    }

    ScreenHost screen;
    InjectorDASH injector;
    CapturingPipeline* video = nullptr;
    CapturingPipeline* audio = nullptr;
    int aboutToStart = 0;
    int failed = 0;
    int terminated = 0;
    int ends = 0;
    QList<int> finished;
};

} // namespace Kestrel::TestSupport
