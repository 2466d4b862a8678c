// Segment addressing and receivers over hand-written MPDs: kinds, timelines, numbered templates, lists and one-file
// representations, live availability by a fixed clock, and the receiver's positions across refreshes.
#include "dash/dashreceiver.h"
#include "dash/framework/portablethread.h"
#include "dash/framework/representationstream.h"
#include "dash/mpd/mpdtime.h"
#include "tests/dash/mpdfixture.h"

#include <gtest/gtest.h>

using namespace libdash::framework::mpd;
using Kestrel::TestSupport::mpdWith;
using Kestrel::TestSupport::parseMpd;
using libdash::framework::input::DASHReceiver;
using libdash::framework::input::MediaObject;

namespace {

// Keeps alive what stream depends on. The stream is borrowed from sets, and sets was built on raw
// pointers into mpd, so the order of the members matters: destruction runs in reverse and drops
// sets before the document it points into.
struct Bound {
    std::unique_ptr<dash::mpd::IMPD> mpd;
    std::unique_ptr<AdaptationSetStream> sets;
    IRepresentationStream* stream = nullptr;
};

// Binds one representation of the first adaptation set in the first period. A document that does
// not parse leaves stream null, which ASSERT_TRUE(bound.stream) then catches. A missing period,
// set or representation throws std::out_of_range from at() instead.
Bound bindFirst(const std::string& xml, size_t representation = 0) {
    Bound bound;
    bound.mpd = parseMpd(xml);
    if (!bound.mpd)
        return bound;
    auto* period = bound.mpd->periods.at(0).get();
    auto* set = period->adaptationSets.at(0).get();
    bound.sets = std::make_unique<AdaptationSetStream>(bound.mpd.get(), period, set);
    bound.stream = bound.sets->GetRepresentationStream(set->representations.at(representation).get());
    return bound;
}

// Takes ownership of the segment, so the result of GetMediaSegment can be passed straight in
// without a leak. Null becomes the text (none), which lets a segment that does not exist be
// compared like any address.
std::string uriOf(dash::mpd::ISegment* segment) {
    std::unique_ptr<dash::mpd::ISegment> owned(segment);
    return owned ? owned->AbsoluteURI() : std::string("(none)");
}

std::vector<uint64_t> startTimes(IRepresentationStream* stream) {
    std::vector<uint64_t> times;
    // The cap keeps a wrong or unbounded count from running for billions of rounds. The longest
    // list expected here has six entries, so an excess still shows as a mismatch.
    for (uint32_t i = 0; i < stream->GetSize() && i < 64; ++i)
        times.push_back(stream->GetMediaSegmentPosition(i));
    return times;
}

// Returns a pointer into a static string that the next call overwrites, so a result has to be
// consumed before another is requested. The media pattern carries number and time together: with
// startNumber 3 and a start of 0, representation v1 yields chunk-v1-00003-0.m4s.
const char* timelineTemplate(const char* timeline, const char* attributes = "timescale=\"1000\"") {
    static std::string text;
    text = std::string("<SegmentTemplate ") + attributes +
           " media=\"chunk-$RepresentationID$-$Number%05d$-$Time$.m4s\" initialization=\"init-$RepresentationID$.m4s\">"
           "<SegmentTimeline>" +
           timeline + "</SegmentTimeline></SegmentTemplate>";
    return text.c_str();
}

} // namespace

