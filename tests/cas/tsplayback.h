#pragma once

#include "injectors/injectortsfile.h"
#include "support/capturingpipeline.h"
#include "support/wait.h"

#include <QByteArray>
#include <QString>
#include <gtest/gtest.h>

namespace Kestrel::TestSupport {

struct Capture {
    QByteArray video;
    QByteArray audio;
};

/// Plays a transport stream file to its end through the file injector, as the player does, and returns what the
/// decoders were given. CapturingPipeline::install() must have run.
inline Capture playToEnd(const QString& path) {
    Capture capture;
    InjectorTsFile injector(nullptr, 7 * 188);
    bool aboutToStart = false;
    bool ended = false;
    QObject::connect(&injector, &InjectorAbstract::aboutToStart, &injector, [&] { aboutToStart = true; });
    QObject::connect(&injector, &InjectorAbstract::endOfMediaReached, &injector, [&] { ended = true; });
    EXPECT_TRUE(injector.start(QUrl::fromLocalFile(path), 0.0, 0xFFFF, 0xFFFF));
    EXPECT_TRUE(waitFor([&] { return aboutToStart; }));
    auto* video = static_cast<CapturingPipeline*>(injector.videoPipeline());
    auto* audio = static_cast<CapturingPipeline*>(injector.audioPipeline());
    video->attach();
    audio->attach();
    injector.decodersReady();
    EXPECT_TRUE(waitFor([&] { return ended; }));
    capture.video = video->data();
    capture.audio = audio->data();
    injector.stop();
    return capture;
}

} // namespace Kestrel::TestSupport
