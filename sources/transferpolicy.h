#pragma once
// The one rule every reader of the network follows (segments of HLS and DASH, the HTTP client, the FFmpeg reader,
// the recorder): when a transfer that brings nothing has stalled, when it is taken up again and when it is given
// up; which answers refuse a resource for good; what becomes of a segment that cannot be had; when a live source has
// stopped.

#include <QElapsedTimer>
#include <QString>
#include <QtGlobal>

namespace Kestrel {
namespace TransferPolicy {

/// A transfer whose bytes stop coming for this long has stalled: it is taken up again from where it stood.
constexpr qint64 kStallMs = 2000;
/// A transfer taken up again gets this long to bring a byte more; a server only slow at that byte gets it.
constexpr qint64 kResumedStallMs = 4000;
/// How often one stall is taken up again; then what came is all the transfer gives, and its rest is passed over.
constexpr int kStallResumes = 1;
/// From the last byte to the transfer given up: a reader that cannot resume waits this long and no longer.
constexpr qint64 kGiveUpMs = kStallMs + kStallResumes * kResumedStallMs;
/// A live source that brings nothing new (no segment, no list that grew) for this long at least has stopped.
constexpr qint64 kLiveSilenceMs = 12000;

/// How long a request may wait for its server's answer (a status) before it counts as not answered; also how long
/// a connection may take to be made.
constexpr qint64 kAnswerWaitMs = 5000;
/// How long the HTTP client bears a connection whose body brings nothing before it closes it by itself. Longer than
/// the stall rule by a second: a reader that follows the rule takes the transfer up again or gives it up first, and
/// the client's own limit only ends a connection that no reader watches (a reader paused, a consumer gone).
constexpr qint64 kClientSilenceMs = kGiveUpMs + 1000;
/// The answer wait of a segment's key. Shorter: a key is asked for on the way to a segment of a few seconds, each
/// try of it before the segment's own, and a whole answer wait for each would stand the picture longer than the
/// segment plays.
constexpr qint64 kKeyAnswerWaitMs = 1000;
/// How long the body of a segment's key may take once its server answered: 16 bytes that have not come by then come
/// from a server that stalls. A key is not taken up again as a segment is: it is asked for anew, within the time its
/// segment plays.
constexpr qint64 kKeyBodyWaitMs = 3000;
/// The answer wait of the look at a URL's content type before the play chooses its reader. Shorter: the look is
/// only a guess, and a server that is slow to answer is asked again by the reader its URL names.
constexpr qint64 kProbeAnswerWaitMs = 2000;
/// How often in all a resource that was not had is asked for (not answered, or answered with no refusal): then it
/// is missing for good. A refusal is asked for once, and so is a connection that every address of its host refused.
constexpr int kRequestAttempts = 4;
/// The wait between two requests of one resource that was not had.
constexpr qint64 kRetrySpacingMs = 1000;
/// The wait between two requests of a transfer that its server cut before its end, each bringing nothing more; with
/// the first, `kRequestAttempts` in all. Shorter: the server has just answered, and its reader waits on bytes of a
/// transfer already under way.
constexpr qint64 kCutRetrySpacingMs = 300;

/// How long a live source of segments of `segmentMs` may bring nothing new before it has stopped: two segments'
/// time and a stalled transfer given up, and `kLiveSilenceMs` at least.
qint64 liveSilenceLimitMs(qint64 segmentMs);

/// Whether an HTTP status refuses the resource for good: asked again, or for another part of it, the answer would
/// be the same. A resource that is not there yet (404), a request that ran out of time (408, 429) and a server's
/// own failure (5xx) are no refusal: they are asked for again.
bool isRefusal(int httpStatus);

/// What becomes of a media segment that cannot be had: refused, or not had after `kRequestAttempts` requests.
enum class LostSegment {
    AskElsewhere, ///< another variant or representation of its track is asked for it
    PassOver,     ///< none is left to ask: it is passed over with a log line, and the play goes on after it
};

/// The fate of a lost media segment, `otherRenditionLeft` when another variant or representation of its track may
/// still give it. A track whose initialization cannot be had has nothing to pass over to: it cannot be played.
LostSegment lostSegment(bool otherRenditionLeft);

/// How many media segments of a track may be passed over in a row, none had between them: then its server has gone
/// for good, and the play ends in Error naming the last failure rather than passing over the rest one by one.
constexpr int kLostInARow = 3;

/// Whether a media segment passed over counts toward `kLostInARow`. A live segment answered 404 is one its encoder
/// has not written yet (paused, or started again on a later number) while the server answers all along: no sign
/// that the server has gone. Such a play goes on as soon as segments come again and ends only by the live-silence
/// rule.
bool countsAsLost(bool live, int httpStatus);

/// The segments of one track passed over in a row. `lost` with each one passed over, `had` with each one that came.
class LossRun {
public:
    /// Notes one more segment passed over; true once the run reached `kLostInARow`.
    bool lost() { return ++m_count >= kLostInARow; }
    void had() { m_count = 0; }
    bool over() const { return m_count >= kLostInARow; }

private:
    int m_count = 0;
};

/// Why the end a play of `url` reached is no end of its media; empty for a true end, or when nothing was lost
/// (`lastFailure` empty). Nothing came (`anythingCame` false) after segments were lost, or the last segments
/// (`endsPassedOver`) were passed over: the play ends in Error naming `lastFailure`, once what came is shown.
QString endFailure(const QString& url, bool anythingCame, bool endsPassedOver, const QString& lastFailure);

/// The stall clock of one transfer. `start` with each request, `progress` with each byte that comes, `check` when
/// a read brought nothing.
class StallWatch {
public:
    enum class Verdict {
        Flowing, ///< not stalled (yet)
        Resume,  ///< stalled: take the transfer up again from where it stood
        GiveUp,  ///< stalled for good: what came is all it gives
    };

    void start();
    void progress();
    Verdict check();
    /// Milliseconds until `check` gives its next verdict; 0 when it is due.
    qint64 msLeft() const;
    /// Milliseconds since the last byte came (or the request began).
    qint64 quietMs() const;
    int resumes() const { return m_resumes; }
    bool givenUp() const { return m_givenUp; }

private:
    qint64 limitMs() const { return m_resumes == 0 ? kStallMs : kResumedStallMs; }

    QElapsedTimer m_sinceData;
    int m_resumes = 0;
    bool m_givenUp = false;
};

} // namespace TransferPolicy
} // namespace Kestrel
