#include "hls/ptspositions.h"

#include "core/timestamp33.h"

#include <gtest/gtest.h>

using namespace Kestrel;

TEST(PtsPositions, RangesGiveTheTimeOnScreen) {
    PtsPositions positions;
    bool hasRanges = true;
    EXPECT_EQ(positions.timeOf(900000, true, true, &hasRanges), 0.0);
    EXPECT_FALSE(hasRanges);

    positions.append(120.0);
    EXPECT_EQ(positions.timeOf(-1, false, true), 120.0) << "nothing matched yet: the requested start";
    EXPECT_FALSE(positions.positionValid());
    EXPECT_EQ(positions.timeOf(900000, true, true), 120.0) << "the first picture takes the range";
    EXPECT_TRUE(positions.positionValid());
    EXPECT_EQ(positions.timeOf(1800000, true, true), 130.0);

    // Across the wrap of the 33-bit clock.
    positions.reset(500.0);
    EXPECT_FALSE(positions.positionValid());
    EXPECT_EQ(positions.timeOf(Timestamp33::kModulus - 45000, true, true), 500.0);
    EXPECT_EQ(positions.timeOf(45000, true, true), 501.0);

    // A reset looked at first a second into its pictures begins at the first picture written, not at that one.
    positions.reset(20.0);
    EXPECT_EQ(positions.timeOf(900000 + 90000, true, true, nullptr, 900000), 21.0);
    EXPECT_EQ(positions.timeOf(900000 + 135000, true, true, nullptr, 900000), 21.5);

    // A seek appends a range whose first matched picture starts it; older ranges go.
    positions.append(60.0);
    EXPECT_EQ(positions.timeOf(3600, true, true), 60.0);
    EXPECT_EQ(positions.ranges().size(), 1);
    EXPECT_EQ(positions.timeOf(3600 + 90000, true, true), 61.0);
}

TEST(PtsPositions, LongPlayKeepsCounting) {
    // Seven hours of 25 pictures a second asked for every second: a fixed range would wrap its 32-bit distance.
    PtsPositions positions;
    positions.append(0.0);
    qint64 pts = 1000;
    for (int second = 0; second <= 7 * 3600; ++second, pts = Timestamp33::mask(pts + 90000))
        ASSERT_DOUBLE_EQ(positions.timeOf(pts, true, true), double(second)) << second;
}

TEST(PtsPositions, BackwardWalk) {
    PtsPositions positions;
    positions.append(100.0);
    EXPECT_EQ(positions.timeOf(900000, true, false), 100.0) << "an unmatched range is taken when none qualifies";
    positions.append(50.0);
    // Going backward a range still to be filled never qualifies: the oldest one is used.
    EXPECT_EQ(positions.timeOf(450000, true, false), 95.0);
    EXPECT_EQ(positions.ranges().size(), 2);
}
