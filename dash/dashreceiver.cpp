/*
 * Hands out the segments of one representation at a time, by an index that moves forward as they
 * are fetched. SetRepresentation() binds the receiver to a stream and starts at index 0; the
 * segment getters and position methods then work on that stream, and a null m_stream means
 * unbound. When the document is refreshed, UpdateMPD() finds the same representation in the new
 * one and MoveTo() translates the index, since the same number may name another segment there. The
 * receiver keeps plain pointers into the document, so the old document must still exist while
 * either of these runs.
 */
#include "dash/dashreceiver.h"

#include "core/log.h"

namespace libdash::framework::input {

using namespace dash::mpd;

MediaObject::MediaObject(ISegment* segment, IRepresentation* representation)
    : m_segment(segment)
    , m_representation(representation) {}

MediaObject::~MediaObject() = default;

DASHReceiver::DASHReceiver(IMPD* mpd)
    : m_mpd(mpd) {}

DASHReceiver::~DASHReceiver() = default;

// Drops the stream together with the AdaptationSetStream it was obtained from. m_mpd stays, so the
// receiver can be bound again within the same document.
void DASHReceiver::unbind() {
    m_stream = nullptr;
    m_adaptationSetStream.reset();
    m_period = nullptr;
    m_adaptationSet = nullptr;
    m_representation = nullptr;
    m_position = 0;
}

// Binding the representation already in use succeeds at once and keeps the position. Any other
// successful binding starts at index 0, even within the same set, so a caller that switches
// quality while playing has to set the position again. Missing arguments or a missing stream leave
// the receiver unbound.
bool DASHReceiver::SetRepresentation(IPeriod* period, IAdaptationSet* adaptationSet, IRepresentation* representation) {
    std::lock_guard<std::mutex> lock(m_bindMutex);
    if (representation && representation == m_representation && m_stream)
        return true;
    if (!period || !adaptationSet || !representation) {
        unbind();
        return false;
    }
    // The AdaptationSetStream is reused while set and period stay the same; only the
    // representation's stream is then looked up anew.
    if (adaptationSet != m_adaptationSet || period != m_period || !m_adaptationSetStream) {
        m_stream = nullptr;
        m_adaptationSetStream = std::make_unique<mpd::AdaptationSetStream>(m_mpd, period, adaptationSet);
        m_adaptationSet = adaptationSet;
        m_period = period;
    }
    m_representation = representation;
    m_stream = m_adaptationSetStream->GetRepresentationStream(representation);
    m_position = 0;
    if (!m_stream) {
        unbind();
        return false;
    }
    return true;
}

// Allocates a new object for each call, which the caller must delete.
MediaObject* DASHReceiver::wrap(ISegment* segment) const {
    return segment ? new MediaObject(segment, m_representation) : nullptr;
}

// The index advances only when a segment was obtained, so a null result leaves the same segment
// next in line.
MediaObject* DASHReceiver::GetNextSegment() {
    if (!m_stream || m_position >= m_stream->GetSize())
        return nullptr;
    MediaObject* media = wrap(m_stream->GetMediaSegment(m_position));
    if (media)
        ++m_position;
    return media;
}

// Random access that leaves m_position alone, so looking at a segment does not disturb playback.
MediaObject* DASHReceiver::GetSegment(unsigned int segmentNumber) {
    if (!m_stream || segmentNumber >= m_stream->GetSize())
        return nullptr;
    return wrap(m_stream->GetMediaSegment(segmentNumber));
}

MediaObject* DASHReceiver::GetInitSegment() {
    return m_stream ? wrap(m_stream->GetInitializationSegment()) : nullptr;
}

// Uses >= because MoveTo() and SetPositionInMsecs() may set an index beyond the last segment. An
// unbound receiver counts as ended.
bool DASHReceiver::AtEnd() const {
    return !m_stream || m_position >= m_stream->GetSize();
}

// The time of the segment GetNextSegment() would return next, not of the one last handed out.
uint64_t DASHReceiver::GetPositionInMsecs() const {
    return m_stream ? m_stream->GetMediaSegmentPosition(m_position) : 0;
}

void DASHReceiver::SetPositionInMsecs(uint64_t milliseconds, bool playbackStart) {
    if (!m_stream)
        return;
    uint32_t n = m_stream->GetMediaSegmentNumber(milliseconds);
    const uint32_t size = m_stream->GetSize();
    // Starting playback past the end falls back to the last segment but one: with 10 segments, 12
    // becomes 8; with one or none it becomes 0. Without playbackStart the index may stay past the
    // end, and GetNextSegment() gives null there.
    if (playbackStart && n >= size)
        n = size >= 2 ? size - 2 : 0;
    if (n == m_position)
        return;
    KLOG(Info, Dash) << "receiver" << static_cast<const void*>(this) << "segment number changed from" << m_position
                     << "to" << n << "(position to set" << milliseconds << ")"
                     << "playback start" << (playbackStart ? "true" : "false");
    m_position = n;
}

bool DASHReceiver::HasSegments() const {
    return m_stream && m_stream->GetSize() >= 2;
}

uint32_t DASHReceiver::GetSegmentCount() const {
    return m_stream ? m_stream->GetSize() : 0;
}

// Protection given on the representation replaces the set's rather than adding to it. The static
// empty vector gives the returned reference something lasting to point at when nothing is bound.
const std::vector<IDescriptor>& DASHReceiver::GetContentProtection() const {
    static const std::vector<IDescriptor> none;
    if (m_representation && !m_representation->contentProtection.empty())
        return m_representation->contentProtection;
    return m_adaptationSet ? m_adaptationSet->contentProtection : none;
}

// In timescale units as written in the document, unlike DASHParser::getPresentationOffsetMsec(),
// which converts to milliseconds.
uint64_t DASHReceiver::GetPresentationOffset() const {
    if (!m_representation)
        return 0;
    if (m_representation->segmentBase)
        return m_representation->segmentBase->presentationTimeOffset;
    if (m_representation->segmentList)
        return m_representation->segmentList->presentationTimeOffset;
    if (m_representation->segmentTemplate)
        return m_representation->segmentTemplate->presentationTimeOffset;
    return 0;
}

namespace {

// The list of a list-addressed stream without timeline: its segments are named by number alone.
const ISegmentList* plainList(IAdaptationSet* set, IRepresentation* representation, IPeriod* period) {
    const ISegmentList* list = representation && representation->segmentList ? representation->segmentList.get()
                               : set && set->segmentList                     ? set->segmentList.get()
                               : period                                      ? period->segmentList.get()
                                                                             : nullptr;
    return list && !list->segmentTimeline ? list : nullptr;
}

// The template of a template-addressed stream without timeline: its segments are numbered by the clock.
const ISegmentTemplate* plainTemplate(IAdaptationSet* set, IRepresentation* representation, IPeriod* period) {
    const ISegmentTemplate* found = representation && representation->segmentTemplate
                                        ? representation->segmentTemplate.get()
                                    : set && set->segmentTemplate ? set->segmentTemplate.get()
                                    : period                      ? period->segmentTemplate.get()
                                                                  : nullptr;
    return found && !found->segmentTimeline ? found : nullptr;
}

} // namespace

// Everything needed from the old binding is read before unbind() clears it: play time, index,
// first numbers and availabilityStartTime. The new index is then found by segment number where
// both documents number alike, and by play time otherwise. A receiver that was unbound before is
// bound at index 0.
void DASHReceiver::MoveTo(IMPD* mpd, IPeriod* period, IAdaptationSet* adaptationSet, IRepresentation* representation) {
    const bool wasBound = m_stream != nullptr;
    const uint64_t playTime = GetPositionInMsecs();
    const unsigned int oldPosition = m_position;
    const ISegmentList* oldList = m_stream && m_stream->GetStreamType() == mpd::SegmentList
                                      ? plainList(m_adaptationSet, m_representation, m_period)
                                      : nullptr;
    const int64_t oldStart = oldList ? oldList->startNumber : 0;
    const ISegmentTemplate* oldTemplate = m_stream && m_stream->GetStreamType() == mpd::SegmentTemplate
                                              ? plainTemplate(m_adaptationSet, m_representation, m_period)
                                              : nullptr;
    // Index plus startNumber is the segment's number in the document: startNumber 1 and index 40
    // give 41.
    const int64_t oldNumber = oldTemplate ? int64_t(oldTemplate->startNumber) + oldPosition : 0;
    const bool wasLive = m_mpd && m_mpd->type == "dynamic";
    const std::string oldAvailability = m_mpd ? m_mpd->availabilityStartTime : std::string();
    m_movedMs = 0;

    unbind();
    m_mpd = mpd;
    if (!mpd || !period || !adaptationSet || !representation)
        return;
    m_adaptationSetStream = std::make_unique<mpd::AdaptationSetStream>(mpd, period, adaptationSet);
    m_period = period;
    m_adaptationSet = adaptationSet;
    m_representation = representation;
    m_stream = m_adaptationSetStream->GetRepresentationStream(representation);
    if (!m_stream) {
        unbind();
        return;
    }
    if (!wasBound)
        return;
    const ISegmentList* newList =
        m_stream->GetStreamType() == mpd::SegmentList ? plainList(adaptationSet, representation, period) : nullptr;
    if (oldList && newList) {
        // A sliding list names its segments by number: the same segment has moved by the change of startNumber.
        const int64_t shifted =
            static_cast<int64_t>(oldPosition) - (static_cast<int64_t>(newList->startNumber) - oldStart);
        // With index 5 and startNumber going from 100 to 103, the segment is now at index 2. If
        // startNumber goes to 110 the segment has left the list, and 0 picks the oldest one still
        // there. Signed arithmetic keeps that negative result from wrapping.
        m_position = shifted > 0 ? static_cast<unsigned int>(shifted) : 0;
        return;
    }
    const ISegmentTemplate* newTemplate = m_stream->GetStreamType() == mpd::SegmentTemplate
                                              ? plainTemplate(adaptationSet, representation, period)
                                              : nullptr;
    const bool ended = wasLive && mpd->type == "static";
    // A different availabilityStartTime means another presentation whose numbers cannot be
    // compared, so it goes on to the search by time, unless a live presentation has just turned
    // static.
    if (oldTemplate && newTemplate && (ended || mpd->availabilityStartTime == oldAvailability)) {
        // The same presentation, numbered alike: the segment keeps its number. A live one that ended counts its
        // positions from its start, no longer by the clock, so its play time would name another segment.
        const int64_t index = oldNumber - int64_t(newTemplate->startNumber);
        // Number 41 with a new startNumber of 11 becomes index 30; a number before the new start
        // becomes 0.
        m_position = index > 0 ? static_cast<unsigned int>(index) : 0;
        if (ended)
            m_movedMs = static_cast<int64_t>(GetPositionInMsecs()) - static_cast<int64_t>(playTime);
        return;
    }
    // Passing false keeps an index past the end as it is, instead of pulling playback back to an
    // earlier segment.
    SetPositionInMsecs(playTime, false);
}

// Matches set and representation by id, since the pointers of the old document mean nothing in the
// new one. Without a match it returns false before MoveTo() and the old binding stays untouched.
bool DASHReceiver::UpdateMPD(IMPD* mpd, IPeriod* period) {
    if (!mpd || !period || !m_adaptationSet || !m_representation)
        return false;
    IAdaptationSet* chosenSet = nullptr;
    IRepresentation* chosen = nullptr;
    for (const auto& set : period->adaptationSets) {
        if (set->id != m_adaptationSet->id)
            continue;
        for (const auto& representation : set->representations) {
            if (representation->id != m_representation->id)
                continue;
            chosenSet = set.get();
            chosen = representation.get();
            // Only a nonzero set id with a nonempty representation id ends the search within the
            // set at once; otherwise it goes on and a later match replaces the earlier one.
            if (set->id != 0 && !representation->id.empty())
                break;
        }
    }
    if (!chosen)
        return false;
    MoveTo(mpd, period, chosenSet, chosen);
    return m_stream != nullptr;
}

} // namespace libdash::framework::input
