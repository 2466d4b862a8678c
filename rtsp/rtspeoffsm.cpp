/*
 * Turns observations of buffer, decoder and connection into one end-of-asset signal, using a
 * transition table and a confirmation timer. The table is a function without side effects;
 * onEvent() looks up the step, applies it under the mutex and emits eof() once the lock is gone.
 * Timer ticks change no state themselves: they go out as checkState(), and the owner answers with
 * another event. Reaching the end therefore takes two empty-buffer events, one to raise the
 * suspicion and one to confirm it.
 */
#include "rtsp/rtspeoffsm.h"

#include "core/log.h"

#include <QMetaEnum>
#include <QTimer>

namespace Kestrel {

namespace {

enum class TimerAction { None, Start, Stop };

// One step of the machine. A silent step is dropped before its timer action, target state and log
// line are looked at, so it only suits an event that changes nothing.
struct Transition {
    RtspEofFsm::State to;
    TimerAction timer;
    bool silent;
};

// What `event` does in `state`; an event the state has no transition for stays and is logged as such.
Transition transition(RtspEofFsm::State state, RtspEofFsm::Event event) {
    using F = RtspEofFsm;
    const Transition stay{state, TimerAction::None, false};
    const Transition staySilent{state, TimerAction::None, true};
    // Arriving data matters only to an open suspicion. Elsewhere it is dropped without a log line,
    // which would otherwise be written for each such event.
    if (event == F::Event_BufferNotEmpty && state != F::State_Suspect)
        return staySilent;
    switch (state) {
    case F::State_Relaxed:
        if (event == F::Event_BufferEmpty)
            return {F::State_Suspect, TimerAction::Start, false};
        if (event == F::Event_Paused)
            return {F::State_Paused, TimerAction::None, false};
        return stay;
    case F::State_Paused:
        // The empty buffer is remembered but no timer runs during a pause; resuming starts a full
        // period from Suspect.
        if (event == F::Event_BufferEmpty)
            return {F::State_SuspectPaused, TimerAction::None, false};
        if (event == F::Event_Playing || event == F::Event_SocketDisconnected)
            return {F::State_Relaxed, TimerAction::None, false};
        return stay;
    case F::State_Suspect:
        switch (event) {
        case F::Event_BufferEmpty:
            // Any empty-buffer event in this state confirms the end, whether or not a tick
            // prompted it.
            return {F::State_Eof, TimerAction::Stop, false};
        case F::Event_BufferNotEmpty:
            // Data came but no picture yet, so the timer keeps running. If the buffer is then
            // reported empty, the machine returns to Suspect and needs one more empty report to
            // declare the end.
            return {F::State_SuspectBufferNotEmpty, TimerAction::None, false};
        case F::Event_FrameDecoded:
        case F::Event_SocketDisconnected:
            return {F::State_Relaxed, TimerAction::Stop, false};
        case F::Event_Paused:
            return {F::State_SuspectPaused, TimerAction::Stop, false};
        default:
            return stay;
        }
    case F::State_SuspectPaused:
        if (event == F::Event_FrameDecoded)
            return {F::State_Paused, TimerAction::None, false};
        if (event == F::Event_Playing)
            return {F::State_Suspect, TimerAction::Start, false};
        if (event == F::Event_SocketDisconnected)
            return {F::State_Relaxed, TimerAction::None, false};
        return stay;
    case F::State_SuspectBufferNotEmpty:
        switch (event) {
        case F::Event_BufferEmpty:
            return {F::State_Suspect, TimerAction::None, false};
        case F::Event_FrameDecoded:
        case F::Event_Paused:
            return {event == F::Event_Paused ? F::State_SuspectPaused : F::State_Relaxed, TimerAction::Stop, false};
        case F::Event_SocketDisconnected:
            // The suspicion ends here; a timer left running would declare an end with no decoder event behind it.
            return {F::State_Relaxed, TimerAction::Stop, false};
        default:
            return stay;
        }
    default:
        return stay;
    }
}

// A value without an enum key yields a null name, which is logged as empty text.
const char* nameOf(const QMetaEnum& names, int value) {
    const char* name = names.valueToKey(value);
    return name ? name : "";
}

} // namespace

// The timer is repeating, so ticks go on every period until a transition stops it. As a child
// object it is deleted with the machine.
RtspEofFsm::RtspEofFsm()
    : m_timer(new QTimer(this)) {
    m_timer->setInterval(CheckIntervalMs);
    connect(m_timer, &QTimer::timeout, this, &RtspEofFsm::checkState);
}

RtspEofFsm::~RtspEofFsm() = default;

void RtspEofFsm::onEvent(RtspEofFsm::Event event) {
    bool reachedEnd = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const State from = m_state;
        const Transition next = transition(from, event);
        if (next.silent)
            return;
        // A QTimer may be started and stopped only in its own thread. No transition for
        // Event_BufferNotEmpty carries a timer action, which lets that event come from the
        // receiving thread; keep it so when changing the table.
        if (next.timer == TimerAction::Start)
            m_timer->start();
        else if (next.timer == TimerAction::Stop)
            m_timer->stop();
        m_state = next.to;
        KLOG(Debug, Rtsp).nospace() << nameOf(QMetaEnum::fromType<State>(), from) << "---["
                                    << nameOf(QMetaEnum::fromType<Event>(), event) << "]-->"
                                    << nameOf(QMetaEnum::fromType<State>(), next.to)
                                    << (m_timer->isActive() ? " with timer" : "");
        // The end state is left again under the same lock, so state() never returns it and the
        // next asset starts relaxed. The log line above still shows it.
        if (m_state == State_Eof) {
            m_state = State_Relaxed;
            reachedEnd = true;
        }
    }
    // Emitted outside the lock: the receiver may answer with a command whose reply feeds this machine at once.
    if (reachedEnd)
        emit eof();
}

RtspEofFsm::State RtspEofFsm::state() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_state;
}

bool RtspEofFsm::isTimerActive() const {
    return m_timer->isActive();
}

} // namespace Kestrel
