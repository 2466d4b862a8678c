/*
 * Checks the two calculations behind the HLS buffer: how many bytes the ring gets, and how many
 * seconds of play lie between the picture on screen and the last timestamp read. Both are called
 * as plain functions with literal inputs, so no test depends on another.
 */
#include "hls/hlsbufferlevel.h"

#include <gtest/gtest.h>

using namespace Kestrel;
using HlsBufferLevel::Discontinuity;

TEST(HlsBufferLevel, RingSize) {
    struct Row {
        const char* name;
        int forced;
        QList<int> bandwidths;
        int targetDuration;
        int expected;
    };
    // Bandwidths are bits per second and the result is bytes. One variant of 4000000 with a 10 s
    // target takes 4000000 × 20 / 8 = 10000000; several ending in 2000000 take 2000000 × 30 / 8 =
    // 7500000. Results stop at 16777216, and 8388608 stands in when a factor is missing. A forced
    // size of 0 or -1 does not count as forced.
    const Row rows[] = {
        {"forced, clamped", 33554432, {2000000}, 10, 16777216},
        {"forced", 100000, {2000000, 4000000}, 10, 100000},
        {"one variant: two target durations", -1, {4000000}, 10, 10000000},
        {"one variant, clamped", -1, {8000000}, 10, 16777216},
        {"one variant without a target duration", -1, {4000000}, 0, 8388608},
        {"several: 30 s of the last", -1, {4000000, 1000000, 2000000}, 10, 7500000},
        {"several, the last 0", -1, {4000000, 0}, 10, 8388608},
        {"several beyond 32-bit products", -1, {1, 2000000000}, 10, 16777216},
        {"none", 0, {}, 10, 8388608},
    };
    for (const Row& row : rows)
        EXPECT_EQ(HlsBufferLevel::bufferSize(row.forced, row.bandwidths, row.targetDuration), row.expected) << row.name;
}

TEST(HlsBufferLevel, BufferedSeconds) {
    const Discontinuity none;
    EXPECT_FLOAT_EQ(HlsBufferLevel::bufferedSeconds(-1, false, none, {}, 1800000), 0.0f) << "nothing on screen";
    // Timestamps run at 90000 per second: (1800000 - 900000) / 90000 = 10.
    EXPECT_FLOAT_EQ(HlsBufferLevel::bufferedSeconds(900000, false, none, {}, 1800000), 10.0f);
    EXPECT_FLOAT_EQ(HlsBufferLevel::bufferedSeconds(900000, false, none, {}, 450000), 0.0f) << "negative counts 0";
    // The picture is one second before the 33-bit wrap and the last timestamp one second after it.
    EXPECT_FLOAT_EQ(HlsBufferLevel::bufferedSeconds(0x200000000ll - 90000, false, none, {}, 90000), 2.0f)
        << "across the wrap";

    // A queued discontinuity: 5 s up to it, then 3 s from the first PTS after it.
    const QList<Discontinuity> queued{{1350000, 90000000}};
    // (1350000 - 900000) / 90000 = 5 and (90270000 - 90000000) / 90000 = 3. Subtracting straight
    // across the jump would give 993 s.
    EXPECT_FLOAT_EQ(HlsBufferLevel::bufferedSeconds(900000, false, none, queued, 90270000), 8.0f);
    EXPECT_FLOAT_EQ(HlsBufferLevel::bufferedSeconds(900000, false, none, {{1350000, -1}}, 90270000), 5.0f)
        << "nothing after it read yet";

    // A restart awaited: what plays before it, then what lies after it.
    const Discontinuity applied{1350000, 90000000};
    EXPECT_FLOAT_EQ(HlsBufferLevel::bufferedSeconds(900000, true, applied, {}, 90270000), 8.0f);
    EXPECT_FLOAT_EQ(HlsBufferLevel::bufferedSeconds(-1, false, applied, {}, 90270000), 3.0f)
        << "no picture yet: from the restart on";
}
