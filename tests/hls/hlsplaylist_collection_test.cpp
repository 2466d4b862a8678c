/*
 * Drives HlsCollection with playlists from a temporary directory or from a PlaylistServer, and
 * checks variant order, the choice by rate, the files made for a variant and live refreshes. The
 * fixture writes a master playlist and its variant lists before each of its tests. A test then
 * loads a playlist through open() and asserts opened before it relies on the collection. Indexes
 * in the expectations count variants by rising bandwidth, not by their place in the text. The
 * remote tests skip themselves without a private network.
 */
#include "hls/hlscollection.h"

#include "hls/hlsplaylist.h"
#include "hlsplaylist_fixtures.h"
#include "kestrel/settings.h"
#include "support/privatenetwork.h"
#include "support/wait.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <memory>

using namespace Kestrel;
using namespace Kestrel::TestSupport;

namespace {

// The variants are listed out of bandwidth order so that sorting shows: low becomes index 0, mid 1
// and high 2. Low names an audio codec and no resolution, which the initial choice depends on.
const QByteArray kMaster = "#EXTM3U\n"
                           "#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=640x360\nmid/index.m3u8\n"
                           "#EXT-X-STREAM-INF:BANDWIDTH=200000,CODECS=\"mp4a.40.2\"\nlow/index.m3u8\n"
                           "#EXT-X-STREAM-INF:BANDWIDTH=2000000,RESOLUTION=1280x720\nhigh/index.m3u8\n"
                           "#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=100000,URI=\"low/iframes.m3u8\"\n"
                           "#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=300000,URI=\"mid/iframes.m3u8\"\n";

QByteArray mediaPlaylist(qint64 firstSequence, int chunks, bool ended, int target = 10) {
    QByteArray text = "#EXTM3U\n#EXT-X-TARGETDURATION:" + QByteArray::number(target) +
                      "\n#EXT-X-MEDIA-SEQUENCE:" + QByteArray::number(firstSequence) + "\n";
    for (int i = 0; i < chunks; ++i)
        text += "#EXTINF:" + QByteArray::number(target) + ",\ns" + QByteArray::number(firstSequence + i) + ".ts\n";
    if (ended)
        text += "#EXT-X-ENDLIST\n";
    return text;
}

class HlsCollectionLocal : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        writeFile(dir.filePath("master.m3u8"), kMaster);
        for (const char* v : {"low", "mid", "high"}) {
            writeFile(dir.filePath(QString(v) + "/index.m3u8"), mediaPlaylist(0, 3, true));
            // mid(8) drops the "#EXTM3U" line, seven characters and a newline, so that the header
            // is not repeated after the i-frame tag.
            writeFile(dir.filePath(QString(v) + "/iframes.m3u8"),
                      "#EXTM3U\n#EXT-X-I-FRAMES-ONLY\n" + mediaPlaylist(0, 3, true).mid(8));
        }
    }
    // The collection comes back even if opening failed; the outcome is left in opened, since
    // ASSERT_TRUE cannot be used in a function that returns a value.
    std::unique_ptr<HlsCollection> open(const QString& name) {
        const QUrl url = QUrl::fromLocalFile(dir.filePath(name));
        auto collection = std::make_unique<HlsCollection>(nullptr, url, url, "agent", false);
        opened = collection->open(static_cast<UriSource*>(nullptr));
        return collection;
    }
    // Outlives the collection, which is a local of the test body, so the playlists stay on disk as
    // long as it may read them.
    QTemporaryDir dir;
    bool opened = false;
};

} // namespace

TEST_F(HlsCollectionLocal, VariantsAreSortedAndTheInitialChoiceFitsTheRememberedRate) {
    auto c = open("master.m3u8");
    ASSERT_TRUE(opened);
    EXPECT_EQ(c->availableBitrates(), (QList<int>{200000, 800000, 2000000}));
    EXPECT_EQ(c->selectInitialPlaylistIndex(-1), 1); // nothing remembered: 1048576 bit/s
    EXPECT_EQ(c->selectInitialPlaylistIndex(3), 1);  // a forced index outside the list is ignored
    EXPECT_EQ(c->selectInitialPlaylistIndex(2), 2);
    // A file URL has no host, so the rate is remembered under an empty name. By rate alone 100000
    // would give index 0.
    Settings::instance()->setHlsBitrateForHost(QString(), 100000);
    EXPECT_EQ(c->selectInitialPlaylistIndex(-1), 1); // index 0 is audio only: the first with a picture
    // The nearest bandwidth wins, and a tie goes to the lower one: 500000 is midway between 200000
    // and 800000 and gives 0, one bit more gives 1. Midway between the upper two is 1400000. Rates
    // beyond either end clamp to that end.
    struct Row {
        int bandwidth, index;
    } rows[] = {{500000, 0}, {500001, 1}, {1400000, 1}, {1400001, 2}, {0, 0}, {99999999, 2}};
    for (const Row& row : rows)
        EXPECT_EQ(c->bandwidthToPlaylistIndex(row.bandwidth), row.index) << row.bandwidth;
}

