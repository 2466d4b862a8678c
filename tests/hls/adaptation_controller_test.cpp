/*
 * Checks how the quality controller turns a strategy's proposal, the recorded download rates and
 * the bitrate limits into the next bandwidth. The tests query both layers: the strategy proposes a
 * bandwidth from the list, or -1 for no decision, and the controller then falls back to the
 * current one and clamps the result. Controllers are built directly, or through a helper that
 * takes the strategy name, the bandwidths, the current bandwidth and optional rates. Table tests
 * build a fresh controller for each row, so no history carries over.
 */
#include "adaptationtesting.h"

#include "hls/aggressiveswitchstrategy.h"
#include "hls/conservativeswitchstrategy.h"
#include "hls/dashswitchstrategy.h"
#include "support/scopedsetting.h"

using namespace Kestrel;
using TestSupport::adaptationController;
using TestSupport::bufferState;
using TestSupport::loggedCount;
using TestSupport::ScopedSetting;

namespace {
// Must match the logged text. The count of this message is what tells a fallback from a real
// request for the conservative strategy, as both end with the same class.
const std::string kUnsupported = "Unsupported switch strategy Using default one (conservative)";
} // namespace

TEST(AdaptationController, StrategiesByExactName) {
    std::unique_ptr<QualityAdaptationController> controller;
    EXPECT_EQ(loggedCount(kUnsupported, [&] { controller = std::make_unique<QualityAdaptationController>("dash"); }),
              0);
    EXPECT_NE(dynamic_cast<DASHSwitchStrategy*>(controller->strategy()), nullptr);

    EXPECT_EQ(loggedCount(kUnsupported, [&] { controller->setSwitchStrategy("aggressive"); }), 0);
    EXPECT_NE(dynamic_cast<AggressiveSwitchStrategy*>(controller->strategy()), nullptr);

    // Names are case-sensitive: the capital letter makes this an unknown name, and the default
    // strategy that replaces it happens to be the one meant.
    EXPECT_EQ(loggedCount(kUnsupported, [&] { controller->setSwitchStrategy("Conservative"); }), 1);
    EXPECT_NE(dynamic_cast<ConservativeSwitchStrategy*>(controller->strategy()), nullptr);
    EXPECT_EQ(loggedCount(kUnsupported, [&] { controller = std::make_unique<QualityAdaptationController>(""); }), 1);
    EXPECT_NE(dynamic_cast<ConservativeSwitchStrategy*>(controller->strategy()), nullptr);
}

// Rates pass through a filter before they are stored. The cap on a rise is twice the previous
// entry, so 5000 after 1000 is stored as 2000, but a previous entry of 0 sets no cap, or the 1000
// in the first row would be lost. In the last row the doubled value, 2400000000, would turn
// negative in 32 bits and spoil the comparison.
TEST(AdaptationController, RateHistory) {
    struct Row {
        const char* name;
        QList<int> recorded;
        QList<int> history;
    };
    const Row rows[] = {
        {"negative is zero, a repeat is dropped", {-5, 0, 1000}, {0, 1000}},
        {"a rise at most doubles", {1000, 5000}, {1000, 2000}},
        {"a fall is taken whole", {8000, 1000}, {8000, 1000}},
        {"the ten newest stay",
         {100, 150, 200, 250, 300, 350, 400, 450, 500, 550, 600},
         {150, 200, 250, 300, 350, 400, 450, 500, 550, 600}},
        // Twice 1.2 Gbit/s does not fit 32 bits; loopback transfers reach such rates.
        {"rates above 1 Gbit/s stay positive", {1200000000, 2100000000}, {1200000000, 2100000000}},
    };
    for (const Row& row : rows) {
        QualityAdaptationController controller("conservative");
        for (int rate : row.recorded)
            controller.setLastNetworkDownloadBitrate(rate);
        EXPECT_EQ(controller.networkDownloadBitrates(), row.history) << row.name;
    }

    QualityAdaptationController controller("conservative");
    EXPECT_EQ(controller.getNetworkDownloadBitratesString(), QString());
    controller.setLastNetworkDownloadBitrate(2048000);
    controller.setLastNetworkDownloadBitrate(1536000);
    // The text divides by 1024, so 2048000 reads 2000 and 1536000 reads 1500. The oldest rate
    // comes first, and a space follows each one.
    EXPECT_EQ(controller.getNetworkDownloadBitratesString(), QStringLiteral("2000 1500 "));
    controller.clearLastNetworkDownloadBitrate();
    EXPECT_TRUE(controller.networkDownloadBitrates().isEmpty());
}

