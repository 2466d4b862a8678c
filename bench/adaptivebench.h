#pragma once
// The adaptive-streaming benchmarks: a presentation that ffmpeg writes, served by nginx on loopback, against ffmpeg
// reading the same URL: the time from launch to the first picture (against `ffmpeg -frames:v 1`), and the CPU of a
// whole presentation without decoding (against `ffmpeg -c copy -f null`).
//
// The launch figure is a wall time, so it assumes an idle machine: no build or test run beside it. The first launch
// of each side is a warm-up and is not counted (it loads the libraries and brings the segments into the page cache);
// then the two sides take turns, and the figure is the median of their launches, printed with its spread.

#include "cputime.h"
#include "hls/nginxserver.h"
#include "platform/nexusplatform.h"
#include "player/playerimpl.h"
#include "support/board.h"

#include <nexus_sim.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace Kestrel::Bench {

constexpr int kWarmUps = 1;
constexpr int kLaunches = 7;

/// Plays `url` until `done` says so for an event (or the first picture), or two minutes pass; the wall time taken,
/// or -1 when it ended in an error.
template <typename Done>
double playUntil(const QUrl& url, Done done, bool firstPicture, bool errorEnds = false) {
    PlayerImpl engine;
    QEventLoop loop;
    bool failed = false;
    QObject::connect(&engine, &PlayerImpl::event, &loop, [&](PlayerTypes::Event e, int) {
        failed = failed || e == PlayerTypes::Event_Error;
        if (done(e) || failed)
            loop.quit();
    });
    if (firstPicture)
        QObject::connect(&engine, &PlayerImpl::firstPictureDisplayed, &loop, &QEventLoop::quit);
    PlayerTypes::PlayArgs args;
    args.url = url;
    args.probe = true; // as an application asks for an adaptive stream
    QElapsedTimer clock;
    clock.start();
    if (!engine.play(args))
        return -1;
    QTimer::singleShot(120000, &loop, &QEventLoop::quit);
    loop.exec();
    const double seconds = clock.nsecsElapsed() / 1e9;
    engine.stop();
    return failed && !errorEnds ? -1 : seconds;
}

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

inline bool ffmpeg(const QStringList& arguments) {
    return QProcess::execute("ffmpeg", QStringList{"-hide_banner", "-loglevel", "error", "-nostdin"} + arguments) == 0;
}

/// Runs the benchmark on `seconds` (argv[1], default 60) of 720p H.264 and AAC that ffmpeg writes with `muxer`
/// (its options, the output name last) into a folder; `manifest` is the name played, `title` heads the report.
inline int runAdaptiveBench(int argc, char** argv, const char* title, const QStringList& muxer,
                            const QString& manifest) {
    TestSupport::BoardRoot board;
    QCoreApplication app(argc, argv);
    const QString seconds = QString::number(argc > 1 ? std::atoi(argv[1]) : 60);
    QTemporaryDir dir;
    const QStringList input{"-f",   "lavfi",   "-i",      "testsrc2=size=1280x720:rate=25:duration=" + seconds,
                            "-f",   "lavfi",   "-i",      "sine=duration=" + seconds,
                            "-c:v", "libx264", "-preset", "ultrafast",
                            "-g",   "50",      "-b:v",    "4M",
                            "-c:a", "aac"};
    if (!ffmpeg(input + muxer + QStringList{dir.filePath(manifest)})) {
        std::fprintf(stderr, "ffmpeg could not make the presentation\n");
        return 1;
    }
    TestSupport::Nginx nginx(dir.path());
    if (!nginx.ready || !NexusPlatform::instance()->init(Gfx720)) {
        std::fprintf(stderr, "nginx or the platform did not start\n");
        return 1;
    }
    const QUrl url = nginx.url(manifest);

    std::vector<double> ours, theirs;
    NexusSim_SetPresentImmediately(false);
    for (int i = 0; i < kWarmUps + kLaunches; ++i) {
        const double our = playUntil(
            url, [](PlayerTypes::Event e) { return e == PlayerTypes::Event_Error; }, true);
        QElapsedTimer clock;
        clock.start();
        ffmpeg({"-i", url.toString(), "-frames:v", "1", "-f", "null", "-"});
        const double their = clock.nsecsElapsed() / 1e9;
        if (i < kWarmUps)
            continue;
        ours.push_back(our);
        theirs.push_back(their);
    }

    NexusSim_SetConsumeWithoutDecoding(true);
    NexusSim_SetPresentImmediately(true);
    const double playStart = processCpuSeconds();
    // Without decoding no picture is ever reported, so the player ends the request with an error once the injector
    // has delivered the whole presentation: that is the end here.
    const double played = playUntil(
        url, [](PlayerTypes::Event e) { return e == PlayerTypes::Event_EndOfMedia; }, false, true);
    const double play = processCpuSeconds() - playStart;
    const double copyStart = childrenCpuSeconds();
    ffmpeg({"-i", url.toString(), "-c", "copy", "-f", "null", "-"});
    const double copy = childrenCpuSeconds() - copyStart;

    if (*std::min_element(ours.begin(), ours.end()) < 0 || played < 0) {
        std::fprintf(stderr, "the presentation did not play\n");
        return 1;
    }
    std::printf("%s, %s s of 720p H.264 and AAC in 4 s segments, from nginx on loopback\n", title, qPrintable(seconds));
    const auto [ourFastest, ourSlowest] = std::minmax_element(ours.begin(), ours.end());
    const auto [theirFastest, theirSlowest] = std::minmax_element(theirs.begin(), theirs.end());
    std::printf("  launch to first picture (median of %d after %d warm-up): %.3f s (%.3f-%.3f); ffmpeg -frames:v 1: "
                "%.3f s (%.3f-%.3f); ratio %.2f\n",
                kLaunches, kWarmUps, median(ours), *ourFastest, *ourSlowest, median(theirs), *theirFastest,
                *theirSlowest, median(ours) / median(theirs));
    std::printf("  whole presentation, not decoded: %.3f s CPU (%.1f s wall); ffmpeg -c copy -f null: %.3f s CPU "
                "(ratio %.2f)\n",
                play, played, copy, play / copy);
    return 0;
}

} // namespace Kestrel::Bench
