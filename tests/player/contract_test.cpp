// What the player promises, on every kind of source it plays: one body drives the same controls over a table of
// sources and checks the state, the position against the picture on screen, the events in order and the pace in
// real time. The media is the same everywhere (numbered test pictures, one key frame a second), so the picture on
// screen tells its own time; a source that refuses a control says so in its row.
#include "contract.h"

using namespace Kestrel;
using namespace Kestrel::ContractTest;

namespace {

class PlayerContract : public ContractPlay {};
class SilentHeadEnd : public ContractPlay {};
class LiveWindow : public ContractPlay {};

/// The live rows whose window a seek goes back into and whose present a position of 0 brings back: the multicast
/// time shift. A live HLS or DASH play starts three segments behind the newest, and 0 goes back there, not nearer.
std::vector<Row> liveRowsWithAWindow() {
    std::vector<Row> rows;
    for (const Row& row : everyKindOfSource()) {
        if (row.kind == MulticastTimeShift)
            rows.push_back(row);
    }
    return rows;
}

/// Each live row once for each silence of its head end; the cases run side by side, not one after the other.
std::vector<Row> liveRowsFallingSilent() {
    std::vector<Row> rows;
    for (const Row& row : everyKindOfSource()) {
        for (int ms : {1000, 3000, 8000}) {
            if (!row.stalls)
                continue;
            rows.push_back(row);
            rows.back().silenceMs = ms;
        }
    }
    return rows;
}

} // namespace

