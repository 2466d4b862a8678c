/*
 * Gives a switching policy its neutral defaults and the one shared calculation, which maps a
 * measured rate to a variant. The defaults make no decision and hold no download back, so a
 * subclass overrides only the hooks it needs. setContext must come before
 * closestPlaylistBandwidth, which reads the variant list and both limits through that pointer.
 */
#include "hls/switchstrategy.h"

#include "hls/qualityadaptationcontroller.h"

#include <kestrel/settings.h>

namespace Kestrel {

namespace {
constexpr qint32 kDefaultBandwidthOverhead = 204800; // bit/s
} // namespace

SwitchStrategy::SwitchStrategy() {
    const int overhead = Settings::instance()->value(QStringLiteral("hls.bandwidth_overhead.bit_sec")).toInt();
    // A negative setting selects the default; zero is kept and means no deduction.
    m_bandwidthOverhead = overhead < 0 ? kDefaultBandwidthOverhead : overhead;
}

SwitchStrategy::~SwitchStrategy() = default;

int SwitchStrategy::nextPlaylistBandwidth() {
    return -1;
}

void SwitchStrategy::applyBandwidth(int) {}

bool SwitchStrategy::downloadEnabled() {
    return true;
}

bool SwitchStrategy::shouldResumeDownload() {
    return true;
}

void SwitchStrategy::resetState() {}

void SwitchStrategy::updateBitrateLimits() {}

void SwitchStrategy::updateBufferState() {}

QString SwitchStrategy::state() const {
    return QString();
}

void SwitchStrategy::setContext(QualityAdaptationController* context) {
    m_context = context;
}

int SwitchStrategy::closestPlaylistBandwidth(int rate, int currentBandwidth) const {
    const QList<int>& list = m_context->playlistBandwidthList();
    const int n = list.size();
    if (n == 0)
        return -1;

    // The lowest entry is the first that reaches the minimum, or the top one when none below it does.
    int lo = 0;
    const int minimum = m_context->minBitrate();
    if (minimum >= 0) {
        lo = n - 1;
        for (int i = 0; i < n - 1; ++i) {
            if (list.at(i) >= minimum) {
                lo = i;
                break;
            }
        }
    }
    int hi = n - 1;
    const int maximum = m_context->maxBitrate();
    if (maximum >= 0) {
        // Stopping at lo lets the minimum win when the two limits contradict each other.
        while (hi > lo && list.at(hi) > maximum)
            --hi;
    }

    for (int j = hi; j >= lo; --j) {
        qint64 usable = qint64(rate) - m_bandwidthOverhead;
        // Climbing needs headroom, which damps switching back and forth. With 5000000 usable, a
        // variant of 4800000 is kept when current but not climbed to, as 0.9 leaves only 4500000.
        if (list.at(j) > currentBandwidth)
            usable = qint64(m_bandwidthFactor * float(usable));
        if (list.at(j) < usable)
            return list.at(j);
    }
    return list.at(lo);
}

} // namespace Kestrel
