/*
 * Checks how a queue of byte-positioned events decides, turn by turn, which events to run, keep or
 * drop. Each test pushes events and calls `process` with a byte position and two callbacks; a
 * callback's bool answer settles whether its event leaves the queue. Recorded runs and the
 * remaining events together show the outcome, so the order of turns within a test matters.
 */
#include "hls/pendingevents.h"

#include <gtest/gtest.h>

using namespace Kestrel;

namespace {

/// Records the actions run, each answering as told.
struct Actions {
    QStringList runs;
    bool switchDone = true;
    bool discontinuityDone = true;
    // The callable keeps a pointer to this object, which must outlive it, and reads the flag when
    // run, not when made.
    PendingEvents::SwitchAction onSwitch() {
        return [this](const PendingEvent& e) {
            runs << QStringLiteral("switch@%1").arg(e.bytePosition);
            return switchDone;
        };
    }
    PendingEvents::DiscontinuityAction onDiscontinuity() {
        return [this](const PendingEvent& e) {
            runs << QStringLiteral("discontinuity@%1").arg(e.bytePosition);
            return discontinuityDone;
        };
    }
};

} // namespace

TEST(PendingEvents, Text) {
    PendingEvent event(1316, PendingEvent::Switch);
    EXPECT_EQ(event.toString(), QStringLiteral("Pending switch event at 1316 have met: false"));
    event = PendingEvent(0, PendingEvent::Discontinuity);
    event.met = true;
    EXPECT_EQ(event.toString(), QStringLiteral("Pending discontinuity event at 0 have met: true"));
    // 7 is cast past the named types to reach the fallback text.
    EXPECT_EQ(PendingEvent(5, PendingEvent::Type(7)).toString(),
              QStringLiteral("Pending unknown event at 5 have met: false"));
}

TEST(PendingEvents, DueLateAndWaiting) {
    PendingEvents queue;
    Actions actions;
    // The second argument of `push` is the position that counts: the event is built with 0, yet
    // 100 is reported as next.
    queue.push(PendingEvent(0, PendingEvent::Discontinuity), 100);
    queue.push(PendingEvent(0, PendingEvent::Discontinuity), 200);
    queue.push(PendingEvent(0, PendingEvent::Switch), 300);
    EXPECT_EQ(queue.nextBytePosition(), 100);

    // The first is passed, the second due: both go in one turn; the switch is looked at before its byte.
    queue.process(200, actions.onSwitch(), actions.onDiscontinuity());
    // No run at 100: an event already passed is dropped without its action.
    EXPECT_EQ(actions.runs, (QStringList{"discontinuity@200", "switch@300"}));
    EXPECT_TRUE(queue.isEmpty());

    // A discontinuity not reached holds back the switch behind it.
    actions.runs.clear();
    queue.push(PendingEvent(0, PendingEvent::Discontinuity), 400);
    queue.push(PendingEvent(0, PendingEvent::Switch), 500);
    queue.process(300, actions.onSwitch(), actions.onDiscontinuity());
    EXPECT_TRUE(actions.runs.isEmpty());
    EXPECT_EQ(queue.size(), 2);

    // An action that cannot finish leaves its event at the head, met, for the next turn.
    actions.discontinuityDone = false;
    queue.process(400, actions.onSwitch(), actions.onDiscontinuity());
    ASSERT_EQ(queue.size(), 2);
    EXPECT_TRUE(queue.events().first().met);
    EXPECT_FALSE(queue.events().last().met);
    actions.discontinuityDone = true;
    actions.switchDone = false;
    queue.process(400, actions.onSwitch(), actions.onDiscontinuity());
    // `runs` was not cleared between the two turns, so the retried discontinuity appears twice.
    EXPECT_EQ(actions.runs, (QStringList{"discontinuity@400", "discontinuity@400", "switch@500"}));
    ASSERT_EQ(queue.size(), 1);
    EXPECT_TRUE(queue.events().first().met) << "a switch looked at but not applied";
}

TEST(PendingEvents, AnActionMayEmptyTheQueue) {
    PendingEvents queue;
    queue.push(PendingEvent(0, PendingEvent::Switch), 10);
    queue.push(PendingEvent(0, PendingEvent::Discontinuity), 20);
    // With false the head would normally stay, with true it would be removed; after `clear` there
    // is no head for either.
    for (bool done : {false, true}) {
        queue.process(
            0,
            [&](const PendingEvent&) {
                queue.clear();
                return done;
            },
            [](const PendingEvent&) { return true; });
        EXPECT_TRUE(queue.isEmpty());
        // Refills the queue so that the second pass has a switch to run.
        queue.push(PendingEvent(0, PendingEvent::Switch), 10);
    }
}