TEST_P(PlayerContract, ControlsStatePositionEventsAndPace) {
    const Row& row = GetParam();
    ASSERT_TRUE(startPlay());
    if (row.seeks) {
        // A seek as soon as the start has found the streams, while its data is still coming and before or just as
        // the decoders run: the play goes there, the event reads the target, and the position is the picture's.
        ASSERT_TRUE(waitFor([&] { return engine.state() != Starting; }, 30s));
        ASSERT_TRUE(engine.setPosition(8.0));
        ASSERT_TRUE(waitFor([&] { return count(Event_PositionAdjusted) > 0; }, 15s));
        EXPECT_NEAR(positionAtLast(Event_PositionAdjusted), 8.0, 0.05) << "the position read at the event";
        EXPECT_TRUE(waitFor([&] { return qAbs(sources.shownSeconds() - 8.5) < 1.0; }, 15s))
            << "the picture of " << sources.shownSeconds() << " s";
    }
    ASSERT_TRUE(waitFor([&] { return engine.state() == Playing && sources.shownSeconds() >= 0; }, 30s))
        << "state " << stateName(engine.state());
    pass(1000);

    // Normal play runs at the media's pace, and the position is the picture's.
    const double pace = paceOver(2000);
    EXPECT_GT(pace, 0.7) << "pictures per second of media, over real time";
    EXPECT_LT(pace, 1.3);
    EXPECT_TRUE(positionFollowsThePicture());

    // The speed already played is no change.
    EXPECT_TRUE(engine.setSpeed(1.0));
    EXPECT_GT(paceOver(1000), 0.5);
    EXPECT_EQ(engine.state(), Playing);
    EXPECT_EQ(count(Event_EndOfMedia), 0);

    // A speed is played, or refused with false.
    for (double speed : row.refused) {
        EXPECT_FALSE(engine.setSpeed(speed)) << "speed " << speed;
        EXPECT_EQ(engine.speed(), 1.0);
        EXPECT_EQ(engine.state(), Playing);
    }
    EXPECT_GT(paceOver(1000), 0.5) << "after the refused speeds";
    for (double speed : row.trick) {
        // A trick speed is measured away from the end, which the play before it may have neared on a slow machine
        // (RTSP came to the speed of 2 at 36 of 40 s, and its pace over the end read half of it).
        const double played = speed * 3.5 + 1.0; // the trick, and the normal play after it
        if (row.seeks && speed > 0 && sources.shownSeconds() + played > kMediaSeconds - 1.0) {
            ASSERT_TRUE(engine.setPosition(2.0));
            ASSERT_TRUE(
                waitFor([&] { return engine.state() == Playing && qAbs(sources.shownSeconds() - 2.5) < 1.0; }, 15s))
                << "the picture of " << sources.shownSeconds() << " s before speed " << speed;
        }
        ASSERT_TRUE(engine.setSpeed(speed)) << "speed " << speed;
        ASSERT_TRUE(waitFor([&] { return engine.state() == Trick; }, 10s));
        pass(500);
        // Over seconds: the picture moves by a key frame, a second of media, at a time.
        EXPECT_GT(paceOver(3000) / speed, 0.5) << "speed " << speed;
        ASSERT_TRUE(engine.setSpeed(1.0));
        ASSERT_TRUE(waitFor([&] { return engine.state() == Playing; }, 10s));
        pass(1000);
    }

    // A pause holds the picture within a picture or two; a seek leaves it paused; resume plays on.
    if (row.pauses) {
        const unsigned atPause = sources.shownCount();
        ASSERT_TRUE(engine.pause());
        pass(200);
        EXPECT_EQ(engine.state(), Paused);
        EXPECT_LE(sources.shownCount(), atPause + 2) << "pictures shown after the pause";
        EXPECT_TRUE(positionFollowsThePicture());
        if (row.seeks) {
            // Once the picture stands the pause costs nothing: it tells the position it holds, and a positioning or
            // a resume wakes it. (A live play stands no longer than it must: it falls behind its present meanwhile.)
            EXPECT_TRUE(stopsLookingAtTheDecoders(600)) << "a paused play went on looking at the decoders";
            seekWhilePaused(12.0);
            EXPECT_TRUE(stopsLookingAtTheDecoders(600)) << "a play paused at a seek went on looking at the decoders";
            EXPECT_TRUE(positionFollowsThePicture()) << "after the pause settled";
        }
        ASSERT_TRUE(engine.resume());
        ASSERT_TRUE(waitFor([&] { return engine.state() == Playing; }, 10s));
        // It plays on at once from the picture held: nothing stands, nothing held back is skipped.
        EXPECT_GT(paceOver(500), 0.5) << "just after the resume";
        const double resumed = paceOver(1500);
        EXPECT_GT(resumed, 0.5) << "after the resume";
        EXPECT_LT(resumed, 1.3) << "after the resume";
    }

    // A resume the moment the first picture of a place sought while paused shows: the player lets the target go
    // for the picture's own time (a key frame before it) as it holds that picture, and the play resumes from there.
    if (row.pauses && row.seeks) {
        ASSERT_TRUE(engine.pause());
        ASSERT_TRUE(waitFor([&] { return engine.state() == Paused; }, 10s));
        constexpr double kBetweenKeyFrames = 8.5;
        ASSERT_TRUE(engine.setPosition(kBetweenKeyFrames));
        EXPECT_TRUE(atOnceWhen([&] { return qAbs(engine.position() - kBetweenKeyFrames) > 0.05; }, 15s))
            << "the position held at the target";
        EXPECT_TRUE(engine.resume()) << "a resume as the first picture showed";
        EXPECT_TRUE(waitFor([&] { return engine.state() == Playing; }, 10s)) << stateName(engine.state());
        EXPECT_GT(paceOver(1500), 0.5) << "after the resume at the first picture";
    }
    if (!row.pauses) {
        EXPECT_FALSE(engine.pause());
        EXPECT_FALSE(engine.setPosition(12.0));
        EXPECT_EQ(engine.state(), Playing);
    }

    // A burst of seeks ends in an event for its last, and the play goes there; an event of the burst reads its own
    // target, none comes after the last, and those that overlapped are told once.
    if (row.seeks) {
        const int adjusted = seen.size();
        ASSERT_TRUE(engine.setPosition(6.0));
        pass(20);
        ASSERT_TRUE(engine.setPosition(30.0));
        pass(20);
        ASSERT_TRUE(engine.setPosition(20.0));
        EXPECT_TRUE(
            waitFor([&] { return engine.state() == Playing && qAbs(sources.shownSeconds() - 20.5) < 1.0; }, 15s))
            << "the picture of " << sources.shownSeconds() << " s";
        pass(1000);
        QList<double> read;
        for (const Seen& s : seen.mid(adjusted)) {
            if (s.event == Event_PositionAdjusted)
                read << s.position;
        }
        ASSERT_FALSE(read.isEmpty());
        EXPECT_NEAR(read.last(), 20.0, 0.05) << "the position read at the last event";
        QList<double> targets{6.0, 30.0, 20.0};
        for (double at : read) {
            while (!targets.isEmpty() && qAbs(targets.first() - at) > 0.05)
                targets.removeFirst();
            EXPECT_FALSE(targets.isEmpty()) << "an event of the burst read " << at;
        }
        EXPECT_TRUE(positionFollowsThePicture());
    }

    // A head end that falls silent: buffering starts, and finishes once pictures run again.
    if (row.stalls && sources.sender) {
        const int started = count(Event_BufferingStarted);
        sources.sender->fallSilent(1500);
        EXPECT_TRUE(waitFor([&] { return count(Event_BufferingStarted) > started; }, 10s));
        EXPECT_TRUE(waitFor([&] { return count(Event_BufferingFinished) >= count(Event_BufferingStarted); }, 10s));
        EXPECT_EQ(engine.state(), Playing);
    }

    // Events in order: each BufferingStarted has its BufferingFinished, and nothing failed.
    expectEventsInOrder(row.stalls);
}

