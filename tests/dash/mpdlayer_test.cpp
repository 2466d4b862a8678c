// The MPD layer on its own: time texts, the reader's records and refusals, URL resolution and templates.
#include "dash/mpd/mpdtime.h"
#include "dash/mpd/segmentbuilder.h"
#include "tests/dash/mpdfixture.h"

#include <gtest/gtest.h>

using namespace dash::mpd;
using Kestrel::TestSupport::parseMpd;

// Zero stands both for an empty duration and for text that cannot be read, so a caller cannot tell
// them apart. One bad part voids the whole: "PT1H garbage" gives 0, not 3600. Surrounding blanks
// are ignored, and a fraction may sit on the hours as well as the seconds. P1DT2H is 86400 + 7200
// = 93600.
TEST(MpdTime, DurationsInSeconds) {
    const struct {
        const char* text;
        double seconds;
    } rows[] = {
        {"PT1H2M3.5S", 3723.5},
        {"PT90S", 90},
        {"P1DT2H", 93600},
        {"P0Y0M0DT0H5M0S", 300},
        {"PT1.5H", 5400},
        {"PT0.5S", 0.5},
        {"PT2H5.25S", 7205.25},
        {"PT", 0},
        {"", 0},
        {"1H", 0},
        {"PT5X", 0},
        {"PT1H garbage", 0},
        {"-PT5S", 0},
        {"P1W", 604800},
        {" PT10S ", 10},
        {"PT1M30S", 90},
    };
    for (const auto& row : rows)
        EXPECT_DOUBLE_EQ(durationSeconds(row.text), row.seconds) << row.text;
}

// The result is milliseconds since 1970, with the zone offset taken off: 12:20:30+02:00 and
// 08:20:30-0200 both mean 10:20:30 UTC. Unreadable text gives 0, the same value as the epoch
// itself.
TEST(MpdTime, DateTimesAreUtcUnlessZoned) {
    const struct {
        const char* text;
        int64_t ms;
    } rows[] = {
        {"2015-03-02T10:20:30Z", 1425291630000},
        {"2015-03-02T10:20:30", 1425291630000},
        {"2015-03-02T10:20:30.750Z", 1425291630750},
        {"2015-03-02T12:20:30+02:00", 1425291630000},
        {"2015-03-02T08:20:30-0200", 1425291630000},
        {"1970-01-01T00:00:00Z", 0},
        {"", 0},
        {"2015-03-02 10:20:30", 0},
        {"2015-13-02T10:20:30Z", 0},
        {"20150302T102030Z", 0},
        {"2015-03-02T10:20:30Zjunk", 0},
        {"2024-05-01T10:00:00", 1714557600000},
    };
    for (const auto& row : rows)
        EXPECT_EQ(dateTimeMsecs(row.text), row.ms) << row.text;
}

