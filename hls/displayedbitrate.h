#pragma once

#include <QList>
#include <QPair>
#include <mutex>

#include <optional>

namespace Kestrel {

/// Which variant is on screen while the download ring still holds another: one record per injected chunk (its
/// highest video PTS, its variant's bandwidth), dropped once the picture on screen has passed it. The oldest record
/// is the variant shown.
///
/// Thread-safe: the injecting thread records, the player's thread reads and clears.
class DisplayedBitrate {
public:
    static constexpr int kMaxRecords = 1024;

    struct Change {
        int oldBandwidth; ///< bit/s, 0 for none
        int newBandwidth;
    };

    /// A video PTS was injected from chunk `sequence` of a variant of `bandwidth` bit/s while `shownPts` (-1 none)
    /// is on screen. Returns the change of the bandwidth shown, if there is one. Data of another variant opens a
    /// record of its own even within one downloaded chunk: the hand-over between variants falls where injection
    /// reaches it, not where the download is.
    std::optional<Change> update(qint64 pts, qint64 sequence, int bandwidth, qint64 shownPts);
    /// The picture moved on to `shownPts` with nothing injected meanwhile (the decoders hold the rest of the media,
    /// or injection waits for them): drops the records it passed, never the newest, which holds what is on screen
    /// once everything injected has been passed. Returns the change of the bandwidth shown, if there is one.
    std::optional<Change> advance(qint64 shownPts);
    /// The bandwidth of the variant whose picture `shownPts` is, by the records as they stand (nothing is dropped:
    /// the injecting thread does that, so that a reader on another thread with a picture of its own never reorders
    /// what it sees); -1 takes the oldest record. 0 before anything was injected.
    int shownBandwidth(qint64 shownPts = -1) const;
    /// Forgets everything (a flush).
    void clear();
    int records() const;

private:
    void clearLocked();
    /// Drops the records that `shownPts` has passed, keeping at least `keep`; the change since `before`, if any.
    std::optional<Change> dropPassed(qint64 shownPts, int before, int keep);

    mutable std::mutex m_mutex;
    QList<QPair<qint64, int>> m_bitrateHistory; ///< (highest PTS, bit/s), oldest first
    qint64 m_lastDisplayedPts = -1;
    qint64 m_lastBitrateSequence = -1;
};

} // namespace Kestrel
