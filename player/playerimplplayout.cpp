// The player's waits on the decoders: buffering when they run dry, with the clock held for a source read at the
// player's pace; the play-out before a stream that starts anew restarts them; the drain after the end of the media;
// and the play-out of what they hold before the error of a failed source.
#include "player/playerimpl.h"

#include "core/log.h"
#include "player/playeraudiocompanion.h"
#include "player/playerteletextcompanion.h"
#include "player/playervideocompanion.h"

namespace Kestrel {

using namespace PlayerTypes;

bool PlayerImpl::showsTeletextOnly() const {
    return m_teletext && m_teletext->watchedPagesDelivered() > 0;
}

void PlayerImpl::enterRebuffering() {
    // At the end of the media, or before playback began, running dry is expected.
    if (m_play.rebuffering || m_play.endOfMediaPending || m_play.errorPending ||
        (m_state != Playing && m_state != Trick))
        return;
    KLOG(Info, Player) << "buffering: the decoders ran dry";
    m_play.rebuffering = true;
    lookAtThePictureNow();
    m_play.ptsAtBuffering = m_play.lastPts;
    // A source read at the player's own pace waits with its clock, or the stalled seconds rush out afterwards.
    // The decoders that play out for a restart need it running.
    m_play.clockHeld = clockWaitsWhileBuffering() && !m_chunkRestartTimer.isActive();
    if (m_play.clockHeld)
        setDecoderRate(0);
    m_clockHoldTimer.start();
    emitEvent(Event_BufferingStarted);
    // An adaptive source counts what arrives from here on and says when playback may resume (`bufferIsFull`).
    if (m_injector) // the application may have stopped the play from its event handler
        m_injector->reportDecoderBuffer(InjectorAbstract::SwitchReason_DecoderBufferEmpty);
}

void PlayerImpl::leaveRebuffering() {
    if (!m_play.rebuffering)
        return;
    KLOG(Info, Player) << "buffering finished";
    m_play.rebuffering = false;
    releaseHeldClock();
    emitEvent(Event_BufferingFinished);
}

void PlayerImpl::releaseHeldClock() {
    if (std::exchange(m_play.clockHeld, false))
        setDecoderRate(clockRateFor(m_play.speed));
}

void PlayerImpl::resumeFromBuffering() {
    if (!m_play.rebuffering)
        return;
    // The source has gathered enough: its clock runs again, and the buffering is over once the pictures move on
    // from the one they show now. The last pictures before the decoders ran dry may have shown since then.
    if (m_play.clockHeld) {
        lookAtThePictureNow();
        m_play.ptsAtBuffering = m_play.lastPts;
    }
    releaseHeldClock();
    checkHeldClock();
}

void PlayerImpl::checkHeldClock() {
    if (!m_play.rebuffering) {
        m_clockHoldTimer.stop();
        return;
    }
    if (!m_play.clockHeld) {
        // The one place buffering finishes, for every source: once the pictures or the sound move again on data
        // that came after the decoder ran dry. The last picture it held still shows after the report; that step
        // is no play, and neither is a source's word that it has gathered enough.
        // Sparse pictures (a still picture beside the sound) leave the video decoder dry again before each one
        // shows: sound that flows again counts as fed too, and the buffering ends once a picture moves.
        const bool fed =
            (m_video && !stillDry(m_video, m_play.videoRanDry, m_play.videoTakenAtDry)) ||
            (m_audio && m_play.audioRanDry && !stillDry(m_audio, m_play.audioRanDry, m_play.audioTakenAtDry));
        lookAtThePictureNow(); // the decoders are looked at on a clock of their own: the last look may be old
        if (!fed) {
            m_play.ptsAtBuffering = m_play.lastPts;
            return;
        }
        if (m_play.lastPts >= 0 && m_play.lastPts != m_play.ptsAtBuffering) {
            KLOG(Info, Player) << "the decoders play again";
            leaveRebuffering();
        }
        return;
    }
    // A source that says when it has gathered enough may be overtaken by its own writing: one that writes on
    // until the decoders' inputs are full would keep them full for good on a stopped clock.
    const int fill = qMax(m_video ? m_video->inputFillPercent() : 0, m_audio ? m_audio->inputFillPercent() : 0);
    if (fill < kHeldClockFillPercent)
        return;
    KLOG(Info, Player) << "the decoders' input is" << fill << "% full: playback resumes";
    resumeFromBuffering();
}

bool PlayerImpl::clockWaitsWhileBuffering() const {
    return m_injector && m_injector->isReadAtPlayersPace();
}

void PlayerImpl::onInjectorBufferIsFull() {
    if (isCurrent(sender()))
        resumeFromBuffering();
}

void PlayerImpl::onInjectorEndOfChunk(bool flush) {
    if (isCurrent(sender()))
        continueAfterChunk(flush);
}

void PlayerImpl::onInjectorRestartAfterChunk(unsigned int sessionId, bool flush) {
    if (isCurrent(sender()) && sessionId == m_play.sessionId)
        continueAfterChunk(flush);
}

void PlayerImpl::continueAfterChunk(bool flush) {
    if (flush) {
        // A discontinuity: its new clock would keep the running decoders waiting, but they first show what they
        // hold of the stream before it.
        KLOG(Info, Player) << "the stream starts anew: the decoders restart once they have played out";
        // Playing out needs the clock, also while the player buffers for what follows.
        releaseHeldClock();
        playOutDecoders();
        m_chunkRestartTimer.start();
        restartDecodersWhenDrained();
        return;
    }
    // A variant that lacked video or sound may be followed by one that has it.
    const bool video = !m_video && startVideoCompanion();
    const bool audio = !m_audio && startAudioCompanion();
    if (video || audio) {
        m_ptsTimer.start(kPtsPollMs);
        keepClockRate();
    }
    m_injector->chunkHandled();
}

void PlayerImpl::restartDecodersWhenDrained() {
    if (!m_injector || (m_video && !m_video->isDrained()) || (m_audio && !m_audio->isDrained()))
        return;
    m_chunkRestartTimer.stop();
    KLOG(Info, Player) << "restarting the decoders for the new stream";
    stopCompanions();
    startCompanions();
    m_play.lastPts = -1; // the old stream's picture is gone; the new one carries time stamps of its own
    if (scaleIsZero(m_play.speed))
        setDecoderRate(0);
    m_injector->chunkHandled();
}

void PlayerImpl::onInjectorConnectionTerminated() {
    if (!isCurrent(sender()))
        return;
    const int error = m_injector->injectorLastError();
    const ErrorCode code = error == 2 ? Error_MediaNotFound : Error_ConnectionTerminated;
    if (m_play.errorPending)
        return;
    // The word that a decoder started comes late on a busy box, after the failure itself: a decoder that has taken
    // data or has data waiting may hold pictures or sound all the same.
    if (!m_play.videoDecoding && !m_play.audioDecoding && !holdsInput(m_video) && !holdsInput(m_audio)) {
        KLOG(Warning, Player) << "injector got connection termination. Resetting main player ...";
        failPlayRequest(code, "connection terminated");
        return;
    }
    // The pictures and sound decoded before the failure belong to the play: the decoders show what they hold, then
    // the request ends.
    KLOG(Warning, Player) << "injector got connection termination: the decoders play out what they hold first";
    m_play.errorPending = true;
    m_play.pendingError = code;
    // The decoders play out on a running clock; the buffering finishes only if pictures move before the Error.
    releaseHeldClock();
    playOutDecoders();
    m_play.videoRanDry = stillDry(m_video, m_play.videoRanDry, m_play.videoTakenAtDry);
    m_play.audioRanDry = stillDry(m_audio, m_play.audioRanDry, m_play.audioTakenAtDry);
    m_errorDrainClock.start();
    m_errorDrainTimer.start();
}

void PlayerImpl::checkPlayedOutBeforeError() {
    if (!m_injector || !m_play.errorPending) {
        m_errorDrainTimer.stop();
        return;
    }
    StreamStatistics figures;
    m_injector->acquireStreamStatistics(&figures);
    const bool inputsEmpty = figures.videoBufferUsage <= 0 && figures.audioBufferUsage <= 0;
    if (!(inputsEmpty && decodersDrained()) && m_errorDrainClock.elapsed() < kPlayOutBeforeErrorMs)
        return;
    failPlayRequest(m_play.pendingError, "connection terminated");
}

void PlayerImpl::onInjectorEndOfMedia(unsigned int sessionId, bool reached) {
    if (!isCurrent(sender()) || sessionId != m_play.sessionId)
        return;
    // Fast forward has caught up with a live stream, which is no end: it goes on at normal speed. The injector
    // tells it on every turn until the speed changes, so normal speed is asked for once.
    if (reached && m_play.speed > 1.0 && m_injector->isLiveStreamed()) {
        if (!m_play.backToLive) {
            KLOG(Info, Player) << "fast forward reached the live edge: back to normal speed";
            m_play.backToLive = m_injector->requestSpeed(1.0);
        }
        return;
    }
    if (reached && m_state == Positioning) {
        // The injector read to the end just before the positioning reached it: it reads on from the new place and
        // tells that end when it comes.
        KLOG(Debug, Player) << "an end of media told before the positioning took effect is passed over";
        return;
    }
    KLOG(Info, Player) << "end of media" << (reached ? "reached" : "withdrawn");
    m_play.endOfMediaPending = reached;
    if (reached) {
        leaveRebuffering(); // nothing more comes: the decoders play out what they have
        playOutDecoders();
    }
    m_play.undecodedPolls = 0;
    // A decoder that ran dry and has taken nothing since stays dry: it played out everything before the end was
    // established and will report no empty buffer again. One that took more data reports when that has gone.
    m_play.videoRanDry = stillDry(m_video, m_play.videoRanDry, m_play.videoTakenAtDry);
    m_play.audioRanDry = stillDry(m_audio, m_play.audioRanDry, m_play.audioTakenAtDry);
    // An adaptive source that injected nothing since its last reset point (a seek, a variant switch, or the wait for
    // data that began when the decoders ran empty) has handed the decoders everything: what they hold now is the
    // rest, as at a declared end of file. With data injected since, the decoders report when that has gone.
    if (reached && m_injector->injectedNothingSinceReset()) {
        noteRanDry(m_video, &m_play.videoRanDry, &m_play.videoTakenAtDry);
        noteRanDry(m_audio, &m_play.audioRanDry, &m_play.audioTakenAtDry);
    }
    if (reached && !m_play.endOfMediaSent)
        m_drainTimer.start();
    else
        m_drainTimer.stop();
}

void PlayerImpl::onInjectorEof(unsigned int sessionId) {
    onInjectorEndOfMedia(sessionId, true);
    // This end is declared once the decoders had run dry and no data followed: what they hold now is the rest.
    if (isCurrent(sender()) && sessionId == m_play.sessionId) {
        noteRanDry(m_video, &m_play.videoRanDry, &m_play.videoTakenAtDry);
        noteRanDry(m_audio, &m_play.audioRanDry, &m_play.audioTakenAtDry);
    }
}

void PlayerImpl::checkDrained() {
    if (!m_injector || !m_play.endOfMediaPending || m_play.endOfMediaSent) {
        m_drainTimer.stop();
        return;
    }
    // A positioning under way leaves the play whose end is pending: once it is done the end is the new place's,
    // or, when the source refused it, still this one's.
    if (m_state == Positioning)
        return;
    StreamStatistics figures;
    m_injector->acquireStreamStatistics(&figures);
    // Usage -1 means no decoder input is attached: nothing left to play there.
    const bool inputsEmpty = figures.videoBufferUsage <= 0 && figures.audioBufferUsage <= 0;
    bool teletextAlone = false;
    if (m_state == Started && inputsEmpty) {
        if (m_teletext && m_teletext->isBusy())
            return; // teletext still to be shown in its time is played out first
        const bool noPictureOrSound = !m_injector->hasPictureOrSound();
        if (++m_play.undecodedPolls >= kUndecodedPollsToGiveUp) {
            if (!showsTeletextOnly()) {
                // Everything was read, the decoders took it all, and none of them started: nothing will come.
                const bool nothingTaken =
                    (!m_video || m_video->inputBytesTaken() == 0) && (!m_audio || m_audio->inputBytesTaken() == 0);
                failPlayRequest(Error_StartFailed,
                                noPictureOrSound ? "the media has neither picture nor sound"
                                : nothingTaken   ? "the media ended before a decoder started: its picture and sound "
                                                   "streams carried no data"
                                                 : "the media ended before a decoder started");
                return;
            }
            teletextAlone = true; // it was all the media had, and it was shown
        } else if (noPictureOrSound) {
            return; // no decoder to drain: its end is no success, unless teletext shows in the start's grace
        }
    }
    if (teletextAlone) {
        KLOG(Warning, Player) << "no picture or sound came: the media had teletext alone, shown to its end";
    } else if (!inputsEmpty) {
        return;
    } else if (m_state != Started && !m_play.videoDecoding && !m_play.audioDecoding) {
        // The decoders were restarted (a seek, a new track) and nothing came for them to decode before the end:
        // after the grace a start gets, the media has ended there.
        if (++m_play.undecodedPolls < kUndecodedPollsToGiveUp)
            return;
    } else if (!m_play.videoDecoding && !m_play.audioDecoding && (m_video || m_audio)) {
        return; // no decoder said it started: the give-up above ends the request
    } else if (!decodersDrained()) {
        return;
    }
    m_drainTimer.stop();
    const QString failure = m_injector->endFailure();
    if (!failure.isEmpty()) {
        // What the decoders held is shown; the media itself did not end here.
        failPlayRequest(Error_ConnectionTerminated, failure.toUtf8().constData());
        return;
    }
    // The position at the end is the last picture's or sound's, not that of the last look at the decoders.
    lookAtThePictureNow();
    m_play.endOfMediaSent = true;
    emitEvent(Event_EndOfMedia);
}

void PlayerImpl::lookAtThePictureNow() {
    if (m_video)
        m_video->poll();
    pollLastPts();
}

bool PlayerImpl::decodersDrained() const {
    // A decoder that ran dry after the end of the media has shown its last picture or played its last sample.
    // One whose start the player has not heard of yet is judged by its own state: the word comes through queued
    // hops, and the end or failure it is asked about may overtake it. It has played out once its input is empty and
    // it has shown every picture it decoded; a track that carried no data, or none that decodes, has nothing to
    // play out.
    const bool videoDone =
        !m_video ||
        (m_play.videoDecoding ? stillDry(m_video, m_play.videoRanDry, m_play.videoTakenAtDry) && m_video->isDrained()
                              : m_video->isDrained());
    const bool audioDone =
        !m_audio ||
        (m_play.audioDecoding ? stillDry(m_audio, m_play.audioRanDry, m_play.audioTakenAtDry) && m_audio->isDrained()
                              : m_audio->isDrained());
    return videoDone && audioDone;
}

bool PlayerImpl::soundPlaysOn() const {
    return m_audio && m_play.audioDecoding && !stillDry(m_audio, m_play.audioRanDry, m_play.audioTakenAtDry);
}

bool PlayerImpl::holdsInput(const DecoderCompanion* companion) {
    return companion && (companion->inputBytesTaken() > 0 || !companion->isInputEmpty());
}

void PlayerImpl::noteRanDry(const DecoderCompanion* companion, bool* ranDry, quint64* takenAtDry) {
    *ranDry = true;
    *takenAtDry = companion ? companion->inputBytesTaken() : 0;
}

bool PlayerImpl::stillDry(const DecoderCompanion* companion, bool ranDry, quint64 takenAtDry) {
    // Bytes taken after the empty report are being decoded: that dry spell is over.
    return ranDry && companion && companion->inputBytesTaken() == takenAtDry;
}

void PlayerImpl::requestPlayOut() {
    QMetaObject::invokeMethod(
        this, [this] { playOutDecoders(); }, Qt::QueuedConnection);
}

void PlayerImpl::playOutDecoders() {
    if (m_video)
        m_video->playOut();
    if (m_audio)
        m_audio->playOut();
}

} // namespace Kestrel