// The first three representations sit in a set with its own template. The list is nearer to its
// representation and wins; a BaseURL or a SegmentBase is neither list nor template, so there the
// set's template still decides. The bare document below has no template and shows the fallbacks.
TEST(RepresentationStreams, KindFollowsTheInnermostListOrTemplate) {
    const auto mpd = parseMpd(mpdWith(R"(
        <Representation id="list"><SegmentList duration="1"><SegmentURL media="a"/></SegmentList></Representation>
        <Representation id="files"><BaseURL>whole.mp4</BaseURL></Representation>
        <Representation id="based"><SegmentBase indexRange="10-20"/></Representation>)",
                                      "", "", "<SegmentTemplate media=\"$Number$.m4s\" duration=\"2\"/>"));
    ASSERT_TRUE(mpd);
    auto* period = mpd->periods[0].get();
    auto* set = period->adaptationSets[0].get();
    AdaptationSetStream sets(mpd.get(), period, set);
    EXPECT_EQ(sets.DetermineRepresentationStreamType(set->representations[0].get()), SegmentList);
    EXPECT_EQ(sets.DetermineRepresentationStreamType(set->representations[1].get()), SegmentTemplate)
        << "a BaseURL of its own does not hide the set's template";
    EXPECT_EQ(sets.DetermineRepresentationStreamType(set->representations[2].get()), SegmentTemplate);

    const auto bare = parseMpd(mpdWith(R"(<Representation id="files"><BaseURL>whole.mp4</BaseURL></Representation>
                                          <Representation id="nothing"/>)"));
    auto* barePeriod = bare->periods[0].get();
    auto* bareSet = barePeriod->adaptationSets[0].get();
    AdaptationSetStream bareSets(bare.get(), barePeriod, bareSet);
    EXPECT_EQ(bareSets.DetermineRepresentationStreamType(bareSet->representations[0].get()), SingleMediaSegment);
    EXPECT_EQ(bareSets.DetermineRepresentationStreamType(bareSet->representations[1].get()), Undefined);
    // An Undefined kind gives a null pointer rather than an empty stream, and a null
    // representation is answered the same way, so callers have to test the result before use.
    EXPECT_EQ(bareSets.GetRepresentationStream(bareSet->representations[1].get()), nullptr);
    EXPECT_EQ(bareSets.GetRepresentationStream(nullptr), nullptr);
}

// r counts the repeats after the first segment, so d=10 r=2 gives 0, 10 and 20, and an S without t
// continues at 30. A negative r runs until something ends it: the next t, (150 - 100) / 10 = 5
// segments, or the period's end, 40000 / 10000 = 4. With neither to stop it, the run counts as one
// segment.
TEST(RepresentationStreams, TimelineStartTimes) {
    const struct {
        const char* name;
        const char* timeline;
        const char* periodAttributes;
        std::vector<uint64_t> starts;
    } rows[] = {
        {"repeat then inherit d", R"(<S t="0" d="10" r="2"/><S d="5"/>)", "", {0, 10, 20, 30}},
        {"open run up to next t",
         R"(<S t="100" d="10" r="-1"/><S t="150" d="10"/>)",
         "",
         {100, 110, 120, 130, 140, 150}},
        {"open last run fills the period",
         R"(<S t="0" d="10000" r="-1"/>)",
         "duration=\"PT40S\"",
         {0, 10000, 20000, 30000}},
        {"open last run without period length", R"(<S t="0" d="10000" r="-1"/>)", "", {0}},
    };
    for (const auto& row : rows) {
        const Bound bound = bindFirst(mpdWith("<Representation id=\"v\" bandwidth=\"1\"/>", "", row.periodAttributes,
                                              timelineTemplate(row.timeline)));
        ASSERT_TRUE(bound.stream) << row.name;
        EXPECT_EQ(startTimes(bound.stream), row.starts) << row.name;
    }
}

// A few bytes of XML can claim 2^31 or more segments, so a timeline must not be expanded into one
// entry for each. The open run gets there through a period of 100000 years: over 3 * 10^15
// segments of one millisecond, more than the 32-bit count can hold.
TEST(RepresentationStreams, HugeRepeatCountsCostNoMemory) {
    const char* timelines[] = {
        R"(<S t="0" d="1" r="2147483647"/>)",
        R"(<S t="0" d="1" r="9223372036854775807"/>)",
        R"(<S t="0" d="1" r="-1"/>)",
    };
    for (const char* timeline : timelines) {
        const Bound bound =
            bindFirst(mpdWith("<Representation id=\"v\"/>", "", "duration=\"P100000Y\"", timelineTemplate(timeline)));
        ASSERT_TRUE(bound.stream) << timeline;
        EXPECT_GT(bound.stream->GetSize(), 1000000u) << timeline;
        const uint32_t last = bound.stream->GetSize() - 1;
        // Number and position have to be inverse even at the far end. Arithmetic that overflowed
        // or lost precision would map the last start back to another index.
        EXPECT_EQ(bound.stream->GetMediaSegmentNumber(bound.stream->GetMediaSegmentPosition(last)), last) << timeline;
        EXPECT_NE(uriOf(bound.stream->GetMediaSegment(last)), "(none)");
    }
}

