#pragma once

#include <QList>
#include <QPair>
#include <mutex>

namespace Kestrel {

/// Maps the PTS of the picture on screen to a time on the playlists' time line. Each range says: from this PTS on,
/// the picture shows this time plus the PTS distance. A reset (start-up, seek, speed change) adds a range whose PTS is
/// taken from the first picture matched after it.
///
/// Thread-safe; the player's thread asks, the injecting thread resets.
class PtsPositions {
public:
    /// Adds a range starting at the next matched picture at `time` seconds; the list keeps its older ranges.
    void append(double time);
    /// Drops every range and adds one for `time`; the position is not valid until a picture is matched again.
    void reset(double time);

    /// The time of the picture with `pts`. With `matchable` false (no usable PTS) the newest range's time. Walks
    /// forward (`forward`: a range whose PTS is at most `pts`) or backward, drops the older ranges, and moves the
    /// range used to `pts` so that distances stay short. `*hasRanges` is false (and 0 returned) before any append.
    /// `firstWritten`, where known (0 or more), is the PTS of the first picture written since the reset: the reset's
    /// range begins there, however late the first picture is looked at.
    double timeOf(qint64 pts, bool matchable, bool forward, bool* hasRanges = nullptr, qint64 firstWritten = -1);

    /// Whether a picture was matched since the last reset.
    bool positionValid() const;

    QList<QPair<qint64, double>> ranges() const;

private:
    mutable std::mutex m_mutex;
    QList<QPair<qint64, double>> m_ptsPositions; ///< (PTS or -1 to be filled in, seconds), oldest first
    bool m_positionValid = false;
};

} // namespace Kestrel
