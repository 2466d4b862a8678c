// The presentation parser over loopback HTTP: tracks and PIDs, periods and positions, refreshes that fail, moved
// representations, redirection and the bounds of a download.
#include "dash/dashparser.h"
#include "support/rudeserver.h"
#include "tests/dash/mpdfixture.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <thread>

using namespace Kestrel;
using libdash::framework::input::MediaObject;
using TestSupport::RudeServer;

namespace {

// PIDs follow document order across the sets, counting from 1: high is 1, aac 5, subs 8 and local
// 10. The representations not offered as tracks, odd, other and nomime, still use up 4, 7 and 9,
// so inserting one here shifts the numbers expected below.
const char* const TwoSets = R"(<?xml version="1.0"?>
<MPD type="static" mediaPresentationDuration="PT1M">
 <Period id="p0" duration="PT1M">
  <AdaptationSet id="1" mimeType="video/mp4" codecs="avc1.64001f">
   <SegmentTemplate media="v-$RepresentationID$-$Number$.m4s" initialization="v-$RepresentationID$.mp4" duration="4"/>
   <Representation id="high" bandwidth="3000000"/>
   <Representation id="low" bandwidth="1000000"/>
   <Representation id="mid" bandwidth="2000000"/>
   <Representation id="odd" bandwidth="500000" codecs="avc3.640028"/>
  </AdaptationSet>
  <AdaptationSet id="2" mimeType="audio/mp4" lang="en">
   <SegmentTemplate media="a-$Number$.m4s" duration="4"/>
   <Representation id="aac" bandwidth="128000" codecs="mp4a.40.2"/>
   <Representation id="mp3" bandwidth="96000" codecs="mp4a.6b"/>
   <Representation id="other" bandwidth="64000" codecs="mp4a.a5"/>
  </AdaptationSet>
  <AdaptationSet id="3" mimeType="text/vtt" lang="de">
   <Representation id="subs" mimeType="TEXT/VTT" bandwidth="100"><BaseURL>subs.vtt</BaseURL></Representation>
   <Representation id="nomime" bandwidth="100"><BaseURL>other.vtt</BaseURL></Representation>
   <Representation id="local" mimeType="text/vtt" bandwidth="101"><BaseURL>file:///etc/passwd</BaseURL></Representation>
  </AdaptationSet>
 </Period>
</MPD>)";

// Three periods of 100 s laid end to end, each with one representation, so PID 1 exists in
// whichever period is current and the period id or the file name prefix tells them apart. extra
// goes into the MPD element as raw attributes.
QByteArray periodsMpd(const char* type = "static", const char* extra = "") {
    QByteArray xml = "<MPD type=\"" + QByteArray(type) + "\" " + extra + ">";
    const char* starts[] = {"PT0S", "PT100S", "PT200S"};
    for (int i = 0; i < 3; ++i) {
        xml += "<Period id=\"p" + QByteArray::number(i) + "\" start=\"" + starts[i] +
               "\" duration=\"PT100S\"><AdaptationSet id=\"1\" mimeType=\"video/mp4\" codecs=\"avc1\">"
               "<SegmentTemplate media=\"p" +
               QByteArray::number(i) +
               "-$Number$.m4s\" duration=\"10\"/><Representation id=\"v\" bandwidth=\"1\"/></AdaptationSet></Period>";
    }
    return xml + "</MPD>";
}

QList<int> pidsOf(const QList<TrackInfo>& tracks) {
    QList<int> pids;
    for (const TrackInfo& track : tracks)
        pids << track.pid;
    return pids;
}

} // namespace

