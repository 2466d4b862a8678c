/*
 * Drives the three switch strategies through the controller with made-up buffer reports and
 * download rates. The conservative one has two states: a starting state guided by rate, fill and a
 * hold time, and a buffer-level state entered above 25 s of buffered media. Its tests depend on
 * the order of reports, because each report can change the state or the flag that permits a step
 * down. The aggressive and dash strategies are checked from single reports, the latter mostly by
 * table.
 */
#include "adaptationtesting.h"

#include "hls/conservativeswitchstrategy.h"

using namespace Kestrel;
using TestSupport::adaptationController;
using TestSupport::bufferState;
using TestSupport::loggedCount;

namespace {

// A buffer that holds the full 30 s at the top bandwidth of the lists below.
constexpr qint32 kLargeBuffer = 40000000;
// Ascending bandwidths in bits per second. At the top one the large buffer would hold 40000000 * 8
// / 8000000 = 40 s.
const QList<int> kFourVariants{1000000, 2000000, 4000000, 8000000};

// Bundles a controller, its conservative strategy and a clock moved by hand. The clock callback
// holds the address of this object, so it must not be copied or moved. The strategy pointer is
// borrowed from the controller, and the cast relies on the exact name passed to the helper.
struct Conservative {
    Conservative(const QList<int>& bandwidths, int current, const QList<int>& rates) {
        controller = adaptationController("conservative", bandwidths, current);
        strategy = static_cast<ConservativeSwitchStrategy*>(controller->strategy());
        // The helper has already been given the current bandwidth when the clock is replaced, so a
        // test that measures the hold time must first make a change of its own.
        strategy->setClock([this] { return now; });
        for (int rate : rates)
            controller->setLastNetworkDownloadBitrate(rate);
    }
    // Nothing is used by default, so a test that passes just a duration varies the buffered time
    // alone. The fill matters to the starting state's down-switch.
    void report(double duration, bool moreChunks = true, qint32 total = kLargeBuffer, qint32 used = 0) {
        controller->setDownloadBufferState(bufferState(total, used, duration, moreChunks));
    }
    qint64 now = 1000000;
    std::unique_ptr<QualityAdaptationController> controller;
    ConservativeSwitchStrategy* strategy;
};

} // namespace

// Median: the first window is 2000, 4000, 1000, giving 2000. Moving average: width 2 becomes 3, so
// the first window is 3000, 3000, 6000, giving 4000, and the last is 6000, 9000, 9000, giving
// 8000. The plain mean of the history would be 2333; the expected 2000 is the mean of its
// median-filtered values.
TEST(ConservativeStrategy, RateFilters) {
    const QList<int> history{4000, 1000, 2000};
    QList<int> medians;
    ConservativeSwitchStrategy::medianFilter(history, medians, 3);
    EXPECT_EQ(medians, (QList<int>{2000, 2000, 2000})) << "the first window wraps to the last entry";
    QList<int> averages;
    ConservativeSwitchStrategy::movingAverageFilter(QList<int>{3000, 6000, 9000}, averages, 2);
    EXPECT_EQ(averages, (QList<int>{4000, 6000, 8000})) << "an even window is widened; the start repeats index 0";
    EXPECT_EQ(ConservativeSwitchStrategy::average(history), 2000);
    EXPECT_EQ(ConservativeSwitchStrategy::average(QList<int>{}), 0);
    EXPECT_EQ(ConservativeSwitchStrategy::average(QList<int>{700000}), 700000);
    // Three rates of 900 Mbit/s sum beyond 32 bits.
    EXPECT_EQ(ConservativeSwitchStrategy::average(QList<int>{900000000, 900000000, 900000000}), 900000000);
}

