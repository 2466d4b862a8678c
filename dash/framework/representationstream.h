#pragma once
// Segment addressing of one representation: which segment is the initialization segment, which carries a
// segment index, how many there are, which one covers a time and when each starts. Segment indices count from
// 0 within the stream; the MPD's segment numbers are startNumber + index. Positions are milliseconds (media
// time for timelines and lists, the presentation clock for numbered templates). Not thread-safe: one caller at
// a time. Every ISegment returned is new and owned by the caller.

#include "dash/mpd/mpd.h"
#include "dash/mpd/segmentbuilder.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace libdash::framework::mpd {

enum RepresentationStreamType {
    SingleMediaSegment = 0,
    SegmentList = 1,
    SegmentTemplate = 2,
    Undefined = 3,
};

/// 4294967294: the segment count of a live template without timeline, which has no end.
constexpr uint32_t UnboundedSegmentCount = 0xFFFFFFFEu;

class IRepresentationStream {
public:
    virtual ~IRepresentationStream() = default;
    virtual dash::mpd::ISegment* GetInitializationSegment() = 0;
    virtual dash::mpd::ISegment* GetIndexSegment(uint32_t segmentNumber) = 0;
    virtual dash::mpd::ISegment* GetMediaSegment(uint32_t segmentNumber) = 0;
    virtual uint32_t GetMediaSegmentNumber(uint64_t positionMs) = 0;
    virtual uint64_t GetMediaSegmentPosition(uint32_t segmentNumber) = 0;
    virtual dash::mpd::ISegment* GetBitstreamSwitchingSegment() = 0;
    virtual RepresentationStreamType GetStreamType() = 0;
    virtual uint32_t GetSize() = 0;
    virtual uint32_t GetFirstSegmentNumber() = 0;
    virtual uint32_t GetCurrentSegmentNumber() = 0;
    virtual uint32_t GetLastSegmentNumber() = 0;
    virtual uint32_t GetAverageSegmentDuration() = 0;
    /// Of a live segment whose number the clock gives, when it ends on the clock (milliseconds since the epoch);
    /// -1 for any other.
    virtual int64_t GetLiveSegmentEndMs(uint32_t /*segmentNumber*/) { return -1; }
    /// Whether GetMediaSegmentPosition counts from the epoch (a numbered template without timeline, whose numbers
    /// the clock gives) rather than from the start of the period's media.
    virtual bool PositionsAreOnTheClock() { return false; }
};

/// One run of equal segments of a timeline: `count` segments of `duration` from `start` (timescale units).
struct TimelineRun {
    uint64_t start = 0;
    uint64_t duration = 0;
    uint64_t count = 0;
    uint64_t firstIndex = 0; ///< Index of the run's first segment in the whole timeline
};

/// A SegmentTimeline kept as runs, so that a huge repeat count costs no memory. At most MaxSegments segments.
class SegmentTimes {
public:
    static constexpr uint64_t MaxSegments = 0xFFFFFFF0u;

    void append(uint64_t start, uint64_t duration, uint64_t count);
    uint64_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    uint64_t startOf(uint64_t index) const;
    uint64_t endOfLast() const;
    /// The last segment that starts at or before `time`; 0 before the first; size() at or past the end.
    uint64_t indexAt(uint64_t time) const;
    const std::vector<TimelineRun>& runs() const { return m_runs; }

private:
    std::vector<TimelineRun> m_runs;
    uint64_t m_size = 0;
};

class AbstractRepresentationStream : public IRepresentationStream {
public:
    AbstractRepresentationStream(dash::mpd::IMPD* mpd, dash::mpd::IPeriod* period,
                                 dash::mpd::IAdaptationSet* adaptationSet, dash::mpd::IRepresentation* representation);

    uint32_t GetSize() override { return 0; }
    uint32_t GetFirstSegmentNumber() override { return 0; }
    uint32_t GetCurrentSegmentNumber() override;
    uint32_t GetLastSegmentNumber() override;
    uint32_t GetAverageSegmentDuration() override { return 1; }

