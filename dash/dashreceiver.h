#pragma once
// A segment receiver walks the segments of one representation: it hands out the initialization segment and the
// media segments one after another, keeps the position (the index of the next media segment, from 0), converts
// between positions and milliseconds and follows its representation into a refreshed MPD. It downloads nothing.
// Thread: the DASH injector's injecting thread; binding is also serialised by the receiver's own mutex.

#include "dash/framework/representationstream.h"
#include "dash/mpd/mpd.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace libdash::framework::input {

/// One segment to fetch. Owns its segment; the representation belongs to the MPD.
class MediaObject {
public:
    MediaObject(dash::mpd::ISegment* segment, dash::mpd::IRepresentation* representation);
    virtual ~MediaObject();
    MediaObject(const MediaObject&) = delete;
    MediaObject& operator=(const MediaObject&) = delete;

    dash::mpd::IRepresentation* GetRepresentation() const { return m_representation; }
    const std::string& GetSegmentURI() const { return m_segment->AbsoluteURI(); }
    bool HasSegmentByteRange() const { return m_segment->HasByteRange(); }
    const std::string& GetSegmentRange() const { return m_segment->Range(); }
    uint64_t GetSegmentStartRange() const { return m_segment->StartByte(); }
    uint64_t GetSegmentEndRange() const { return m_segment->EndByte(); }

private:
    std::unique_ptr<dash::mpd::ISegment> m_segment;
    dash::mpd::IRepresentation* m_representation;
};

class DASHReceiver {
public:
    explicit DASHReceiver(dash::mpd::IMPD* mpd);
    virtual ~DASHReceiver();
    DASHReceiver(const DASHReceiver&) = delete;
    DASHReceiver& operator=(const DASHReceiver&) = delete;

    /// Binds the receiver; false (and the receiver unbound) when the representation has no segment addressing.
    /// Binding to the representation already bound changes nothing.
    bool SetRepresentation(dash::mpd::IPeriod* period, dash::mpd::IAdaptationSet* adaptationSet,
                           dash::mpd::IRepresentation* representation);

    /// The media segment at the position, then the position advances; null at the end or when not yet available.
    MediaObject* GetNextSegment();
    /// The media segment with that index; the position is not touched.
    MediaObject* GetSegment(unsigned int segmentNumber);
    /// A new object for the initialization segment on every call, or null.
    MediaObject* GetInitSegment();
    /// Unbound, or the position is at or past the segment count.
    bool AtEnd() const;
    unsigned int GetPosition() const { return m_position; }
    void SetPosition(unsigned int position) { m_position = position; }
    /// Start of the segment at the position in milliseconds; 0 when unbound.
    uint64_t GetPositionInMsecs() const;
    /// Positions at the last segment that starts at or before `milliseconds`; a playback start at or past the end
    /// goes two segments back.
    void SetPositionInMsecs(uint64_t milliseconds, bool playbackStart);
    /// Positions in milliseconds count from the epoch, not from the start of the period's media (see
    /// IRepresentationStream::PositionsAreOnTheClock); false when unbound.
    bool PositionsAreOnTheClock() const { return m_stream && m_stream->PositionsAreOnTheClock(); }
    /// How far the last MoveTo moved the start of the segment it stood at, in milliseconds, and no more after that:
    /// a live presentation that ended counts from its start, where it counted by the clock.
    int64_t TakeMovedMs() {
        const int64_t moved = m_movedMs;
        m_movedMs = 0;
        return moved;
    }
    /// As IRepresentationStream::GetLiveSegmentEndMs; -1 when unbound.
    int64_t GetLiveSegmentEndMs(unsigned int segmentNumber) const {
        return m_stream ? m_stream->GetLiveSegmentEndMs(segmentNumber) : -1;
    }
    /// Bound and at least two segments.
    bool HasSegments() const;
    /// The stream's segment count; 0 when unbound.
    uint32_t GetSegmentCount() const;
    /// The representation's ContentProtection descriptors, else its adaptation set's.
    const std::vector<dash::mpd::IDescriptor>& GetContentProtection() const;
    /// presentationTimeOffset of the representation's own SegmentBase, else SegmentList, else SegmentTemplate, in
    /// that element's timescale; 0 when none.
    uint64_t GetPresentationOffset() const;
    /// Moves into a refreshed MPD at the same play time: the representation with the same id in the set with the
    /// same id. False, and nothing changed, when the new period has none.
    bool UpdateMPD(dash::mpd::IMPD* mpd, dash::mpd::IPeriod* period);
    /// Moves into a refreshed MPD onto the given representation, at the same play time; with a null
    /// representation the receiver is left unbound in the new MPD (it then has no segments).
    void MoveTo(dash::mpd::IMPD* mpd, dash::mpd::IPeriod* period, dash::mpd::IAdaptationSet* adaptationSet,
                dash::mpd::IRepresentation* representation);

    dash::mpd::IMPD* GetMPD() const { return m_mpd; }
    dash::mpd::IPeriod* GetPeriod() const { return m_period; }
    dash::mpd::IAdaptationSet* GetAdaptationSet() const { return m_adaptationSet; }
    dash::mpd::IRepresentation* GetRepresentation() const { return m_representation; }

private:
    MediaObject* wrap(dash::mpd::ISegment* segment) const;
    void unbind();

    dash::mpd::IMPD* m_mpd;
    dash::mpd::IPeriod* m_period = nullptr;
    dash::mpd::IAdaptationSet* m_adaptationSet = nullptr;
    dash::mpd::IRepresentation* m_representation = nullptr;
    std::unique_ptr<mpd::AdaptationSetStream> m_adaptationSetStream;
    mpd::IRepresentationStream* m_stream = nullptr; ///< Owned by m_adaptationSetStream
    unsigned int m_position = 0;
    int64_t m_movedMs = 0;
    std::mutex m_bindMutex;
};

} // namespace libdash::framework::input