TEST(DashParser, ListsRepresentationsAsTracksByBitrate) {
    RudeServer server;
    server.set("/show/manifest.mpd", TwoSets);
    DASHParser parser(nullptr);
    QUrl url = server.url("/show/manifest.mpd");
    url.setScheme("DASH");
    ASSERT_TRUE(parser.updateParser(url, -1)) << "a dash URL is fetched as http, also on update";
    const QList<TrackInfo> tracks = parser.tracks();
    // The order is ascending bandwidth, 100, 101, 96000, 128000 and then 1, 2 and 3 Mbit/s, not
    // PID order.
    EXPECT_EQ(pidsOf(tracks), (QList<int>{8, 10, 6, 5, 2, 3, 1}));
    const QMap<int, CodecType> codecs = {{1, CodecType_Video_H264},
                                         {5, CodecType_Audio_AAC},
                                         {6, CodecType_Audio_MP3},
                                         {8, CodecType_Subtitles_WebVTT},
                                         {10, CodecType_Subtitles_WebVTT}};
    for (const TrackInfo& track : tracks) {
        if (codecs.contains(track.pid)) {
            EXPECT_EQ(track.codecType, codecs.value(track.pid)) << track.pid;
        }
    }
    const TrackInfo subtitles = tracks.first();
    EXPECT_EQ(subtitles.language, "de");
    EXPECT_EQ(subtitles.externalResource, server.url("/show/subs.vtt").toString());
    EXPECT_EQ(tracks.at(1).pid, 10);
    EXPECT_TRUE(tracks.at(1).externalResource.isEmpty()) << "a file URL from the MPD is never offered";
    EXPECT_EQ(parser.tracks(), tracks);

    auto* receiver = parser.getReceiver(2);
    ASSERT_TRUE(receiver);
    // A receiver is kept for its PID, so whoever asks again shares its binding and position. The
    // parser keeps ownership, and callers must not delete it.
    EXPECT_EQ(parser.getReceiver(2), receiver);
    EXPECT_EQ(receiver->GetRepresentation()->id, "low");
    EXPECT_EQ(receiver->GetSegmentCount(), 15u);
    std::unique_ptr<MediaObject> first(receiver->GetNextSegment());
    EXPECT_EQ(first->GetSegmentURI(), server.url("/show/v-low-1.m4s").toString().toStdString());
    EXPECT_FALSE(parser.getReceiver(0));
    EXPECT_FALSE(parser.getReceiver(12));
    EXPECT_DOUBLE_EQ(parser.duration(), 60.0);
    EXPECT_EQ(parser.minUpdatePeriod(), 0);
}

TEST(DashParser, PeriodsByPosition) {
    RudeServer server;
    server.set("/p.mpd", periodsMpd());
    DASHParser parser(nullptr);
    const struct {
        qint64 position;
        const char* periodId;
    } loads[] = {{-1, "p0"}, {99999, "p0"}, {120000, "p1"}, {160000, "p1"}, {250000, "p2"}, {999999, "p2"}};
    // One parser is loaded again for each row, so a row must not inherit the period of the one
    // before. A period ends just before the next one starts, so 99999 is still p0. Without a
    // position, -1, the first period is taken, and a position past the end gives the last.
    for (const auto& row : loads) {
        ASSERT_TRUE(parser.updateParser(server.url("/p.mpd"), row.position));
        ASSERT_TRUE(parser.getReceiver(1));
        EXPECT_EQ(parser.getReceiver(1)->GetPeriod()->id, row.periodId) << "update at " << row.position;
    }
    const struct {
        qint64 position;
        const char* periodId;
        qint64 start;
    } seeks[] = {{0, "p0", 0}, {100000, "p1", 100000}, {160000, "p1", 100000}, {250000, "p2", 200000}};
    // Seeking works on the document already loaded. getReceiver(1) has to answer for the new
    // period afterwards, and startTimePeriod gives that period's start in milliseconds.
    for (const auto& row : seeks) {
        ASSERT_TRUE(parser.setPeriodForPosition(row.position));
        EXPECT_EQ(parser.getReceiver(1)->GetPeriod()->id, row.periodId) << "seek to " << row.position;
        EXPECT_EQ(parser.startTimePeriod(), row.start);
    }
    EXPECT_TRUE(parser.atLastPeriod());
    EXPECT_FALSE(parser.switchPeriod());
    ASSERT_TRUE(parser.setPeriodForPosition(0));
    ASSERT_TRUE(parser.switchPeriod());
    EXPECT_EQ(parser.getReceiver(1)->GetPeriod()->id, "p1");
    std::unique_ptr<MediaObject> first(parser.getReceiver(1)->GetNextSegment());
    EXPECT_EQ(first->GetSegmentURI(), server.url("/p1-1.m4s").toString().toStdString());

    // Unlike the load above, hasPeriod does not clamp: it accepts 0 up to but not including 3 *
    // 100000.
    const struct {
        qint64 position;
        bool has;
    } holds[] = {{-5, false}, {0, true}, {299999, true}, {300000, false}};
    for (const auto& row : holds)
        EXPECT_EQ(parser.hasPeriod(row.position), row.has) << row.position;
}

// Period b states neither start nor duration. It begins where a ends, at 30 s, and takes the
// remaining 60 s up to the presentation's 90 s, the end itself excluded.
TEST(DashParser, LastPeriodWithoutDurationRunsToThePresentationEnd) {
    RudeServer server;
    server.set("/p.mpd", R"(<MPD mediaPresentationDuration="PT90S"><Period id="a" duration="PT30S"/>
                            <Period id="b"/></MPD>)");
    DASHParser parser(nullptr);
    ASSERT_TRUE(parser.updateParser(server.url("/p.mpd"), -1));
    EXPECT_TRUE(parser.hasPeriod(30000));
    EXPECT_TRUE(parser.hasPeriod(89999));
    EXPECT_FALSE(parser.hasPeriod(90000));
}