    virtual void SetBaseUrls(const std::vector<dash::mpd::IBaseUrl*>& urls);
    /// The start times of a timeline, run by run; the end of an open last run (r = -1) is `periodEnd`.
    SegmentTimes CalculateSegmentStartTimes(const dash::mpd::ISegmentTimeline* timeline, uint64_t periodEnd) const;

protected:
    dash::mpd::BaseUrlChain chain() const;
    /// The period's length in seconds: its duration, else up to the next period's start, else the rest of the
    /// presentation; 0 when none is known.
    double periodSeconds() const;
    bool isDynamic() const;
    /// The live segment number that the clock (and, when bounded, the next refresh) allows.
    uint32_t liveSegmentNumber(bool boundedByRefresh);

    std::vector<dash::mpd::IBaseUrl*> baseUrls;
    dash::mpd::IMPD* mpd;
    dash::mpd::IPeriod* period;
    dash::mpd::IAdaptationSet* adaptationSet;
    dash::mpd::IRepresentation* representation;
};

/// Shared by template and list streams: timescale and duration, defaulted, and the timeline.
class MultipleSegmentStream : public AbstractRepresentationStream {
public:
    MultipleSegmentStream(dash::mpd::IMPD* mpd, dash::mpd::IPeriod* period, dash::mpd::IAdaptationSet* adaptationSet,
                          dash::mpd::IRepresentation* representation, const dash::mpd::IMultipleSegmentBase* base);
    uint32_t GetAverageSegmentDuration() override;

protected:
    uint64_t timescale() const; ///< T, 1000 when the MPD says 0
    uint64_t duration() const;  ///< D, T when the MPD says 0
    uint64_t timelinePosition(uint32_t index) const;
    uint32_t timelineNumber(uint64_t positionMs) const;

    /// A live position lies at most this far behind the newest media.
    static constexpr int64_t kLiveMostBehindMs = 30000;
    /// A live presentation joined without a position starts this many segments from the newest one.
    static constexpr uint64_t kLiveEdgeSegments = 3;

    const dash::mpd::IMultipleSegmentBase* base;
    SegmentTimes segmentStartTimes;
};

class SegmentTemplateStream : public MultipleSegmentStream {
public:
    SegmentTemplateStream(dash::mpd::IMPD* mpd, dash::mpd::IPeriod* period, dash::mpd::IAdaptationSet* adaptationSet,
                          dash::mpd::IRepresentation* representation);
    dash::mpd::ISegment* GetInitializationSegment() override;
    dash::mpd::ISegment* GetIndexSegment(uint32_t segmentNumber) override;
    dash::mpd::ISegment* GetMediaSegment(uint32_t segmentNumber) override;
    uint32_t GetMediaSegmentNumber(uint64_t positionMs) override;
    uint64_t GetMediaSegmentPosition(uint32_t segmentNumber) override;
    dash::mpd::ISegment* GetBitstreamSwitchingSegment() override;
    RepresentationStreamType GetStreamType() override { return SegmentTemplate; }
    uint32_t GetSize() override;
    uint32_t GetFirstSegmentNumber() override;
    uint32_t GetCurrentSegmentNumber() override;
    uint32_t GetLastSegmentNumber() override;
    bool PositionsAreOnTheClock() override { return segmentStartTimes.empty(); }
    int64_t GetLiveSegmentEndMs(uint32_t segmentNumber) override;

private:
    /// One segment's length in milliseconds, at least 1.
    uint64_t segmentMs() const;
    /// How long before its end a live segment is out.
    int64_t availabilityOffsetMs() const;
    /// Where a live presentation is joined for `positionMs` (0: no position asked): inside the window the MPD keeps
    /// and never more than the most a live position may lie behind; without a position, near the live edge.
    uint64_t livePosition(uint64_t positionMs) const;
    dash::mpd::ISegment* templated(const std::string& text, uint32_t index, bool withTime);
    dash::mpd::ISegment* fromElement(const dash::mpd::IURLType* element, const std::string& text);
    uint64_t availabilityStartMs() const;

    dash::mpd::ISegmentTemplate* segmentTemplate;
};

