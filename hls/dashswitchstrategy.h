#pragma once

#include "hls/switchstrategy.h"

namespace Kestrel {

/// Compares the mean download rate with the bandwidth playing: one step up while the buffer is nearly full or holds
/// more than 20 s, down to the highest bandwidth the mean rate exceeds when it is low and short; otherwise no change.
class DASHSwitchStrategy : public SwitchStrategy {
public:
    int nextPlaylistBandwidth() override;
    /// "bw list ( ... ) buff state: duration D used U (F%) average bw A kbit/s".
    QString state() const override;

private:
    qint32 meanRate() const;
    qint32 fillPercent() const;
    int currentIndex() const;
};

} // namespace Kestrel
