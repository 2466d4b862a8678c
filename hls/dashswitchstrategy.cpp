#include "hls/dashswitchstrategy.h"

#include "core/log.h"
#include "hls/qualityadaptationcontroller.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace Kestrel {

namespace {
constexpr qint32 kFullPercent = 91;
constexpr qint32 kHalfFullPercent = 40;
constexpr double kLongBufferSeconds = 20.0;
constexpr double kVeryLongBufferSeconds = 30.0;
constexpr double kShortBufferSeconds = 5.0;
} // namespace

qint32 DASHSwitchStrategy::meanRate() const {
    const QList<int>& rates = m_context->networkDownloadBitrates();
    if (rates.isEmpty())
        return 0;
    qint64 sum = 0;
    for (int rate : rates)
        sum += rate;
    return qint32(sum / rates.size());
}

qint32 DASHSwitchStrategy::fillPercent() const {
    const DownloadBufferState& buffer = m_context->downloadBufferState();
    const double fill = buffer.usedBytes * 100.0 / buffer.totalBytes;
    if (!std::isfinite(fill) || fill >= 2147483648.0 || fill <= -2147483649.0)
        return std::numeric_limits<qint32>::max();
    return qint32(fill);
}

int DASHSwitchStrategy::currentIndex() const {
    // A bandwidth that is not listed counts as the nearest listed one.
    const QList<int>& list = m_context->playlistBandwidthList();
    const qint64 current = m_context->currentPlaylistBandwidth();
    int nearest = 0;
    for (int i = 1; i < list.size(); ++i) {
        if (std::llabs(list.at(i) - current) < std::llabs(list.at(nearest) - current))
            nearest = i;
    }
    const int exact = list.indexOf(int(current));
    return exact >= 0 ? exact : nearest;
}

int DASHSwitchStrategy::nextPlaylistBandwidth() {
    if (m_context->networkDownloadBitrates().isEmpty()) {
        KLOG(Info, Injector) << "nextPlaylistBandwidth"
                             << "ctx->m_networkDownloadBitrates.isEmpty";
        return m_context->currentPlaylistBandwidth();
    }
    const QList<int>& list = m_context->playlistBandwidthList();
    const qint32 mean = meanRate();
    const qint32 fill = fillPercent();
    const double d = m_context->downloadBufferState().duration;
    const int ci = currentIndex();

    // Each rate is one segment's: a segment that came slower than it plays took more play time out of the buffer
    // than it brought, and so does every further one, so the play steps down at once, before the buffer runs dry,
    // to what that segment's rate carries. Waiting for a mean of older, faster segments to fall, or for the buffer
    // to run short, is waiting for the picture to freeze.
    const qint32 newest = m_context->networkDownloadBitrates().last();
    int index = ci;
    if (newest < list.at(ci)) {
        index = highestBelow(newest, ci - 1);
    } else if (fill >= kFullPercent || d > kLongBufferSeconds) {
        // One step up once the buffer is full, when the next variant is carried by the last segment and by the
        // mean alike: a step up that the last segment's rate does not carry would come straight down again.
        const bool carried = ci + 1 < list.size() && list.at(ci + 1) < std::min(mean, newest);
        if (carried || d > kVeryLongBufferSeconds)
            index = ci + 1;
    } else if (fill < kHalfFullPercent && d < kShortBufferSeconds && mean < list.at(ci)) {
        index = highestBelow(mean, ci - 1);
    }
    return list.at(std::clamp(index, 0, list.size() - 1));
}

int DASHSwitchStrategy::highestBelow(qint32 rate, int otherwise) const {
    const QList<int>& list = m_context->playlistBandwidthList();
    for (int i = list.size() - 1; i >= 0; --i) {
        if (list.at(i) < rate)
            return i;
    }
    return otherwise;
}

QString DASHSwitchStrategy::state() const {
    const DownloadBufferState& buffer = m_context->downloadBufferState();
    QString text = QStringLiteral("bw list ( ") + m_context->getNetworkDownloadBitratesString();
    text += QStringLiteral(") buff state: duration ") + QString::number(buffer.duration, 'g', 6) +
            QStringLiteral(" used ") + QString::number(buffer.usedBytes) + QStringLiteral(" (") +
            QString::number(fillPercent()) + QStringLiteral("%) average bw ") + QString::number(meanRate() / 1024) +
            QStringLiteral(" kbit/s");
    return text;
}

} // namespace Kestrel
