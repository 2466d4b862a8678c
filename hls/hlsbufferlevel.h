#pragma once

#include <QList>
#include <QtGlobal>

namespace Kestrel {

/// The HLS download ring: how big it is made and how much play time it holds.
namespace HlsBufferLevel {

constexpr int kMaxBytes = 16 * 1024 * 1024;
constexpr int kDefaultBytes = 8 * 1024 * 1024;
/// A presentation of several variants gets this much of its last listed bandwidth.
constexpr int kMultiVariantSeconds = 30;
/// A single variant gets this many target durations.
constexpr int kSingleVariantTargetDurations = 2;

/// The ring size in bytes: `forcedBytes` when at least 1 (at most 16 MiB); for one variant two target durations
/// (`targetDuration` seconds) of it; for several 30 s of the last bandwidth in `bandwidths`; 8 MiB otherwise.
int bufferSize(int forcedBytes, const QList<int>& bandwidths, int targetDuration);

/// The PTS either side of a discontinuity between the picture on screen and the newest downloaded packet.
struct Discontinuity {
    qint64 ptsBefore = -1; ///< last video PTS before it, -1 unknown
    qint64 ptsAfter = -1;  ///< first video PTS after it, -1 not read yet
};

/// Seconds of media from the picture on screen (`shownPts`, -1 unknown) to the newest downloaded video PTS
/// (`newestPts`, -1 none), summed piece by piece across the last applied discontinuity `applied` (its decoder
/// restart still awaited when `restartPending`) and the discontinuities still queued, oldest first. Each piece is a
/// signed 32-bit PTS distance; negative pieces count 0. Without a picture on screen the count starts after `applied`.
float bufferedSeconds(qint64 shownPts, bool restartPending, const Discontinuity& applied,
                      const QList<Discontinuity>& queued, qint64 newestPts);

} // namespace HlsBufferLevel
} // namespace Kestrel
