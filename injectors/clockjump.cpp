#include "injectors/clockjump.h"

#include "core/timestamp33.h"

#include <cstdlib>

namespace Kestrel {

namespace {

/// Values of a source closer than this (0.1 s) to its sample before are not kept: the gaps judged are seconds long.
constexpr qint64 kSampleTicks = 9000;
/// The most samples kept of a source (minutes of them) while the other stream stays silent.
constexpr std::size_t kMaxSamples = 4096;

} // namespace

bool ClockJumpWatch::far(qint64 a, qint64 b) {
    return std::llabs(Timestamp33::difference(a, b)) > kJumpTicks;
}

void ClockJumpWatch::note(Source source, qint64 value, qint64 at) {
    Track& track = m_tracks[source];
    const bool jumped = track.last >= 0 && far(value, track.last);
    track.last = value;
    track.lastAt = at;
    if (at < 0)
        return;
    if (!jumped && !track.samples.empty() &&
        std::llabs(Timestamp33::difference(value, track.samples.back().value)) < kSampleTicks)
        return;
    track.samples.push_back({at, value, jumped});
    if (track.samples.size() > kMaxSamples)
        track.samples.pop_front();
}

void ClockJumpWatch::prune() {
    // What came before the older of the streams' last stamps judges no gap but the one before it.
    qint64 oldest = -1;
    for (int s = Video; s <= Audio; ++s) {
        const qint64 at = m_tracks[s].lastAt;
        if (at >= 0 && (oldest < 0 || at < oldest))
            oldest = at;
    }
    if (oldest < 0)
        return;
    for (Track& track : m_tracks) {
        while (track.samples.size() >= 2 && track.samples[1].at <= oldest)
            track.samples.pop_front();
    }
}

bool ClockJumpWatch::carriedAcross(Stream stream, qint64 pts, qint64 after, qint64 at) const {
    for (int s = 0; s < kSources; ++s) {
        if (s == stream)
            continue;
        const Track& track = m_tracks[s];
        if (at < 0 || after < 0) {
            if (track.last >= 0 && std::llabs(Timestamp33::difference(pts, track.last)) <= kNearTicks &&
                s != References)
                return true;
            continue;
        }
        const Sample* standing = nullptr; // the source's value where the stamp was read
        bool jumped = false;
        for (const Sample& sample : track.samples) {
            if (sample.at > at)
                break;
            standing = &sample;
            jumped = jumped || (sample.jumped && sample.at > after);
        }
        if (standing && !jumped && std::llabs(Timestamp33::difference(pts, standing->value)) <= kNearTicks)
            return true;
    }
    return false;
}

void ClockJumpWatch::reference(qint64 base, qint64 at) {
    note(References, Timestamp33::mask(base), at);
}

ClockJumpWatch::Verdict ClockJumpWatch::check(Stream stream, qint64 pts, qint64 at) {
    if (pts < 0)
        return Follows;
    Track& track = m_tracks[stream];
    if (track.last >= 0 && far(pts, track.last) && !carriedAcross(stream, pts, track.lastAt, at))
        return Jumped;
    if (track.last < 0 && m_newClock >= 0) {
        qint64& before = m_beforeJump[stream];
        if (before >= 0 && !far(pts, before) && far(pts, m_newClock)) {
            before = pts;
            return FromBeforeJump;
        }
        m_beforeJump[stream] = -1;
        if (m_tracks[1 - stream].last >= 0)
            m_newClock = -1; // both streams are on the new clock
    }
    note(Source(stream), pts, at);
    prune();
    return Follows;
}

void ClockJumpWatch::restartAt(Stream stream, qint64 pts, qint64 at) {
    for (int s = Video; s <= Audio; ++s) {
        m_beforeJump[s] = s == stream ? -1 : m_tracks[s].last;
        m_tracks[s] = Track();
    }
    m_tracks[References].samples.clear();
    note(Source(stream), pts, at);
    m_newClock = pts;
}

void ClockJumpWatch::reset() {
    *this = ClockJumpWatch();
}

} // namespace Kestrel
