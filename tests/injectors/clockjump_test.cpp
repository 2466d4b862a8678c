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

// A picture every 2 s is no jump while the sound or the clock references run on across the gap to stand near it;
// when the clock itself jumps, the sound or the references that came between jumped with it, and the decoders
// restart once, at the sound's jump or at the picture's.
TEST(ClockJumpWatch, ASparseStreamIsJudgedAgainstTheRestOfTheProgramme) {
    struct Row {
        const char* name;
        bool sound, references;
        qint64 jump; // of the whole programme's clock at 1 s, in ticks
        int restarts;
    };
    const Row rows[] = {
        {"sound and references run on", true, true, 0, 0},
        {"the sound runs on", true, false, 0, 0},
        {"the references run on", false, true, 0, 0},
        {"nothing between", false, false, 0, 1},
        {"the clock jumped 100 s back", true, true, -100 * kSecond, 1},
        {"the clock jumped an hour on, sound only", true, false, 3600 * kSecond, 1},
        {"the clock jumped 5 s on, references only", false, true, 5 * kSecond, 1},
    };
    for (const Row& row : rows) {
        ClockJumpWatch watch;
        qint64 at = 0;
        int restarts = 0;
        const auto judge = [&](ClockJumpWatch::Stream stream, qint64 pts) {
            const ClockJumpWatch::Verdict verdict = watch.check(stream, pts, at);
            if (verdict == ClockJumpWatch::Jumped) {
                watch.restartAt(stream, pts, at);
                ++restarts;
            }
            ++at;
        };
        const auto clock = [&row](qint64 t) { return 100 * kSecond + t + (t >= kSecond ? row.jump : 0); };
        judge(ClockJumpWatch::Video, clock(0));
        // Between two pictures: sound every 21 ms, references every 40 ms, each read where it comes.
        for (qint64 t = 0; t < 2 * kSecond; t += 1920) {
            if (row.references && t % 3600 < 1920)
                watch.reference(clock(t) - 9000, at++);
            if (row.sound)
                judge(ClockJumpWatch::Audio, clock(t));
        }
        judge(ClockJumpWatch::Video, clock(2 * kSecond));
        EXPECT_EQ(restarts, row.restarts) << row.name;
    }
}