// Three 4 s segments numbered from 3. Segments are asked for by zero-based index, while
// startNumber shows in the URLs and in the first, last and current numbers: index 2 is number 2 +
// 3 = 5 and starts at 2 * 4000 = 8000.
TEST(RepresentationStreams, TimelineTemplateNumbersAndPositions) {
    const Bound bound =
        bindFirst(mpdWith(R"(<Representation id="v1" bandwidth="800000"/>)", "", "",
                          timelineTemplate(R"(<S t="0" d="4000" r="2"/>)", "timescale=\"1000\" startNumber=\"3\"")));
    ASSERT_TRUE(bound.stream);
    IRepresentationStream* s = bound.stream;
    EXPECT_EQ(s->GetSize(), 3u);
    EXPECT_EQ(s->GetFirstSegmentNumber(), 3u);
    // The last number is pinned at startNumber plus size, 3 + 3 = 6, one above the 5 in the final
    // segment's URL, and the current number equals it here.
    EXPECT_EQ(s->GetLastSegmentNumber(), 6u);
    EXPECT_EQ(s->GetCurrentSegmentNumber(), 6u);
    EXPECT_EQ(uriOf(s->GetMediaSegment(0)), "http://127.0.0.1:8080/show/chunk-v1-00003-0.m4s");
    EXPECT_EQ(uriOf(s->GetMediaSegment(2)), "http://127.0.0.1:8080/show/chunk-v1-00005-8000.m4s");
    EXPECT_EQ(uriOf(s->GetMediaSegment(3)), "(none)");
    EXPECT_EQ(uriOf(s->GetInitializationSegment()), "http://127.0.0.1:8080/show/init-v1.m4s");
    EXPECT_EQ(s->GetMediaSegmentPosition(7), 12000u) << "past the end: the end of the last segment";

    // A position maps to the segment that holds it; the count only at or past the end.
    const std::pair<uint64_t, uint32_t> positions[] = {{0, 0},    {3999, 0},  {4000, 1},  {4001, 1},
                                                       {9000, 2}, {11999, 2}, {12000, 3}, {99999, 3}};
    for (const auto& [ms, number] : positions)
        EXPECT_EQ(s->GetMediaSegmentNumber(ms), number) << ms;
}

// The count is the length divided by the segment duration, rounded up so that a short last segment
// is kept: 60 / 1.92 = 31.25 gives 32, and 172800 / 90000 = 1.92 s gives 10 / 1.92 = 5.2, so 6. A
// missing timescale means 1, so duration 2 is 2 s. A timescale of 0 cannot be divided by; 2000
// then comes out as 2 s, as if it were 1000.
TEST(RepresentationStreams, NumberedTemplateCountsExactly) {
    const struct {
        const char* attributes;
        const char* presentation;
        uint32_t size;
    } rows[] = {
        {R"(timescale="1000" duration="4000")", "PT1M", 15}, {R"(timescale="1000" duration="500")", "PT1M", 120},
        {R"(timescale="1000" duration="1920")", "PT1M", 32}, {R"(timescale="90000" duration="172800")", "PT10S", 6},
        {R"(timescale="0" duration="2000")", "PT10S", 5},    {R"(duration="2")", "PT10S", 5},
    };
    for (const auto& row : rows) {
        const std::string templ = std::string("<SegmentTemplate media=\"$Number$.m4s\" ") + row.attributes + "/>";
        const Bound bound =
            bindFirst(mpdWith("<Representation id=\"v\"/>",
                              std::string("mediaPresentationDuration=\"") + row.presentation + "\"", "", templ));
        ASSERT_TRUE(bound.stream) << row.attributes;
        EXPECT_EQ(bound.stream->GetSize(), row.size) << row.attributes;
        for (uint32_t n = 0; n < row.size; ++n)
            ASSERT_EQ(bound.stream->GetMediaSegmentNumber(bound.stream->GetMediaSegmentPosition(n)), n)
                << row.attributes << " segment " << n;
    }
    // A period's own length counts, not the whole presentation's.
    const Bound period =
        bindFirst(mpdWith("<Representation id=\"v\"/>", "mediaPresentationDuration=\"PT1M\"", "duration=\"PT20S\"",
                          "<SegmentTemplate media=\"$Number$\" duration=\"4\"/>"));
    EXPECT_EQ(period.stream->GetSize(), 5u);
}

