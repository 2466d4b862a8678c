// InjectorDASH: the injecting thread, the data path into the decoders, the MPD refresh and the end of the media.
#include "cas/widevine.h"
#include "core/log.h"
#include "core/timestamp33.h"
#include "dash/dashparser.h"
#include "dash/injectordash.h"
#include "dash/injectordash_p.h"
#include "dash/mp4pesdemuxer.h"
#include "injectors/injectorhost.h"
#include "injectors/ts/pesheader.h"
#include "sources/transferpolicy.h"

#include <QDateTime>

#include <cmath>
#include <utility>

namespace Kestrel {

namespace {

constexpr int kRawBufferBytes = 2 * 1024 * 1024;
constexpr int kBandwidthCheckMs = 2000;
constexpr int kBufferFullReportMs = 5000;
constexpr double kBufferFullSeconds = 5.0;
// While the player buffers, its clock stands until this much is read ahead of the picture shown: at the pace of a
// live presentation the decoders' inputs would take minutes to fill, and the play would stand for good.
constexpr double kResumeSeconds = 2.0;
constexpr int kFullPipelineWaitMs = 10;
constexpr int kNoDataWaitMs = 50;

const char* failureText(Mp4PESDemuxer::Failure failure) {
    switch (failure) {
    case Mp4PESDemuxer::Failure::Unsupported:
        return "a track's format is not supported";
    case Mp4PESDemuxer::Failure::Protection:
        return "a protected track cannot be decrypted";
    case Mp4PESDemuxer::Failure::Refused:
        return "the server refused every representation of a track";
    default:
        return "a segment is missing for good or cannot be read";
    }
}

QString fixed(double value, int decimals = 2) {
    return QString::number(value, 'f', decimals);
}

} // namespace

// ---- manifest

bool InjectorDASHPrivate::parserUpdate(const QUrl& url, qint64 positionMs) {
    if (!parser)
        return false;
    const bool ok = parser->updateParser(url, positionMs);
    duration = qMax(0.0, parser->duration()); // 0 when unknown, as for a live presentation
    if (demuxer) // a live presentation that ended: the positions of what is read count from its start
        demuxer->followMovedReceivers();
    if (ok && positionMs >= 0)
        return parser->hasPeriod(positionMs);
    return ok;
}

bool InjectorDASHPrivate::initParser(double start) {
    parser = std::make_unique<DASHParser>(&stopFlag);
    parser->setTermPipe(termination.fd());
    parser->setCredentialsHandler(credentialsHandler);
    qint64 position = -1;
    if (pauseLiveHint) {
        presentationUrl = InjectorDASH::makeCatchupUrl(presentationUrl, qint64(start), windowLength);
        position = qint64(start) * 1000;
    }
    parserUpdate(presentationUrl, position);
    updateTimer.invalidate();
    updateFailed = false;
    return parser->startTimeMPD() >= 0; // a document was loaded
}

void InjectorDASHPrivate::initUpdateTimer() {
    if (parser && parser->minUpdatePeriod() > 0)
        updateTimer.start();
    else
        updateTimer.invalidate();
}

void InjectorDASHPrivate::checkUpdateTimerElapsed() {
    if (!parser || manifestGone)
        return;
    const qint64 period = parser->minUpdatePeriod();
    if (period <= 0)
        return;
    if (!updateTimer.isValid()) {
        initUpdateTimer();
        return;
    }
    // A live play that gets nothing new for a stall's time takes its manifest up again before the period is out:
    // an encoder that promised no change for minutes may have ended, or moved on, meanwhile.
    const bool silent = sinceMedia.isValid() && sinceMedia.elapsed() > TransferPolicy::kStallMs &&
                        updateTimer.elapsed() > TransferPolicy::kStallMs;
    if (updateTimer.elapsed() <= period && !silent)
        return;
    // A failed refresh is tried again after a second, or after the update period when that is shorter.
    if (updateFailed && updateRetryTimer.elapsed() < qMin(TransferPolicy::kRetrySpacingMs, period))
        return;
    if (parserUpdate({}, -1)) {
        updateTimer.start();
        updateFailed = false;
        updateFailures = 0;
        newPresentation = parser->takeNewPresentation() || newPresentation;
        return;
    }
    updateFailed = true;
    updateRetryTimer.start();
    // By the transfer rule: a refused manifest is asked for once, any other failure a bounded number of times.
    ++updateFailures;
    if (TransferPolicy::isRefusal(parser->lastStatus()) || updateFailures >= TransferPolicy::kRequestAttempts) {
        KLOG(Error, Injector) << "the manifest is not asked for again after" << updateFailures
                              << (updateFailures == 1 ? "try:" : "tries:") << qPrintable(parser->lastFailure());
        manifestGone = true;
        manifestFailure = parser->lastFailure();
    }
}

QList<TrackInfo> InjectorDASHPrivate::parserTracks() const {
    return parser ? parser->tracks() : QList<TrackInfo>();
}

bool InjectorDASHPrivate::parserAtLastPeriod() const {
    return !parser || parser->atLastPeriod();
}

bool InjectorDASHPrivate::parserIsDynamic() const {
    return parser && parser->minUpdatePeriod() > 0;
}

// ---- demuxer

bool InjectorDASHPrivate::initDemuxer(double start) {
    demuxer = std::make_unique<Mp4PESDemuxer>(parser.get());
    demuxer->setTermPipe(termination.fd());
    demuxer->setCredentialsHandler(credentialsHandler);
    // The controller judges the representation by its segments, each measured on its own, as HLS chunks are.
    demuxer->setVideoSegmentRateHandler([this](qint64 rate) {
        if (qac)
            qac->setLastNetworkDownloadBitrate(int(qBound<qint64>(0, rate, INT32_MAX)));
    });
    // With the pause-live hint the start is a time of the clock: on the presentation's line it is earlier.
    const double periodStart = pauseLiveHint ? double(catchupShiftMs()) : double(parser->startTimePeriod());
    return demuxer->open(videoPid, audioPid, qMax(0.0, start * 1000.0 - periodStart));
}

int InjectorDASHPrivate::demuxerRead(char* buffer, int capacity, int* pid) {
    return demuxer ? demuxer->read(buffer, capacity, pid) : -1;
}

bool InjectorDASHPrivate::demuxerAtEnd() const {
    return !demuxer || demuxer->atEnd();
}

double InjectorDASHPrivate::demuxerBufferDuration(qint64 pts) const {
    return demuxer && pts >= 0 ? demuxer->bufferDuration(quint64(pts)) : 0.0;
}

qint64 InjectorDASHPrivate::clockOfPositionsMs(int pid) {
    if (!parserIsDynamic())
        return 0;
    const libdash::framework::input::DASHReceiver* receiver = parser->getReceiver(pid);
    if (receiver && receiver->PositionsAreOnTheClock())
        return parser->getPresentationOffsetMsec(pid);
    // With the pause-live hint the tracks are positioned without the period's start (the catch-up window's
    // presentation has it at 0 where its numbers are the clock's).
    return parser->startTimeMPD() + (pauseLiveHint ? parser->startTimePeriod() : 0);
}

qint64 InjectorDASHPrivate::catchupShiftMs() {
    if (!parser)
        return 0;
    const int pid = videoPid != TrackInfo::NoPid ? videoPid : audioPid;
    return clockOfPositionsMs(pid) - parser->getPresentationOffsetMsec(videoPid);
}

bool InjectorDASHPrivate::choosePeriodFor(double seconds) {
    if (!demuxer || !parser)
        return false;
    const dash::mpd::IPeriod* before = parser->currentPeriod();
    if (pauseLiveHint) {
        const qint64 ms = qint64(seconds * 1000.0);
        if (!parser->hasPeriod(ms)) {
            KLOG(Info, Injector) << "parser does not contain requested time" << fixed(seconds);
            presentationUrl = InjectorDASH::makeCatchupUrl(presentationUrl, qint64(seconds), windowLength);
            parserUpdate(presentationUrl, ms);
            return true;
        }
        KLOG(Info, Injector) << "parser already contains requested time" << fixed(seconds);
        parser->setPeriodForPosition(ms);
    } else {
        // The period that holds the position, also without the pause-live hint.
        parser->setPeriodForPosition(parser->startTimeMPD() + qint64(seconds * 1000.0));
    }
    return parser->currentPeriod() != before;
}

void InjectorDASHPrivate::positionDemuxer(double seconds, bool flush) {
    if (!demuxer)
        return;
    if (flush)
        demuxer->flushTracks();
    const double periodStart = !parser         ? 0.0
                               : pauseLiveHint ? double(catchupShiftMs()) / 1000.0
                                               : double(parser->startTimePeriod()) / 1000.0;
    demuxer->setPosition(qMax(0.0, seconds - periodStart), true);
}

void InjectorDASHPrivate::setEndFailure(const QString& why) {
    std::lock_guard<std::mutex> lock(endFailureMutex);
    endFailureText = why;
}

bool InjectorDASHPrivate::checkEndOfMedia() {
    if (!demuxerAtEnd())
        return false;
    if (endOfMediaReported)
        return true;
    if (!parserAtLastPeriod())
        return false; // the owner goes on into the next period
    if (parserIsDynamic())
        return false;
    if (!pauseLiveHint || !parser)
        return true;
    const qint64 start = parser->startTimeMPD() / 1000;
    const double presentation = parser->duration();
    const qint64 advance = presentation > 0 ? qint64(presentation / 2) : windowLength / 2;
    presentationUrl = InjectorDASH::makeCatchupUrl(presentationUrl, start + advance, windowLength);
    if (!parserUpdate(presentationUrl, -1))
        return true;
    if (demuxer)
        demuxer->flushTracks();
    return false;
}

// ---- the thread

void InjectorDASH::publish() {
    InjectorDASHPrivate& d = dd();
    if (d.holdPublished)
        return;
    DashPublished p;
    p.hasDemuxer = d.demuxer != nullptr;
    if (d.demuxer) {
        p.hasFirstPts = d.demuxer->hasFirstPts();
        p.startPts = d.demuxer->startPosition();
        p.lastPts = d.demuxer->lastPTS();
    }
    if (d.parser) {
        p.presentationOffsetMs = d.parser->getPresentationOffsetMsec(currentVideoPid());
        p.dynamic = d.parser->minUpdatePeriod() > 0;
        p.clockMs = d.clockOfPositionsMs(currentVideoPid() != TrackInfo::NoPid ? currentVideoPid() : currentAudioPid());
        p.segmentStartMs =
            (d.pauseLiveHint ? 0 : d.parser->startTimePeriod()) + (d.demuxer ? d.demuxer->startTimeSegment() : 0);
    }
    std::lock_guard<std::mutex> lock(d.publishedMutex);
    p.videoBandwidths = d.published.videoBandwidths;
    d.published = p;
}

void InjectorDASH::reportDecoderBuffer(SwitchReason reason) {
    if (reason == SwitchReason_DecoderBufferEmpty)
        dd().waitingForData = true;
}

void InjectorDASH::startPlayer() {
    KLOG(Info, Injector) << "Waiting for companions initialization..";
    emitAboutToStart();
    waitForLoopStart();
}

unsigned char* InjectorDASH::prepareBuffers(int size) {
    InjectorDASHPrivate& d = dd();
    KLOG(Info, Injector) << "buffer size" << size;
    d.rawBuffer.assign(std::size_t(size), 0);
    d.rawFill = 0;
    return reinterpret_cast<unsigned char*>(d.rawBuffer.data());
}

bool InjectorDASH::startUp() {
    InjectorDASHPrivate& d = dd();
    KLOG(Info, Injector) << "DASH Injecting thread has been started";
    double start = d.startOffset;
    const bool loaded = d.initParser(start);
    emit durationUpdated();
    if (!loaded) {
        KLOG(Error, Injector) << "Failed to load the MPD from" << d.presentationUrl;
        return false;
    }
    if (d.pauseLiveHint && !d.parserIsDynamic() && d.parser->startTimeMPD() <= 0) {
        // A presentation on demand has no place on the clock for a catch-up window: the hint leaves it alone, and
        // its positions are its own time from its start.
        KLOG(Info, Injector) << "the presentation is on demand: played without the pause-live hint";
        {
            std::lock_guard<std::mutex> commands(d.commandMutex);
            std::lock_guard<std::mutex> published(d.publishedMutex);
            d.pauseLiveHint = false;
        }
        start = d.offset;
    }
    if (!d.pauseLiveHint && start > 0)
        d.parser->setPeriodForPosition(d.parser->startTimeMPD() + qint64(start * 1000.0));
    prepareBuffers(kRawBufferBytes);
    findStreams();
    KLOG(Info, Injector) << "Find streams. Video Pid:" << currentVideoPid() << "Audio Pid:" << currentAudioPid();
    if (!d.pauseLiveHint) {
        d.parser->getReceiver(currentVideoPid());
        const qint64 offset = d.parser->getPresentationOffsetMsec(currentVideoPid());
        KLOG(Info, Injector) << "parser pr. offset for pid" << currentVideoPid() << "is" << offset;
        start += double(offset / 1000); // NOLINT(bugprone-integer-division): whole seconds, truncated
    } else if (d.parser->minUpdatePeriod() > 0) {
        start = qMin(start, double(QDateTime::currentMSecsSinceEpoch() - 2 * d.parser->minUpdatePeriod()) / 1000.0);
    }
    KLOG(Info, Injector) << "Setting initial position:" << fixed(start);
    // A representation whose server refuses it, or whose initialization segment cannot be read, gives way to another
    // of its kind.
    while (!d.initDemuxer(start)) {
        const int refused = d.demuxer->refusedPid();
        const int damaged = d.demuxer->damagedPid();
        if (refused == Mp4PESDemuxer::NoPid && damaged != Mp4PESDemuxer::NoPid) {
            const quint16 next = alternativeTo(quint16(damaged));
            if (next != TrackInfo::NoPid) {
                KLOG(Warning, Injector) << "representation" << damaged << "cannot be read ("
                                        << qPrintable(d.demuxer->damage()) << "): starting with" << next;
                d.refusedPids.insert(quint16(damaged));
                takeTrack(next);
                continue;
            }
            // None other of its kind: what the other kind shows is played alone.
            if (dropDamagedKind(damaged))
                continue;
            KLOG(Error, Injector) << "nothing of" << d.presentationUrl
                                  << "can be played:" << qPrintable(d.demuxer->damage());
            return false;
        }
        const quint16 next = refused == Mp4PESDemuxer::NoPid ? TrackInfo::NoPid : alternativeTo(quint16(refused));
        if (next == TrackInfo::NoPid) {
            const QString refusal = refused == Mp4PESDemuxer::NoPid
                                        ? QString()
                                        : QStringLiteral("; the last refusal: ") + d.demuxer->lastRefusal();
            KLOG(Error, Injector) << "Failed to initialize demuxer for url:" << d.presentationUrl
                                  << qPrintable(refusal);
            return false;
        }
        KLOG(Warning, Injector) << "representation" << refused << "was refused ("
                                << qPrintable(d.demuxer->lastRefusal()) << "): starting with" << next;
        d.refusedPids.insert(quint16(refused));
        takeTrack(next);
    }
    tellAlternatives();
    initQAController();
    publish();
    return true;
}

void* InjectorDASH::thread_body() {
    InjectorDASHPrivate& d = dd();
    // The key requests of protected tracks, made on this thread, end with this injector's stop.
    const Widevine::AbortScope keyRequests(&d.keyRequestsStop);
    if (!startUp()) {
        if (!stopRequested()) {
            setState(Idle);
            emit failedToStart();
        }
        return nullptr;
    }
    KLOG(Info, Injector) << "Starting player.....";
    d.scale = 1.0;
    startPlayer();
    KLOG(Info, Injector) << "Starting player done";

    QElapsedTimer bandwidthTimer;
    bandwidthTimer.start();
    QElapsedTimer bufferFullTimer;
    bufferFullTimer.start();
    QElapsedTimer trickTimer;
    int pass = 0;
    while (!stopRequested()) {
        d.checkUpdateTimerElapsed();
        if (std::exchange(d.newPresentation, false))
            joinNewPresentation();
        reportBufferState(++pass);
        if (pass % 5 == 1) {
            InjectorHost* h = host();
            const double buffered = d.demuxerBufferDuration(h ? h->lastPts() : -1);
            if (buffered > kBufferFullSeconds && bufferFullTimer.elapsed() > kBufferFullReportMs && d.paused) {
                emit bufferIsFull();
                bufferFullTimer.restart();
            }
            // All that a live manifest lists read is no full buffer: what comes next is not listed yet.
            const bool allThereIs = d.demuxerAtEnd() && !d.parserIsDynamic();
            if (d.waitingForData && (buffered >= kResumeSeconds || allThereIs)) {
                KLOG(Info, Injector) << fixed(buffered) << "s read ahead after the decoders ran dry: playback resumes";
                d.waitingForData = false;
                emit bufferIsFull();
            }
        }
        if (scaleType(d.scale) == 2 && !d.paused && bandwidthTimer.elapsed() > kBandwidthCheckMs)
            checkRequestedBandwidthChange();
        applyTrackRequests();
        bool repositioned = false;
        {
            std::lock_guard<std::mutex> lock(d.commandMutex);
            repositioned = d.requestedPosition != kDashNotSet;
        }
        applyCommands();
        if (repositioned)
            bandwidthTimer.restart();
        if (pass % 5 == 1)
            tellAlternatives();

        // Trick play reads key frames at the pace the speed asks for; nothing is read while paused.
        if (scaleType(d.scale) == 1 && d.rawFill == 0) {
            const qint64 wait = d.demuxer ? d.demuxer->trickWaitTime(int(d.scale)) : 0;
            if (d.paused || (trickTimer.isValid() && trickTimer.elapsed() < wait)) {
                heldBackWait();
                continue;
            }
        }
        unsigned char* data = nullptr;
        int pid = -1;
        const int n = readRawData(&data, &pid);
        if (n > 0) {
            followPeriodClock();
            if (scaleType(d.scale) == 1 && pid == int(currentVideoPid()))
                trickTimer.start();
            if (!processRawData(data, unsigned(n), pid))
                heldBackWait();
            continue;
        }
        handleNoData();
        idleWait(kNoDataWaitMs);
    }
    KLOG(Info, Injector) << "DASH Injecting thread has been stopped ...";
    return nullptr;
}

void InjectorDASH::reportBufferState(int pass) {
    InjectorDASHPrivate& d = dd();
    if (pass % 5 != 1 || !d.qac)
        return;
    DownloadBufferState state;
    state.totalBytes = 100000;
    AbstractDecoderPipeline* video = videoPipeline();
    state.usedBytes = video ? qBound(0, video->bufferUsage(), 100) * 1000 : 0;
    state.freeBytes = state.totalBytes - state.usedBytes;
    InjectorHost* h = host();
    state.duration = d.demuxerBufferDuration(h ? h->lastPts() : -1);
    state.moreChunks = true;
    d.qac->setDownloadBufferState(state);
}

void InjectorDASH::applyTrackRequests() {
    InjectorDASHPrivate& d = dd();
    const quint16 audio = takePendingAudioPid();
    quint16 subtitles = TrackInfo::NoPid;
    quint16 previousAudio = TrackInfo::NoPid;
    quint16 previousSubtitles = TrackInfo::NoPid;
    {
        std::lock_guard<std::mutex> lock(d.trackMutex);
        subtitles = d.pendingSubtitlesPid;
        d.pendingSubtitlesPid = TrackInfo::NoPid;
        previousAudio = d.audioPid;
        previousSubtitles = d.subtitlesPid;
        if (audio != TrackInfo::NoPid)
            d.audioPid = audio;
        if (subtitles != TrackInfo::NoPid)
            d.subtitlesPid = subtitles == 0xFFFE ? TrackInfo::NoPid : subtitles;
    }
    if (audio == TrackInfo::NoPid && subtitles == TrackInfo::NoPid)
        return;
    if (audio != TrackInfo::NoPid && audio != previousAudio) {
        d.chosenAudioLanguage = audioTracks().value(audio).language;
        if (d.demuxer) {
            // The new audio starts where the picture is, on the stream's own clock.
            InjectorHost* h = host();
            const qint64 pts = h && h->lastPts() >= 0 ? h->lastPts() : d.demuxer->lastPTS();
            double ms = double(d.demuxer->startTimeSegment());
            if (d.demuxer->hasFirstPts())
                ms += double(qMax<qint64>(0, Timestamp33::difference(pts, d.demuxer->startPosition()))) / 90.0;
            d.demuxer->open(currentVideoPid(), audio, ms);
        }
        if (AbstractDecoderPipeline* pipeline = audioPipeline())
            pipeline->resetBuffer();
        // The player restarts the audio decoder for the new track and says with decodersReady() when its input is
        // attached again; until then nothing is written, as it would be lost.
        clearLoopStarted();
        emit audioTrackChanged(audio);
        initQAController();
        waitForLoopStart();
    }
    if (subtitles != TrackInfo::NoPid && currentSubtPid() != previousSubtitles)
        emit subtitlesTrackChanged(currentSubtPid());
}

void InjectorDASH::applyCommands() {
    InjectorDASHPrivate& d = dd();
    double position = kDashNotSet;
    double speed = kDashNotSet;
    double pauseRequest = kDashNotSet;
    {
        std::lock_guard<std::mutex> lock(d.commandMutex);
        std::swap(position, d.requestedPosition);
        std::swap(speed, d.requestedSpeed);
        std::swap(pauseRequest, d.pauseRequest);
        // A resume taken here always ends the pause, also when its speed is the one in force.
        if (pauseRequest == 0.0)
            d.paused = false;
    }
    if (speed != kDashNotSet && scaleType(speed) == scaleType(d.scale) && std::abs(speed - d.scale) < 1e-9)
        speed = kDashNotSet;
    if (speed != kDashNotSet && position == kDashNotSet && d.demuxer && !d.pauseLiveHint) {
        // What was read ahead at the old speed is not what the new one shows: the tracks go on from the picture
        // on screen, in the new mode.
        const InjectorHost* screen = host();
        const qint64 shown = screen ? screen->lastPts() : -1;
        if (shown >= 0) {
            const double reported = getPosition(shown);
            std::lock_guard<std::mutex> lock(d.publishedMutex);
            position = InjectorDASHPrivate::requestFor(reported, d.published);
        }
    }
    const bool positionInNormalPlay = position != kDashNotSet && scaleType(d.scale) != 1;
    if (position != kDashNotSet) {
        KLOG(Info, Injector) << "applying new position:" << fixed(position);
        // A pending representation switch is completed by the demuxer's positioning; its trigger reports it.
        const DashStreams before = playedStreams();
        const bool periodChanged = d.choosePeriodFor(position);
        // Another period of the document: its PIDs name its own representations, chosen anew. A document loaded
        // again for the position keeps its tracks.
        const bool followed = periodChanged && !d.pauseLiveHint && followPeriod(before);
        d.positionDemuxer(position, periodChanged && !followed);
        d.displayedBitrate.clear(); // what was recorded is no longer on its way to the screen
        if (d.qac)
            d.qac->resetState();
    }
    if (speed != kDashNotSet) {
        KLOG(Alert, Injector) << "applying new scale:" << speed;
        d.scale = speed;
        d.paused = false;
        if (d.demuxer)
            d.demuxer->setTrickMode(int(speed));
    }
    if (positionInNormalPlay || speed != kDashNotSet) {
        clearLoopStarted();
        auto text = [](double value) { return value == kDashNotSet ? QStringLiteral("not changed") : fixed(value, 6); };
        KLOG(Info, Injector) << "emitting InjectorCommand_UpdateSource "
                             << "new position:" << text(position) << "new scale:" << text(speed) << "new pause:"
                             << (pauseRequest == kDashNotSet ? "\"not changed\""
                                 : pauseRequest == 0.0       ? "false"
                                                             : "true");
        emit commandFinished(InjectorCommand_UpdateSource);
        waitForLoopStart();
        KLOG(Info, Injector) << "InjectorCommand_UpdateSource processed";
        d.rawFill = 0;
    }
    if (position != kDashNotSet && d.demuxer) {
        KLOG(Info, Injector) << "startTimeUtcMsec IS SET TO >>> " << d.demuxer->startTimeSegment()
                             << (d.parser ? d.parser->startTimeMPD() : 0) << "+"
                             << (d.parser ? d.parser->startTimePeriod() : 0);
        d.demuxer->resetStartPosition();
        d.clockBeforePeriod = -1; // the positioning restarted the decoders
        d.holdPublished = false;
        d.endOfMediaReported = false;
        d.setEndFailure({});
        d.sinceMedia.invalidate();
    }
    if (position != kDashNotSet || speed != kDashNotSet)
        publish();
}

int InjectorDASH::readRawData(unsigned char** data, int* pid) {
    InjectorDASHPrivate& d = dd();
    *data = reinterpret_cast<unsigned char*>(d.rawBuffer.data());
    if (d.rawFill != 0) {
        *pid = d.rawPid;
        return d.rawFill;
    }
    int n = d.demuxerRead(d.rawBuffer.data(), int(d.rawBuffer.size()), pid);
    const int required = d.demuxer ? d.demuxer->requiredBufferSize() : 0;
    if (n == 0 && required > int(d.rawBuffer.size())) {
        // A sample larger than the buffer (lossless pictures, say) waits in the demuxer: the buffer grows to hold
        // it, and the same read takes it.
        prepareBuffers(required);
        *data = reinterpret_cast<unsigned char*>(d.rawBuffer.data());
        n = d.demuxerRead(d.rawBuffer.data(), int(d.rawBuffer.size()), pid);
    }
    d.rawFill = qMax(0, n);
    d.rawPid = *pid;
    if (n > 0)
        d.sinceMedia.start();
    if (n > 0) {
        countInputBytes(n);
        publish();
    }
    return n;
}

int InjectorDASH::processRawData(unsigned char* data, unsigned int length, int pid) {
    InjectorDASHPrivate& d = dd();
    if (length == 0)
        return 0;
    BinaryBlock block;
    block.data = data;
    block.size = length;
    const bool trick = scaleType(d.scale) == 1;
    AbstractDecoderPipeline* pipeline = nullptr;
    if (pid == int(currentAudioPid()) && !trick)
        pipeline = audioPipeline();
    else if (pid == int(currentVideoPid()))
        pipeline = videoPipeline();
    else {
        d.rawFill = 0; // audio in trick play, subtitles and anything else: dropped
        return 1;
    }
    if (pipeline && pipeline->isBufferFull(int(length) - 1))
        return 0;
    if (pid == int(currentVideoPid())) {
        injectVideoDataBlocks(&block, 1);
        Ts::PesHeader header;
        if (Ts::parsePesHeader(data, length, header) && header.pts != Ts::kNoTimestamp) {
            InjectorHost* h = host();
            d.displayedBitrate.update(header.pts, pid, videoTracks().value(quint16(pid)).bitrate + d.audioBitrate(),
                                      h ? h->lastPts() : -1);
        }
    } else {
        injectAudioDataBlocks(&block, 1);
    }
    d.rawFill = 0;
    return 1;
}

bool InjectorDASH::stoppedLive() {
    InjectorDASHPrivate& d = dd();
    if (!d.parserIsDynamic() || d.failureReported || d.paused) {
        d.sinceMedia.invalidate();
        return false;
    }
    if (d.demuxer && d.demuxer->lostForGood()) {
        // No segment will come of a live presentation whose server has gone: the play ends here, with the reason.
        KLOG(Error, Injector) << qPrintable(
            TransferPolicy::endFailure(d.presentationUrl.toString(), true, true, d.demuxer->lastRefusal()));
        d.failureReported = true;
        emit connectionTerminated();
        return true;
    }
    if (d.manifestGone && d.demuxerAtEnd()) {
        // What the manifest listed has been read, and it is not asked for again: nothing more can come.
        KLOG(Error, Injector) << "the live presentation has played what its manifest listed, and the manifest is"
                              << "not had:" << qPrintable(d.manifestFailure);
        d.failureReported = true;
        emit connectionTerminated();
        return true;
    }
    if (!d.sinceMedia.isValid()) {
        d.sinceMedia.start();
        return false;
    }
    if (d.sinceMedia.elapsed() < TransferPolicy::liveSilenceLimitMs(0)) // segments of any length: the least
        return false;
    const QString refusal = d.demuxer ? d.demuxer->lastRefusal() : QString();
    const QString why = d.updateFailed ? QStringLiteral("its manifest cannot be refreshed")
                        : !refusal.isEmpty()
                            ? QStringLiteral("the segments it names are not served; the last: ") + refusal
                            : QStringLiteral("its manifest lists nothing new");
    KLOG(Error, Injector) << "the live presentation stopped: no new media for" << d.sinceMedia.elapsed() / 1000 << "s;"
                          << qPrintable(why);
    d.failureReported = true;
    emit connectionTerminated();
    return true;
}

bool InjectorDASH::endsWithoutItsMedia() {
    InjectorDASHPrivate& d = dd();
    if (d.failureReported)
        return true;
    if (!d.demuxer || d.scale <= 0) {
        d.setEndFailure({}); // the start a rewind reaches is no end of the media
        return false;
    }
    // Segments lost on the way are passed over; an end that lost everything, or the last segments, is no end of the
    // media.
    const bool anythingCame = d.demuxer->hasFirstPts();
    const bool endsPassedOver = d.demuxer->endsPassedOver();
    const QString lost = !anythingCame || endsPassedOver ? d.demuxer->lastRefusal() : QString();
    const QString why = TransferPolicy::endFailure(d.presentationUrl.toString(), anythingCame, endsPassedOver, lost);
    d.setEndFailure(why);
    if (why.isEmpty())
        return false;
    KLOG(Error, Injector) << qPrintable(why);
    if (anythingCame)
        return false; // what came is shown first
    d.failureReported = true;
    emit connectionTerminated();
    return true;
}

void InjectorDASH::heldBackWait() {
    QElapsedTimer held;
    held.start();
    idleWait(kFullPipelineWaitMs);
    if (Mp4PESDemuxer* demuxer = dd().demuxer.get())
        demuxer->noteHeldBack(held.nsecsElapsed());
}

void InjectorDASH::handleNoData() {
    InjectorDASHPrivate& d = dd();
    // Every request of the player clears the report: an end still there is reported again.
    if (d.endOfMediaFlagCleared.exchange(false))
        d.endOfMediaReported = false;
    if (d.demuxer && d.demuxer->hasFailed() && d.demuxer->failure() == Mp4PESDemuxer::Failure::Refused &&
        !d.failureReported && carryOnAfterRefusal())
        return;
    if (d.demuxer && d.demuxer->hasFailed()) {
        if (!d.failureReported) {
            // The line names the refusal behind the failure: of a segment, or of the keys.
            QString refusal;
            const QString keys = Widevine::instance()->keyFailure();
            if (d.demuxer->failure() == Mp4PESDemuxer::Failure::Refused)
                refusal = QStringLiteral("; the last refusal: ") + d.demuxer->lastRefusal();
            else if (d.demuxer->failure() == Mp4PESDemuxer::Failure::Protection && !keys.isEmpty())
                refusal = QStringLiteral("; ") + keys;
            const QString why = QString::fromLatin1(failureText(d.demuxer->failure())) + refusal;
            KLOG(Error, Injector) << "the presentation cannot go on:" << qPrintable(why);
            d.failureReported = true;
            emit connectionTerminated();
        }
        return;
    }
    if (stoppedLive())
        return;
    if (d.demuxerAtEnd() && !d.endOfMediaReported && !d.parserAtLastPeriod()) {
        if (!d.failureReported)
            enterNextPeriod();
        publish();
        return;
    }
    const bool ended = d.checkEndOfMedia();
    if (ended && !d.endOfMediaReported) {
        if (endsWithoutItsMedia())
            return;
        d.endOfMediaReported = true;
        emit endOfMediaReached(sessionId(), true);
    } else if (!ended && d.endOfMediaReported) {
        d.endOfMediaReported = false;
        d.setEndFailure({});
        emit endOfMediaReached(sessionId(), false);
    }
    publish();
}

} // namespace Kestrel