// The reader keeps each level as it is written: durations stay text, and nothing is merged
// downwards. The sample therefore sets the same kind of value at several levels, such as lang on
// the set and its component, to show which record receives it.
TEST(MpdReader, ReadsTheRecordsOfEachLevel) {
    const auto mpd = parseMpd(R"(<?xml version="1.0"?>
<MPD xmlns="urn:mpeg:dash:schema:mpd:2011" type="dynamic" availabilityStartTime="2024-05-01T10:00:00Z"
     minimumUpdatePeriod="PT2S" mediaPresentationDuration="PT1M">
  <BaseURL>media/</BaseURL>
  <Period id="one" start="PT0S" duration="PT30S">
    <AdaptationSet id="7" mimeType="audio/mp4" lang="fr" codecs="mp4a.40.2, mp4a.40.5">
      <ContentComponent contentType="audio" lang="de"/>
      <ContentProtection schemeIdUri="urn:uuid:EDEF8BA9-79D6-4ACE-A3C8-27DCD51D21ED"/>
      <SegmentTemplate timescale="48000" startNumber="5" presentationTimeOffset="960" media="a-$Number$.m4s"
                       initialization="a-init.mp4">
        <SegmentTimeline><S t="0" d="96000" r="2"/><S d="48000" r="-1"/></SegmentTimeline>
      </SegmentTemplate>
      <Representation id="a1" bandwidth="128000" codecs="mp4a.40.2">
        <BaseURL>audio/</BaseURL>
        <SegmentList timescale="1000000" duration="2000000">
          <Initialization sourceURL="init.mp4" range="0-99"/>
          <SegmentURL media="s1.m4s" mediaRange="100-199"/>
          <SegmentURL mediaRange="200-299"/>
        </SegmentList>
      </Representation>
      <Representation id="" bandwidth="not a number"/>
    </AdaptationSet>
    <AdaptationSet><Representation id="v"/></AdaptationSet>
  </Period>
  <Period/>
</MPD>)");
    ASSERT_TRUE(mpd);
    EXPECT_EQ(mpd->type, "dynamic");
    EXPECT_EQ(mpd->minimumUpdatePeriod, "PT2S");
    ASSERT_EQ(mpd->baseUrls.size(), 1u);
    EXPECT_EQ(mpd->baseUrls[0].url, "media/");
    ASSERT_EQ(mpd->periods.size(), 2u);
    const IPeriod& period = *mpd->periods[0];
    EXPECT_EQ(period.duration, "PT30S");
    ASSERT_EQ(period.adaptationSets.size(), 2u);
    const IAdaptationSet& set = *period.adaptationSets[0];
    EXPECT_EQ(set.id, 7u);
    // The second set has no id attribute, which reads as 0.
    EXPECT_EQ(period.adaptationSets[1]->id, 0u);
    // The attribute is one string, split at the comma with the blank after it dropped.
    EXPECT_EQ(set.codecs, (std::vector<std::string>{"mp4a.40.2", "mp4a.40.5"}));
    ASSERT_EQ(set.contentComponents.size(), 1u);
    EXPECT_EQ(set.contentComponents[0].lang, "de");
    ASSERT_EQ(set.contentProtection.size(), 1u);
    ASSERT_TRUE(set.segmentTemplate);
    EXPECT_EQ(set.segmentTemplate->timescale, 48000u);
    EXPECT_EQ(set.segmentTemplate->startNumber, 5u);
    EXPECT_EQ(set.segmentTemplate->presentationTimeOffset, 960u);
    ASSERT_TRUE(set.segmentTemplate->segmentTimeline);
    // The first entry stands for three segments, one plus two repeats, and ends at 3 * 96000 =
    // 288000. The second has no t, so it continues from there; hasT keeps that apart from an
    // explicit t="0". A repeat of -1 means up to the next entry or the period's end, and is passed
    // on unexpanded.
    const auto& s = set.segmentTemplate->segmentTimeline->entries;
    ASSERT_EQ(s.size(), 2u);
    EXPECT_TRUE(s[0].hasT);
    EXPECT_EQ(s[0].r, 2);
    EXPECT_FALSE(s[1].hasT);
    EXPECT_EQ(s[1].r, -1);
    ASSERT_EQ(set.representations.size(), 2u);
    const IRepresentation& audio = *set.representations[0];
    EXPECT_EQ(audio.bandwidth, 128000u);
    EXPECT_TRUE(audio.contentProtection.empty()) << "nothing is inherited from the set";
    ASSERT_TRUE(audio.segmentList);
    EXPECT_EQ(audio.segmentList->duration, 2000000u);
    // The list gives no startNumber and gets the default 1, not the 5 of the set's template.
    EXPECT_EQ(audio.segmentList->startNumber, 1u);
    ASSERT_EQ(audio.segmentList->segmentURLs.size(), 2u);
    // A SegmentURL with only a range still takes its place in the list, with an empty media.
    EXPECT_EQ(audio.segmentList->segmentURLs[1].media, "");
    EXPECT_EQ(audio.segmentList->initialization->range, "0-99");
    // An unreadable bandwidth becomes 0 and the representation stays in the set.
    EXPECT_EQ(set.representations[1]->bandwidth, 0u);
}

TEST(MpdReader, RefusesWhatIsNotAnMpd) {
    const char* rows[] = {
        "",
        "not xml at all",
        "<?xml version=\"1.0\"?><playlist/>",
        "<MPD><Period>",
        "<!DOCTYPE MPD [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;\">]><MPD><BaseURL>&b;</BaseURL></MPD>",
    };
    for (const char* row : rows)
        EXPECT_FALSE(parseMpd(row)) << row;

    // The tags are balanced, so the text is well-formed and only its depth of 200 can be the
    // reason for refusing it.
    std::string deep = "<MPD><Period>";
    for (int i = 0; i < 200; ++i)
        deep += "<X>";
    for (int i = 0; i < 200; ++i)
        deep += "</X>";
    EXPECT_FALSE(parseMpd(deep + "</Period></MPD>")) << "unbounded nesting";
    // The bare root passes without a namespace or a period, so neither of these explains the
    // refusals above.
    EXPECT_TRUE(parseMpd("<MPD/>"));
    // An operator's attribute or element with a prefix nobody declared is no reason to refuse the document.
    const auto foreign =
        parseMpd(R"(<MPD xmlns="urn:mpeg:DASH:schema:MPD:2011" type="dynamic" yt:earliestMediaSequence="1">
        <yt:Hint/><Period id="p"><AdaptationSet mimeType="audio/mp4"/></Period></MPD>)");
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->type, "dynamic");
    ASSERT_EQ(foreign->periods.size(), 1u);
    EXPECT_EQ(foreign->periods[0]->adaptationSets.size(), 1u);
    EXPECT_EQ(parseMpd("<MPD/>")->type, "static");
}

