/*
 * Picks the next variant from the measured download rates or from the play time in the buffer,
 * depending on m_startingState. updateBufferState() moves between the two modes and derives the
 * longest buffer duration, nextPlaylistBandwidth() chooses by the current mode, and
 * applyBandwidth() records when a change took place, which delays the next step up.
 */
#include "hls/conservativeswitchstrategy.h"

#include "core/log.h"
#include "hls/qualityadaptationcontroller.h"

#include <QDateTime>

#include <algorithm>

namespace Kestrel {

namespace {
constexpr float kLongestBufferDuration = 30.0f; // seconds

qint64 wallClockSeconds() {
    return QDateTime::currentMSecsSinceEpoch() / 1000;
}
} // namespace

ConservativeSwitchStrategy::ConservativeSwitchStrategy()
    : m_clock(&wallClockSeconds) {}

double ConservativeSwitchStrategy::bufferedDuration() const {
    return m_context->downloadBufferState().duration;
}

int ConservativeSwitchStrategy::nextPlaylistBandwidth() {
    if (m_context->networkDownloadBitrates().isEmpty())
        return m_context->currentPlaylistBandwidth();
    return m_startingState ? bitrateBasedBandwidth() : durationBasedBandwidth();
}

// The hold test is strict: after a change at second 100, a step up is possible from second 106.
// Taking the lower of two candidates keeps one fast segment from outweighing the smoothed history.
int ConservativeSwitchStrategy::bitrateBasedBandwidth() {
    const int current = m_context->currentPlaylistBandwidth();
    const QList<int>& rates = m_context->networkDownloadBitrates();
    const int newest = rates.last();
    if (current < newest) {
        if (m_clock() - m_lastSwitchTime > qint64(m_switchHoldTime))
            return std::min(closestPlaylistBandwidth(average(rates), current),
                            closestPlaylistBandwidth(newest, current));
        return current;
    }
    if (newest < current) {
        const DownloadBufferState& buffer = m_context->downloadBufferState();
        if (buffer.usedBytes < qint64(m_downSwitchFillRatio * float(buffer.totalBytes)))
            return closestPlaylistBandwidth(newest, current);
    }
    return current;
}

// Reads the list as ascending. With current index 3 and 15 s buffered, a target of 3 gives 2 and a
// target of 1 gives 1: at least one step down, while a step up is always a single one.
int ConservativeSwitchStrategy::durationBasedBandwidth() {
    const QList<int>& list = m_context->playlistBandwidthList();
    const int current = m_context->currentPlaylistBandwidth();
    const double d = bufferedDuration();
    const int target = closestPlaylistBandwidth(average(m_context->networkDownloadBitrates()), current);
    const int ci = list.indexOf(current);
    const int ti = list.indexOf(target);

    int index;
    if (d < double(m_criticalBufferDuration))
        index = 0;
    else if (d < double(m_lowBufferDuration) && m_bufferDurationReached)
        index = ci == 0 ? 0 : std::min(ti, ci - 1);
    else if (d > double(m_maxBufferDuration))
        index = ti > ci ? ci + 1 : ci;
    else
        index = ci;
    // A current bandwidth that is not listed has index -1, which ends up as the lowest variant.
    index = std::clamp(index, 0, list.size() - 1);
    return list.at(index);
}

void ConservativeSwitchStrategy::updateBufferState() {
    const QList<int>& list = m_context->playlistBandwidthList();
    if (list.size() < 2)
        return;
    const DownloadBufferState& buffer = m_context->downloadBufferState();
    const int top = list.last();
    // How long the buffer plays at the top bandwidth; 64 bits, as a buffer above 256 MiB overflows 32.
    m_maxBufferDuration =
        top == 0 ? kLongestBufferDuration
                 : float(std::min<qint64>(qint64(kLongestBufferDuration), qint64(buffer.totalBytes) * 8 / top));
    // A buffer of 16,000,000 bytes at a top bandwidth of 8,000,000 holds 16 s, short of the 25 s
    // level, so selection goes by rate unless more than 25 s are buffered right now.
    if (m_maxBufferDuration <= m_bufferLevelDuration)
        m_startingState = true;

    const double d = buffer.duration;
    if (d > double(m_bufferLevelDuration)) {
        m_startingState = false;
        if (!m_bufferDurationReached)
            KLOG(Notice, Hls) << "buffer duration reached" << d
                              << "s. Next bandwidth will now be selected according to buffer level!";
        m_bufferDurationReached = true;
        return;
    }
    if (buffer.moreChunks)
        return;
    if (m_startingState) {
        m_lastSwitchTime = 0;
        resetState();
        return;
    }
    // Falling back with more than 20 s left starts the hold time now; with less, 0 permits a step
    // up at once.
    m_lastSwitchTime = d > double(m_lowBufferDuration) ? m_clock() : 0;
    resetState();
}

void ConservativeSwitchStrategy::resetState() {
    // Logs only a real change of state, as updateBufferState() also calls this while already
    // starting.
    if (!m_startingState)
        KLOG(Notice, Hls) << "SwitchStrategy's state is reseted to Starting state! Buffer duration:"
                          << bufferedDuration() << "s";
    m_startingState = true;
    m_bufferDurationReached = false;
}

void ConservativeSwitchStrategy::applyBandwidth(int bandwidth) {
    const int current = m_context->currentPlaylistBandwidth();
    if (bandwidth == current)
        return;
    m_lastSwitchTime = m_clock();
    // After a step down, the next one below 20 s has to wait until 25 s were reached again; only
    // the 10 s limit still acts.
    if (bandwidth < current)
        m_bufferDurationReached = false;
}

void ConservativeSwitchStrategy::updateBitrateLimits() {
    m_lastSwitchTime = 0;
}

bool ConservativeSwitchStrategy::downloadEnabled() {
    // Negative means that no limit was computed yet, which also holds while the list has fewer
    // than two variants.
    if (m_maxBufferDuration < 0)
        return true;
    return bufferedDuration() <= double(m_maxBufferDuration);
}

bool ConservativeSwitchStrategy::shouldResumeDownload() {
    // Half of 10 s, far below the usual pause limit, so downloading does not toggle around one
    // threshold.
    return bufferedDuration() <= double(m_criticalBufferDuration) / 2.0;
}

} // namespace Kestrel
