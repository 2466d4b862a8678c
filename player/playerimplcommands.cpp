// The player's controls as commands of its source: where a positioning may go, and what the player does when its
// source has carried out a command or failed it: a finished positioning, resume, step of reverse play or track
// change starts the decoders again where the data went and tells the application; the controls held while the
// command ran follow; a failed command leaves the play where it stood.
#include "player/playerimpl.h"

#include "core/log.h"
#include "core/timestamp33.h"
#include "network/injectornetwork.h"
#include "player/playersubtitlescompanion.h"

#include <cmath>
#include <utility>

namespace Kestrel {

using namespace PlayerTypes;

double PlayerImpl::targetInMedia(double seconds) const {
    const double duration = m_injector->duration();
    // A live stream and a multicast time shift count seconds before the present, within their window.
    const bool window = m_injector->isLiveStreamed() ||
                        (m_injector->isPauseLive() && qobject_cast<const InjectorNetwork*>(m_injector.data()));
    // A length or a window not known yet bounds only its own side of the start or the present.
    if (window)
        return duration > 0.0 ? qBound(-duration, seconds, 0.0) : qMin(seconds, 0.0);
    // A catch-up play counts on its server's clock, which only the server bounds.
    if (m_injector->isPauseLive() || m_injector->pauseLiveHint())
        return seconds;
    // Before the start of media on demand is no place at all; after its end is its end, where the play ends.
    if (seconds < 0.0)
        return kNoPosition;
    return duration > 0.0 ? qMin(seconds, duration) : seconds;
}

PlayerImpl::FinishedCommand PlayerImpl::finishedCommand(int command) {
    FinishedCommand done;
    done.speed = m_play.speed;
    done.seek = command == InjectorCommand_UpdateSource;
    if (command != InjectorCommand_UpdateSource && command != InjectorCommand_Resume)
        return done;
    const bool positioning = m_play.positionRequested || m_play.trackRepositionRequested;
    // A positioning leaves a paused play paused, whatever speed the source went back to for it.
    done.stayPaused = done.seek && positioning && scaleIsZero(m_play.speed);
    done.speed = done.stayPaused ? 0.0 : m_injector->scale();
    done.reverseStep = done.seek && stepsBackwards(done.speed);
    // A resume that goes on elsewhere, a step of reverse play, and the return from it, move the data as a
    // positioning does; the first tells the application so.
    const bool elsewhere = done.seek && m_injector->takeResumedElsewhere();
    done.jump = done.seek && (positioning || done.reverseStep || m_play.reverseStepping || elsewhere);
    done.requested = done.seek && (m_play.positionRequested || elsewhere);
    done.trackChange = done.jump && m_play.trackRepositionRequested && !done.requested;
    return done;
}

void PlayerImpl::onInjectorCommandFinished(int command) {
    InjectorAbstract* injector = m_injector.data();
    if (!isCurrent(sender()))
        return;
    const char* name = injectorCommandName(command);
    if (name)
        KLOG(Info, Player) << "Finished command" << name;
    else
        KLOG(Info, Player) << "Finished command" << command;
    m_play.backToLive = false;
    m_play.requestedSpeed = kNoPosition;
    const FinishedCommand done = finishedCommand(command);
    bool burstGoesOn = false;
    switch (command) {
    case InjectorCommand_UpdateSource:
    case InjectorCommand_Resume: {
        m_play.speed = done.speed;
        setDecoderRate(clockRateFor(m_play.speed));
        if (m_state != Starting && m_state != Started)
            setState(playingStateFor(m_play.speed));
        if (m_subtitles && !scaleIsZero(m_play.speed))
            m_subtitles->resume();
        if (done.jump)
            burstGoesOn = restartAfterJump(done);
        followReverseStepping(done.reverseStep);
        break;
    }
    case InjectorCommand_Pause:
        holdPicture();
        if (m_state != Positioning)
            setState(Paused);
        break;
    default:
        break;
    }
    injector->commandHandled(command);
    injector->endCommand(command);
    if (burstGoesOn)
        requestQueuedPosition();
    carryOutHeldControls();
}

bool PlayerImpl::restartAfterJump(const FinishedCommand& done) {
    m_play.positionRequested = false;
    m_play.trackRepositionRequested = false;
    // The data jumps: the decoders start again on a fresh clock, with nothing of before. That is also the restart a
    // new clock in the stream waited for: its injecting thread goes on.
    const bool restartPending = m_chunkRestartTimer.isActive();
    m_chunkRestartTimer.stop();
    const qint64 shown = stopCompanions();
    // A track change moves nothing visible: the pictures up to the one left on screen are decoded again, as
    // references of those after it, and not shown; a paused play shows that one again, as the picture held.
    const qint64 next = scaleIsZero(m_play.speed) ? shown : Timestamp33::mask(shown + 1);
    startCompanions(done.trackChange && shown >= 0 ? next : -1);
    if (restartPending)
        m_injector->chunkOvertaken();
    const int rate = clockRateFor(m_play.speed);
    if (rate != 1)
        setDecoderRate(rate);
    m_play.endOfMediaPending = false; // a positioning revives playback; a resume does not
    m_play.endOfMediaSent = false;
    m_drainTimer.stop();
    if (m_subtitles)
        m_subtitles->flush();
    if (!done.requested && std::isnan(m_play.queuedPosition))
        return false;
    if (!std::isnan(m_play.queuedPosition)) {
        setState(Positioning);
        return true; // the newest position asked meanwhile follows
    }
    m_play.pauseAtPicture = done.stayPaused && m_injector->runsOnItsOwnClock();
    finishPositioning();
    return false;
}

PlayerImpl::SourceAnswer PlayerImpl::sourceTakes(const std::function<bool()>& request) {
    if (request())
        return SourceAnswer::Taken;
    // A source that refused for the command it was carrying out may have ended it since: asked again, it takes
    // the control, or refuses it for good. One that still carries it out tells the end of it later, on this thread.
    if (m_injector->commandPending())
        return SourceAnswer::Busy;
    if (request())
        return SourceAnswer::Taken;
    return m_injector->commandPending() ? SourceAnswer::Busy : SourceAnswer::Refused;
}

bool PlayerImpl::takenOrHeld(SourceAnswer answer, HeldPlay play, double speed) {
    if (answer == SourceAnswer::Taken) {
        m_play.playAfterCommand = HeldPlay::None; // the newest control of the pace is this one
        return true;
    }
    if (answer == SourceAnswer::Refused)
        return false;
    KLOG(Info, Player) << "the source carries out a command: the control waits for its end";
    m_play.playAfterCommand = play;
    m_play.speedAfterCommand = speed;
    return true;
}

void PlayerImpl::carryOutHeldControls() {
    if (!m_injector || m_injector->commandPending())
        return; // at the next command's end
    const double position = std::exchange(m_play.positionAfterCommand, kNoPosition);
    const HeldPlay play = std::exchange(m_play.playAfterCommand, HeldPlay::None);
    const double speed = std::exchange(m_play.speedAfterCommand, kNoPosition);
    if (!std::isnan(position) && !setPosition(position)) {
        KLOG(Warning, Player) << "the source refused the position" << position << "held for a command's end";
        m_play.heldPosition = kNoPosition;
        if (m_state == Positioning)
            setState(playingStateFor(m_play.speed));
        emitEvent(Event_PositionAdjusted); // it ends where the play stands
    }
    bool taken = true;
    switch (play) {
    case HeldPlay::Pause:
        taken = pause();
        break;
    case HeldPlay::Resume:
        taken = resume();
        break;
    case HeldPlay::Speed:
        taken = setSpeed(speed);
        break;
    case HeldPlay::None:
        break;
    }
    if (!taken)
        KLOG(Warning, Player) << "the source refused a control held for a command's end";
}

void PlayerImpl::finishPositioning() {
    m_play.positionRequested = false;
    m_play.positionAwaitsPicture = true; // the target is the position until a picture of it is shown
    wakePictureLooks();                  // a pause's looks may rest: they watch for that picture
    emitEvent(Event_PositionAdjusted);
}

void PlayerImpl::requestQueuedPosition() {
    const double next = std::exchange(m_play.queuedPosition, kNoPosition);
    if (m_injector && m_injector->requestPosition(next, m_play.speed)) {
        m_play.positionRequested = true;
        return;
    }
    KLOG(Warning, Player) << "the source refused the position" << next << "asked during another positioning";
    m_play.heldPosition = kNoPosition;
    if (m_state == Positioning)
        setState(playingStateFor(m_play.speed));
    emitEvent(Event_PositionAdjusted); // the burst ends where the one before it took the play
}

void PlayerImpl::onInjectorCommandFailed(int command) {
    if (!isCurrent(sender()))
        return;
    followFailedCommand(command);
    carryOutHeldControls();
}

void PlayerImpl::followFailedCommand(int command) {
    const char* name = injectorCommandName(command);
    if (name)
        KLOG(Warning, Player) << "Failed command" << name;
    else
        KLOG(Warning, Player) << "Failed command" << command;
    m_play.requestedSpeed = kNoPosition;
    if ((m_play.positionRequested || m_play.trackRepositionRequested) && command == InjectorCommand_UpdateSource &&
        !std::isnan(m_play.queuedPosition)) {
        m_play.trackRepositionRequested = false;
        requestQueuedPosition(); // the burst goes on with its newest request
        return;
    }
    m_play.positionRequested = false;
    m_play.trackRepositionRequested = false;
    m_play.queuedPosition = kNoPosition;
    m_play.heldPosition = kNoPosition;
    if (m_state == Positioning)
        setState(playingStateFor(m_play.speed));
    if (command == InjectorCommand_Pause && scaleIsZero(m_play.speed)) {
        // The picture was held when the pause was taken: it runs again at the speed the source keeps.
        m_play.speed = m_injector->scale();
        setDecoderRate(clockRateFor(m_play.speed));
        if (m_state == Paused)
            setState(playingStateFor(m_play.speed));
    }
    if (m_play.reverseStepping && command == InjectorCommand_UpdateSource) {
        // A step found nothing to show: reverse play ends on the picture shown last.
        followReverseStepping(false);
        m_injector->pause();
    }
}

} // namespace Kestrel
