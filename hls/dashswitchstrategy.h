#pragma once

#include "hls/switchstrategy.h"

namespace Kestrel {

/// Judges the bandwidth playing by the download rates of its segments, one rate a segment: down to the highest
/// bandwidth below the last segment's rate as soon as that segment came slower than it plays; one step up while the
/// buffer is nearly full or holds more than 20 s and both the last and the mean rate carry the next bandwidth; down
/// to the highest bandwidth the mean rate exceeds when the buffer is low and short; otherwise no change.
class DASHSwitchStrategy : public SwitchStrategy {
public:
    int nextPlaylistBandwidth() override;
    /// "bw list ( ... ) buff state: duration D used U (F%) average bw A kbit/s".
    QString state() const override;

private:
    qint32 meanRate() const;
    qint32 fillPercent() const;
    int currentIndex() const;
    /// The index of the highest bandwidth below `rate`, or `otherwise` when none is.
    int highestBelow(qint32 rate, int otherwise) const;
};

} // namespace Kestrel
