#pragma once
// The parsed Media Presentation Description: plain records, one per element, filled by the MPD reader
// (dash/mpd/mpdreader.h). A SegmentBase, SegmentList or SegmentTemplate record holds what its element carries
// over what the element of its kind at the enclosing levels (period, then adaptation set) carries; every other
// record holds only its own element's. An absent attribute reads as empty text or the default noted beside it. Records
// belong to the document (IMPD) and live as long as it does; their addresses are stable once the reader returns.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace dash::mpd {

/// A BaseURL element: its text (relative or absolute, unresolved).
struct IBaseUrl {
    std::string url;
    std::string serviceLocation;
    std::string byteRange;
};

/// A descriptor element such as ContentProtection.
struct IDescriptor {
    std::string schemeIdUri;
    std::string value;
};

/// An element that names a URL and an optional byte range: Initialization, RepresentationIndex,
/// BitstreamSwitching. An empty sourceURL stands for the base URL itself.
struct IURLType {
    std::string sourceURL;
    std::string range;
};

/// One S element of a SegmentTimeline. Absent t and d read as 0 (hasT tells an explicit 0 apart).
struct ITimeline {
    uint64_t t = 0;
    uint64_t d = 0;
    int64_t r = 0;
    bool hasT = false;
};

struct ISegmentTimeline {
    std::vector<ITimeline> entries;
};

/// One SegmentURL element of a SegmentList.
struct ISegmentURL {
    std::string media;
    std::string mediaRange;
    std::string index;
    std::string indexRange;
};

/// SegmentBase, and the part that SegmentList and SegmentTemplate share with it.
struct ISegmentBase {
    uint32_t timescale = 1;
    uint64_t presentationTimeOffset = 0;
    double availabilityTimeOffset = 0.0; ///< seconds before its end at which a live segment is out
    std::string indexRange;
    std::unique_ptr<IURLType> initialization;
    std::unique_ptr<IURLType> representationIndex;
};

/// The part shared by SegmentList and SegmentTemplate.
struct IMultipleSegmentBase : ISegmentBase {
    uint64_t duration = 0; ///< Timescale units; 0 when absent
    uint32_t startNumber = 1;
    std::unique_ptr<ISegmentTimeline> segmentTimeline;
    std::unique_ptr<IURLType> bitstreamSwitching;
};

struct ISegmentList : IMultipleSegmentBase {
    std::vector<ISegmentURL> segmentURLs;
};

/// A SegmentTemplate; its texts keep their identifiers ($Number$ ...) until a segment is built.
struct ISegmentTemplate : IMultipleSegmentBase {
    std::string media;
    std::string index;
    std::string initializationTemplate;
    std::string bitstreamSwitchingTemplate;
};

/// The segment elements and BaseURLs that period, adaptation set and representation can each carry.
struct ISegmentCarrier {
    std::vector<IBaseUrl> baseUrls;
    std::unique_ptr<ISegmentBase> segmentBase;
    std::unique_ptr<ISegmentList> segmentList;
    std::unique_ptr<ISegmentTemplate> segmentTemplate;
};

struct IContentComponent {
    std::string id;
    std::string contentType;
    std::string lang;
};

struct IRepresentation : ISegmentCarrier {
    std::string id;
    std::string mimeType;
    std::vector<std::string> codecs;
    uint32_t bandwidth = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<IDescriptor> contentProtection;
};

struct IAdaptationSet : ISegmentCarrier {
    uint32_t id = 0;
    std::string mimeType;
    std::string lang;
    std::string contentType;
    std::vector<std::string> codecs;
    std::vector<IContentComponent> contentComponents;
    std::vector<IDescriptor> contentProtection;
    std::vector<std::unique_ptr<IRepresentation>> representations;
};

struct IPeriod : ISegmentCarrier {
    std::string id;
    std::string start;    ///< Duration text, may be empty
    std::string duration; ///< Duration text, may be empty
    std::vector<std::unique_ptr<IAdaptationSet>> adaptationSets;
};

/// The document. `location` is the URL it was fetched from (after redirection), the base of every relative URL.
struct IMPD {
    std::string location;
    IBaseUrl locationBaseUrl; ///< `location` as a base URL, the first link of every chain
    uint32_t fetchTime = 0;   ///< Seconds since the epoch at which the document was parsed
    std::string type = "static";
    std::string availabilityStartTime;
    std::string minimumUpdatePeriod;
    std::string mediaPresentationDuration;
    std::string timeShiftBufferDepth;
    std::vector<IBaseUrl> baseUrls;
    std::vector<std::unique_ptr<IPeriod>> periods;
};

/// One segment to fetch: an absolute URI and an optional byte range. Owned by whoever receives it; it copies
/// everything it needs, so it stays valid after its document is deleted.
struct ISegment {
    std::string uri;
    bool hasByteRange = false;
    std::string range;
    uint64_t startByte = 0;
    uint64_t endByte = 0;

    const std::string& AbsoluteURI() const { return uri; }
    bool HasByteRange() const { return hasByteRange; }
    const std::string& Range() const { return range; }
    uint64_t StartByte() const { return startByte; }
    uint64_t EndByte() const { return endByte; }
};

} // namespace dash::mpd
