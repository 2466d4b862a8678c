#include "injectors/clockjump.h"

#include <gtest/gtest.h>

using namespace Kestrel;

namespace {
constexpr qint64 kSecond = 90000;
constexpr qint64 kWrap = qint64(1) << 33;
} // namespace

// Time stamps in decoding order spread around their clock, across the 33-bit wrap, follow it; one that lands hours on
// or seconds back is a jump, whichever stream comes first.
TEST(ClockJumpWatch, TellsAJumpFromTheSpreadOfTheStamps) {
    struct Row {
        const char* name;
        qint64 first, next;
        ClockJumpWatch::Verdict verdict;
    };
    const Row rows[] = {
        {"a picture shown before the one decoded before it", 10 * kSecond, 10 * kSecond - 3 * 3600,
         ClockJumpWatch::Follows},
        {"half a second on", 10 * kSecond, 10 * kSecond + kSecond / 2, ClockJumpWatch::Follows},
        {"across the wrap", kWrap - 1800, 1800, ClockJumpWatch::Follows},
        {"no stamp", 10 * kSecond, -1, ClockJumpWatch::Follows},
        {"three hours on", 10 * kSecond, 10 * kSecond + 3 * 3600 * kSecond, ClockJumpWatch::Jumped},
        {"100 s back", 200 * kSecond, 100 * kSecond, ClockJumpWatch::Jumped},
    };
    for (const Row& row : rows) {
        for (const ClockJumpWatch::Stream stream : {ClockJumpWatch::Video, ClockJumpWatch::Audio}) {
            ClockJumpWatch watch;
            EXPECT_EQ(watch.check(stream, row.first), ClockJumpWatch::Follows) << row.name;
            EXPECT_EQ(watch.check(stream, row.next), row.verdict) << row.name << " on stream " << stream;
        }
    }
}

// Once the decoders restarted on the pictures' new clock, the sound the old clock still stamps is dropped until the
// sound follows onto the new one; a reset forgets every stamp.
TEST(ClockJumpWatch, AfterARestartTheOtherStreamsOldClockIsDropped) {
    ClockJumpWatch watch;
    EXPECT_EQ(watch.check(ClockJumpWatch::Video, 100 * kSecond), ClockJumpWatch::Follows);
    EXPECT_EQ(watch.check(ClockJumpWatch::Audio, 100 * kSecond - 5000), ClockJumpWatch::Follows);
    const qint64 restarted = 5 * kSecond;
    ASSERT_EQ(watch.check(ClockJumpWatch::Video, restarted), ClockJumpWatch::Jumped);
    watch.restartAt(ClockJumpWatch::Video, restarted);
    EXPECT_EQ(watch.check(ClockJumpWatch::Audio, 100 * kSecond - 3000), ClockJumpWatch::FromBeforeJump);
    EXPECT_EQ(watch.check(ClockJumpWatch::Audio, 100 * kSecond - 1000), ClockJumpWatch::FromBeforeJump);
    EXPECT_EQ(watch.check(ClockJumpWatch::Audio, restarted + 2000), ClockJumpWatch::Follows);
    EXPECT_EQ(watch.check(ClockJumpWatch::Video, restarted + 3600), ClockJumpWatch::Follows);
    EXPECT_EQ(watch.check(ClockJumpWatch::Audio, restarted + 4000), ClockJumpWatch::Follows);

    watch.reset();
    EXPECT_EQ(watch.check(ClockJumpWatch::Video, 900 * kSecond), ClockJumpWatch::Follows) << "nothing to jump from";
}
