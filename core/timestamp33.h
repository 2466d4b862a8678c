#pragma once

#include <QtGlobal>

namespace Kestrel {

/// MPEG time stamps (PTS, DTS, PCR base): 33-bit counts of a 90 kHz clock that wrap about every 26.5 hours.
namespace Timestamp33 {

constexpr qint64 kClockHz = 90000;
constexpr qint64 kModulus = qint64(1) << 33;
constexpr qint64 kMask = kModulus - 1;

/// The low 33 bits of `value`.
constexpr qint64 mask(qint64 value) {
    return value & kMask;
}

/// `later - earlier` modulo 2^33, as the shortest signed distance: -2^32 to 2^32 - 1 ticks.
constexpr qint64 difference(qint64 later, qint64 earlier) {
    const qint64 d = mask(later - earlier);
    return d >= kModulus / 2 ? d - kModulus : d;
}

/// How far a stamp may lie before the start of a play and still be taken as before it (five minutes): pictures shown
/// before the first one read, such as an edit's pre-roll or the leading pictures of an open group.
constexpr qint64 kLeadBeforeStart = 300 * kClockHz;

/// Ticks played from `start` to `stamp`, modulo 2^33: a stamp up to kLeadBeforeStart before `start` counts 0, not as
/// nearly 2^33 ticks on.
constexpr qint64 elapsedSince(qint64 stamp, qint64 start) {
    const qint64 d = mask(stamp - start);
    return d > kModulus - kLeadBeforeStart ? 0 : d;
}

/// Whether `a` comes before `b` on the wrapping clock.
constexpr bool isBefore(qint64 a, qint64 b) {
    return difference(b, a) > 0;
}

constexpr qint64 toMicroseconds(qint64 ticks) {
    return ticks * 1000000 / kClockHz;
}
constexpr qint64 fromMicroseconds(qint64 us) {
    return us * kClockHz / 1000000;
}
constexpr qint64 toMilliseconds(qint64 ticks) {
    return ticks / (kClockHz / 1000);
}

/// The 33-bit stamp whose low 32 bits are `low` (what a decoder reports) and which lies nearest to `reference`, a
/// 33-bit stamp known to be near it; `low` as it is when `reference` is negative.
constexpr qint64 complete32(qint64 low, qint64 reference) {
    if (reference < 0)
        return low;
    const qint64 base = low & 0xFFFFFFFFll;
    const qint64 high = base | (qint64(1) << 32);
    const qint64 toBase = difference(base, reference);
    const qint64 toHigh = difference(high, reference);
    return (toBase < 0 ? -toBase : toBase) <= (toHigh < 0 ? -toHigh : toHigh) ? base : high;
}

/// Turns a sequence of 33-bit stamps into a continuous 64-bit count: each stamp is placed nearest to the one before,
/// so a wrap continues upwards and a small step back stays a step back.
class Unwrapper {
public:
    /// The continuous value of `stamp` (only its low 33 bits are used). The first stamp is taken as it is.
    qint64 unwrap(qint64 stamp) {
        stamp = mask(stamp);
        m_last = m_started ? m_last + difference(stamp, mask(m_last)) : stamp;
        m_started = true;
        return m_last;
    }
    void reset() { m_started = false; }
    bool started() const { return m_started; }

private:
    qint64 m_last = 0;
    bool m_started = false;
};

} // namespace Timestamp33
} // namespace Kestrel
