// HLS and DASH through the player, over a link whose rate follows a schedule: the play steps down before the
// picture stands, and what the player tells of the variant (the statistics' bitrate, HLS's bandwidth event) names
// the one on screen, known by the size of the picture the decoder shows.
#include "support/adaptiveladder.h"
#include "support/platformstate.h"
#include "support/scopedsetting.h"
#include "support/wait.h"

#include <kestrel/player.h>
#include <kestrel/settings.h>
#include <kestrel/streamstatistics.h>
#include <kestrel/trackinfo.h>

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

using namespace Kestrel;
using namespace Kestrel::PlayerTypes;
using namespace Kestrel::TestSupport::AdaptiveLadder;
using namespace std::chrono_literals;
using Kestrel::TestSupport::waitFor;

namespace {

/// What the player told at a moment of the play, and the variant on screen then.
struct Sample {
    int shown;     ///< the variant whose picture the decoder shows
    int value;     ///< the statistics' bitrate, or the bandwidth an event names
    int previous;  ///< events: the bandwidth they say was shown before
    double second; ///< where the play stood
};

// Long enough that the player, which reads ahead several seconds, is still reading when the link falls, and with its
// buffer full by then.
constexpr int kPlaySeconds = 24;
constexpr Fall kPlayFall{6000, 14000};

class AdaptivePlay : public ::testing::TestWithParam<Kind> {};

} // namespace

TEST_P(AdaptivePlay, StepsDownBeforeThePictureStandsAndTellsTheVariantOnScreen) {
    if (paceIsTheSanitizers())
        GTEST_SKIP() << "the pace of the play under a sanitizer is not the machine's";
    const Kind kind = GetParam();
    setenv("no_proxy", "*", 1);
    TestSupport::PlatformUp platform;
    ASSERT_TRUE(platform.isUp());
    QTemporaryDir dir;
    Ladder ladder;
    ASSERT_TRUE(makeLadder(kind, dir.path(), &ladder, kPlaySeconds)) << "ffmpeg could not make the ladder";
    // The HLS ring holds a few seconds of the top variant, not the whole presentation.
    const TestSupport::ScopedSetting ring("injector.hls.buffer_bytes", 800000);
    Settings::instance()->setHlsBitrateForHost("127.0.0.1", ladder.bandwidths.last()); // HLS starts on the top

    Player& engine = *Player::instance();
    struct StopAtTheEnd {
        ~StopAtTheEnd() { Player::instance()->stop(); } // however the test ends, before the platform goes
    } stopAtTheEnd;
    QObject listening; // the connections go with the test
    auto shownVariant = [&] {
        TrackInfo info;
        if (!engine.videoTrackInfo(info))
            return -1;
        const int* width = std::find(std::begin(kWidths), std::end(kWidths), info.width);
        return width == std::end(kWidths) ? -1 : int(width - std::begin(kWidths));
    };
    QList<Event> events;
    QObject::connect(&engine, &Player::event, &listening, [&](Event e, int) { events << e; });
    QList<Sample> told;
    QObject::connect(&engine, &Player::eventEx, &listening, [&](int e, const QVariantMap& data) {
        if (e == EventEx_StreamBandwidthChanged)
            told.append({shownVariant(), data.value("newBandwidth").toInt(), data.value("oldBandwidth").toInt(),
                         engine.position()});
    });

    LadderServer served(dir.path(), ladder, kPlayFall);
    PlayArgs args;
    args.url = served.server.url(ladder.entry.toLatin1());
    args.probe = true;
    ASSERT_TRUE(engine.play(args));
    QList<Sample> samples;
    QElapsedTimer sampling;
    sampling.start();
    ASSERT_TRUE(waitFor(
        [&] {
            if (sampling.elapsed() >= 50) {
                sampling.restart();
                StreamStatistics statistics;
                const int shown = shownVariant();
                if (shown >= 0 && engine.statistics(statistics))
                    samples.append({shown, statistics.streamBitrate, 0, engine.position()});
            }
            return events.contains(Event_EndOfMedia) || events.contains(Event_Error);
        },
        60s))
        << "no end; segment:variant@ms asked for:" << served.text();
    EXPECT_FALSE(events.contains(Event_Error));
    EXPECT_FALSE(events.contains(Event_BufferingStarted)) << "the picture stood";

    // The variant each segment was played from: the one most samples in it show.
    QList<int> playedFrom;
    for (int index = 0; index < kPlaySeconds; ++index) {
        int counts[kVariants] = {};
        for (const Sample& s : samples) {
            if (int(std::floor(s.second)) == index)
                ++counts[s.shown];
        }
        const int most = int(std::max_element(std::begin(counts), std::end(counts)) - std::begin(counts));
        playedFrom << (counts[most] > 0 ? most : -1);
    }
    SCOPED_TRACE("segment:variant@ms asked for:" + served.text() +
                 "; played from: " + ::testing::PrintToString(std::vector<int>(playedFrom.begin(), playedFrom.end())));
    EXPECT_TRUE(served.reachedTheTop()) << "never up to the top before the fall";
    EXPECT_LE(served.topPlayedAfterTheFall(playedFrom), 3)
        << "segments of the top played after the fall before a lower one";
    ASSERT_TRUE(std::count(playedFrom.begin(), playedFrom.end(), kVariants - 1) < kPlaySeconds) << "never went down";

    // The statistics name the variant on screen, but at the very turn, which a sample may straddle.
    int named = 0, judged = 0;
    std::string misnamed;
    for (int i = 1; i + 1 < samples.size(); ++i) {
        if (samples[i - 1].shown != samples[i].shown || samples[i + 1].shown != samples[i].shown)
            continue;
        ++judged;
        if (samples[i].value == ladder.bandwidths.value(samples[i].shown))
            ++named;
        else
            misnamed += QString(" %1 at %2 s with %3 shown;")
                            .arg(samples[i].value)
                            .arg(samples[i].second)
                            .arg(samples[i].shown)
                            .toStdString();
    }
    EXPECT_GT(judged, 100);
    EXPECT_EQ(named, judged) << "samples naming the variant on screen; misnamed:" << misnamed;

    // HLS tells each change of the variant on screen once it shows, naming the one before and the new one.
    if (kind != Kind::Hls)
        return;
    QList<int> changes;
    for (int i = 1; i < samples.size(); ++i) {
        if (samples[i].shown != samples[i - 1].shown)
            changes << samples[i].shown;
    }
    ASSERT_EQ(told.size(), changes.size());
    for (int i = 0; i < told.size(); ++i) {
        EXPECT_EQ(told[i].shown, changes[i]) << "change " << i << " told with another variant on screen";
        EXPECT_EQ(told[i].value, ladder.bandwidths.value(told[i].shown)) << "change " << i;
        const int before = i == 0 ? samples.first().shown : changes[i - 1];
        EXPECT_EQ(told[i].previous, ladder.bandwidths.value(before)) << "change " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, AdaptivePlay, ::testing::Values(Kind::Hls, Kind::Dash),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                             return info.param == Kind::Hls ? std::string("Hls") : std::string("Dash");
                         });
