/*
 * Holds stream events until injection reaches their byte position, then runs the caller's action
 * for them. Events join at the tail, stamped with the bytes written so far, and each turn works
 * from the head against the bytes released. A head whose action returns false stays queued and
 * holds back those behind it until a later turn.
 */
#include "hls/pendingevents.h"

#include "core/log.h"

namespace Kestrel {

QString PendingEvent::toString() const {
    const char* name = type == Discontinuity ? "discontinuity"
                       : type == Switch      ? "switch"
                       : type == Gap         ? "gap"
                                             : "unknown";
    return QStringLiteral("Pending %1 event at %2 have met: %3")
        .arg(QLatin1String(name))
        .arg(bytePosition)
        .arg(met ? QStringLiteral("true") : QStringLiteral("false"));
}

void PendingEvents::push(PendingEvent event, qint64 bytesWritten) {
    event.bytePosition = bytesWritten;
    KLOG(Info, Injector) << "delay" << event.toString() << ". Queue's size:" << m_events.size() + 1;
    m_events.append(event);
}

bool PendingEvents::runHead(const std::function<bool(const PendingEvent&)>& action) {
    // A copy, because the action may clear the queue and leave a reference dangling.
    const PendingEvent head = m_events.first();
    if (action(head))
        return true;
    // The action may have emptied the queue (an immediate switch does).
    if (!m_events.isEmpty() && m_events.first().bytePosition == head.bytePosition && m_events.first().type == head.type)
        m_events.first().met = true;
    return false;
}

void PendingEvents::process(qint64 bytesReleased, const SwitchAction& switchAction,
                            const DiscontinuityAction& discontinuityAction) {
    while (!m_events.isEmpty()) {
        const PendingEvent& head = m_events.first();
        const qint64 distance = head.bytePosition - bytesReleased;
        // A passed event is dropped without its action: one at 1316 with 2632 released has
        // distance -1316.
        if (distance < 0) {
            KLOG(Info, Injector) << head.toString() << "is too late. Skip it";
            m_events.removeFirst();
            continue;
        }
        // Tested before the distance, so a switch at 1316 is offered to its action even with 0
        // released and may finish early.
        if (head.type == PendingEvent::Switch) {
            if (!runHead(switchAction))
                return;
        } else if (distance > 0) {
            return;
        } else if (head.type == PendingEvent::Discontinuity || head.type == PendingEvent::Gap) {
            if (!runHead(discontinuityAction))
                return;
        }
        // The action may have cleared the list, and first() needs an element.
        if (m_events.isEmpty())
            return;
        KLOG(Info, Injector) << m_events.first().toString()
                             << "processed. Pending event queue's size:" << m_events.size() - 1;
        m_events.removeFirst();
    }
}

} // namespace Kestrel
