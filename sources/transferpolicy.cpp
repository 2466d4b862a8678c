/*
 * Decides from statuses, flags and elapsed time what becomes of a transfer or a segment, and does
 * no network work itself. The free functions keep no state. StallWatch carries the clock and
 * resume count of one transfer, and once it has given up only start revives it.
 */
#include "sources/transferpolicy.h"

namespace Kestrel {
namespace TransferPolicy {

bool isRefusal(int httpStatus) {
    if (httpStatus < 400 || httpStatus >= 500)
        return false;
    return httpStatus != 404 && httpStatus != 408 && httpStatus != 425 && httpStatus != 429;
}

LostSegment lostSegment(bool otherRenditionLeft) {
    return otherRenditionLeft ? LostSegment::AskElsewhere : LostSegment::PassOver;
}

// Losses followed by segments that came give an empty result, so a gap in the middle is no
// failure. Both arguments go into one arg call because a second call would take a percent escape
// in the URL, such as %20, for a place marker.
QString endFailure(const QString& url, bool anythingCame, bool endsPassedOver, const QString& lastFailure) {
    if (lastFailure.isEmpty())
        return QString(); // nothing was lost
    if (!anythingCame)
        return QStringLiteral("nothing of %1 can be shown - the last failure: %2").arg(url, lastFailure);
    if (endsPassedOver)
        return QStringLiteral("the last segments of %1 could not be had - %2").arg(url, lastFailure);
    return QString();
}

bool countsAsLost(bool live, int httpStatus) {
    return !(live && httpStatus == 404);
}

// With kGiveUpMs at 6000, segments of 6000 ms give 18000 ms; up to 3000 ms a segment, the floor of
// 12000 applies.
qint64 liveSilenceLimitMs(qint64 segmentMs) {
    return qMax(kLiveSilenceMs, 2 * segmentMs + kGiveUpMs);
}

void StallWatch::start() {
    m_sinceData.start();
    m_resumes = 0;
    m_givenUp = false;
}

void StallWatch::progress() {
    m_sinceData.start();
    // A resumed transfer that brings bytes has overcome its stall; a later one is a stall of its own.
    m_resumes = 0;
}

// Without a byte, the first check after 2000 ms says Resume and restarts the clock; one made 4000
// ms after that says GiveUp.
StallWatch::Verdict StallWatch::check() {
    if (m_givenUp)
        return Verdict::GiveUp;
    if (!m_sinceData.isValid() || m_sinceData.elapsed() < limitMs())
        return Verdict::Flowing;
    if (m_resumes < kStallResumes) {
        ++m_resumes;
        m_sinceData.start();
        return Verdict::Resume;
    }
    m_givenUp = true;
    return Verdict::GiveUp;
}

qint64 StallWatch::msLeft() const {
    if (m_givenUp || !m_sinceData.isValid())
        return 0;
    return qMax<qint64>(0, limitMs() - m_sinceData.elapsed());
}

qint64 StallWatch::quietMs() const {
    return m_sinceData.isValid() ? m_sinceData.elapsed() : 0;
}

} // namespace TransferPolicy
} // namespace Kestrel