TEST(ConservativeStrategy, StartingStateUpSwitchWaitsForTheHoldTime) {
    Conservative c({1000000, 2000000, 4000000}, 1000000, {});
    c.controller->setCurrentPlaylistBandwidth(2000000); // a change: the hold time starts now
    c.controller->setLastNetworkDownloadBitrate(6000000);
    // The hold still applies after 5 clock units and is over after 6.
    c.now += 5;
    EXPECT_EQ(c.controller->nextPlaylistBandwidth(), 2000000);
    c.now += 1;
    EXPECT_EQ(c.controller->nextPlaylistBandwidth(), 4000000);

    // New limits lift the hold at once.
    c.controller->setCurrentPlaylistBandwidth(1000000);
    // Setting limits lifts the hold even when both sides stay open. The clock has not moved, and
    // the switch goes from 1000000 to 4000000 in one go.
    c.controller->setBitrateLimits(-1, -1);
    EXPECT_EQ(c.controller->nextPlaylistBandwidth(), 4000000);
}

TEST(ConservativeStrategy, StartingStateDownSwitchNeedsALowFill) {
    // 1500000 less the default overhead of 204800 leaves 1295200, which carries only 1000000. A
    // fill of 40% still delays that switch; 20% lets it through, past 2000000.
    Conservative c({1000000, 2000000, 4000000}, 4000000, {1500000});
    c.report(3, true, 1000, 400);
    EXPECT_EQ(c.controller->nextPlaylistBandwidth(), 4000000);
    c.report(3, true, 1000, 200);
    EXPECT_EQ(c.controller->nextPlaylistBandwidth(), 1000000);
    c.controller->clearLastNetworkDownloadBitrate();
    // Also shows that asking does not switch: the current bandwidth is still 4000000 after the
    // answer of 1000000 and changes only when it is set.
    EXPECT_EQ(c.controller->nextPlaylistBandwidth(), 4000000) << "no rates, no change";
}

TEST(ConservativeStrategy, SmallBufferStaysInStartingState) {
    // 10 MiB hold 20 s at 4 Mbit/s, not more than the 25 s that open the buffer-level state.
    Conservative c({1000000, 4000000}, 1000000, {});
    c.report(26, true, 10485760);
    // 10485760 * 8 / 4000000 is 20.97, cut to whole seconds. The top bandwidth of the list counts
    // here, not the current one.
    EXPECT_FLOAT_EQ(c.strategy->maxBufferDuration(), 20.0f);
    EXPECT_FALSE(c.strategy->inStartingState());
    // The report of 26 s opened the buffer-level state although the buffer is too small for it;
    // the first report that is not above 25 s ends it again.
    c.report(24, true, 10485760);
    EXPECT_TRUE(c.strategy->inStartingState());
}

TEST(ConservativeStrategy, BufferLevelStateFollowsTheBufferedTime) {
    Conservative c(kFourVariants, 4000000, {3000000});
    const std::string reached = "buffer duration reached";
    // Passing 25 s sets a flag and logs once; the second report finds it set and stays silent.
    EXPECT_EQ(loggedCount(reached,
                          [&] {
                              c.report(26);
                              c.report(27);
                          }),
              1);
    EXPECT_FALSE(c.strategy->inStartingState());

    // 3000000 less the overhead leaves 2795200, so the target is 2000000, one step below the
    // current 4000000.
    c.report(15);
    EXPECT_EQ(c.controller->nextPlaylistBandwidth(), 2000000) << "one step down";
    // Cleared first, so that the old 3000000 does not weigh on the average and the target becomes
    // 1000000.
    c.controller->clearLastNetworkDownloadBitrate();
    c.controller->setLastNetworkDownloadBitrate(1500000);
    EXPECT_EQ(c.controller->nextPlaylistBandwidth(), 1000000) << "further down, to the target";

    // The step down clears the flag: the next step down at 15 s waits until 25 s were passed again.
    c.controller->setCurrentPlaylistBandwidth(2000000);
    EXPECT_EQ(c.controller->nextPlaylistBandwidth(), 2000000);
    c.report(8);
    EXPECT_EQ(c.controller->nextPlaylistBandwidth(), 1000000) << "below 10 s: the lowest";
    // The message appears again, which shows that the flag had been cleared and is now set anew.
    EXPECT_EQ(loggedCount(reached, [&] { c.report(26); }), 1);
}

