/*
 * Picks the next variant bandwidth by feeding measurements and limits to a replaceable strategy
 * and bounding its answer. Setters store facts here, and some then notify the strategy, which
 * reads them back through the context pointer it was given. Strategies come from a table of
 * creators keyed by name, filled before the first lookup. Download decisions and state text are
 * passed straight through to the strategy.
 */
#include "hls/qualityadaptationcontroller.h"

#include "core/log.h"
#include "hls/aggressiveswitchstrategy.h"
#include "hls/conservativeswitchstrategy.h"
#include "hls/dashswitchstrategy.h"

#include <algorithm>
#include <limits>

namespace Kestrel {

namespace {
// Must stay a registered key: a missing one would yield an empty creator, and calling that throws.
const QString kFallbackStrategy = QStringLiteral("conservative");
} // namespace

QualityAdaptationController::QualityAdaptationController(const QString& strategyName) {
    registerSwitchStrategyInstances();
    // The creator returns a bare new object, and the unique_ptr takes ownership of it.
    m_strategy.reset(creatorFor(strategyName)());
    m_strategy->setContext(this);
}

QualityAdaptationController::~QualityAdaptationController() = default;

void QualityAdaptationController::registerSwitchStrategyInstances() {
    m_switchStrategyInstances.insert(QStringLiteral("aggressive"),
                                     &createSwitchStrategyInstance<AggressiveSwitchStrategy>);
    m_switchStrategyInstances.insert(QStringLiteral("conservative"),
                                     &createSwitchStrategyInstance<ConservativeSwitchStrategy>);
    m_switchStrategyInstances.insert(QStringLiteral("dash"), &createSwitchStrategyInstance<DASHSwitchStrategy>);
}

QualityAdaptationController::StrategyCreator QualityAdaptationController::creatorFor(const QString& name) const {
    const auto it = m_switchStrategyInstances.constFind(name);
    if (it != m_switchStrategyInstances.constEnd())
        return it.value();
    KLOG(Warning, Injector) << "Unsupported switch strategy Using default one (conservative)";
    return m_switchStrategyInstances.value(kFallbackStrategy);
}

void QualityAdaptationController::setSwitchStrategy(const QString& strategyName) {
    const StrategyCreator create = creatorFor(strategyName);
    // The old strategy is destroyed before its successor is built, so the two never coexist; the
    // recorded rates, limits and bandwidths stay.
    m_strategy.reset();
    m_strategy.reset(create());
    m_strategy->setContext(this);
}

void QualityAdaptationController::setPlaylistBandwidthList(const QList<int>& bandwidths) {
    m_playlistBandwidthList = bandwidths;
    std::stable_sort(m_playlistBandwidthList.begin(), m_playlistBandwidthList.end());
}

void QualityAdaptationController::setCurrentPlaylistBandwidth(int bandwidth) {
    // Called before the field changes, so the strategy can still read the old bandwidth from here
    // while receiving the new one.
    m_strategy->applyBandwidth(bandwidth);
    m_currentPlaylistBandwidth = bandwidth;
}

void QualityAdaptationController::setBitrateLimits(int minimum, int maximum) {
    m_minBitrate = minimum;
    m_maxBitrate = maximum;
    // Comes after both stores, so a strategy reading the limits back gets the new pair.
    m_strategy->updateBitrateLimits();
}

// Limits only rises; a fall is stored as it is. With 1000000 newest, a report of 5000000 is stored
// as 2000000, and a second such report as 4000000, since the repeat test compares with the stored
// value.
void QualityAdaptationController::setLastNetworkDownloadBitrate(int rate) {
    qint64 r = std::max(rate, 0);
    if (!m_networkDownloadBitrates.isEmpty() && m_networkDownloadBitrates.last() == r)
        return;
    if (m_networkDownloadBitrates.size() >= m_maxNetworkDownloadBitrates)
        m_networkDownloadBitrates.removeFirst();
    // A newest rate of 0 sets no cap, as twice 0 would hold every later rate at 0.
    if (!m_networkDownloadBitrates.isEmpty() && m_networkDownloadBitrates.last() >= 1) {
        // Twice a rate above 1 Gbit/s no longer fits 32 bits: doubled in 64 and clamped.
        const qint64 doubled = 2 * qint64(m_networkDownloadBitrates.last());
        r = std::min({r, doubled, qint64(std::numeric_limits<int>::max())});
    }
    m_networkDownloadBitrates.append(int(r));
}

void QualityAdaptationController::clearLastNetworkDownloadBitrate() {
    m_networkDownloadBitrates.clear();
}

QString QualityAdaptationController::getNetworkDownloadBitratesString() const {
    QString text;
    // Integer division drops the remainder: 1000000 is shown as 976, and anything below 1024 as 0.
    for (int rate : m_networkDownloadBitrates)
        text += QString::number(rate / 1024) + QLatin1Char(' ');
    return text;
}

void QualityAdaptationController::setDownloadBufferState(const DownloadBufferState& state) {
    m_downloadBufferState = state;
    m_strategy->updateBufferState();
}

void QualityAdaptationController::getDownloadBufferState(DownloadBufferState* state) const {
    if (state)
        *state = m_downloadBufferState;
}

int QualityAdaptationController::nextPlaylistBandwidth() {
    if (m_playlistBandwidthList.isEmpty())
        return -1;
    // A single variant is returned without asking the strategy or applying the limits.
    if (m_playlistBandwidthList.size() == 1)
        return m_playlistBandwidthList.first();
    int r = m_strategy->nextPlaylistBandwidth();
    if (r < 0)
        r = m_currentPlaylistBandwidth;
    if (m_minBitrate != -1)
        r = std::max(r, m_minBitrate);
    // Applied last, so the maximum wins when the limits cross: minimum 3000000 with maximum
    // 2000000 gives 2000000.
    if (m_maxBitrate != -1)
        r = std::min(r, m_maxBitrate);
    return r;
}

bool QualityAdaptationController::downloadEnabled() {
    return m_strategy->downloadEnabled();
}

bool QualityAdaptationController::shouldResumeDownload() {
    return m_strategy->shouldResumeDownload();
}

void QualityAdaptationController::resetState() {
    m_strategy->resetState();
}

QString QualityAdaptationController::state() const {
    return m_strategy->state();
}

} // namespace Kestrel
