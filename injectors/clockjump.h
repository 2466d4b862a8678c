#pragma once

#include <QtGlobal>

namespace Kestrel {

/// Tells a clock that jumped (a restarted encoder, a spliced source, a recording of either) from the ordinary spread
/// of the time stamps of the stream being played, picture and sound each on its own.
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

    /// Farther than this (1 s) from the stamp before it, a stamp belongs to another clock.
    static constexpr qint64 kJumpTicks = 90000;

    /// Judges the next stamp of `stream` (a negative one, none, always follows) and remembers it unless it jumped.
    Verdict check(Stream stream, qint64 pts);
    /// The decoders restarted on the clock of `pts`, the stamp of `stream` that jumped.
    void restartAt(Stream stream, qint64 pts);
    /// Forgets every stamp: after a seek, a flush, a new stream.
    void reset();

private:
    static bool far(qint64 a, qint64 b);

    qint64 m_last[2] = {-1, -1};
    qint64 m_beforeJump[2] = {-1, -1}; ///< where each stream stood on the clock that was left
    qint64 m_newClock = -1;            ///< the stamp the decoders restarted on, until both streams follow it
};

} // namespace Kestrel