TEST(AdaptationController, NextBandwidthAndLimits) {
    QualityAdaptationController empty("conservative");
    // With no variants there is nothing to choose, which is reported as -1.
    EXPECT_EQ(empty.nextPlaylistBandwidth(), -1);

    // One variant is played whatever the limits say.
    auto single = adaptationController("conservative", {800000}, 800000);
    single->setBitrateLimits(1000000, 2000000);
    EXPECT_EQ(single->nextPlaylistBandwidth(), 800000);

    // No rates yet: the strategy keeps the current bandwidth, which the limits then move.
    auto two = adaptationController("conservative", {600000, 300000}, 600000);
    // The list comes back in ascending order although it was given descending.
    EXPECT_EQ(two->playlistBandwidthList(), (QList<int>{300000, 600000}));
    EXPECT_EQ(two->nextPlaylistBandwidth(), 600000);
    two->setBitrateLimits(1000000, -1);
    // The clamp works on the number, not on the list: 1000000 is no listed variant. A limit of -1
    // means that side is open.
    EXPECT_EQ(two->nextPlaylistBandwidth(), 1000000);
    two->setBitrateLimits(1000000, 500000);
    EXPECT_EQ(two->nextPlaylistBandwidth(), 500000) << "the maximum wins when the limits cross";

    // The aggressive strategy gives no decision with a buffer seven eighths full: the current bandwidth stays.
    auto aggressive = adaptationController("aggressive", {300000, 600000}, 600000, {5000000});
    // 8000 bytes with 7000 used leave exactly one eighth free, which is already too little for
    // this strategy.
    aggressive->setDownloadBufferState(bufferState(8000, 7000, 10));
    EXPECT_EQ(aggressive->strategy()->nextPlaylistBandwidth(), -1);
    EXPECT_EQ(aggressive->nextPlaylistBandwidth(), 600000);
}

TEST(AdaptationController, BufferStateIsCopied) {
    QualityAdaptationController controller("conservative");
    controller.setDownloadBufferState(bufferState(1000, 250, 12.5, false));
    DownloadBufferState copy;
    controller.getDownloadBufferState(&copy);
    EXPECT_EQ(copy.totalBytes, 1000);
    EXPECT_EQ(copy.freeBytes, 750);
    EXPECT_EQ(copy.usedBytes, 250);
    EXPECT_EQ(copy.duration, 12.5);
    EXPECT_FALSE(copy.moreChunks);
    // A null target has to be accepted; the test passes if the call returns.
    controller.getDownloadBufferState(nullptr);
}

// The usable rate is the measured one less the overhead, and it must exceed a bandwidth, not just
// equal it. 2400000 leaves 2195200: enough to stay on 2000000, but short of the 2200000 asked for
// when switching up to it. 1204800 leaves exactly 1000000, so the choice drops to 500000. Limits
// first narrow the list; if nothing remains, the end of the list nearest to the limits is taken.
TEST(AdaptationController, ClosestBandwidth) {
    struct Row {
        const char* name;
        int minimum;
        int maximum;
        int rate;
        int current;
        int expected;
    };
    // The list is 500000, 1000000, 2000000; the overhead the default 204800.
    const Row rows[] = {
        {"an up-switch needs a tenth more headroom", -1, -1, 2400000, 1000000, 1000000},
        {"the same rate keeps a current top bandwidth", -1, -1, 2400000, 2000000, 2000000},
        {"a rate equal to the usable one is refused", -1, -1, 1204800, 2000000, 500000},
        {"nothing carried gives the lowest", -1, -1, 100000, 1000000, 500000},
        {"all above the maximum: the lower bound", -1, 400000, 9000000, 500000, 500000},
        {"all below the minimum: the top", 3000000, -1, 100000, 500000, 2000000},
        {"the maximum cuts the top", -1, 1500000, 9000000, 500000, 1000000},
        {"the minimum lifts the bottom", 800000, -1, 100000, 500000, 1000000},
    };
    for (const Row& row : rows) {
        auto controller = adaptationController("conservative", {500000, 1000000, 2000000}, row.current);
        controller->setBitrateLimits(row.minimum, row.maximum);
        // Asks the strategy directly, without the controller's clamp, so the answer can lie
        // outside the limits, such as 500000 with a maximum of 400000.
        EXPECT_EQ(controller->strategy()->closestPlaylistBandwidth(row.rate, row.current), row.expected) << row.name;
    }
}

TEST(AdaptationController, OverheadFromSettings) {
    const ScopedSetting overhead("hls.bandwidth_overhead.bit_sec", 0);
    auto controller = adaptationController("conservative", {500000, 1000000}, 500000);
    // With no overhead the strict comparison shows by itself: one bit per second above the
    // bandwidth carries it, an equal rate does not. The current bandwidth is 1000000, so no extra
    // tenth is asked for.
    EXPECT_EQ(controller->strategy()->closestPlaylistBandwidth(1000001, 1000000), 1000000);
    EXPECT_EQ(controller->strategy()->closestPlaylistBandwidth(1000000, 1000000), 500000);
}