INSTANTIATE_TEST_SUITE_P(EveryKindOfSource, PlayerContract, ::testing::ValuesIn(everyKindOfSource()),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// The head end falls silent and comes back: the play goes on from where it stood or at the head end's present, never
// ends, and a buffering that starts finishes only once the pictures move again.
TEST_P(SilentHeadEnd, ThePlayGoesOnAndBufferingFinishesOnlyOncePicturesMove) {
    const Row& row = GetParam();
    ASSERT_TRUE(startPlay());
    ASSERT_TRUE(waitFor([&] { return engine.state() == Playing && sources.shownSeconds() >= 0; }, 30s))
        << "state " << stateName(engine.state());
    pass(1000);
    const unsigned before = sources.shownCount();
    sources.fallSilent(row.silenceMs);
    pass(row.silenceMs);
    // Back: the pictures run at the media's pace again, and any buffering is over.
    EXPECT_TRUE(waitFor(
        [&] {
            return sources.shownCount() > before + 3 * kPicturesPerSecond &&
                   count(Event_BufferingFinished) >= count(Event_BufferingStarted);
        },
        20s))
        << sources.shownCount() - before << " pictures since the silence began, " << count(Event_BufferingStarted)
        << " BufferingStarted, " << count(Event_BufferingFinished) << " BufferingFinished";
    const double pace = paceOver(1500);
    EXPECT_GT(pace, 0.7) << "after the head end came back";
    EXPECT_LT(pace, 1.3) << "after the head end came back";
    expectEventsInOrder(true);
    EXPECT_EQ(engine.state(), Playing);
}

INSTANTIATE_TEST_SUITE_P(LiveRows, SilentHeadEnd, ::testing::ValuesIn(liveRowsFallingSilent()),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             return std::string(info.param.name) + "Silent" + std::to_string(info.param.silenceMs) +
                                    "ms";
                         });

// A live play goes back into its window and plays on from there at the media's pace, the position counting seconds
// before the present; a position of 0 brings it back to the present.
TEST_P(LiveWindow, ASeekBackPlaysOnBehindThePresentAndZeroComesBack) {
    constexpr double kBack = 4.0;
    ASSERT_TRUE(startPlay());
    ASSERT_TRUE(waitFor([&] { return engine.state() == Playing && sources.shownSeconds() >= 0; }, 30s))
        << "state " << stateName(engine.state());
    // The window grows as the play goes on: it must reach that far back first.
    ASSERT_TRUE(waitFor([&] { return engine.duration() >= kBack + 2.0; }, 15s)) << "a window of " << engine.duration();
    // Where the present's picture stands, by the clock: what is shown now, plus the time that passes.
    QElapsedTimer clock;
    clock.start();
    const double presentAtStart = sources.shownSeconds() - engine.position();
    auto present = [&] { return presentAtStart + double(clock.elapsed()) / 1000.0; };

    const int adjusted = count(Event_PositionAdjusted);
    ASSERT_TRUE(engine.setPosition(-kBack));
    ASSERT_TRUE(waitFor([&] { return count(Event_PositionAdjusted) > adjusted; }, 15s));
    EXPECT_NEAR(positionAtLast(Event_PositionAdjusted), -kBack, 0.05) << "the position read at the event";
    ASSERT_TRUE(waitFor([&] { return engine.state() == Playing; }, 15s)) << stateName(engine.state());
    pass(1500);
    // Behind the present by what was asked (a key frame a second), and so it stays.
    EXPECT_NEAR(engine.position(), -kBack, 1.5);
    EXPECT_NEAR(present() - sources.shownSeconds(), kBack, 1.5) << "the picture of " << sources.shownSeconds() << " s";
    const double pace = paceOver(1500);
    EXPECT_GT(pace, 0.7) << "behind the present";
    EXPECT_LT(pace, 1.3) << "behind the present";

    ASSERT_TRUE(engine.setPosition(0.0));
    ASSERT_TRUE(waitFor([&] { return count(Event_PositionAdjusted) > adjusted + 1; }, 15s));
    ASSERT_TRUE(waitFor([&] { return engine.state() == Playing; }, 15s)) << stateName(engine.state());
    pass(1500);
    EXPECT_GT(engine.position(), -1.5) << "back at the present";
    EXPECT_LT(present() - sources.shownSeconds(), 1.5) << "the picture of " << sources.shownSeconds() << " s";
    expectEventsInOrder(false);
    EXPECT_EQ(engine.state(), Playing);
}

INSTANTIATE_TEST_SUITE_P(TimeShift, LiveWindow, ::testing::ValuesIn(liveRowsWithAWindow()),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });
