#pragma once

#include "hls/switchstrategy.h"

namespace Kestrel {

/// Goes straight to the variant that the newest measured rate can carry while more than an eighth of the download
/// buffer is free; never pauses downloading.
class AggressiveSwitchStrategy : public SwitchStrategy {
public:
    int nextPlaylistBandwidth() override;
    bool shouldResumeDownload() override;
};

} // namespace Kestrel
