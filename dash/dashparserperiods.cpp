// DASHParser: the period operations used while a presentation plays.
#include "core/log.h"
#include "dash/dashparser.h"
#include "dash/mpd/mpdtime.h"

namespace Kestrel {

using libdash::framework::input::DASHReceiver;
using namespace dash::mpd;

// Works the duration out once and keeps it in m_duration, where 0.0 means not yet computed. The
// failure value -1.0 is kept as well, so a document without a usable duration does not parse and
// log its periods again on each call.
double DASHParser::duration() {
    if (!m_mpd)
        return -1.0;
    if (m_duration != 0.0)
        return m_duration;
    double seconds = -1.0;
    if (!m_mpd->mediaPresentationDuration.empty()) {
        seconds = durationSeconds(m_mpd->mediaPresentationDuration);
        if (seconds > 0.0)
            KLOG(Info, Dash) << "MPD start time:" << startTimeMPD() << "duration:" << seconds << "seconds";
        else
            seconds = -1.0;
    }
    for (size_t i = 0; i < m_mpd->periods.size(); ++i) {
        const IPeriod* period = m_mpd->periods[i].get();
        KLOG(Info, Dash) << "period" << i << "start time:" << startTimePeriod(m_mpd.get(), period)
                         << "duration:" << (period->duration.empty() ? -1.0 : durationSeconds(period->duration));
    }
    m_duration = seconds;
    return m_duration;
}

// The position is absolute, so it is compared with availabilityStartTime plus the period's start.
// Only the end of the last period is checked; gaps between earlier periods are not looked for.
bool DASHParser::hasPeriod(qint64 positionMs) const {
    if (!m_mpd)
        return false;
    const qint64 start = startTimeMPD();
    if (positionMs < start) {
        KLOG(Info, Dash) << "startTimeMPD is" << QStringLiteral("\"%1\"").arg(double(start), 0, 'f', 2)
                         << QStringLiteral("\"%1\"").arg(double(positionMs), 0, 'f', 2);
        return false;
    }
    // A presentation that is still refreshed has no fixed end, so every position from its start
    // onwards is accepted.
    if (m_minUpdatePeriod > 0)
        return true;
    if (m_mpd->periods.empty())
        return false;
    const IPeriod* last = m_mpd->periods.back().get();
    const qint64 lastStart = start + startTimePeriod(m_mpd.get(), last);
    double lastSeconds = durationSeconds(last->duration);
    if (lastSeconds <= 0.0) {
        // Without its own duration the last period runs to the end of the presentation.
        const double total = durationSeconds(m_mpd->mediaPresentationDuration);
        // Seconds and milliseconds meet here: with a total of 600 s and a last period starting
        // 400000 ms in, 200 s remain. A period starting at or after the total gets length 0 and so
        // holds no position.
        lastSeconds = total * 1000.0 > double(lastStart - start) ? total - double(lastStart - start) / 1000.0 : 0.0;
    }
    return positionMs < lastStart + static_cast<qint64>(lastSeconds * 1000.0);
}

// Converts from timescale units: an offset of 900000 at timescale 90000 gives 900000 / 90 = 10000
// ms. It reads m_receivers without a lock, so it belongs on the injecting thread; other threads
// use the copy behind getPresentationOffsetMsec().
qint64 DASHParser::presentationOffsetOf(int pid) const {
    const DASHReceiver* receiver = m_receivers.value(pid);
    const IRepresentation* representation = receiver ? receiver->GetRepresentation() : nullptr;
    if (!representation)
        return 0;
    const ISegmentBase* base = representation->segmentBase ? representation->segmentBase.get()
                               : representation->segmentList
                                   ? static_cast<const ISegmentBase*>(representation->segmentList.get())
                                   : representation->segmentTemplate.get();
    if (!base || base->timescale == 0)
        return 0;
    return static_cast<qint64>(double(base->presentationTimeOffset) / (double(base->timescale) / 1000.0));
}

qint64 DASHParser::getPresentationOffsetMsec(int pid) const {
    QMutexLocker lock(&m_publicMutex);
    return m_presentationOffsets.value(pid, 0);
}

bool DASHParser::setPeriodForPosition(qint64 positionMs) {
    if (!m_mpd || m_mpd->periods.empty())
        return false;
    KLOG(Info, Dash) << "looking for period with position" << positionMs;
    IPeriod* candidate = m_period;
    quint32 index = m_periodIndex;
    // Searching from the back makes the first hit the latest period that has started, provided the
    // document lists periods in start order. With starts at 0, 60000 and 120000 ms into the
    // presentation, 90000 picks index 1. A position before all of them leaves the current period
    // chosen.
    for (size_t i = m_mpd->periods.size(); i-- > 0;) {
        const qint64 start = startTimeMPD() + startTimePeriod(m_mpd.get(), m_mpd->periods[i].get());
        KLOG(Info, Dash) << "period" << i << "starts at" << start;
        if (start <= positionMs) {
            candidate = m_mpd->periods[i].get();
            index = static_cast<quint32>(i);
            KLOG(Info, Dash) << "period" << index << "is OK";
            break;
        }
    }
    m_periodIndex = index;
    setPeriod(candidate);
    return true;
}

// Finds the current period by pointer, not by m_periodIndex. If it is not in the document, next
// stays null and canSetPeriod() refuses it before anything changes.
bool DASHParser::switchPeriod() {
    if (atLastPeriod())
        return false;
    IPeriod* next = nullptr;
    quint32 nextIndex = 0;
    for (size_t i = 0; i + 1 < m_mpd->periods.size(); ++i) {
        if (m_mpd->periods[i].get() == m_period) {
            next = m_mpd->periods[i + 1].get();
            nextIndex = static_cast<quint32>(i + 1);
            break;
        }
    }
    if (!canSetPeriod(next))
        return false;
    KLOG(Info, Dash) << "Increased period number from" << m_periodIndex << "to" << nextIndex;
    m_periodIndex = nextIndex;
    setPeriod(next);
    return true;
}

void DASHParser::setPeriod(IPeriod* period) {
    {
        // The lock covers the swap alone, because tracks() below takes the same non-recursive
        // mutex.
        QMutexLocker lock(&m_publicMutex);
        m_period = period;
        m_tracks.clear();
    }
    tracks();
    if (period) {
        int number = 0;
        for (const auto& set : period->adaptationSets) {
            for (const auto& representation : set->representations) {
                // Counts as buildTracks() and getReceiver() do, so a receiver keeps its PID and is
                // bound to the representation with that ordinal in the new period.
                ++number;
                if (DASHReceiver* receiver = m_receivers.value(number))
                    setRepresentation(receiver, set.get(), representation.get());
            }
        }
    }
    // The offsets are taken from the representations the receivers are bound to, so this has to
    // follow the re-pointing.
    refreshPresentationOffsets();
}

bool DASHParser::canSetPeriod(const IPeriod* period) const {
    if (!period || !m_mpd)
        return false;
    // Any period of the document: one of another layout of tracks is followed by the owner, which chooses its
    // streams again (the PIDs then name the new period's representations).
    for (const auto& candidate : m_mpd->periods) {
        if (candidate.get() == period)
            return true;
    }
    return false;
}

// True without a document, which also lets switchPeriod() leave before it dereferences m_mpd.
bool DASHParser::atLastPeriod() const {
    if (!m_mpd || m_mpd->periods.empty())
        return true;
    return m_period == m_mpd->periods.back().get();
}

} // namespace Kestrel
