#include "hls/aggressiveswitchstrategy.h"

#include "hls/qualityadaptationcontroller.h"

namespace Kestrel {

int AggressiveSwitchStrategy::nextPlaylistBandwidth() {
    const int current = m_context->currentPlaylistBandwidth();
    const QList<int>& rates = m_context->networkDownloadBitrates();
    if (rates.isEmpty())
        return current;
    const int r = closestPlaylistBandwidth(rates.last(), current);
    // Playing above the application's maximum: hand the controller a result it will clamp down.
    const int maximum = m_context->maxBitrate();
    if (r >= current && maximum >= 0 && maximum < current)
        return r;
    const DownloadBufferState& buffer = m_context->downloadBufferState();
    return buffer.freeBytes > buffer.totalBytes / 8 ? r : -1;
}

bool AggressiveSwitchStrategy::shouldResumeDownload() {
    return false;
}

} // namespace Kestrel
