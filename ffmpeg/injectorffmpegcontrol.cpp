// The FFmpeg injector's requests (positioning, speed, pause) and its answers to the player.
#include "ffmpeg/injectorffmpeg_p.h"

#include "core/log.h"
#include "core/timestamp33.h"
#include "ffmpeg/ffmpegdemuxer.h"
#include "kestrel/settings.h"
#include "kestrel/urlcreatordelegate.h"

#include <QUrlQuery>
#include <QtGlobal>

namespace Kestrel {

namespace {

// The longest nextUrl() blocks its caller while the URL hook prepares an address, in milliseconds.
constexpr int kUrlWaitMs = 1000;
constexpr double kPtsTicksPerSecond = 90000.0;

// No ordinary position passes for the marker: for 0 or 12.5 the scaled difference that
// qFuzzyCompare builds overflows to infinity, so only a value at the far negative end of the
// double range matches.
bool isNone(double value) {
    return qFuzzyCompare(value, InjectorFFMPEGPrivate::kNoSeek);
}

} // namespace

// Leaves the position for takeSeekTarget() and returns at once; the outcome arrives later as a
// signal from internalSeek(). A second request made before the first is taken replaces it. A
// `position` of kNoSeek changes the scale alone.
bool InjectorFFMPEG::updateSourceStream(double position, double scale) {
    InjectorFFMPEGPrivate& d = fd();
    KLOG(Debug, Injector) << Q_FUNC_INFO << "offset" << position << "scale" << scale;
    std::lock_guard<std::mutex> lock(d.seekMutex);
    if (!isNone(position)) {
        d.pendingSeek = position;
        // A thread waiting for room in a full pipeline would see the position only once the decoders drained it:
        // with sound of a low bit rate that is many seconds of the old place.
        interruptInjection();
    }
    d.pauseAcknowledgementPending = scale == 0.0;
    // Compared while d.scale still holds the old value, so both entering and leaving a pause
    // flush; storing the new scale first would miss the leaving.
    if (scaleIsZero(d.scale) || scaleIsZero(scale))
        flushBuffers();
    // kNoSeek serves here too as "not given": the stored scale then stays as it was.
    if (scale != InjectorFFMPEGPrivate::kNoSeek)
        d.scale = scale;
    wakeUp();
    return true;
}

bool InjectorFFMPEG::updateSourceStreamScale(double scale) {
    InjectorFFMPEGPrivate& d = fd();
    KLOG(Debug, Injector) << "scale" << scale;
    d.scale = scale;
    d.pauseAcknowledgementPending = scale == 0.0;
    return true;
}

bool InjectorFFMPEG::requestSpeed(double speed) {
    if (scaleIsZero(speed))
        return pause();
    if (scaleType(speed) != 2) {
        // The media is read as the decoders take it and shown at their clock's pace: there is no trick play.
        KLOG(Warning, Injector) << "no trick play on media that FFmpeg reads; speed" << speed << "refused";
        // Nothing has been stored yet, so the current scale and a pause still to be told stay as
        // they were.
        return false;
    }
    // The file is read as the decoders take it: nothing to restart. The end goes through the event loop, after the
    // word of a pause the injecting thread took before this, which would otherwise come last and leave the play
    // paused.
    std::lock_guard<std::mutex> lock(fd().acknowledgementMutex);
    // Clears the pending pause as well. Under the lock, acknowledgePause() has either emitted
    // already or will find nothing left to tell.
    updateSourceStreamScale(speed);
    QMetaObject::invokeMethod(
        this, [this] { emit commandFinished(InjectorCommand_Resume); }, Qt::QueuedConnection);
    return true;
}

// Goes on at normal speed, whatever speed was set before the pause.
bool InjectorFFMPEG::requestResume() {
    return requestSpeed(1.0);
}

bool InjectorFFMPEG::pause() {
    InjectorFFMPEGPrivate& d = fd();
    d.scale = 0.0;
    // During a positioning the pause is answered from here, and the flag is cleared so that
    // acknowledgePause() does not tell it again. Otherwise the injecting thread is woken to tell
    // it.
    if (d.seekInProgress) {
        d.pauseAcknowledgementPending = false;
        emit commandFinished(InjectorCommand_Pause);
    } else {
        d.pauseAcknowledgementPending = true;
        wakeUp();
    }
    return true;
}

void InjectorFFMPEG::wakeUp() {
    wakeIdle();
}

void InjectorFFMPEG::acknowledgePause() {
    InjectorFFMPEGPrivate& d = fd();
    std::lock_guard<std::mutex> lock(d.acknowledgementMutex);
    // The exchange tests and clears in one step, so one request gives one signal however often
    // this is called.
    if (d.pauseAcknowledgementPending.exchange(false))
        emit commandFinished(InjectorCommand_Pause);
}

// Stays true from the request to the end of internalSeek(): takeSeekTarget() swaps the pending
// position for the progress flag under this same mutex, so no gap shows between them.
bool InjectorFFMPEG::seekIsProcessing() const {
    InjectorFFMPEGPrivate& d = fd();
    std::lock_guard<std::mutex> lock(d.seekMutex);
    return !isNone(d.pendingSeek) || d.seekInProgress;
}

bool InjectorFFMPEG::takeSeekTarget(double* target) {
    InjectorFFMPEGPrivate& d = fd();
    std::lock_guard<std::mutex> lock(d.seekMutex);
    if (isNone(d.pendingSeek))
        return false;
    *target = d.pendingSeek;
    d.pendingSeek = InjectorFFMPEGPrivate::kNoSeek;
    d.seekInProgress = true;
    // Lifts the interruption that updateSourceStream() made. Done under seekMutex, so it cannot
    // cancel the interruption of a newer request.
    resumeInjection();
    return true;
}

// Moves within the open source, or, when the URL hook is active, replaces the demuxer with one for
// a URL that starts at `position`. Each way out clears seekInProgress before it emits, so a slot
// that asks seekIsProcessing() sees this positioning as over.
bool InjectorFFMPEG::internalSeek(double position) {
    InjectorFFMPEGPrivate& d = fd();
    d.seekInProgress = true;
    if (!UrlCreatorDelegate::delegate()->urlAccepted()) {
        bool positioned = false;
        {
            std::lock_guard<std::mutex> lock(d.demuxerMutex);
            // A missing demuxer counts as a failed positioning, as does any result other than 1.
            positioned = d.demuxer && d.demuxer->setPosition(position) == 1;
        }
        if (!positioned) {
            KLOG(Warning, Injector) << "could not position to" << position << "s";
            d.seekInProgress = false;
            emit commandFailed(InjectorCommand_UpdateSource);
            return false;
        }
    } else {
        const QUrl url = nextUrl(position);
        if (url.isEmpty()) {
            d.seekInProgress = false;
            emit commandFailed(InjectorCommand_UpdateSource);
            KLOG(Warning, Injector) << "could not perform seek Url is empty";
            return false;
        }
        FFMPEGDemuxer* demuxer = createDemuxer(url, nullptr);
        if (!demuxer) {
            KLOG(Warning, Injector) << "Could not perform seek Demuxer initialization failed";
            {
                std::lock_guard<std::mutex> lock(d.snapshotMutex);
                // The pointer changes under snapshotMutex because the application thread may be
                // using it to abort the source.
                d.demuxer.reset();
            }
            d.seekInProgress = false;
            emit connectionTerminated();
            return false;
        }
        installDemuxer(demuxer);
        d.urlStart = position; // the new URL's media begins there
        findStreams();
    }
    // playbackPosition() answers with this offset as long as the player has no time stamp to give
    // it.
    d.offset = position;
    d.atAbsoluteEnd = false;
    // Refreshed before the player is told, so that its questions on hearing the end are answered
    // from the new place.
    refreshSnapshot();
    flushBuffers();
    // Must come before the signal: the player may start its loop in answer to it, and clearing
    // afterwards would wipe out that start and leave the wait below without it.
    clearLoopStarted();
    d.seekInProgress = false;
    emit commandFinished(InjectorCommand_UpdateSource);
    waitForLoopStart(); // the player flushes and restarts its decoders first
    std::lock_guard<std::mutex> lock(d.acknowledgementMutex);
    // A positioning made while paused ends paused, so the player hears of the pause after the end
    // of the positioning, which would otherwise be the last word. The lock keeps a resume from
    // slipping between the test and the signal.
    if (d.scale == 0.0)
        emit commandFinished(InjectorCommand_Pause);
    return true;
}

QUrl InjectorFFMPEG::nextUrl(double position) const {
    UrlCreatorDelegate* hook = UrlCreatorDelegate::delegate();
    if (!hook->urlAccepted())
        return QUrl();
    hook->modifyUrl(position, -1.0);
    return hook->waitForUrl(kUrlWaitMs);
}

// Returns a copy, so the lock is gone before the caller reads it. Two calls may fall on either
// side of a refresh; a method that needs several fields that belong together takes one copy.
FfmpegSnapshot InjectorFFMPEG::snapshot() const {
    std::lock_guard<std::mutex> lock(fd().snapshotMutex);
    return fd().snapshot;
}

QString InjectorFFMPEG::streamContainer() const {
    return snapshot().container;
}

bool InjectorFFMPEG::isRealTimeStream() const {
    return false;
}

bool InjectorFFMPEG::isStreamed() const {
    return streamSource() == StreamSource_Hls;
}

bool InjectorFFMPEG::isReadAtPlayersPace() const {
    return true;
}

bool InjectorFFMPEG::isLiveStreamed() const {
    return streamSource() == StreamSource_LiveHls;
}

// Both query items must be present, with or without a value: "?DVR&start=5" qualifies on a live
// source, "?start=5" does not.
bool InjectorFFMPEG::isPauseLiveStreamed() const {
    const QUrlQuery query(url());
    return isLiveStreamed() && query.hasQueryItem(QStringLiteral("DVR")) && query.hasQueryItem(QStringLiteral("start"));
}

bool InjectorFFMPEG::isPauseLive() const {
    return isPauseLiveStreamed() || pauseLiveHint();
}

bool InjectorFFMPEG::durationDetected() const {
    return snapshot().durationDetected;
}

bool InjectorFFMPEG::canSetPosition() const {
    return !isLiveStreamed();
}

bool InjectorFFMPEG::supportBypassingAudio() const {
    return snapshot().supportBypassingAudio;
}

bool InjectorFFMPEG::needNORAPVideoInjection() const {
    return snapshot().headerInfoCritical;
}

// Truncates: 29.97 becomes 29, and the unset value -1 stays -1.
int InjectorFFMPEG::forcedFrameRate() const {
    return int(snapshot().forcedFrameRate);
}

double InjectorFFMPEG::playbackPosition(qint64 lastPts) const {
    const FfmpegSnapshot current = snapshot();
    if (lastPts < 0)
        return offset();
    // The PES time stamps are the container's, counted from the media's first one.
    const qint64 first = current.firstPts < 0 ? 0 : current.firstPts;
    // With urlStart 600, a first stamp of 90000 and `lastPts` 540000, 450000 ticks have passed,
    // which is 5 s, so the position is 605 s.
    return fd().urlStart + double(Timestamp33::elapsedSince(lastPts, first)) / kPtsTicksPerSecond;
}

// The newest packet read, which may be ahead of what is being shown.
qint64 InjectorFFMPEG::ptsReference() const {
    return snapshot().lastPts;
}

qint64 InjectorFFMPEG::firstShownPts() const {
    return snapshot().videoStartPts;
}

qint64 InjectorFFMPEG::firstPts() const {
    return snapshot().firstPts;
}

double InjectorFFMPEG::bufferPositionInSec() const {
    const FfmpegSnapshot current = snapshot();
    return current.hasDemuxer ? current.position : 0.0;
}

qint64 InjectorFFMPEG::bufferPositionInBytes() const {
    const FfmpegSnapshot current = snapshot();
    return current.hasDemuxer ? current.positionInBytes : 0;
}

bool InjectorFFMPEG::deviceAtEnd() const {
    return snapshot().atEnd;
}

bool InjectorFFMPEG::deviceAtAbsoluteEnd() const {
    return fd().atAbsoluteEnd;
}

Artwork* InjectorFFMPEG::currentArtwork() const {
    // The copy drops its reference when the statement ends; the pointer stays valid because the
    // injector's own snapshot still shares the artwork.
    return snapshot().artwork.data();
}

bool InjectorFFMPEG::prebuffering() const {
    return snapshot().prebuffering;
}

// Only leaves a request for the injecting thread. There is a single slot, so a
// forceStopPrebuffering() before the next read replaces this one.
void InjectorFFMPEG::storeData() {
    fd().prebufferRequest = PrebufferRequest_Start;
}

void InjectorFFMPEG::forceStopPrebuffering() {
    fd().prebufferRequest = PrebufferRequest_Finish;
}

} // namespace Kestrel