TEST(SegmentBuilder, ResolvesAChainOfBaseUrls) {
    const IBaseUrl location{"http://host/a/b/manifest.mpd", {}, {}};
    const IBaseUrl relative{"media/", {}, {}};
    const IBaseUrl upward{"../other/", {}, {}};
    const IBaseUrl absolute{"https://cdn.example/x/", {}, {}};
    const IBaseUrl file{"file:///etc/", {}, {}};
    const struct {
        BaseUrlChain chain;
        const char* reference;
        const char* url;
    } rows[] = {
        {{&location}, "seg-1.m4s", "http://host/a/b/seg-1.m4s"},
        {{&location, &relative}, "seg-1.m4s", "http://host/a/b/media/seg-1.m4s"},
        {{&location, &relative, &upward}, "s.m4s", "http://host/a/b/other/s.m4s"},
        {{&location, &absolute, &relative}, "s.m4s", "https://cdn.example/x/media/s.m4s"},
        {{&location, &relative}, "", "http://host/a/b/media/"},
        {{&location}, "/root.mp4", "http://host/root.mp4"},
        {{&location}, "http://elsewhere/v.mp4", "http://elsewhere/v.mp4"},
        {{&location, &file}, "passwd", "file:///etc/passwd"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(resolveUrl(row.chain, row.reference), row.url) << row.reference;

    // resolveUrl only joins the texts, as the file row above shows; the scheme is checked here, on
    // the resolved URL, so an absolute reference is caught as well as a base.
    EXPECT_FALSE(buildSegment({&location, &file}, "passwd", {})) << "only http and https are fetched";
    EXPECT_FALSE(buildSegment({&location}, "gopher://host/x", {}));
    // A range that runs backwards or does not start with a number yields no segment, rather than
    // one without a range.
    EXPECT_FALSE(buildSegment({&location}, "s.m4s", "20-10"));
    EXPECT_FALSE(buildSegment({&location}, "s.m4s", "x-10"));
    std::unique_ptr<ISegment> ranged(buildSegment({&location}, "s.m4s", "100-199"));
    ASSERT_TRUE(ranged);
    EXPECT_TRUE(ranged->HasByteRange());
    // Both ends are inclusive: 100-199 is 100 bytes.
    EXPECT_EQ(ranged->StartByte(), 100u);
    EXPECT_EQ(ranged->EndByte(), 199u);
}

// Whatever is not a known identifier with an allowed format stays as written, and later
// identifiers are still expanded. The width is bounded, since %0999999999d would ask for nearly a
// billion digits, and text outside the dollar signs must never act as a printf format. In
// price$$5-$Number$ the pair becomes one dollar sign and does not open an identifier.
TEST(SegmentBuilder, ExpandsTemplateIdentifiers) {
    const struct {
        const char* text;
        const char* expanded;
    } rows[] = {
        {"chunk-$RepresentationID$-$Number%05d$.m4s", "chunk-v1-00042.m4s"},
        {"$Time$.m4s", "84000.m4s"},
        {"$Bandwidth$/$Number$", "800000/42"},
        {"price$$5-$Number$", "price$5-42"},
        {"$Number%d$", "42"},
        {"$Number%0999999999d$", "$Number%0999999999d$"},
        {"$Number%s$", "$Number%s$"},
        {"$Unknown$-$Number$", "$Unknown$-42"},
        {"$RepresentationID%05d$", "$RepresentationID%05d$"},
        {"open $Number", "open $Number"},
        {"%n%s%x", "%n%s%x"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(expandTemplate(row.text, "v1", 800000, 42, 84000), row.expanded) << row.text;
}