// 10000000 less the overhead carries 8000000 even with the extra tenth, yet a full buffer moves up
// just one variant, from 2000000 to 4000000.
TEST(ConservativeStrategy, BufferLevelStepsUpOnceWhenFull) {
    Conservative c(kFourVariants, 2000000, {10000000});
    c.report(35);
    EXPECT_EQ(c.controller->nextPlaylistBandwidth(), 4000000);
    c.controller->setCurrentPlaylistBandwidth(8000000);
    EXPECT_EQ(c.controller->nextPlaylistBandwidth(), 8000000) << "at the target: no step";
}

TEST(ConservativeStrategy, ReturnToStartingState) {
    const std::string resetLog = "SwitchStrategy's state is reseted to Starting state!";
    Conservative c(kFourVariants, 2000000, {});
    EXPECT_EQ(loggedCount(resetLog, [&] { c.report(10, false); }), 0) << "already starting";

    c.report(26);
    // At 22 s the return to the starting state brings a hold with it; the later return at 18 s
    // does not.
    c.report(22, false); // the last chunk is in: back to starting, an up-switch held for now
    EXPECT_TRUE(c.strategy->inStartingState());
    c.controller->setLastNetworkDownloadBitrate(9000000);
    EXPECT_EQ(c.controller->nextPlaylistBandwidth(), 2000000);

    c.report(26);
    EXPECT_EQ(loggedCount(resetLog, [&] { c.report(18, false); }), 1);
    // 9000000 leaves 8795200, just short of the 8800000 needed to switch up to 8000000, so the
    // answer is 4000000.
    EXPECT_EQ(c.controller->nextPlaylistBandwidth(), 4000000) << "below 20 s no hold";

    c.report(26);
    EXPECT_EQ(loggedCount(resetLog, [&] { c.controller->resetState(); }), 1);
    EXPECT_TRUE(c.strategy->inStartingState());
}

// Downloading pauses above the maximum duration, which the large buffer caps at 30 s; exactly 30 s
// is still allowed. Resuming is a separate question, answered yes only once the buffer has run
// low, here at 5 s.
TEST(ConservativeStrategy, DownloadPauseAndResume) {
    Conservative c(kFourVariants, 2000000, {});
    c.report(100);
    EXPECT_FALSE(c.controller->downloadEnabled());
    c.report(30);
    EXPECT_TRUE(c.controller->downloadEnabled());
    EXPECT_FALSE(c.controller->shouldResumeDownload());
    c.report(5);
    EXPECT_TRUE(c.controller->shouldResumeDownload());

    Conservative fresh(kFourVariants, 2000000, {});
    EXPECT_TRUE(fresh.controller->downloadEnabled()) << "no maximum before the first report";
}

TEST(AggressiveStrategy, FollowsTheNewestRateWhileRoomIsLeft) {
    auto controller = adaptationController("aggressive", kFourVariants, 1000000, {5000000, 9000000});
    // 2000 of 8000 bytes are free, more than an eighth, so the rate decides. The newest, 9000000,
    // leaves 8795200, too little for an up-switch to 8000000.
    controller->setDownloadBufferState(bufferState(8000, 6000, 3));
    EXPECT_EQ(controller->nextPlaylistBandwidth(), 4000000);
    controller->setDownloadBufferState(bufferState(8000, 7000, 3)); // free exactly an eighth
    EXPECT_EQ(controller->nextPlaylistBandwidth(), 1000000);

    // Playing above the application's maximum, even a full buffer gives a result for the controller to clamp.
    controller->setBitrateLimits(-1, 500000);
    controller->setDownloadBufferState(bufferState(8000, 8000, 3));
    EXPECT_EQ(controller->strategy()->nextPlaylistBandwidth(), 1000000);
    EXPECT_EQ(controller->nextPlaylistBandwidth(), 500000);

    // Even a completely full buffer does not make this strategy pause the download.
    EXPECT_TRUE(controller->downloadEnabled());
    EXPECT_FALSE(controller->shouldResumeDownload());
}