TEST(DashParser, FailedRefreshesKeepTheDocumentAndTheRefreshPeriod) {
    RudeServer server;
    const QByteArray live = periodsMpd("dynamic", "minimumUpdatePeriod=\"PT2S\"");
    server.set("/live.mpd", live);
    DASHParser parser(nullptr);
    ASSERT_TRUE(parser.updateParser(server.url("/live.mpd"), -1));
    EXPECT_EQ(parser.minUpdatePeriod(), 2000);
    auto* receiver = parser.getReceiver(1);
    ASSERT_TRUE(receiver);
    const auto* document = receiver->GetMPD();

    // The replies fail at different stages: XML cut short, a well-formed document without a
    // period, and two HTTP errors. Each has to be noticed before the old document is given up,
    // because the receiver still points into it and the refresh period is needed for the next try.
    const RudeServer::Reply failures[] = {
        {200, "<MPD><Period>", {}}, {200, "<MPD type=\"dynamic\"/>", {}}, {500, "busy", {}}, {404, "", {}}};
    for (const auto& failure : failures) {
        server.set("/live.mpd", failure);
        // An empty URL repeats the last one, so this fetches /live.mpd again.
        EXPECT_FALSE(parser.updateParser({}, -1)) << failure.status << failure.body.constData();
        EXPECT_EQ(parser.minUpdatePeriod(), 2000) << failure.body.constData();
        EXPECT_EQ(receiver->GetMPD(), document);
    }
    server.set("/live.mpd", live);
    ASSERT_TRUE(parser.updateParser({}, -1));
    // The receiver object survives and moves to the new document, so a pointer to it taken before
    // the refresh stays usable. The pointer to the old document does not, and is only compared
    // here.
    EXPECT_NE(receiver->GetMPD(), document);
    EXPECT_EQ(parser.getReceiver(1), receiver);
}

// Once the id gone is missing, PID 2 is what still ties the receiver to a representation, and it
// now means new. Position 4 stands for 4 * 2 = 8 s on both timelines. The last document has no PID
// 2: the refresh still succeeds, and the receiver is left unbound and at its end instead of being
// deleted under its holder.
TEST(DashParser, AReceiverWhoseRepresentationWentIsReboundByPid) {
    RudeServer server;
    const char* before = R"(<MPD type="dynamic" minimumUpdatePeriod="PT1S"><Period id="a">
      <AdaptationSet id="1" mimeType="video/mp4" codecs="avc1"><SegmentTemplate media="$RepresentationID$-$Number$"
        timescale="1"><SegmentTimeline><S t="0" d="2" r="9"/></SegmentTimeline></SegmentTemplate>
      <Representation id="old" bandwidth="1"/><Representation id="gone" bandwidth="2"/></AdaptationSet></Period></MPD>)";
    const char* after = R"(<MPD type="dynamic" minimumUpdatePeriod="PT1S"><Period id="a">
      <AdaptationSet id="1" mimeType="video/mp4" codecs="avc1"><SegmentTemplate media="$RepresentationID$-$Number$"
        timescale="1"><SegmentTimeline><S t="0" d="2" r="9"/></SegmentTimeline></SegmentTemplate>
      <Representation id="old" bandwidth="1"/><Representation id="new" bandwidth="2"/></AdaptationSet></Period></MPD>)";
    const char* fewer = R"(<MPD type="dynamic" minimumUpdatePeriod="PT1S"><Period id="a">
      <AdaptationSet id="1" mimeType="video/mp4" codecs="avc1"><SegmentTemplate media="$RepresentationID$-$Number$"
        timescale="1"><SegmentTimeline><S t="0" d="2" r="9"/></SegmentTimeline></SegmentTemplate>
      <Representation id="old" bandwidth="1"/></AdaptationSet></Period></MPD>)";
    server.set("/m.mpd", before);
    DASHParser parser(nullptr);
    ASSERT_TRUE(parser.updateParser(server.url("/m.mpd"), -1));
    auto* receiver = parser.getReceiver(2);
    ASSERT_TRUE(receiver);
    receiver->SetPosition(4);
    server.set("/m.mpd", after);
    ASSERT_TRUE(parser.updateParser({}, -1));
    EXPECT_EQ(receiver->GetRepresentation()->id, "new");
    EXPECT_EQ(receiver->GetPosition(), 4u) << "at the same time";
    server.set("/m.mpd", fewer);
    ASSERT_TRUE(parser.updateParser({}, -1));
    EXPECT_EQ(receiver->GetRepresentation(), nullptr);
    EXPECT_TRUE(receiver->AtEnd());
    EXPECT_FALSE(std::unique_ptr<MediaObject>(receiver->GetNextSegment()));
}