// Live by a fixed clock, 60 s after the availability start: a presentation joined without a position begins three
// segments before the newest one out, inside the window the MPD keeps and at most 30 s behind; a segment is out at
// its end, less the availability offset.
TEST(RepresentationStreams, LiveTemplateFollowsTheClock) {
    // now and start have to agree with the availabilityStartTime written as text below: 09:59:00Z
    // is start, and now is 60 s later. Changing one means changing the others.
    const int64_t now = 1714557600000;
    const uint64_t start = uint64_t(now) - 60000;
    dash::mpd::setClockForTesting([now] { return now; });
    // With 1 s segments, 60 of them, 0 to 59, are out. Without a position, given as 0, the start
    // is 60 - 3 = 57. A position 5 s in is pulled up to 60 - 30 = 30, or to 60 - 10 = 50 by the 10
    // s window. The 2 s window overrides the three segments and gives 58. The 1 s offset lets
    // segment 60 out, so 61 - 3 = 58.
    const struct {
        const char* name;
        const char* attributes;
        const char* templateAttributes;
        uint64_t positionMs;
        uint32_t number;
        uint32_t newestOut;
    } rows[] = {
        {"no position", "", "", 0, 57, 59},
        {"an old position", "", "", start + 5000, 30, 59},
        {"an old position in a 10 s window", "timeShiftBufferDepth=\"PT10S\"", "", start + 5000, 50, 59},
        {"no position in a 2 s window", "timeShiftBufferDepth=\"PT2S\"", "", 0, 58, 59},
        {"out a second early", "", "availabilityTimeOffset=\"1\"", 0, 58, 60},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string attributes =
            std::string("type=\"dynamic\" availabilityStartTime=\"2024-05-01T09:59:00Z\" ") + row.attributes;
        const std::string segments =
            std::string("<SegmentTemplate media=\"$Number$.m4s\" timescale=\"1\" duration=\"1\" ") +
            row.templateAttributes + "/>";
        const Bound bound = bindFirst(mpdWith("<Representation id=\"v\"/>", attributes.c_str(), "", segments.c_str()));
        ASSERT_TRUE(bound.stream);
        // Neither the period nor the presentation states a length, so there is no count to give.
        // Code that loops up to GetSize has to expect this value.
        EXPECT_EQ(bound.stream->GetSize(), UnboundedSegmentCount);
        EXPECT_EQ(bound.stream->GetMediaSegmentNumber(row.positionMs), row.number);
        EXPECT_EQ(uriOf(bound.stream->GetMediaSegment(row.newestOut)),
                  "http://127.0.0.1:8080/show/" + std::to_string(row.newestOut + 1) + ".m4s");
        // Segment 60 covers 60 to 61 s and is out at 61 s, so at 60 s it is refused. With the 1 s
        // offset it is out already, and 61 is the one refused.
        EXPECT_EQ(uriOf(bound.stream->GetMediaSegment(row.newestOut + 1)), "(none)") << "not out yet";
    }
    dash::mpd::setClockForTesting({});
}

// A live timeline joined without a position begins three segments from its end, or closer when those lie more than
// 30 s back.
TEST(RepresentationStreams, LiveTimelineStartsNearItsEnd) {
    // Sixty segments give 60 - 3 = 57. Three of the 20 s segments would reach 60 s back, so the 30
    // s limit applies: the end is at 200 s, segment 8 starts 40 s before it and segment 9 only 20
    // s, so 9 is chosen. With two segments there are fewer than three to go back, and the start is
    // 0.
    const struct {
        const char* timeline;
        uint32_t number;
    } rows[] = {
        {R"(<S t="0" d="1000" r="59"/>)", 57},
        {R"(<S t="0" d="1000" r="3599"/>)", 3597},
        {R"(<S t="0" d="20000" r="9"/>)", 9},
        {R"(<S t="0" d="1000" r="1"/>)", 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.timeline);
        // No fixed clock is set here. The real one is decades past the end of these timelines, yet
        // the numbers follow from the timeline's end.
        const Bound bound = bindFirst(mpdWith("<Representation id=\"v\"/>",
                                              "type=\"dynamic\" availabilityStartTime=\"1970-01-01T00:00:00Z\"", "",
                                              timelineTemplate(row.timeline)));
        ASSERT_TRUE(bound.stream);
        EXPECT_EQ(bound.stream->GetMediaSegmentNumber(0), row.number);
    }
}

