// Trick play of a recording. The indexed-file injector moves its position at the speed asked for, but its data
// always flow forwards at whatever pace the decoders take them; the engine renders the speed. Forwards the decoders'
// clock runs that much faster. Backwards the engine steps: every step seeks back to where the position has got to,
// and the decoders, started again on a stopped clock, show the first picture found there.
#include "core/log.h"
#include "player/playerimpl.h"
#include "recorder/injectorindexedfile.h"

namespace Kestrel {

int PlayerImpl::clockRateFor(double speed) const {
    const bool stampsAtTheSpeed = m_injector && m_injector->trickStampsRunAtTheSpeed();
    if (scaleIsZero(speed))
        return 0;
    // Backwards a recording is stepped on a stopped clock; a server's backward runs play at normal rate.
    if (speed < 0.0)
        return stampsAtTheSpeed && m_injector->stepsInReverse() ? 0 : 1;
    if (stampsAtTheSpeed && speed > 1.0)
        return qBound(1, qRound(speed), kFastestClockRate);
    return 1;
}

bool PlayerImpl::stepsBackwards(double speed) const {
    return speed < 0.0 && m_injector && m_injector->stepsInReverse();
}

void PlayerImpl::followReverseStepping(bool reverse) {
    m_play.reverseStepping = reverse;
    if (reverse)
        m_reverseTimer.start();
    else
        m_reverseTimer.stop();
}

void PlayerImpl::displayNextFakeRewindFrame() {
    auto* recording = qobject_cast<InjectorIndexedFile*>(m_injector.data());
    // A positioning of the application goes first; its answer carries reverse play on.
    if (!recording || !m_play.reverseStepping || m_play.positionRequested)
        return;
    const double at = recording->position();
    if (at <= 0.0) {
        KLOG(Info, Player) << "reverse play reached the start of the recording";
        followReverseStepping(false);
        recording->pause(); // paused on the first pictures, as a rewind that reaches the start of a stream is
        return;
    }
    // Refused only while the application's pause is pending, whose answer ends reverse play.
    if (recording->seekSourceStream(at))
        recording->flushBuffers();
}

} // namespace Kestrel