// Relative URLs are joined to the address the document finally came from. Against the requested
// /moved.mpd, PID 5 would resolve to /a-1.m4s instead of /cdn/real/a-1.m4s.
TEST(DashParser, SegmentsResolveAgainstTheRedirectedLocation) {
    RudeServer server;
    server.set("/moved.mpd", {302, "", "Location: /cdn/real/manifest.mpd\r\n"});
    server.set("/cdn/real/manifest.mpd", TwoSets);
    DASHParser parser(nullptr);
    ASSERT_TRUE(parser.openParser(server.url("/moved.mpd")));
    std::unique_ptr<MediaObject> first(parser.getReceiver(5)->GetNextSegment());
    EXPECT_EQ(first->GetSegmentURI(), server.url("/cdn/real/a-1.m4s").toString().toStdString());
}

// 900000 / 90000 = 10 s, so 10000 ms. The offset depends on the PID's receiver, hence 0 until
// getReceiver has made one. A timescale of 0 cannot be divided by and gives 0 as well.
TEST(DashParser, PresentationOffsetInMilliseconds) {
    RudeServer server;
    server.set("/o.mpd", R"(<MPD><Period><AdaptationSet mimeType="video/mp4" codecs="avc1">
      <Representation id="a" bandwidth="1"><SegmentTemplate timescale="90000" presentationTimeOffset="900000"
         media="$Number$" duration="90000"/></Representation>
      <Representation id="b" bandwidth="2"><SegmentTemplate timescale="0" presentationTimeOffset="5"
         media="$Number$" duration="1"/></Representation></AdaptationSet></Period></MPD>)");
    DASHParser parser(nullptr);
    ASSERT_TRUE(parser.updateParser(server.url("/o.mpd"), -1));
    EXPECT_EQ(parser.getPresentationOffsetMsec(1), 0) << "no receiver yet";
    ASSERT_TRUE(parser.getReceiver(1));
    ASSERT_TRUE(parser.getReceiver(2));
    EXPECT_EQ(parser.getPresentationOffsetMsec(1), 10000);
    EXPECT_EQ(parser.getPresentationOffsetMsec(2), 0);
}

TEST(DashParser, DownloadsAreBounded) {
    RudeServer server;
    // The opening tag adds 5 bytes to padding exactly as long as the limit, which puts the
    // document just over it.
    server.set("/huge.mpd", QByteArray("<MPD>") + QByteArray(int(DASHParser::MaxDocumentBytes), ' '));
    DASHParser parser(nullptr);
    EXPECT_FALSE(parser.updateParser(server.url("/huge.mpd"), -1));

    // The flag is passed by pointer, so it must outlive the parser, which the order of
    // declarations ensures. Already set, it ends the update before a request goes out, so the hit
    // count stays 0. The other parsers get null and run without a flag.
    std::atomic<bool> stop{true};
    server.set("/ok.mpd", TwoSets);
    DASHParser stopped(&stop);
    EXPECT_FALSE(stopped.updateParser(server.url("/ok.mpd"), -1));
    EXPECT_EQ(server.hits("/ok.mpd"), 0);
}

// The list is built on demand, but only by the thread that loaded the document. Another thread
// gets an empty list until then and the finished one afterwards, so a reader has to take empty as
// possibly not built yet.
TEST(DashParser, OtherThreadsReadTheTrackListAsBuilt) {
    RudeServer server;
    server.set("/show/manifest.mpd", TwoSets);
    DASHParser parser(nullptr);
    ASSERT_TRUE(parser.updateParser(server.url("/show/manifest.mpd"), -1));
    QList<TrackInfo> seen;
    // Joining at once orders the write to seen before the read below, so no lock is needed.
    std::thread([&] { seen = parser.tracks(); }).join();
    EXPECT_TRUE(seen.isEmpty()) << "only the loading thread builds the list";
    const QList<TrackInfo> built = parser.tracks();
    ASSERT_FALSE(built.isEmpty());
    std::thread([&] { seen = parser.tracks(); }).join();
    EXPECT_EQ(seen, built);
}