// No overhead is taken off here: a rate of 2000000 is enough to stay on 2000000. The newest rate
// is checked first, and below the current bandwidth it forces a step down whatever the buffer
// holds. A step up needs the mean to carry the next variant as well: 2000000 and 3500000 average
// 2750000, short of 3000000. Above 30 s the rate no longer matters for going up.
TEST(DashStrategy, Steps) {
    struct Row {
        const char* name;
        int current;
        QList<int> rates;
        qint32 total;
        qint32 used;
        double duration;
        int expected;
    };
    const QList<int> list{1000000, 2000000, 3000000, 4000000};
    const Row rows[] = {
        {"full, next carried: up", 2000000, {3500000}, 100, 95, 3, 3000000},
        {"full, next not carried: stay", 2000000, {2500000}, 100, 95, 3, 2000000},
        {"full, mean does not carry the next: stay", 2000000, {2000000, 3500000}, 100, 95, 3, 2000000},
        {"full, long: up whatever the rate", 2000000, {2000000}, 100, 95, 31, 3000000},
        {"half full, 25 s: the up rule", 2000000, {3500000}, 100, 50, 25, 3000000},
        // A segment slower than it plays steps down at once, however full the buffer, and past faster ones.
        {"a slow segment, full and long: down to below it", 4000000, {9000000, 9000000, 1500000}, 100, 95, 31, 1000000},
        {"a slow segment, half full: down to below it", 4000000, {3500000}, 100, 50, 12, 3000000},
        {"a slow segment, nothing below: one step", 2000000, {900000}, 100, 30, 4, 1000000},
        {"rate equal: stay", 2000000, {2000000}, 100, 30, 4, 2000000},
        {"low and short, mean below: down to below the mean", 2000000, {1000000, 2000000}, 100, 30, 4, 1000000},
        {"low, 10 s, mean below: stay", 2000000, {1000000, 2000000}, 100, 39, 10, 2000000},
        {"at the top: the top", 4000000, {9000000}, 100, 95, 3, 4000000},
        {"at the bottom: the bottom", 1000000, {100}, 100, 0, 1, 1000000},
        {"no capacity counts as full", 2000000, {3500000}, 0, 0, 3, 3000000},
        {"unlisted current: from the nearest", 2100000, {3500000}, 100, 95, 3, 3000000},
        {"no rates: no change", 2000000, {}, 100, 95, 40, 2000000},
    };
    for (const Row& row : rows) {
        auto controller = adaptationController("dash", list, row.current, row.rates);
        controller->setDownloadBufferState(bufferState(row.total, row.used, row.duration));
        EXPECT_EQ(controller->nextPlaylistBandwidth(), row.expected) << row.name;
    }
}

// The list shows the recorded rates, not the variants, so it empties when the history is cleared.
// Rates are divided by 1024: the mean of 2048000 and 1024000 is 1536000, shown as 1500.
TEST(DashStrategy, StateText) {
    auto controller = adaptationController("dash", {1000000, 2000000}, 1000000, {2048000, 1024000});
    controller->setDownloadBufferState(bufferState(100000, 45000, 12.5));
    EXPECT_EQ(
        controller->state(),
        QStringLiteral("bw list ( 2000 1000 ) buff state: duration 12.5 used 45000 (45%) average bw 1500 kbit/s"));
    controller->clearLastNetworkDownloadBitrate();
    EXPECT_EQ(controller->state(),
              QStringLiteral("bw list ( ) buff state: duration 12.5 used 45000 (45%) average bw 0 kbit/s"));
}