class SegmentListStream : public MultipleSegmentStream {
public:
    SegmentListStream(dash::mpd::IMPD* mpd, dash::mpd::IPeriod* period, dash::mpd::IAdaptationSet* adaptationSet,
                      dash::mpd::IRepresentation* representation);
    dash::mpd::ISegment* GetInitializationSegment() override;
    dash::mpd::ISegment* GetIndexSegment(uint32_t segmentNumber) override;
    dash::mpd::ISegment* GetMediaSegment(uint32_t segmentNumber) override;
    uint32_t GetMediaSegmentNumber(uint64_t positionMs) override;
    uint64_t GetMediaSegmentPosition(uint32_t segmentNumber) override;
    dash::mpd::ISegment* GetBitstreamSwitchingSegment() override;
    RepresentationStreamType GetStreamType() override { return SegmentList; }
    uint32_t GetSize() override;
    uint32_t GetFirstSegmentNumber() override;

private:
    dash::mpd::ISegmentList* segmentList;
};

class SingleMediaSegmentStream : public AbstractRepresentationStream {
public:
    SingleMediaSegmentStream(dash::mpd::IMPD* mpd, dash::mpd::IPeriod* period, dash::mpd::IAdaptationSet* adaptationSet,
                             dash::mpd::IRepresentation* representation);
    dash::mpd::ISegment* GetInitializationSegment() override;
    dash::mpd::ISegment* GetIndexSegment(uint32_t segmentNumber) override;
    dash::mpd::ISegment* GetMediaSegment(uint32_t segmentNumber) override;
    uint32_t GetMediaSegmentNumber(uint64_t) override { return 0; }
    uint64_t GetMediaSegmentPosition(uint32_t) override { return 0; }
    dash::mpd::ISegment* GetBitstreamSwitchingSegment() override { return nullptr; }
    RepresentationStreamType GetStreamType() override { return SingleMediaSegment; }
    uint32_t GetSize() override { return 1; }
    uint32_t GetCurrentSegmentNumber() override { return 0; }
    uint32_t GetLastSegmentNumber() override { return 0; }

private:
    const dash::mpd::ISegmentBase* segmentBase() const;
};

class RepresentationStreamFactory {
public:
    /// A new stream of the kind; null for Undefined.
    static IRepresentationStream* Create(RepresentationStreamType type, dash::mpd::IMPD* mpd,
                                         dash::mpd::IPeriod* period, dash::mpd::IAdaptationSet* adaptationSet,
                                         dash::mpd::IRepresentation* representation);
};

class BaseUrlResolver {
public:
    /// The chain of base URLs for segments of the set: the document's location, then the chosen BaseURL of the
    /// document, the period and the set (an index out of range takes the first).
    static std::vector<dash::mpd::IBaseUrl*> ResolveBaseUrl(dash::mpd::IMPD* mpd, dash::mpd::IPeriod* period,
                                                            dash::mpd::IAdaptationSet* adaptationSet,
                                                            uint32_t mpdBaseUrlIndex, uint32_t periodBaseUrlIndex,
                                                            uint32_t adaptationSetBaseUrlIndex);
};

/// The streams of the representations of one adaptation set, owned; each is made when first asked for.
class AdaptationSetStream {
public:
    AdaptationSetStream(dash::mpd::IMPD* mpd, dash::mpd::IPeriod* period, dash::mpd::IAdaptationSet* adaptationSet);
    ~AdaptationSetStream();
    AdaptationSetStream(const AdaptationSetStream&) = delete;
    AdaptationSetStream& operator=(const AdaptationSetStream&) = delete;

    /// The stream of the representation; null for one that is not in the set or has no addressing.
    IRepresentationStream* GetRepresentationStream(dash::mpd::IRepresentation* representation);
    RepresentationStreamType DetermineRepresentationStreamType(dash::mpd::IRepresentation* representation);

private:
    void Initialize();

    std::map<dash::mpd::IRepresentation*, IRepresentationStream*> representations;
    dash::mpd::IMPD* mpd;
    dash::mpd::IPeriod* period;
    dash::mpd::IAdaptationSet* adaptationSet;
};

} // namespace libdash::framework::mpd
