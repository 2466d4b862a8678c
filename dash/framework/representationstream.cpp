/*
 * Turns the addressing of a DASH representation (template, list or single file) into segment URLs,
 * and converts between segment indices and milliseconds. An AdaptationSetStream picks the
 * addressing type and creates the matching stream on first request. The stream selects its
 * governing element and resolves the base URLs when constructed; a SegmentTimeline is expanded
 * then too, into runs of equal durations. Later calls look up those runs or, without a timeline,
 * calculate from the constant duration. Streams and base URL lists hold plain pointers into the
 * MPD, which must outlive them.
 */
#include "dash/framework/representationstream.h"

#include "core/log.h"
#include "dash/framework/timeresolver.h"
#include "dash/mpd/mpdtime.h"

#include <algorithm>
#include <cmath>

namespace libdash::framework::mpd {

using namespace dash::mpd;

namespace {

using u128 = unsigned __int128;

// A result too large for 64 bits becomes UINT64_MAX instead of wrapping round to a small time or
// index.
uint64_t saturated(u128 value) {
    return value > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(value);
}

// ceil(a * b / c) without overflow on the product.
uint64_t mulDivCeil(uint64_t a, uint64_t b, uint64_t c) {
    if (c == 0)
        return 0;
    const u128 product = static_cast<u128>(a) * b;
    return saturated((product + c - 1) / c);
}

// Rounding is paired: media time to milliseconds goes up, milliseconds to media time goes down, so
// a segment's reported start maps back to that segment. With timescale 30000, start 100100 is
// reported as 3337 ms, which returns as 100110 and lies inside the segment; 3336 ms would return
// as 100080, before it.
uint64_t mulDivFloor(uint64_t a, uint64_t b, uint64_t c) {
    if (c == 0)
        return 0;
    return saturated(static_cast<u128>(a) * b / c);
}

uint32_t clamp32(uint64_t value) {
    return value > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(value);
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------

void SegmentTimes::append(uint64_t start, uint64_t duration, uint64_t count) {
    // Adds `count` equal segments, silently dropping those beyond MaxSegments. A run that
    // continues the last one seamlessly is merged into it: after start 0, duration 4, count 3,
    // appending start 12, duration 4, count 2 leaves one run of 5. Zero-duration runs are not
    // merged. The lookups use binary search, so runs must be appended in ascending start order.
    if (count == 0 || m_size >= MaxSegments)
        return;
    count = std::min(count, MaxSegments - m_size);
    if (!m_runs.empty()) {
        TimelineRun& last = m_runs.back();
        if (last.duration == duration && duration != 0 && last.start + last.duration * last.count == start) {
            last.count += count;
            m_size += count;
            return;
        }
    }
    // The size before the addition is the index of the new run's first segment.
    m_runs.push_back({start, duration, count, m_size});
    m_size += count;
}

// Finds the last run whose firstIndex is not above `index`, then steps inside it. With runs (start
// 0, duration 4, count 3) and (start 20, duration 5, count 2), index 4 lies in the second run at
// offset 1 and starts at 25. An index past the end gives the start of the last segment.
uint64_t SegmentTimes::startOf(uint64_t index) const {
    if (m_runs.empty())
        return 0;
    auto run = std::upper_bound(m_runs.begin(), m_runs.end(), index,
                                [](uint64_t i, const TimelineRun& r) { return i < r.firstIndex; });
    if (run != m_runs.begin())
        --run;
    const uint64_t offset = std::min(index - run->firstIndex, run->count ? run->count - 1 : 0);
    return saturated(static_cast<u128>(run->start) + static_cast<u128>(run->duration) * offset);
}

uint64_t SegmentTimes::endOfLast() const {
    if (m_runs.empty())
        return 0;
    const TimelineRun& last = m_runs.back();
    return saturated(static_cast<u128>(last.start) + static_cast<u128>(last.duration) * last.count);
}

// Inverse of startOf, with three edge cases: a time before the first segment gives 0, a time at or
// past the end gives the segment count, and a time in a gap between runs gives the last segment
// before the gap. With runs (0, 4, 3) and (20, 5, 2), time 15 gives index 2.
uint64_t SegmentTimes::indexAt(uint64_t time) const {
    if (m_runs.empty() || time < m_runs.front().start)
        return 0;
    if (time >= endOfLast() && m_runs.back().duration != 0)
        return m_size;
    auto run = std::upper_bound(m_runs.begin(), m_runs.end(), time,
                                [](uint64_t t, const TimelineRun& r) { return t < r.start; });
    // Stepping back is valid because the time is not before the first run, so upper_bound cannot
    // have returned begin().
    --run;
    // A run without a duration cannot be divided by; it answers with its first segment.
    if (run->duration == 0)
        return run->firstIndex;
    const uint64_t offset = std::min((time - run->start) / run->duration, run->count - 1);
    return run->firstIndex + offset;
}

// ---------------------------------------------------------------------------------------------------------------

AbstractRepresentationStream::AbstractRepresentationStream(IMPD* mpd, IPeriod* period, IAdaptationSet* adaptationSet,
                                                           IRepresentation* representation)
    : mpd(mpd)
    , period(period)
    , adaptationSet(adaptationSet)
    , representation(representation) {}

void AbstractRepresentationStream::SetBaseUrls(const std::vector<IBaseUrl*>& urls) {
    baseUrls = urls;
}

// Goes from the outermost URL to the innermost. Of the representation's own BaseURLs only the
// first is used here.
BaseUrlChain AbstractRepresentationStream::chain() const {
    BaseUrlChain links(baseUrls.begin(), baseUrls.end());
    if (representation && !representation->baseUrls.empty())
        links.push_back(&representation->baseUrls.front());
    return links;
}

bool AbstractRepresentationStream::isDynamic() const {
    return mpd && mpd->type == "dynamic";
}

// Length of the period, or 0 when it cannot be told. The period's own duration comes first, then
// the distance to the next period's start, and for the last period the rest of the presentation. A
// period starting at 60 s followed by one at 150 s lasts 90 s.
double AbstractRepresentationStream::periodSeconds() const {
    if (!period)
        return 0;
    const double own = durationSeconds(period->duration);
    if (own > 0)
        return own;
    const double start = durationSeconds(period->start);
    if (mpd) {
        for (size_t i = 0; i + 1 < mpd->periods.size(); ++i) {
            if (mpd->periods[i].get() != period)
                continue;
            const IPeriod* next = mpd->periods[i + 1].get();
            if (!next->start.empty()) {
                const double length = durationSeconds(next->start) - start;
                return length > 0 ? length : 0;
            }
            // The next period gives no start, so this one's end is unknown; the presentation's
            // total would also include the later periods.
            return 0;
        }
        const double total = durationSeconds(mpd->mediaPresentationDuration);
        if (total > start)
            return total - start;
    }
    return 0;
}

// Expands the S entries into runs, in timescale units. `periodEnd` limits an open repeat in the
// last entry; 0 means unknown and leaves such an entry with one segment.
SegmentTimes AbstractRepresentationStream::CalculateSegmentStartTimes(const ISegmentTimeline* timeline,
                                                                      uint64_t periodEnd) const {
    SegmentTimes times;
    if (!timeline)
        return times;
    uint64_t running = 0;
    uint64_t runningDuration = 0;
    const auto& entries = timeline->entries;
    for (size_t i = 0; i < entries.size(); ++i) {
        const ITimeline& s = entries[i];
        // A t of 0 is treated as absent: the entry then starts where the previous one ended, which
        // is 0 for the first entry.
        if (s.t != 0)
            running = s.t;
        // An entry without d keeps the duration of the entry before it.
        if (s.d != 0)
            runningDuration = s.d;
        // No duration is known yet: an entry with a time becomes one segment of zero length, and
        // one without is skipped.
        if (runningDuration == 0) {
            if (s.t != 0)
                times.append(s.t, 0, 1);
            continue;
        }
        uint64_t count = 1;
        if (s.r >= 0) {
            // r counts repetitions after the first segment, so r = 2 means three segments.
            count = static_cast<uint64_t>(s.r) + 1;
        } else {
            // A negative r repeats up to the next entry's t, or to the period's end for the last
            // entry. The count is rounded up so the span is covered: from 10 to 20 with duration 4
            // gives 3 segments. When the next entry has no t, the end is 0 and the count stays 1.
            const uint64_t end = i + 1 < entries.size() ? entries[i + 1].t : periodEnd;
            if (end > running)
                count = std::max<uint64_t>(1, (end - running + runningDuration - 1) / runningDuration);
        }
        // Capped before `running` advances, so that the running time matches the segments actually
        // stored.
        count = std::min(count, SegmentTimes::MaxSegments - times.size());
        times.append(running, runningDuration, count);
        running = saturated(static_cast<u128>(running) + static_cast<u128>(runningDuration) * count);
        if (times.size() >= SegmentTimes::MaxSegments)
            break;
    }
    return times;
}

uint32_t AbstractRepresentationStream::liveSegmentNumber(bool boundedByRefresh) {
    if (!isDynamic())
        return 0;
    const uint32_t a = GetAverageSegmentDuration();
    if (a == 0)
        return 0;
    uint32_t end = TimeResolver::GetCurrentTimeInSec();
    // The bounded variant counts no further than the moment the MPD falls due for its next
    // refresh.
    if (boundedByRefresh)
        end = std::min(end, static_cast<uint32_t>(mpd->fetchTime +
                                                  static_cast<uint32_t>(durationSeconds(mpd->minimumUpdatePeriod))));
    const uint32_t avail = TimeResolver::GetUTCDateTimeInSec(mpd->availabilityStartTime);
    return (end - a - avail) / a;
}

uint32_t AbstractRepresentationStream::GetCurrentSegmentNumber() {
    return liveSegmentNumber(false);
}

uint32_t AbstractRepresentationStream::GetLastSegmentNumber() {
    return liveSegmentNumber(true);
}

// ---------------------------------------------------------------------------------------------------------------

MultipleSegmentStream::MultipleSegmentStream(IMPD* mpd, IPeriod* period, IAdaptationSet* adaptationSet,
                                             IRepresentation* representation, const IMultipleSegmentBase* base)
    : AbstractRepresentationStream(mpd, period, adaptationSet, representation)
    , base(base) {
    SetBaseUrls(BaseUrlResolver::ResolveBaseUrl(mpd, period, adaptationSet, 0, 0, 0));
    // The timeline is expanded here, so the end of an open live period is the one at construction
    // time; it does not grow as the clock moves on.
    if (base && base->segmentTimeline) {
        const uint64_t pto = base->presentationTimeOffset;
        uint64_t periodEnd = 0;
        const double seconds = periodSeconds();
        if (seconds > 0) {
            // S times are on the media timeline, where the period begins at
            // presentationTimeOffset. With an offset of 5000, timescale 1000 and a period of 90 s,
            // the end is 95000.
            periodEnd = pto + static_cast<uint64_t>(seconds * static_cast<double>(timescale()));
        } else if (isDynamic()) {
            // An open live period: its last run reaches up to now.
            const int64_t periodStartMs =
                dateTimeMsecs(mpd->availabilityStartTime) + static_cast<int64_t>(durationSeconds(period->start) * 1000);
            const int64_t elapsed = nowMsecs() - periodStartMs;
            // A period that has not begun keeps periodEnd at 0.
            if (elapsed > 0)
                periodEnd = pto + mulDivFloor(static_cast<uint64_t>(elapsed), timescale(), 1000);
        }
        segmentStartTimes = CalculateSegmentStartTimes(base->segmentTimeline.get(), periodEnd);
    }
}

uint32_t MultipleSegmentStream::GetAverageSegmentDuration() {
    return base ? clamp32(base->duration) : 0;
}

// A missing or zero timescale counts as 1000, so media units are then milliseconds and the result
// can always be a divisor.
uint64_t MultipleSegmentStream::timescale() const {
    return base && base->timescale ? base->timescale : 1000;
}

// Without a duration a segment counts as one second long, which also keeps the divisions by it
// defined.
uint64_t MultipleSegmentStream::duration() const {
    return base && base->duration ? base->duration : timescale();
}

// An index at or past the count gives the end of the last segment, so the position after the last
// segment is the end of the media.
uint64_t MultipleSegmentStream::timelinePosition(uint32_t index) const {
    const uint64_t media =
        index < segmentStartTimes.size() ? segmentStartTimes.startOf(index) : segmentStartTimes.endOfLast();
    return mulDivCeil(media, 1000, timescale());
}

// In a dynamic MPD position 0 means "no position given" and joins near the end; in a static one it
// is simply the beginning.
uint32_t MultipleSegmentStream::timelineNumber(uint64_t positionMs) const {
    if (segmentStartTimes.empty())
        return 0;
    if (isDynamic() && positionMs == 0) {
        // A live timeline joined without a position starts near its end, a few segments from it and never more
        // than the most a live position may lie behind.
        const uint64_t count = segmentStartTimes.size();
        const uint64_t end = segmentStartTimes.endOfLast();
        const uint64_t behind = mulDivFloor(kLiveMostBehindMs, timescale(), 1000);
        // When the whole timeline is shorter than the permitted distance, the search starts from 0
        // and so finds the first segment.
        uint64_t first = segmentStartTimes.indexAt(end > behind ? end - behind : 0);
        if (first + 1 < count && segmentStartTimes.startOf(first) + behind < end)
            ++first; // the segment that begins inside that distance
        const uint64_t nearEnd = count > kLiveEdgeSegments ? count - kLiveEdgeSegments : 0;
        // The later of the two candidates wins. Long segments make the time limit decide, short
        // ones the segment count.
        return clamp32(std::max(first, nearEnd));
    }
    return clamp32(segmentStartTimes.indexAt(mulDivFloor(positionMs, timescale(), 1000)));
}

// ---------------------------------------------------------------------------------------------------------------

namespace {

// The nearest level that has the element supplies all of it: nothing is merged with the same
// element at an outer level. Null when none has it.
template <typename T>
T* firstOf(T* a, T* b, T* c) {
    return a ? a : b ? b : c;
}

} // namespace

// The downcast of `base` holds because firstOf was given SegmentTemplate pointers only. It is null
// when no level has a template, and the methods that build segments check for that.
SegmentTemplateStream::SegmentTemplateStream(IMPD* mpd, IPeriod* period, IAdaptationSet* adaptationSet,
                                             IRepresentation* representation)
    : MultipleSegmentStream(mpd, period, adaptationSet, representation,
                            firstOf(representation ? representation->segmentTemplate.get() : nullptr,
                                    adaptationSet ? adaptationSet->segmentTemplate.get() : nullptr,
                                    period ? period->segmentTemplate.get() : nullptr))
    , segmentTemplate(static_cast<ISegmentTemplate*>(const_cast<IMultipleSegmentBase*>(base))) {}

// An explicit element takes precedence over the template attribute. The attribute's text is
// expanded with number and time 0, since these segments belong to the whole representation. Null
// when neither is present.
ISegment* SegmentTemplateStream::fromElement(const IURLType* element, const std::string& text) {
    if (element)
        return buildSegment(chain(), element->sourceURL, element->range);
    if (text.empty() || !representation)
        return nullptr;
    return buildSegment(chain(), expandTemplate(text, representation->id, representation->bandwidth, 0, 0), {});
}

ISegment* SegmentTemplateStream::templated(const std::string& text, uint32_t index, bool withTime) {
    if (!segmentTemplate || !representation)
        return nullptr;
    // `index` counts from 0 and startNumber is added only for the URL: with startNumber 5, index 2
    // asks for number 7. The sum is 64-bit so that it cannot wrap.
    const uint64_t number = static_cast<uint64_t>(segmentTemplate->startNumber) + index;
    // The time put into the URL is the raw timeline value in timescale units, not milliseconds,
    // because it has to match the server's naming exactly.
    const uint64_t time = withTime ? segmentStartTimes.startOf(index) : 0;
    return buildSegment(chain(), expandTemplate(text, representation->id, representation->bandwidth, number, time), {});
}

ISegment* SegmentTemplateStream::GetInitializationSegment() {
    if (!segmentTemplate)
        return nullptr;
    return fromElement(segmentTemplate->initialization.get(), segmentTemplate->initializationTemplate);
}

ISegment* SegmentTemplateStream::GetBitstreamSwitchingSegment() {
    if (!segmentTemplate)
        return nullptr;
    return fromElement(segmentTemplate->bitstreamSwitching.get(), segmentTemplate->bitstreamSwitchingTemplate);
}

uint64_t SegmentTemplateStream::availabilityStartMs() const {
    const int64_t ms = mpd ? dateTimeMsecs(mpd->availabilityStartTime) : 0;
    return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

// Rounded up, so that a segment end computed from it is never earlier than the real one: duration
// 48048 at timescale 90000 gives 534 ms for 533.87.
uint64_t SegmentTemplateStream::segmentMs() const {
    return std::max<uint64_t>(1, mulDivCeil(duration(), 1000, timescale()));
}

// The cap of one day also takes in an infinite offset, which DASH permits and which could not be
// converted to an integer.
int64_t SegmentTemplateStream::availabilityOffsetMs() const {
    return segmentTemplate ? static_cast<int64_t>(std::min(segmentTemplate->availabilityTimeOffset, 86400.0) * 1000.0)
                           : 0;
}

uint64_t SegmentTemplateStream::livePosition(uint64_t positionMs) const {
    // The window the MPD keeps, and at most the most a live position may lie behind the clock.
    const int64_t now = nowMsecs();
    const double depth = mpd ? durationSeconds(mpd->timeShiftBufferDepth) : 0.0;
    int64_t lowest = now - kLiveMostBehindMs;
    if (depth > 0.0)
        lowest = std::max(lowest, now - static_cast<int64_t>(depth * 1000.0));
    // The first segment that begins inside it; the live edge is a few segments before the newest one out.
    const int64_t step = static_cast<int64_t>(segmentMs());
    // The caller rounds the position down to a segment, so adding step - 1 here makes that a
    // rounding up. With segments of 4000 ms counted from 0, a limit of 10000 becomes 13999, which
    // gives index 3, starting at 12000.
    lowest += step - 1;
    // Start of the newest segment already out: its end, less the granted offset, must not lie
    // after now.
    const int64_t newestStart = now + availabilityOffsetMs() - step;
    const int64_t nearEdge = newestStart - static_cast<int64_t>(kLiveEdgeSegments - 1) * step;
    int64_t position = static_cast<int64_t>(positionMs);
    // Without a position, or past the newest segment out (a seek beyond the present): at the live edge, as a join.
    if (position == 0 || position > newestStart)
        position = nearEdge;
    // Applied last, so the limit on how far back a position may lie wins over the distance from
    // the live edge.
    position = std::max(position, lowest);
    return position > 0 ? static_cast<uint64_t>(position) : 0;
}

// `segmentNumber` is the index from 0. Segments listed in a timeline are handed out without
// looking at the clock; the others are limited by GetSize and, when live, by their availability.
ISegment* SegmentTemplateStream::GetMediaSegment(uint32_t segmentNumber) {
    if (!segmentTemplate)
        return nullptr;
    if (!segmentStartTimes.empty()) {
        if (segmentNumber >= segmentStartTimes.size())
            return nullptr;
        return templated(segmentTemplate->media, segmentNumber, true);
    }
    if (segmentNumber >= GetSize())
        return nullptr;
    if (isDynamic()) {
        // A live segment is out at its end, less the offset the MPD grants: it is not asked for before.
        const int64_t endMs = static_cast<int64_t>(GetMediaSegmentPosition(segmentNumber) + segmentMs());
        // This null is temporary: the same index succeeds once the clock gets there. A segment
        // ending at 8000 ms with an offset of 500 ms is handed out from 7500 ms on.
        if (endMs - availabilityOffsetMs() > nowMsecs())
            return nullptr;
    }
    return templated(segmentTemplate->media, segmentNumber, false);
}

// The end on the clock, without deducting the availability offset. It is -1 for static MPDs and
// for timelines, whose segments GetMediaSegment does not hold back by time.
int64_t SegmentTemplateStream::GetLiveSegmentEndMs(uint32_t segmentNumber) {
    if (!isDynamic() || !segmentStartTimes.empty())
        return -1;
    return static_cast<int64_t>(GetMediaSegmentPosition(segmentNumber) + segmentMs());
}

ISegment* SegmentTemplateStream::GetIndexSegment(uint32_t segmentNumber) {
    if (!segmentTemplate || segmentTemplate->index.empty())
        return nullptr;
    const bool timeline = !segmentStartTimes.empty();
    if (timeline && segmentNumber >= segmentStartTimes.size())
        return nullptr;
    return templated(segmentTemplate->index, segmentNumber, timeline);
}

// Exact for a timeline. Otherwise a live period, or one of unknown length, is unbounded, and a
// known length is divided by the segment duration and rounded up: 10 s in segments of 4 s gives 3,
// the last one short.
uint32_t SegmentTemplateStream::GetSize() {
    if (!segmentStartTimes.empty())
        return clamp32(segmentStartTimes.size());
    if (isDynamic())
        return UnboundedSegmentCount;
    const double seconds = periodSeconds();
    if (seconds <= 0)
        return UnboundedSegmentCount;
    const double count = std::ceil(seconds * static_cast<double>(timescale()) / static_cast<double>(duration()));
    // Compared as doubles before the cast, since converting a double that does not fit into
    // uint32_t is undefined.
    return count >= static_cast<double>(UnboundedSegmentCount) ? UnboundedSegmentCount : static_cast<uint32_t>(count);
}

// This is the number of the segment at index 0, whereas the other methods take indices.
uint32_t SegmentTemplateStream::GetFirstSegmentNumber() {
    return segmentTemplate ? segmentTemplate->startNumber : 0;
}

uint32_t SegmentTemplateStream::GetLastSegmentNumber() {
    if (segmentStartTimes.empty())
        return 0;
    return clamp32(static_cast<uint64_t>(GetFirstSegmentNumber()) + segmentStartTimes.size());
}

uint32_t SegmentTemplateStream::GetCurrentSegmentNumber() {
    return GetLastSegmentNumber();
}

uint64_t SegmentTemplateStream::GetMediaSegmentPosition(uint32_t segmentNumber) {
    if (!segmentStartTimes.empty())
        return timelinePosition(segmentNumber);
    // Rounding is done once on the whole product, so it does not add up over many segments: with
    // duration 48048 at timescale 90000, index 1000 lies 533867 ms after the availability start,
    // not 1000 times 534.
    return availabilityStartMs() + mulDivCeil(static_cast<uint64_t>(segmentNumber) * 1000, duration(), timescale());
}

uint32_t SegmentTemplateStream::GetMediaSegmentNumber(uint64_t positionMs) {
    if (!segmentStartTimes.empty())
        return timelineNumber(positionMs);
    const uint64_t availabilityStart = availabilityStartMs();
    // Must come before the comparison below, because a live join passes 0, which livePosition
    // replaces with a time on the clock.
    if (isDynamic())
        positionMs = livePosition(positionMs);
    // The subtraction further down is unsigned and would wrap for an earlier position.
    if (positionMs < availabilityStart) {
        KLOG(Warning, Dash) << "Trying to set position less than availability start time";
        return 0;
    }
    // Duration 180180 at timescale 90000 is 2002 ms: 6006 ms after the availability start gives
    // index 3, and 6005 ms still gives 2.
    return clamp32(mulDivFloor(positionMs - availabilityStart, timescale(), duration() * 1000));
}

// ---------------------------------------------------------------------------------------------------------------

SegmentListStream::SegmentListStream(IMPD* mpd, IPeriod* period, IAdaptationSet* adaptationSet,
                                     IRepresentation* representation)
    : MultipleSegmentStream(mpd, period, adaptationSet, representation,
                            firstOf(representation ? representation->segmentList.get() : nullptr,
                                    adaptationSet ? adaptationSet->segmentList.get() : nullptr,
                                    period ? period->segmentList.get() : nullptr))
    , segmentList(static_cast<ISegmentList*>(const_cast<IMultipleSegmentBase*>(base))) {}

ISegment* SegmentListStream::GetInitializationSegment() {
    if (!segmentList || !segmentList->initialization)
        return nullptr;
    return buildSegment(chain(), segmentList->initialization->sourceURL, segmentList->initialization->range);
}

ISegment* SegmentListStream::GetBitstreamSwitchingSegment() {
    if (!segmentList || !segmentList->bitstreamSwitching)
        return nullptr;
    return buildSegment(chain(), segmentList->bitstreamSwitching->sourceURL, segmentList->bitstreamSwitching->range);
}

// The index selects the entry directly; startNumber plays no part in it.
ISegment* SegmentListStream::GetMediaSegment(uint32_t segmentNumber) {
    if (!segmentList || segmentNumber >= segmentList->segmentURLs.size())
        return nullptr;
    const ISegmentURL& url = segmentList->segmentURLs[segmentNumber];
    return buildSegment(chain(), url.media, url.mediaRange);
}

ISegment* SegmentListStream::GetIndexSegment(uint32_t segmentNumber) {
    if (!segmentList || segmentNumber >= segmentList->segmentURLs.size())
        return nullptr;
    const ISegmentURL& url = segmentList->segmentURLs[segmentNumber];
    // An entry with only an indexRange still yields a segment, built from an empty URL and that
    // range.
    if (url.index.empty() && url.indexRange.empty())
        return nullptr;
    return buildSegment(chain(), url.index, url.indexRange);
}

uint32_t SegmentListStream::GetSize() {
    return segmentList ? clamp32(segmentList->segmentURLs.size()) : 0;
}

uint32_t SegmentListStream::GetFirstSegmentNumber() {
    return segmentList ? segmentList->startNumber : 0;
}

uint64_t SegmentListStream::GetMediaSegmentPosition(uint32_t segmentNumber) {
    if (!segmentStartTimes.empty())
        return timelinePosition(segmentNumber);
    // Counts from the start of the list; unlike in the template stream, no availability start time
    // is added.
    return mulDivCeil(static_cast<uint64_t>(segmentNumber) * 1000, duration(), timescale());
}

uint32_t SegmentListStream::GetMediaSegmentNumber(uint64_t positionMs) {
    KLOG(Info, Dash) << "SegmentListStream::GetMediaSegmentNumber"
                     << "position to set" << positionMs << "start times" << segmentStartTimes.size() << "timescale"
                     << (base ? base->timescale : 0) << "duration" << (base ? base->duration : 0);
    if (!segmentStartTimes.empty())
        return timelineNumber(positionMs);
    const uint64_t number = mulDivFloor(positionMs, timescale(), duration() * 1000);
    // Capped at the entry count, which is one past the last index and thus means the end: with
    // five entries of 10 s, 70000 ms gives 7 and is cut to 5.
    return clamp32(std::min<uint64_t>(number, GetSize()));
}

// ---------------------------------------------------------------------------------------------------------------

SingleMediaSegmentStream::SingleMediaSegmentStream(IMPD* mpd, IPeriod* period, IAdaptationSet* adaptationSet,
                                                   IRepresentation* representation)
    : AbstractRepresentationStream(mpd, period, adaptationSet, representation) {
    SetBaseUrls(BaseUrlResolver::ResolveBaseUrl(mpd, period, adaptationSet, 0, 0, 0));
}

// The nearest level wins here too: representation, then adaptation set, then period.
const ISegmentBase* SingleMediaSegmentStream::segmentBase() const {
    if (representation && representation->segmentBase)
        return representation->segmentBase.get();
    if (adaptationSet && adaptationSet->segmentBase)
        return adaptationSet->segmentBase.get();
    return period ? period->segmentBase.get() : nullptr;
}

ISegment* SingleMediaSegmentStream::GetInitializationSegment() {
    const ISegmentBase* base = segmentBase();
    if (!base || !base->initialization)
        return nullptr;
    return buildSegment(chain(), base->initialization->sourceURL, base->initialization->range);
}

ISegment* SingleMediaSegmentStream::GetIndexSegment(uint32_t) {
    const ISegmentBase* base = segmentBase();
    if (!base)
        return nullptr;
    // A RepresentationIndex element takes precedence over indexRange. The latter names bytes in
    // the media file itself, so it goes with an empty URL.
    if (base->representationIndex)
        return buildSegment(chain(), base->representationIndex->sourceURL, base->representationIndex->range);
    if (!base->indexRange.empty())
        return buildSegment(chain(), {}, base->indexRange);
    return nullptr;
}

ISegment* SingleMediaSegmentStream::GetMediaSegment(uint32_t segmentNumber) {
    // Without a BaseURL of its own the representation is the resource the outer chain leads to,
    // which is accepted only if some level has a SegmentBase.
    if (!representation || representation->baseUrls.empty())
        return segmentBase() ? buildSegment(chain(), {}, {}) : nullptr;
    const auto& urls = representation->baseUrls;
    // The number chooses among the representation's BaseURLs and falls back to the first, so
    // running past the list does not signal the end.
    const IBaseUrl& url = segmentNumber < urls.size() ? urls[segmentNumber] : urls.front();
    // Built without chain(), which would append the representation's first BaseURL in addition to
    // the one chosen here.
    BaseUrlChain links(baseUrls.begin(), baseUrls.end());
    return buildSegment(links, url.url, {});
}

// ---------------------------------------------------------------------------------------------------------------

IRepresentationStream* RepresentationStreamFactory::Create(RepresentationStreamType type, IMPD* mpd, IPeriod* period,
                                                           IAdaptationSet* adaptationSet,
                                                           IRepresentation* representation) {
    // The caller owns the new stream. Undefined gives null.
    switch (type) {
    case SingleMediaSegment:
        return new SingleMediaSegmentStream(mpd, period, adaptationSet, representation);
    case SegmentList:
        return new SegmentListStream(mpd, period, adaptationSet, representation);
    case SegmentTemplate:
        return new SegmentTemplateStream(mpd, period, adaptationSet, representation);
    case Undefined:
        break;
    }
    return nullptr;
}

// Picks one BaseURL per level, outermost first; an index beyond a level's list falls back to its
// first entry. The pointers refer to the MPD's own lists, so changing those lists invalidates
// them.
std::vector<IBaseUrl*> BaseUrlResolver::ResolveBaseUrl(IMPD* mpd, IPeriod* period, IAdaptationSet* adaptationSet,
                                                       uint32_t mpdBaseUrlIndex, uint32_t periodBaseUrlIndex,
                                                       uint32_t adaptationSetBaseUrlIndex) {
    std::vector<IBaseUrl*> urls;
    if (!mpd)
        return urls;
    auto pick = [&urls](std::vector<IBaseUrl>& list, uint32_t index) {
        if (!list.empty())
            urls.push_back(index < list.size() ? &list[index] : &list.front());
    };
    pick(mpd->baseUrls, mpdBaseUrlIndex);
    if (period)
        pick(period->baseUrls, periodBaseUrlIndex);
    if (adaptationSet)
        pick(adaptationSet->baseUrls, adaptationSetBaseUrlIndex);
    // A chain that does not start at a server of its own hangs below the document's location.
    const auto startsWith = [&urls](const char* prefix) { return urls.front()->url.rfind(prefix, 0) == 0; };
    // The empty test must come first, because startsWith reads the front element.
    if (urls.empty() || (!startsWith("http://") && !startsWith("https://")))
        urls.insert(urls.begin(), &mpd->locationBaseUrl);
    return urls;
}

// ---------------------------------------------------------------------------------------------------------------

AdaptationSetStream::AdaptationSetStream(IMPD* mpd, IPeriod* period, IAdaptationSet* adaptationSet)
    : mpd(mpd)
    , period(period)
    , adaptationSet(adaptationSet) {
    Initialize();
}

// Streams returned by GetRepresentationStream are owned here and end with this object. Entries
// never asked for are still null, which delete ignores.
AdaptationSetStream::~AdaptationSetStream() {
    for (auto& entry : representations)
        delete entry.second;
}

// Null for a representation outside this set, and for one without any addressing; the latter is
// determined anew on each call.
IRepresentationStream* AdaptationSetStream::GetRepresentationStream(IRepresentation* representation) {
    const auto found = representations.find(representation);
    if (found == representations.end())
        return nullptr;
    // Made on first use: a receiver needs one stream of its set, and a timeline can be long.
    if (!found->second)
        found->second = RepresentationStreamFactory::Create(DetermineRepresentationStreamType(representation), mpd,
                                                            period, adaptationSet, representation);
    return found->second;
}

// Searches from the representation outwards, in the same order as the stream constructors, so the
// stream finds the element that decided its type. On one level a list precedes a template.
RepresentationStreamType AdaptationSetStream::DetermineRepresentationStreamType(IRepresentation* representation) {
    const ISegmentCarrier* levels[] = {representation, adaptationSet, period};
    for (const ISegmentCarrier* level : levels) {
        if (!level)
            continue;
        if (level->segmentList)
            return SegmentList;
        if (level->segmentTemplate)
            return SegmentTemplate;
    }
    // A second pass, so that a list or template at any level outranks a SegmentBase: a
    // representation with a SegmentBase inside a set with a SegmentTemplate is addressed by the
    // template.
    for (const ISegmentCarrier* level : levels) {
        if (level && level->segmentBase)
            return SingleMediaSegment;
    }
    // A BaseURL alone is enough: the representation is then one plain file.
    if (representation && !representation->baseUrls.empty())
        return SingleMediaSegment;
    return Undefined;
}

void AdaptationSetStream::Initialize() {
    if (!adaptationSet)
        return;
    for (const auto& owned : adaptationSet->representations) {
        IRepresentation* representation = owned.get();
        // A null entry marks the representation as belonging to the set while its stream is not
        // yet made.
        representations.emplace(representation, nullptr);
    }
}

} // namespace libdash::framework::mpd