TEST(RepresentationStreams, ListsAndOneFileRepresentations) {
    // A ranged list over the representation's own file, timescale 1 MHz.
    const Bound list = bindFirst(mpdWith(R"(<Representation id="v"><BaseURL>video/whole.mp4</BaseURL>
        <SegmentList timescale="1000000" duration="1920000"><Initialization range="0-799"/>
          <SegmentURL mediaRange="800-1999"/><SegmentURL mediaRange="2000-2999"/><SegmentURL mediaRange="3000-3999"/>
        </SegmentList></Representation>)"));
    ASSERT_TRUE(list.stream);
    EXPECT_EQ(list.stream->GetStreamType(), SegmentList);
    EXPECT_EQ(list.stream->GetSize(), 3u);
    std::unique_ptr<dash::mpd::ISegment> init(list.stream->GetInitializationSegment());
    ASSERT_TRUE(init);
    EXPECT_EQ(init->AbsoluteURI(), "http://127.0.0.1:8080/show/video/whole.mp4");
    EXPECT_EQ(init->EndByte(), 799u);
    std::unique_ptr<dash::mpd::ISegment> second(list.stream->GetMediaSegment(1));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->StartByte(), 2000u);
    // 1920000 / 1000000 = 1.92 s for each segment, so segment 2 starts at 3840 ms and 3839 still
    // belongs to segment 1. The list ends at 5760 ms; a later time gives the count, 3.
    EXPECT_EQ(list.stream->GetMediaSegmentPosition(2), 3840u);
    EXPECT_EQ(list.stream->GetMediaSegmentNumber(3839), 1u);
    EXPECT_EQ(list.stream->GetMediaSegmentNumber(3840), 2u);
    EXPECT_EQ(list.stream->GetMediaSegmentNumber(999999), 3u);
    EXPECT_EQ(uriOf(list.stream->GetMediaSegment(3)), "(none)");

    const Bound single = bindFirst(mpdWith(R"(<Representation id="v"><BaseURL>one.mp4</BaseURL>
        <SegmentBase indexRange="900-999"><Initialization range="0-899"/></SegmentBase></Representation>)"));
    ASSERT_TRUE(single.stream);
    EXPECT_EQ(single.stream->GetStreamType(), SingleMediaSegment);
    EXPECT_EQ(single.stream->GetSize(), 1u);
    // A one-file stream hands out the whole file even for index 5, unlike the list above, which
    // has nothing at index 3. A reader has to stop by the size of 1.
    EXPECT_EQ(uriOf(single.stream->GetMediaSegment(5)), "http://127.0.0.1:8080/show/one.mp4");
    std::unique_ptr<dash::mpd::ISegment> index(single.stream->GetIndexSegment(0));
    ASSERT_TRUE(index);
    EXPECT_EQ(index->AbsoluteURI(), "http://127.0.0.1:8080/show/one.mp4");
    EXPECT_EQ(index->Range(), "900-999");

    const Bound local =
        bindFirst(mpdWith(R"(<Representation id="v"><BaseURL>file:///etc/passwd</BaseURL></Representation>)"));
    ASSERT_TRUE(local.stream);
    EXPECT_EQ(uriOf(local.stream->GetMediaSegment(0)), "(none)") << "only http and https come from an MPD";
}

// A receiver starts out unbound, with no segments and at its end, so it can be queried before
// SetRepresentation. It is given a raw pointer to the MPD, so the document is declared first and
// outlives it.
TEST(SegmentReceiver, HandsOutSegmentsInOrder) {
    auto mpd = parseMpd(mpdWith(R"(<Representation id="v"><BaseURL>one.mp4</BaseURL></Representation>)"));
    auto* period = mpd->periods[0].get();
    auto* set = period->adaptationSets[0].get();
    DASHReceiver receiver(mpd.get());
    EXPECT_FALSE(receiver.HasSegments());
    EXPECT_EQ(receiver.GetSegmentCount(), 0u);
    EXPECT_TRUE(receiver.AtEnd());
    ASSERT_TRUE(receiver.SetRepresentation(period, set, set->representations[0].get()));
    EXPECT_FALSE(receiver.HasSegments());
    EXPECT_EQ(receiver.GetSegmentCount(), 1u);
    std::unique_ptr<MediaObject> first(receiver.GetNextSegment());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->GetSegmentURI(), "http://127.0.0.1:8080/show/one.mp4");
    EXPECT_FALSE(std::unique_ptr<MediaObject>(receiver.GetNextSegment()));
    EXPECT_TRUE(receiver.AtEnd());

    auto none = parseMpd(mpdWith(R"(<Representation id="v"/>)"));
    DASHReceiver unbindable(none.get());
    auto* nonePeriod = none->periods[0].get();
    // Nothing in this document gives the representation an address, so no stream can be bound. The
    // result says so, and the receiver can still be asked and answers null.
    EXPECT_FALSE(unbindable.SetRepresentation(nonePeriod, nonePeriod->adaptationSets[0].get(),
                                              nonePeriod->adaptationSets[0]->representations[0].get()));
    EXPECT_FALSE(std::unique_ptr<MediaObject>(unbindable.GetNextSegment()));
}

