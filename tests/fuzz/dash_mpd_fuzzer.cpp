// The MPD reader fed any bytes, then the segment addressing of every representation it found: whatever the
// document says, reading ends, counts and positions agree, and every segment handed out is an http(s) URL.
#include "dash/dashreceiver.h"
#include "dash/framework/representationstream.h"
#include "dash/mpd/mpdreader.h"
#include "dash/mpd/segmentbuilder.h"

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {

using namespace libdash::framework::mpd;

// Takes ownership and frees the segment on return. Null is accepted and means there is no such
// segment. A range's end byte is inclusive, so an end equal to its start is a valid range of one
// byte.
void checkSegment(dash::mpd::ISegment* segment) {
    std::unique_ptr<dash::mpd::ISegment> owned(segment);
    if (owned && (!dash::mpd::isFetchableUrl(owned->AbsoluteURI()) ||
                  (owned->HasByteRange() && owned->EndByte() < owned->StartByte())))
        std::abort();
}

void walk(IRepresentationStream* stream) {
    checkSegment(stream->GetInitializationSegment());
    checkSegment(stream->GetBitstreamSwitchingSegment());
    const uint32_t size = stream->GetSize();
    // Covers both ends and the numbers just outside. A size of 10 gives 0, 1, 2, 5, 9, 10, 11 and
    // the maximum; with size 0, size - 1 wraps to the maximum as well.
    const uint32_t probes[] = {0, 1, 2, size / 2, size - 1, size, size + 1, UINT32_MAX};
    for (uint32_t n : probes) {
        checkSegment(stream->GetMediaSegment(n));
        checkSegment(stream->GetIndexSegment(n));
        // The position is fed straight back into the reverse lookup, also for numbers out of
        // range. The answer is ignored: both calls only have to return.
        const uint64_t position = stream->GetMediaSegmentPosition(n);
        stream->GetMediaSegmentNumber(position);
    }
    stream->GetFirstSegmentNumber();
    stream->GetCurrentSegmentNumber();
    stream->GetLastSegmentNumber();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Declared before the document, so it is destroyed after it.
    std::unique_ptr<dash::IDASHManager> manager(dash::CreateDashManager());
    std::unique_ptr<dash::mpd::IMPD> mpd(
        manager->Parse("http://fuzz.example/a/b.mpd", reinterpret_cast<const char*>(data), size));
    // A document the reader rejects is a normal outcome and ends the run.
    if (!mpd)
        return 0;
    for (const auto& period : mpd->periods) {
        for (const auto& set : period->adaptationSets) {
            AdaptationSetStream streams(mpd.get(), period.get(), set.get());
            for (const auto& representation : set->representations) {
                // The lookup may give null, in which case there is nothing to walk. The receiver
                // below is tried either way.
                if (IRepresentationStream* stream = streams.GetRepresentationStream(representation.get()))
                    walk(stream);
                libdash::framework::input::DASHReceiver receiver(mpd.get());
                if (receiver.SetRepresentation(period.get(), set.get(), representation.get())) {
                    // Seeks as far as the type allows, so the next segment is requested from an
                    // extreme position.
                    receiver.SetPositionInMsecs(UINT64_MAX, true);
                    // The caller owns the returned segment, and deleting null is harmless if there
                    // is none.
                    delete receiver.GetNextSegment();
                    // Passes the same document again, so the update path runs without a second
                    // parse.
                    receiver.UpdateMPD(mpd.get(), period.get());
                }
            }
        }
    }
    return 0;
}
