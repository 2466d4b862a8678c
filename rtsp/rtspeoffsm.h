#pragma once

#include <QObject>
#include <mutex>

class QTimer;

namespace Kestrel {

/// Detects the end of an RTSP asset from the flow of data: it grows suspicious when the data runs dry while the
/// connection stands, and declares the end (`eof()`) when a tick one period later still finds the receive buffer
/// empty. A displayed picture, a pause or a lost connection ends a suspicion.
///
/// Thread: `Event_BufferNotEmpty` may come from the receiving thread; every other event, the timer and `eof()` belong
/// to the application thread. The state is guarded by a mutex of the machine; `eof()` is emitted after it is released.
class RtspEofFsm : public QObject {
    Q_OBJECT

public:
    enum State {
        State_Relaxed = 0,
        State_Paused = 1,
        State_Suspect = 2,
        State_SuspectPaused = 3,
        State_SuspectBufferNotEmpty = 4,
        State_Eof = 5,
    };
    Q_ENUM(State)

    enum Event {
        Event_BufferEmpty = 0,
        Event_BufferNotEmpty = 1,
        Event_FrameDecoded = 2,
        Event_Paused = 3,
        Event_Playing = 4,
        Event_SocketDisconnected = 5,
    };
    Q_ENUM(Event)

    /// The period between a suspicion and the tick that confirms it.
    static const int CheckIntervalMs = 2000;

    RtspEofFsm();
    ~RtspEofFsm() override;

    /// Applies one observation.
    void onEvent(RtspEofFsm::Event event);
    /// The current state (for diagnostics and tests).
    State state() const;
    /// Whether the confirmation timer runs.
    bool isTimerActive() const;

signals:
    /// The end of the asset has been detected.
    void eof();
    /// A tick: the owner looks at its buffer and feeds what it sees.
    void checkState();

private:
    mutable std::mutex m_mutex;
    State m_state = State_Relaxed;
    QTimer* m_timer;
};

} // namespace Kestrel