TEST(SegmentReceiver, PositionsByTime) {
    auto mpd =
        parseMpd(mpdWith(R"(<Representation id="v1"/>)", "", "",
                         timelineTemplate(R"(<S t="0" d="1000" r="9"/>)", "timescale=\"1000\" startNumber=\"7\"")));
    auto* period = mpd->periods[0].get();
    auto* set = period->adaptationSets[0].get();
    DASHReceiver receiver(mpd.get());
    ASSERT_TRUE(receiver.SetRepresentation(period, set, set->representations[0].get()));
    EXPECT_EQ(receiver.GetPosition(), 0u) << "an index, whatever startNumber";
    std::unique_ptr<MediaObject> first(receiver.GetNextSegment());
    EXPECT_EQ(first->GetSegmentURI(), "http://127.0.0.1:8080/show/chunk-v1-00007-0.m4s");

    // 4500 ms falls in segment 4 whichever way the flag is set. The two differ past the 10 s end:
    // a plain seek lands on 10, the count, while a playback start is held back at 10 - 2 = 8, so
    // that segments remain to be played. A start at 0 is not moved.
    const struct {
        uint64_t ms;
        bool playbackStart;
        unsigned position;
    } rows[] = {{4500, false, 4}, {4500, true, 4}, {20000, true, 8}, {20000, false, 10}, {0, true, 0}};
    for (const auto& row : rows) {
        receiver.SetPositionInMsecs(row.ms, row.playbackStart);
        EXPECT_EQ(receiver.GetPosition(), row.position) << row.ms << " " << row.playbackStart;
    }
    receiver.SetPositionInMsecs(4500, false);
    EXPECT_EQ(receiver.GetPositionInMsecs(), 4000u);

    std::unique_ptr<MediaObject> a(receiver.GetInitSegment()), b(receiver.GetInitSegment());
    ASSERT_TRUE(a && b);
    EXPECT_NE(a.get(), b.get());
    EXPECT_EQ(a->GetSegmentURI(), b->GetSegmentURI());
}

// The window slides by two segments between before and after. Index 3 of the old document starts
// at 3 * 4000 = 12000, which is index (12000 - 8000) / 4000 = 1 in the new one. Both give it
// number 4, as 1 + 3 and as 3 + 1.
TEST(SegmentReceiver, FollowsARefreshedMpd) {
    const char* live = "type=\"dynamic\" availabilityStartTime=\"1970-01-01T00:00:00Z\" minimumUpdatePeriod=\"PT2S\"";
    auto before = parseMpd(mpdWith(R"(<Representation id="v1"/><Representation id="v2"/>)", live, "",
                                   timelineTemplate(R"(<S t="0" d="4000" r="4"/>)", "timescale=\"1000\"")));
    auto after =
        parseMpd(mpdWith(R"(<Representation id="v1"/><Representation id="v2"/>)", live, "",
                         timelineTemplate(R"(<S t="8000" d="4000" r="4"/>)", "timescale=\"1000\" startNumber=\"3\"")));
    auto gone = parseMpd(
        mpdWith(R"(<Representation id="other"/>)", live, "", timelineTemplate(R"(<S t="0" d="4000" r="4"/>)")));
    auto* period = before->periods[0].get();
    auto* set = period->adaptationSets[0].get();
    DASHReceiver receiver(before.get());
    ASSERT_TRUE(receiver.SetRepresentation(period, set, set->representations[1].get()));
    receiver.SetPosition(3);

    // The bound representation is looked for by id in the new document. Without a v2 the update
    // fails and the receiver keeps its document and position, so the old MPD must stay alive after
    // a failed update.
    EXPECT_FALSE(receiver.UpdateMPD(gone.get(), gone->periods[0].get()));
    EXPECT_EQ(receiver.GetMPD(), before.get());
    EXPECT_EQ(receiver.GetPosition(), 3u);

    ASSERT_TRUE(receiver.UpdateMPD(after.get(), after->periods[0].get()));
    EXPECT_EQ(receiver.GetMPD(), after.get());
    EXPECT_EQ(receiver.GetRepresentation()->id, "v2");
    EXPECT_EQ(receiver.GetPosition(), 1u) << "the segment that starts at 12 s";
    // Freeing the old document shows that the receiver holds on to nothing in it. The pointers
    // period and set dangle from here on.
    before.reset();
    std::unique_ptr<MediaObject> next(receiver.GetNextSegment());
    EXPECT_EQ(next->GetSegmentURI(), "http://127.0.0.1:8080/show/chunk-v2-00004-12000.m4s");
}

