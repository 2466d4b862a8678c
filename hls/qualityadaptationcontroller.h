#pragma once

#include "hls/switchstrategy.h"

#include <QList>
#include <QMap>
#include <QString>

#include <functional>
#include <memory>

namespace Kestrel {

/// Decides which variant bandwidth an adaptive stream loads next. It keeps the facts (the ascending variant
/// bandwidths, the one playing, the application's limits, the recent download rates and the last buffer report) and
/// asks one named `SwitchStrategy` for the decision, which it clamps to the limits.
///
/// Bandwidths, rates and limits are bit/s; -1 means none. No lock of its own: the owning injector serialises calls
/// (its injecting thread, and the application's thread under the injector's mutex for the limits).
class QualityAdaptationController {
public:
    /// Starts with the strategy of that name; an unknown name gives "conservative" with a warning.
    explicit QualityAdaptationController(const QString& strategyName);
    ~QualityAdaptationController();

    /// Replaces the strategy; the new one starts from its initial state.
    void setSwitchStrategy(const QString& strategyName);

    /// The variant bandwidths, kept sorted ascending (duplicates stay).
    void setPlaylistBandwidthList(const QList<int>& bandwidths);
    /// The variant now playing; the strategy sees the old and the new one first.
    void setCurrentPlaylistBandwidth(int bandwidth);
    /// The application's limits (-1 = none).
    void setBitrateLimits(int minimum, int maximum);

    /// Records a measured download rate: negative counts as 0, a repeat of the newest is ignored, a rise is capped at
    /// twice the newest, and the ten newest are kept.
    void setLastNetworkDownloadBitrate(int rate);
    void clearLastNetworkDownloadBitrate();
    /// The recorded rates in kbit/s, oldest first, each followed by one blank.
    QString getNetworkDownloadBitratesString() const;

    void setDownloadBufferState(const DownloadBufferState& state);
    /// Copies the last buffer report into `state`; a null pointer is ignored.
    void getDownloadBufferState(DownloadBufferState* state) const;

    /// The bandwidth to play next: -1 without variants, the only one when there is one, otherwise the strategy's
    /// choice (the current one when it has none) clamped to the limits, the maximum last. It need not be listed.
    int nextPlaylistBandwidth();
    bool downloadEnabled();
    bool shouldResumeDownload();
    void resetState();
    QString state() const;

    /// Read by the strategies.
    const QList<int>& playlistBandwidthList() const { return m_playlistBandwidthList; }
    int currentPlaylistBandwidth() const { return m_currentPlaylistBandwidth; }
    int minBitrate() const { return m_minBitrate; }
    int maxBitrate() const { return m_maxBitrate; }
    const QList<int>& networkDownloadBitrates() const { return m_networkDownloadBitrates; }
    const DownloadBufferState& downloadBufferState() const { return m_downloadBufferState; }
    SwitchStrategy* strategy() const { return m_strategy.get(); }

private:
    using StrategyCreator = std::function<SwitchStrategy*()>;

    template <typename T>
    static SwitchStrategy* createSwitchStrategyInstance() {
        return new T;
    }
    void registerSwitchStrategyInstances();
    StrategyCreator creatorFor(const QString& strategyName) const;

    std::unique_ptr<SwitchStrategy> m_strategy;
    qint32 m_currentPlaylistBandwidth = 0;
    DownloadBufferState m_downloadBufferState;
    QList<int> m_networkDownloadBitrates;
    const qint32 m_maxNetworkDownloadBitrates = 10;
    QList<int> m_playlistBandwidthList;
    QMap<QString, StrategyCreator> m_switchStrategyInstances;
    qint32 m_minBitrate = -1;
    qint32 m_maxBitrate = -1;

    Q_DISABLE_COPY(QualityAdaptationController)
};

} // namespace Kestrel
