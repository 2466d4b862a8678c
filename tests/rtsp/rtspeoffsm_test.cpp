/*
 * Drives the end-of-stream machine by hand and checks the state, the timer and the number of eof
 * signals. A first empty buffer only raises a suspicion and starts the timer; a second one
 * confirms it, unless data, a picture, a pause or a disconnect comes between.
 */
#include "rtsp/rtspeoffsm.h"
#include "support/wait.h"

#include <QThread>

#include <gtest/gtest.h>

using namespace Kestrel;

namespace {

using F = RtspEofFsm;

// One row: the events go in order into a new machine, and the other fields are what must hold
// after the last of them.
struct Walk {
    const char* name;
    QList<F::Event> events;
    F::State state;
    bool timer;
    int ends;
};

} // namespace

TEST(RtspEofFsm, EventSequencesEndWhereTheyShould) {
    // In "data then dry again" the third event only renews the suspicion and the fourth confirms
    // it. Had the third confirmed it, the fourth would leave a new suspicion with its timer
    // running.
    const Walk walks[] = {
        {"suspicion confirmed", {F::Event_BufferEmpty, F::Event_BufferEmpty}, F::State_Relaxed, false, 1},
        {"first suspicion", {F::Event_BufferEmpty}, F::State_Suspect, true, 0},
        {"data during a suspicion",
         {F::Event_BufferEmpty, F::Event_BufferNotEmpty, F::Event_BufferNotEmpty},
         F::State_SuspectBufferNotEmpty,
         true,
         0},
        {"data then dry again",
         {F::Event_BufferEmpty, F::Event_BufferNotEmpty, F::Event_BufferEmpty, F::Event_BufferEmpty},
         F::State_Relaxed,
         false,
         1},
        {"a picture clears it", {F::Event_BufferEmpty, F::Event_FrameDecoded}, F::State_Relaxed, false, 0},
        {"paused and drained", {F::Event_Paused, F::Event_BufferEmpty}, F::State_SuspectPaused, false, 0},
        {"resumed while drained", {F::Event_Paused, F::Event_BufferEmpty, F::Event_Playing}, F::State_Suspect, true, 0},
        {"connection lost", {F::Event_BufferEmpty, F::Event_SocketDisconnected}, F::State_Relaxed, false, 0},
        {"connection lost after data",
         {F::Event_BufferEmpty, F::Event_BufferNotEmpty, F::Event_SocketDisconnected},
         F::State_Relaxed,
         false,
         0},
        {"pause interrupts", {F::Event_BufferEmpty, F::Event_Paused}, F::State_SuspectPaused, false, 0},
        {"paused picture", {F::Event_Paused, F::Event_BufferEmpty, F::Event_FrameDecoded}, F::State_Paused, false, 0},
    };
    for (const Walk& walk : walks) {
        RtspEofFsm fsm;
        int ends = 0;
        QObject::connect(&fsm, &RtspEofFsm::eof, [&] { ++ends; });
        for (F::Event event : walk.events)
            fsm.onEvent(event);
        EXPECT_EQ(fsm.state(), walk.state) << walk.name;
        EXPECT_EQ(fsm.isTimerActive(), walk.timer) << walk.name;
        EXPECT_EQ(ends, walk.ends) << walk.name;
    }
}

TEST(RtspEofFsm, TheEndMayBeAnsweredByAnEventAtOnce) {
    // The receiver pauses at the start, and the pause's answer reaches the machine inside the emission.
    RtspEofFsm fsm;
    int ends = 0;
    QObject::connect(&fsm, &RtspEofFsm::eof, [&] {
        ++ends;
        fsm.onEvent(F::Event_Paused);
    });
    fsm.onEvent(F::Event_BufferEmpty);
    fsm.onEvent(F::Event_BufferEmpty);
    EXPECT_EQ(ends, 1);
    // The machine must settle its own state before it emits: a state written after the emission
    // would overwrite the one the nested pause has set.
    EXPECT_EQ(fsm.state(), F::State_Paused);
}

TEST(RtspEofFsm, TheTickAsksForTheBufferState) {
    RtspEofFsm fsm;
    int ticks = 0;
    QObject::connect(&fsm, &RtspEofFsm::checkState, [&] { ++ticks; });
    fsm.onEvent(F::Event_BufferEmpty);
    // Data arriving from the receiving thread only moves the state.
    QThread* receiver = QThread::create([&] { fsm.onEvent(F::Event_BufferNotEmpty); });
    receiver->start();
    // Joined before the checks, so the state is not read while the other thread changes it.
    receiver->wait();
    delete receiver;
    EXPECT_EQ(fsm.state(), F::State_SuspectBufferNotEmpty);
    // Qt timers may be started or stopped only in their own thread, so an event from the receiver
    // has to leave the timer running.
    EXPECT_TRUE(fsm.isTimerActive());
    EXPECT_TRUE(TestSupport::waitFor([&] { return ticks >= 1; }));
}
