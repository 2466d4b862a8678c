#pragma once

#include <QtGlobal>

#include <deque>

namespace Kestrel {

/// Tells a clock that jumped (a restarted encoder, a spliced source, a recording of either) from the ordinary spread
/// of the time stamps of the stream being played, picture and sound each on its own.
///
/// A stamp far from the one before it in its stream is a jump only when nothing else of the programme carried its
/// clock across the gap: the other stream's stamps or the clock references, running on without a jump of their own
/// to stand near the new stamp. A stream that is merely sparse (a still picture beside continuous sound) follows its
/// clock; a clock that jumped moves every part of the programme.
///
/// Once a stream jumped and the decoders restarted on its new clock (`restartAt`), the other stream is expected to
/// follow onto that clock: what it still sends of the old one, close to where it stood, comes from before the jump
/// and is not for the new decoders.
///
/// Injecting thread only.
class ClockJumpWatch {
public:
    enum Stream { Video = 0, Audio = 1 };
    enum Verdict {
        Follows,       ///< the stamp continues its stream's clock
        Jumped,        ///< a new clock: restart the decoders, then call `restartAt`
        FromBeforeJump ///< the other stream's stamp from the clock that was left: drop its data
    };

    /// Farther than this (1 s) from the stamp before it, a stamp may belong to another clock.
    static constexpr qint64 kJumpTicks = 90000;
    /// How far the stamps of a programme's streams and its clock references may stand apart on one clock (2 s): a
    /// decoder's delay and more.
    static constexpr qint64 kNearTicks = 2 * kJumpTicks;

    /// Takes the programme's clock reference `base` (90 kHz) read at `at`: a count that grows through the stream,
    /// in the unit `check` is given (packets, bytes).
    void reference(qint64 base, qint64 at);
    /// Judges the next stamp of `stream` (a negative one, none, always follows) and remembers it unless it jumped.
    /// `at` is where its packet started, in the unit of `reference`; -1 when not known.
    Verdict check(Stream stream, qint64 pts, qint64 at = -1);
    /// The decoders restarted on the clock of `pts`, the stamp of `stream` that jumped, read at `at`.
    void restartAt(Stream stream, qint64 pts, qint64 at = -1);
    /// Forgets every stamp: after a seek, a flush, a new stream.
    void reset();

private:
    enum Source { VideoSource = Video, AudioSource = Audio, References, kSources };
    /// A value a source had, kept a tenth of a second apart or where it jumped, for judging the other sources' gaps.
    struct Sample {
        qint64 at;
        qint64 value;
        bool jumped; ///< far from the source's value before it
    };
    struct Track {
        qint64 last = -1;
        qint64 lastAt = -1;
        std::deque<Sample> samples;
    };

    static bool far(qint64 a, qint64 b);
    void note(Source source, qint64 value, qint64 at);
    /// Whether a source other than `stream` ran on its clock from `after` to `at` and stood near `pts` there.
    bool carriedAcross(Stream stream, qint64 pts, qint64 after, qint64 at) const;
    void prune();

    Track m_tracks[kSources];
    qint64 m_beforeJump[2] = {-1, -1}; ///< where each stream stood on the clock that was left
    qint64 m_newClock = -1;            ///< the stamp the decoders restarted on, until both streams follow it
};

} // namespace Kestrel
