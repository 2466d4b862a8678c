#pragma once

#include <QHash>
#include <QList>
#include <QString>

#include <functional>

namespace Kestrel {

/// Something that takes effect when injection reaches a given byte of the downloaded stream: a media discontinuity
/// (the decoders restart) or the switch point of a variant change.
struct PendingEvent {
    enum Type : int {
        None = 0,
        Discontinuity = 1,
        Switch = 2,
        Gap = 3, ///< a chunk was passed over here: what was read before it is whole and goes to the decoders
    };

    PendingEvent() = default;
    PendingEvent(qint64 position, Type eventType)
        : bytePosition(position)
        , type(eventType) {}

    /// "Pending switch event at 1316 have met: false".
    QString toString() const;

    qint64 bytePosition = -1; ///< due when this many bytes of the ring were consumed
    Type type = None;
    bool met = false;                 ///< was due (or, for a switch, looked at) but its action could not finish
    QHash<quint16, qint64> ptsLimits; ///< switch: the PTS per PID at which the old variant ends
    qint64 ptsBefore = -1;            ///< discontinuity: last video PTS before it
    qint64 ptsAfter = -1;             ///< discontinuity: first video PTS after it, once read
    double time = -1;                 ///< discontinuity: where the chunk after it starts on the list's time line
};

/// The events queued in front of data not yet injected, oldest first. Injecting thread only.
class PendingEvents {
public:
    /// An action returns true when it is done, false to be tried again on a later turn.
    using SwitchAction = std::function<bool(const PendingEvent&)>;
    using DiscontinuityAction = std::function<bool(const PendingEvent&)>; ///< for a gap too

    /// Queues `event` behind the `bytesWritten` bytes downloaded so far.
    void push(PendingEvent event, qint64 bytesWritten);
    /// One turn with `bytesReleased` bytes consumed: due events run their actions, events already passed are
    /// dropped, and a switch at the head is looked at even before it is due. Stops at the first event that waits.
    /// An action may clear the queue.
    void process(qint64 bytesReleased, const SwitchAction& switchAction,
                 const DiscontinuityAction& discontinuityAction);

    bool isEmpty() const { return m_events.isEmpty(); }
    int size() const { return m_events.size(); }
    const QList<PendingEvent>& events() const { return m_events; }
    /// The newest event, to be completed by the read path (a discontinuity's PTS after it).
    PendingEvent* newest() { return m_events.isEmpty() ? nullptr : &m_events.last(); }
    /// The byte position of the oldest event, -1 when none: the read path hands out nothing beyond it.
    qint64 nextBytePosition() const { return m_events.isEmpty() ? -1 : m_events.first().bytePosition; }
    void clear() { m_events.clear(); }

private:
    /// Runs `action` on the head; false when it must wait (the head is then marked met).
    bool runHead(const std::function<bool(const PendingEvent&)>& action);

    QList<PendingEvent> m_events;
};

} // namespace Kestrel
