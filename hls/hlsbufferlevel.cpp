/*
 * Sizes the download ring and measures the play time it holds, as pure functions that keep no
 * state between calls. The size is chosen from a forced value, the listed bandwidths or a default,
 * and logged on the way out. The play time is a walk along the discontinuities from the picture on
 * screen to the newest packet, one piece at a time.
 */
#include "hls/hlsbufferlevel.h"

#include "core/log.h"
#include "core/timestamp33.h"

#include <algorithm>

namespace Kestrel {
namespace HlsBufferLevel {

namespace {

int logged(const char* kind, int bytes) {
    KLOG(Info, Injector) << kind << (bytes >> 10) << "kBytes";
    return bytes;
}

// Only the low 32 bits count, so a clock wrap between the two stamps does no harm: from 8589934590
// to 6 gives 8 ticks.
float seconds(qint64 from, qint64 to) {
    const qint32 distance = qint32(quint32(quint64(to)) - quint32(quint64(from)));
    return distance < 0 ? 0.0f : float(distance / double(Timestamp33::kClockHz));
}

} // namespace

int bufferSize(int forcedBytes, const QList<int>& bandwidths, int targetDuration) {
    if (forcedBytes >= 1)
        return logged("Using forced buffer size is", std::min(forcedBytes, kMaxBytes));
    if (bandwidths.size() == 1 && targetDuration > 0 && bandwidths.first() > 0) {
        // Widened to 64 bits before multiplying. 4,000,000 bit/s with a 10 s target gives 10 * 2 *
        // 4,000,000 / 8 = 10,000,000 bytes.
        const qint64 bytes = qint64(targetDuration) * kSingleVariantTargetDurations * bandwidths.first() / 8;
        return logged("Using one-bitrate buffer size is", int(std::min<qint64>(bytes, kMaxBytes)));
    }
    if (bandwidths.size() > 1 && bandwidths.last() > 0) {
        const qint64 bytes = qint64(bandwidths.last()) * kMultiVariantSeconds / 8;
        return logged("Using multi-bitrate buffer size is", int(std::min<qint64>(bytes, kMaxBytes)));
    }
    return logged("Using default buffer size is", kDefaultBytes);
}

float bufferedSeconds(qint64 shownPts, bool restartPending, const Discontinuity& applied,
                      const QList<Discontinuity>& queued, qint64 newestPts) {
    float total = 0.0f;
    qint64 reference = shownPts;
    if (restartPending) {
        // The pictures before the awaited restart still play; the rest counts from the first one after it.
        if (shownPts != -1 && applied.ptsBefore != -1)
            total += seconds(shownPts, applied.ptsBefore);
        reference = applied.ptsAfter;
    } else if (shownPts == -1) {
        reference = applied.ptsAfter;
    }
    // Shown 100, a discontinuity 400 -> 9000 and newest 9200 add up to 300 + 200 ticks; the jump
    // itself is never counted.
    for (const Discontinuity& discontinuity : queued) {
        // Without a stamp to start from, later pieces can't be measured, so the sum so far stands.
        if (reference == -1)
            break;
        if (discontinuity.ptsBefore != -1)
            total += seconds(reference, discontinuity.ptsBefore);
        reference = discontinuity.ptsAfter;
    }
    if (newestPts == -1 || reference == -1)
        return total;
    return total + seconds(reference, newestPts);
}

} // namespace HlsBufferLevel
} // namespace Kestrel