TEST_F(HlsCollectionLocal, FilesAndIFrameListsPerVariant) {
    auto c = open("master.m3u8");
    ASSERT_TRUE(opened);
    const QList<HlsFile*> files = c->getPlaylists(1);
    ASSERT_EQ(files.size(), 1);
    EXPECT_EQ(files.first()->bandwidth(), 800000);
    EXPECT_EQ(files.first()->chunkCount(), 3);
    EXPECT_EQ(c->getPlaylists(1).first(), files.first()); // made once
    // One past the last index gives an empty list, so callers have to check before they take
    // first().
    EXPECT_TRUE(c->getPlaylists(3).isEmpty());
    // Two lists for three variants: the richest list within each variant's bandwidth, else the lightest.
    EXPECT_EQ(c->getIFrameList(2)->bandwidth(), 300000);
    EXPECT_EQ(c->getIFrameList(1)->bandwidth(), 300000);
    // 300000 exceeds this variant's 200000, which leaves the list of 100000.
    EXPECT_EQ(c->getIFrameList(0)->bandwidth(), 100000);
    // An index below the range still yields a list, the lightest, and not null.
    EXPECT_EQ(c->getIFrameList(-5)->bandwidth(), 100000);
    HlsPlaylist info;
    EXPECT_TRUE(c->getPlaylistInfo(&info, 1));
    EXPECT_EQ(info.resolution, "640x360");
    EXPECT_FALSE(c->getPlaylistInfo(&info, 7));
    EXPECT_TRUE(c->setActivePlaylist(1, true));
    EXPECT_FALSE(c->setActivePlaylist(3, false));
}

// No master names a bandwidth here, so the one variant is listed with 0. Its duration is three
// chunks of 10 s.
TEST_F(HlsCollectionLocal, AMediaPlaylistIsTheOnlyVariant) {
    auto c = open("low/index.m3u8");
    ASSERT_TRUE(opened);
    EXPECT_EQ(c->availableBitrates(), QList<int>{0});
    EXPECT_EQ(c->selectInitialPlaylistIndex(-1), 0);
    EXPECT_EQ(c->getPlaylists(0).first()->duration(), 30);
}

// The outer master opens normally; its variant leads to another master, which has variants but no
// chunks. The failure therefore shows when files are asked for, not in open().
TEST_F(HlsCollectionLocal, AVariantThatIsAMasterHasNoChunksToRead) {
    writeFile(dir.filePath("nested.m3u8"), "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nmaster.m3u8\n");
    auto c = open("nested.m3u8");
    ASSERT_TRUE(opened);
    EXPECT_TRUE(c->getPlaylists(0).isEmpty());
    EXPECT_EQ(c->switchList(0, 0, false).first, SwitchFailed);
}

TEST(HlsCollectionRemote, NamesOnlyHttpLinks) {
    if (!inPrivateNetwork())
        GTEST_SKIP() << "no private network";
    // Keeps a proxy set in the environment from taking the requests meant for the local server.
    setenv("no_proxy", "*", 1);
    QTemporaryDir dir;
    // The target exists and is a valid playlist, so an empty result below comes from the kind of
    // link and not from a missing file.
    writeFile(dir.filePath("v.m3u8"), mediaPlaylist(0, 2, true));
    PlaylistServer server;
    server.set("/master.m3u8", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n" +
                                   QUrl::fromLocalFile(dir.filePath("v.m3u8")).toEncoded() + "\n");
    const QUrl url = server.url("/master.m3u8");
    HlsCollection c(nullptr, url, url, "agent", false);
    ASSERT_TRUE(c.open(static_cast<UriSource*>(nullptr)));
    EXPECT_TRUE(c.getPlaylists(0).isEmpty()); // refused like an unreachable URL
}

