/*
 * Sets up quality adaptation tests and counts what the code they run logs. One helper returns a
 * controller with its bandwidths, current variant and measured rates already set, another fills in
 * a buffer state from a few figures, and a third runs a callable with both output streams
 * captured.
 */
#pragma once

#include "hls/qualityadaptationcontroller.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace Kestrel {
namespace TestSupport {

/// A controller over `bandwidths` playing `current`, with `rates` recorded oldest first.
inline std::unique_ptr<QualityAdaptationController>
adaptationController(const QString& strategy, const QList<int>& bandwidths, int current, const QList<int>& rates = {}) {
    auto controller = std::make_unique<QualityAdaptationController>(strategy);
    controller->setPlaylistBandwidthList(bandwidths);
    controller->setCurrentPlaylistBandwidth(current);
    // Goes in list order after the bandwidths are set, so the last element is the newest rate.
    for (int rate : rates)
        controller->setLastNetworkDownloadBitrate(rate);
    return controller;
}

inline DownloadBufferState bufferState(qint32 total, qint32 used, double duration, bool moreChunks = true) {
    DownloadBufferState state;
    state.totalBytes = total;
    state.usedBytes = used;
    // Derived, so used and free add up to the total: 1000 with 300 used leaves 700.
    state.freeBytes = total - used;
    state.duration = duration;
    state.moreChunks = moreChunks;
    return state;
}

/// How often `text` occurs in what `run` writes to stdout and stderr.
template <typename Run>
int loggedCount(const std::string& text, Run run) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    run();
    // Text still in the stdio buffers would otherwise miss the capture, which is read next.
    fflush(stdout);
    fflush(stderr);
    const std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    int count = 0;
    // Resumes after the whole match, so overlaps count once: "aa" is found once in "aaa".
    for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + text.size()))
        ++count;
    return count;
}

} // namespace TestSupport
} // namespace Kestrel