// The times in a list start at 0 again in each document, so they cannot carry a position over.
// Index 4 of the first is number 1 + 4 = 5, s5.m4s. Matching by start time, 4 * 2 = 8 s, would
// land on index 4 of the second, s7.m4s, so the number has to decide: 5 - 3 = index 2.
TEST(SegmentReceiver, SlidingListKeepsItsSegment) {
    auto listOf = [](int startNumber, int first) {
        std::string urls;
        for (int i = 0; i < 5; ++i)
            urls += "<SegmentURL media=\"s" + std::to_string(first + i) + ".m4s\"/>";
        return mpdWith("<Representation id=\"v\"><SegmentList duration=\"2\" startNumber=\"" +
                           std::to_string(startNumber) + "\">" + urls + "</SegmentList></Representation>",
                       "type=\"dynamic\" minimumUpdatePeriod=\"PT2S\"");
    };
    auto before = parseMpd(listOf(1, 1));
    auto after = parseMpd(listOf(3, 3));
    auto* period = before->periods[0].get();
    auto* set = period->adaptationSets[0].get();
    DASHReceiver receiver(before.get());
    ASSERT_TRUE(receiver.SetRepresentation(period, set, set->representations[0].get()));
    receiver.SetPosition(4);
    ASSERT_TRUE(receiver.UpdateMPD(after.get(), after->periods[0].get()));
    std::unique_ptr<MediaObject> next(receiver.GetNextSegment());
    ASSERT_TRUE(next);
    EXPECT_EQ(next->GetSegmentURI(), "http://127.0.0.1:8080/show/s5.m4s");
}

// The set's entry applies only while the representation has none of its own. The same receiver is
// bound twice, so the answer has to follow the current representation.
TEST(SegmentReceiver, ContentProtectionFallsBackToTheSet) {
    auto mpd = parseMpd(mpdWith(R"(<Representation id="plain"><BaseURL>a.mp4</BaseURL></Representation>
        <Representation id="own"><BaseURL>b.mp4</BaseURL><ContentProtection schemeIdUri="urn:own"/></Representation>)",
                                "", "", R"(<ContentProtection schemeIdUri="urn:set"/>)"));
    auto* period = mpd->periods[0].get();
    auto* set = period->adaptationSets[0].get();
    DASHReceiver receiver(mpd.get());
    ASSERT_TRUE(receiver.SetRepresentation(period, set, set->representations[0].get()));
    ASSERT_EQ(receiver.GetContentProtection().size(), 1u);
    EXPECT_EQ(receiver.GetContentProtection()[0].schemeIdUri, "urn:set");
    ASSERT_TRUE(receiver.SetRepresentation(period, set, set->representations[1].get()));
    EXPECT_EQ(receiver.GetContentProtection()[0].schemeIdUri, "urn:own");
}

// The lambda captures nothing; the int reaches the thread through the argument pointer. Reading
// value without a lock is valid only after DestroyThreadPortable has joined the thread. A null
// handle is accepted too.
TEST(PortableThread, RunsTheRoutineAndJoins) {
    int value = 0;
    THREAD_HANDLE handle = CreateThreadPortable(
        [](void* argument) -> void* {
            *static_cast<int*>(argument) = 42;
            return nullptr;
        },
        &value);
    ASSERT_NE(handle, nullptr);
    DestroyThreadPortable(handle);
    EXPECT_EQ(value, 42) << "joined before it returns";
    DestroyThreadPortable(nullptr);
}