TEST(HlsCollectionRemote, LiveRefreshesSurviveAFailureAndStopAtOnce) {
    if (!inPrivateNetwork())
        GTEST_SKIP() << "no private network";
    setenv("no_proxy", "*", 1);
    PlaylistServer server;
    // A target duration of one second keeps the refreshes, and so the test, quick.
    server.set("/live.m3u8", mediaPlaylist(10, 3, false, 1));
    const QUrl url = server.url("/live.m3u8");
    auto c = std::make_unique<HlsCollection>(nullptr, url, url, "agent", false);
    ASSERT_TRUE(c->open(static_cast<UriSource*>(nullptr)));
    HlsFile* file = c->getPlaylists(0).first();
    ASSERT_TRUE(c->setActivePlaylist(0, false));
    server.fail("/live.m3u8", "503");
    // Counted after the failure is set: two more requests mean that a refresh was tried again
    // after one had failed.
    const int failedFrom = server.count("/live.m3u8");
    ASSERT_TRUE(waitFor([&] { return server.count("/live.m3u8") >= failedFrom + 2; }));
    server.set("/live.m3u8", mediaPlaylist(12, 3, false, 1)); // the file is still refreshed after failures
    // The earlier list had three chunks as well, so it is the sequence, 12 instead of 10, that
    // shows the new window has arrived.
    ASSERT_TRUE(waitFor([&] { return file->chunkCount() == 3 && file->getMediaSequence() == 12; }));

    server.stall("/live.m3u8");
    const int stalledFrom = server.count("/live.m3u8");
    // A request must have reached the stalled server before the clock starts; otherwise
    // destruction might meet no refresh under way and the limit would prove nothing.
    ASSERT_TRUE(waitFor([&] { return server.count("/live.m3u8") > stalledFrom; }));
    QElapsedTimer clock;
    clock.start();
    c.reset();
    EXPECT_LT(clock.elapsed(), 2000); // a stalled refresh does not hold destruction
}

TEST_F(HlsCollectionLocal, RateBasedChoiceWithinLimits) {
    auto c = open("master.m3u8");
    ASSERT_TRUE(opened);
    // A limit of -1 means none. With a rate of 100 no bandwidth fits, yet the minimum of 900000
    // still leads to index 2. In the last row the maximum of 1000000 rules out the current
    // 2000000, so the choice drops to 800000 although the rate would carry more.
    struct Row {
        int rate, current, max, min, index;
    } rows[] = {
        {1000000, 800000, -1, -1, 1},     // 2 Mbit/s would be an up-switch beyond 0.8 of the rate
        {1000000, 200000, -1, -1, 1},     // 800 kbit/s fits 0.8 of the rate
        {900000, 200000, -1, -1, 0},      // 0.8 of 900 kbit/s is 720 kbit/s: the lowest
        {5000000, 200000, -1, 900000, 2}, // the lower two are below the minimum
        {100, 200000, -1, 900000, 2},     {5000000, 2000000, 1000000, -1, 1} // the maximum rules
    };
    for (const Row& row : rows)
        EXPECT_EQ(c->testSwitchSource(row.rate, row.current, row.max, row.min), row.index) << row.rate;
}

// The German rendition has no URI, so its sound is inside the variant and it gets no file of its
// own. The French one belongs to group "b", which the variant does not name, and must not appear.
TEST_F(HlsCollectionLocal, AudioRenditionsOfAVariant) {
    writeFile(dir.filePath("audio.m3u8"),
              "#EXTM3U\n"
              "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",LANGUAGE=\"de\",NAME=\"main\"\n"
              "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",LANGUAGE=\"en\",NAME=\"en\",URI=\"low/index.m3u8\"\n"
              "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"b\",LANGUAGE=\"fr\",NAME=\"fr\",URI=\"high/index.m3u8\"\n"
              "#EXT-X-STREAM-INF:BANDWIDTH=800000,AUDIO=\"a\"\nmid/index.m3u8\n");
    auto c = open("audio.m3u8");
    ASSERT_TRUE(opened);
    const QList<HlsFile*> files = c->getPlaylists(0);
    ASSERT_EQ(files.size(), 2); // the variant, then its group's rendition with a playlist of its own
    EXPECT_EQ(files[1]->language(), "en");
    EXPECT_EQ(files[0]->language(), "de"); // the rendition the variant itself carries
    // Compares pointers: a second call hands out the same files in the same order.
    EXPECT_EQ(c->getPlaylists(0), files);
}
