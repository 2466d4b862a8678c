#include "hls/displayedbitrate.h"

#include <gtest/gtest.h>

using namespace Kestrel;

namespace {
constexpr qint64 kChunkTicks = 900000; // 10 s chunks

/// Injects the pictures of chunk `sequence` (PTS from `sequence` × a chunk on) while `shown` is on screen.
std::optional<DisplayedBitrate::Change> injectChunk(DisplayedBitrate& history, qint64 sequence, int bandwidth,
                                                    qint64 shown) {
    std::optional<DisplayedBitrate::Change> change;
    for (qint64 pts = sequence * kChunkTicks; pts < (sequence + 1) * kChunkTicks; pts += 90000) {
        if (auto c = history.update(pts, sequence, bandwidth, shown))
            change = c;
    }
    return change;
}
} // namespace

TEST(DisplayedBitrate, FollowsThePictureOnScreen) {
    DisplayedBitrate history;
    EXPECT_FALSE(injectChunk(history, 0, 2000000, -1)) << "the first record announces nothing";
    EXPECT_FALSE(injectChunk(history, 1, 2000000, 0));
    EXPECT_FALSE(injectChunk(history, 2, 4000000, 90000));
    EXPECT_EQ(history.records(), 3);
    EXPECT_EQ(history.shownBandwidth(), 2000000);
    // A reader asking with the picture on screen now, which has moved on since the last injection, is told the
    // variant of that picture, and the records stay for the injecting thread.
    EXPECT_EQ(history.shownBandwidth(kChunkTicks), 2000000);
    EXPECT_EQ(history.shownBandwidth(2 * kChunkTicks), 4000000);
    EXPECT_EQ(history.shownBandwidth(9 * kChunkTicks), 4000000) << "past everything injected";
    EXPECT_EQ(history.shownBandwidth(0), 2000000) << "from before the last picture looked at";
    EXPECT_EQ(history.records(), 3);

    // Past the first chunk of the same variant: nothing to tell.
    EXPECT_FALSE(history.update(3 * kChunkTicks, 3, 4000000, kChunkTicks + 90000));
    EXPECT_EQ(history.records(), 3);
    const auto change = history.update(3 * kChunkTicks + 90000, 3, 4000000, 2 * kChunkTicks);
    ASSERT_TRUE(change);
    EXPECT_EQ(change->oldBandwidth, 2000000);
    EXPECT_EQ(change->newBandwidth, 4000000);
    EXPECT_EQ(history.shownBandwidth(), 4000000);
}

TEST(DisplayedBitrate, ThePictureMovingOnWithNothingInjectedTellsTheChange) {
    // The end of the media, or injection waiting for the decoders: the picture passes the records by itself.
    DisplayedBitrate history;
    injectChunk(history, 0, 2000000, -1);
    injectChunk(history, 1, 4000000, 0);
    EXPECT_FALSE(history.advance(kChunkTicks / 2)) << "still in the first chunk";
    const auto change = history.advance(kChunkTicks + 90000);
    ASSERT_TRUE(change);
    EXPECT_EQ(change->oldBandwidth, 2000000);
    EXPECT_EQ(change->newBandwidth, 4000000);
    EXPECT_FALSE(history.advance(5 * kChunkTicks)) << "past everything: the newest stays on screen";
    EXPECT_EQ(history.records(), 1);
    EXPECT_EQ(history.shownBandwidth(), 4000000);
    EXPECT_FALSE(history.advance(-1)) << "no picture";
}

TEST(DisplayedBitrate, BackwardJumpKeepsTheNewestChunk) {
    DisplayedBitrate history;
    injectChunk(history, 0, 2000000, -1);
    injectChunk(history, 1, 4000000, 5 * 90000);
    EXPECT_FALSE(history.update(20 * kChunkTicks, 7, 1000000, 90000)) << "a seek back announces nothing";
    EXPECT_EQ(history.records(), 1);
    EXPECT_EQ(history.shownBandwidth(), 1000000);
    // The next call compares with that record, now at the picture shown.
    EXPECT_FALSE(history.update(20 * kChunkTicks + 90000, 7, 1000000, 90000 + 3600));
    EXPECT_EQ(history.records(), 1);
}

TEST(DisplayedBitrate, RecordLimitAndClear) {
    DisplayedBitrate history;
    for (int sequence = 0; sequence < DisplayedBitrate::kMaxRecords; ++sequence)
        history.update(sequence * 3600, sequence, 1000000, -1);
    EXPECT_EQ(history.records(), DisplayedBitrate::kMaxRecords);
    history.update(DisplayedBitrate::kMaxRecords * 3600, DisplayedBitrate::kMaxRecords, 1000000, -1);
    EXPECT_EQ(history.records(), 0);
    EXPECT_EQ(history.shownBandwidth(), 0);
    history.update(1, 5, 3000000, -1);
    EXPECT_EQ(history.shownBandwidth(), 3000000);
    history.clear();
    EXPECT_EQ(history.records(), 0);
    // After a clear the same sequence number starts a record again.
    EXPECT_FALSE(history.update(2, 5, 3000000, -1));
    EXPECT_EQ(history.records(), 1);
}