// The chain lists the addresses to join, unjoined and in order, and has to open with one that
// names a server. The document's own location takes that place unless a BaseURL is a full http or
// https address, which makes everything before it void. A scheme-relative address lacks the
// scheme, so it stays second and the location supplies it.
TEST(RepresentationStreams, BaseUrlChainStartsAtAServer) {
    struct Case {
        const char* name;
        const char* mpdBase;
        const char* periodBase;
        std::vector<std::string> chain;
    };
    const std::string location = "http://127.0.0.1:8080/show/manifest.mpd";
    const Case cases[] = {
        {"none", "", "", {location}},
        {"relative", "<BaseURL>media/</BaseURL>", "", {location, "media/"}},
        {"absolute",
         "<BaseURL>http://127.0.0.1:8081/cdn/</BaseURL>",
         "<BaseURL>p/</BaseURL>",
         {"http://127.0.0.1:8081/cdn/", "p/"}},
        {"secure", "<BaseURL>https://127.0.0.1:8443/</BaseURL>", "", {"https://127.0.0.1:8443/"}},
        {"scheme-relative", "<BaseURL>//127.0.0.1:8081/</BaseURL>", "", {location, "//127.0.0.1:8081/"}},
        {"first of several", "<BaseURL>a/</BaseURL><BaseURL>b/</BaseURL>", "", {location, "a/"}},
    };
    for (const Case& c : cases) {
        const std::string xml = std::string("<?xml version=\"1.0\"?>\n<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\">") +
                                c.mpdBase + "<Period id=\"p0\">" + c.periodBase +
                                "<AdaptationSet id=\"1\"><Representation id=\"v\"/></AdaptationSet></Period></MPD>";
        const auto mpd = parseMpd(xml);
        ASSERT_TRUE(mpd) << c.name;
        auto* period = mpd->periods[0].get();
        std::vector<std::string> chain;
        // An index past the end of a level's list takes its first entry.
        for (const dash::mpd::IBaseUrl* link :
             BaseUrlResolver::ResolveBaseUrl(mpd.get(), period, period->adaptationSets[0].get(), 5, 0, 0))
            chain.push_back(link->url);
        EXPECT_EQ(chain, c.chain) << c.name;
    }
}

// Segment elements inherit attributes and children from the period and the adaptation set, as operators write them:
// here the timing sits with the period or the set and the representation names only its URLs or its number.
TEST(SegmentInheritance, ListsAndTemplatesTakeWhatTheEnclosingLevelsCarry) {
    // The period's list has timing but no URLs, and the representation's list has URLs but no
    // timing, so neither is enough alone. Merged, index 1 starts at 4 s and takes the second URL.
    const std::string list = R"(<?xml version="1.0"?>
<MPD xmlns="urn:mpeg:dash:schema:mpd:2011" type="static" mediaPresentationDuration="PT12S">
 <Period id="p0">
  <SegmentList timescale="1000" startNumber="7"><SegmentTimeline><S t="0" d="4000" r="2"/></SegmentTimeline>
  </SegmentList>
  <AdaptationSet id="1" mimeType="video/mp4">
   <Representation id="v"><SegmentList><SegmentURL media="a.m4s"/><SegmentURL media="b.m4s"/>
    <SegmentURL media="c.m4s"/></SegmentList></Representation>
  </AdaptationSet>
 </Period>
</MPD>)";
    const Bound listed = bindFirst(list);
    ASSERT_TRUE(listed.stream);
    EXPECT_EQ(listed.stream->GetMediaSegmentPosition(1), 4000u);
    EXPECT_EQ(listed.stream->GetMediaSegmentNumber(4000), 1u);
    EXPECT_EQ(uriOf(listed.stream->GetMediaSegment(1)), "http://127.0.0.1:8080/show/b.m4s");

    const Bound templated = bindFirst(mpdWith(R"(<Representation id="v" bandwidth="1"><SegmentTemplate startNumber="3"/>
        </Representation>)",
                                              R"(type="static" mediaPresentationDuration="PT8S")", {},
                                              R"(<SegmentTemplate timescale="90000" duration="180000"
        media="seg-$Number$.m4s" initialization="init.m4s"/>)"));
    ASSERT_TRUE(templated.stream);
    EXPECT_EQ(templated.stream->GetSize(), 4u); // 8 s of 2 s segments
    EXPECT_EQ(uriOf(templated.stream->GetMediaSegment(1)), "http://127.0.0.1:8080/show/seg-4.m4s");
    EXPECT_EQ(uriOf(templated.stream->GetInitializationSegment()), "http://127.0.0.1:8080/show/init.m4s");
    // What the element carries itself wins.
    auto mpd = parseMpd(list);
    ASSERT_TRUE(mpd);
    EXPECT_EQ(mpd->periods[0]->adaptationSets[0]->representations[0]->segmentList->startNumber, 7u);
    // Inheritance runs downwards only, so the period's list must not pick up the three URLs of the
    // representation below it.
    EXPECT_EQ(mpd->periods[0]->segmentList->segmentURLs.size(), 0u);
}
