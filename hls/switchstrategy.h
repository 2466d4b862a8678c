#pragma once

#include <QString>
#include <QtGlobal>

namespace Kestrel {

class QualityAdaptationController;

/// How full an adaptive injector's download buffer is. The three sizes share one unit (bytes for HLS, a fixed scale
/// for DASH); the strategies only use their ratios.
struct DownloadBufferState {
    qint32 totalBytes = 0;   ///< Capacity of the buffer.
    qint32 freeBytes = 0;    ///< Free part of it.
    qint32 usedBytes = 0;    ///< Part holding data not yet injected.
    double duration = 0;     ///< Buffered play time, seconds.
    bool moreChunks = false; ///< Further segments of the current variant remain to be downloaded.
};

/// One policy for choosing the next variant bandwidth. A strategy reads the facts of its controller (set with
/// `setContext`) and never changes them. Bandwidths and rates are bit/s.
///
/// Not thread-safe: the controller's caller serialises every call.
class SwitchStrategy {
public:
    SwitchStrategy();
    virtual ~SwitchStrategy();

    /// The bandwidth to play next; -1 for no decision. Asked only with two or more variants.
    virtual int nextPlaylistBandwidth();
    /// The controller is about to make `bandwidth` current; the old one is still readable.
    virtual void applyBandwidth(int bandwidth);
    /// Whether the next segment may be downloaded now.
    virtual bool downloadEnabled();
    /// Whether a paused download should go on.
    virtual bool shouldResumeDownload();
    /// Forgets what the strategy learnt (after a flush or a position change).
    virtual void resetState();
    /// The controller's bitrate limits changed.
    virtual void updateBitrateLimits();
    /// The controller holds a new download buffer report.
    virtual void updateBufferState();
    /// A one-line description for the log; empty by default.
    virtual QString state() const;

    void setContext(QualityAdaptationController* context);

    /// The highest variant within the limits that `rate` can carry: an entry above `currentBandwidth` needs the
    /// usable rate (rate minus the overhead) times the bandwidth factor to exceed it, any other entry the usable rate
    /// itself. The lowest allowed entry when none qualifies. Needs two or more variants.
    int closestPlaylistBandwidth(int rate, int currentBandwidth) const;

protected:
    QualityAdaptationController* m_context = nullptr;
    float m_bandwidthFactor = 0.9f;
    qint32 m_bandwidthOverhead = 0; ///< bit/s

private:
    Q_DISABLE_COPY(SwitchStrategy)
};

} // namespace Kestrel
