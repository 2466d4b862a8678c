#include "hls/injectorhls_p.h"

#include "core/log.h"
#include "injectors/injectorhost.h"
#include "sources/curlsource.h"

#include <kestrel/settings.h>

#include <QDateTime>
#include <QUrlQuery>

#include <fcntl.h>
#include <unistd.h>

namespace Kestrel {

namespace {

constexpr int kDefaultWindowSeconds = 600;
constexpr int kAuthWaitMs = 1000;
/// Bytes injected after the player began to wait for data that let it go on (a little over 800 KiB).
constexpr int kResumeBytes = 819201;
// A paused picture this far before the oldest segment listed has left the window (a picture's time and the sum of
// the segments' lengths before it differ by rounding).
constexpr double kWindowSlackSeconds = 0.1;
// Where a resume that the window left behind goes on, in segments past the oldest one's start: inside the window
// still when it has slid on by one while the play gets there.
constexpr double kResumeIntoTheWindowSegments = 1.5;

double nowSeconds() {
    return QDateTime::currentMSecsSinceEpoch() / 1000.0;
}

} // namespace

InjectorHLSPrivate::InjectorHLSPrivate(InjectorHLS& injector)
    : InjectorTransportStreamPrivate(injector)
    , q(injector)
    , userAgent(Settings::instance()->defaultUserAgent()) {
    windowLength = Settings::instance()->value(QStringLiteral("hls.window.length_sec")).toInt();
    if (windowLength < 1)
        windowLength = kDefaultWindowSeconds;
    KLOG(Info, Injector) << "using" << windowLength << "s window length for HLS playlists";
    qac = std::make_unique<QualityAdaptationController>(QStringLiteral("conservative"));
    qac->setSwitchStrategy(Settings::instance()->value(QStringLiteral("injector.hls.switch_strategy")).toString());
}

InjectorHLSPrivate::~InjectorHLSPrivate() = default;

void InjectorHLSPrivate::resetStream() {
    if (buffer)
        buffer->clear();
    bytesWritten = 0;
    bytesReleased = 0;
    bytesSinceSwitchCheck = 0;
    pendingEvents.clear();
    {
        std::lock_guard<std::mutex> lock(commandMutex);
        pendingSeek = kNone;
        pendingScale = kNone;
        pendingScalePosition = kNone;
    }
    flushRequested = false;
    resetPositionRequested = false;
    injectionBlocked = false;
    repositioned = false;
    catchupMode = 0;
    forcedDuration = 0;
    utcStart = 0;
    playlistIndex = -1;
    playlistUrl = QUrl();
    endOfMediaReached = false;
    setEndFailure({});
    keyFailureReported = false;
    lossReported = false;
    nothingPlayableReported = false;
    streamStartTime = 0;
    undatedLiveOffset = 0;
    displayedBitrate.clear();
    positions.reset(0);
    restartAfterChunkPending = false;
    discontinuityPtsBefore = -1;
    discontinuityPtsAfter = -1;
    discontinuityTime = -1;
    switchPlaylistIndex = -1;
    switchPts.clear();
    switchTarget = -1;
    switchWaitStart = 0;
    switchCheckRequested = false;
    sourceHasData = true;
    refusedVariants.clear();
    liveDry.invalidate();
    bytesSinceResume = 0;
    waitingForData = false;
    paused = false;
    resumeTarget = kNone;
    resumeSeekApplied = false;
    resumedElsewhere = false;
    started = false;
    clearPtsLimits();
}

InjectorHLS::InjectorHLS(QIODevice* device, QObject* parent)
    : InjectorTransportStream(*new InjectorHLSPrivate(*this), parent) {
    setObjectName(QStringLiteral("HLS transport stream injector"));
    hd().probeDevice.reset(device);
}

InjectorHLS::~InjectorHLS() {
    stop();
}

InjectorHLSPrivate& InjectorHLS::hd() const {
    return static_cast<InjectorHLSPrivate&>(*d_ptr);
}

StreamSource InjectorHLS::testSource(const QUrl& url, const QString& mimeType, QIODevice** device,
                                     const QMap<QString, QString>& headers, const QString& user,
                                     const QString& password) {
    return probeStreamSource(url, mimeType, device, headers, user, password);
}

bool InjectorHLS::internalStart(const QUrl& url, double offset, quint16 audioPid, quint16 subtitlesPid) {
    InjectorHLSPrivate& d = hd();
    setState(Initializing);
    d.resetStream();
    d.url = url;
    d.sourceUrl = url;
    const QUrlQuery query(url);
    bool ok = false;
    const double queryOffset = query.queryItemValue(QStringLiteral("offset")).toDouble(&ok);
    if (ok && queryOffset != 0.0)
        offset = queryOffset;
    d.offset = offset;
    d.startOffset = offset;
    if (!qFuzzyCompare(offset + 1, 1) && offset < 0)
        d.catchupMode = 1;
    d.scale = 1.0;
    d.requestedScale = 1.0;
    d.duration = 0.0;
    const double duration = query.queryItemValue(QStringLiteral("duration")).toDouble(&ok);
    if (ok && duration > 0)
        d.forcedDuration = duration;
    setPids(TrackInfo::NoPid, audioPid, subtitlesPid);

    // The termination pipe exists before the thread, so a stop right after the start cannot miss it.
    int fds[2] = {-1, -1};
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        KLOG(Warning, Injector) << "failed to create termination command pipe:"
                                << QString::fromLocal8Bit(strerror(errno));
        fds[0] = fds[1] = -1;
    }
    d.termRead.reset(fds[0]);
    d.termWrite.reset(fds[1]);
    return startThread();
}

bool InjectorHLS::internalStop() {
    InjectorHLSPrivate& d = hd();
    if (d.termWrite.isValid()) {
        // One byte wakes the wait in progress; the closed write end keeps the read end readable for every later
        // wait, so nothing blocks the join.
        const char stop = 'T';
        [[maybe_unused]] const ssize_t written = ::write(d.termWrite.get(), &stop, 1);
        d.termWrite.reset();
    }
    d.stopFlag = true; // a credentials wait ends now, not at its deadline
    terminateThread();
    d.termRead.reset();
    d.url = QUrl();
    setPids(TrackInfo::NoPid, TrackInfo::NoPid, TrackInfo::NoPid);
    setState(Idle);
    return true;
}

bool InjectorHLS::updateSourceStream(double position, double newScale) {
    InjectorHLSPrivate& d = hd();
    std::lock_guard<std::mutex> deviceLock(d.deviceMutex);
    if (!d.device)
        return false;
    if (d.catchupMode == 1 && !isNone(position))
        position += nowSeconds();
    d.endOfMediaReached = false;
    if (isNone(newScale)) {
        if (d.paused) {
            KLOG(Debug, Injector) << "Flusing buffers";
            flushBuffers();
        }
        std::lock_guard<std::mutex> lock(d.commandMutex);
        d.pendingSeek = position;
        return true;
    }
    std::lock_guard<std::mutex> lock(d.commandMutex);
    if (d.paused && scaleType(d.scale) != scaleType(newScale)) {
        KLOG(Info, Injector) << "scale changed from" << double(d.scale) << "to" << newScale
                             << "while staying on pause, so flushing buffers is needed";
        flushBuffers();
    }
    if (newScale == scale() && !isNone(d.pendingScale)) {
        d.pendingScale = kNone;
        d.pendingScalePosition = kNone;
    } else {
        d.pendingScale = newScale;
        d.pendingScalePosition = position;
    }
    return false;
}

bool InjectorHLS::pause() {
    InjectorHLSPrivate& d = hd();
    if (d.paused)
        return true;
    emit commandFinished(InjectorCommand_Pause);
    {
        std::lock_guard<std::mutex> lock(d.deviceMutex);
        if (d.device && d.ringSize > 0) {
            const bool noRoom = d.ringFree < d.roomForNextChunk();
            const bool disabled = !d.downloadEnabled;
            if (noRoom || disabled) {
                KLOG(Info, Injector) << "emit bufferIsFull when trying to set pause. Have no space for next chunk:"
                                     << noRoom << ", disabled download by QAController:" << disabled;
                emit bufferIsFull();
            }
        }
    }
    d.paused = true;
    return true;
}

bool InjectorHLS::requestPosition(double seconds, double) {
    return updateSourceStream(seconds, kNone);
}

bool InjectorHLS::requestSpeed(double speed) {
    // Normal play pauses on its own; trick play pauses through the queue, where the device stops stepping.
    if (scaleIsZero(speed) && scaleType(hd().scale) != 1)
        return pause();
    // Normal speed out of a pause of normal play goes on where the play stands, as a resume does: the device never
    // left normal play, and a change of scale to the one it has would take it elsewhere.
    if (scaleType(speed) == 2 && hd().paused && scaleType(hd().scale) == 2)
        return requestResume();
    updateSourceStream(getPosition(host() ? host()->lastPts() : -1), speed);
    return true;
}

bool InjectorHLS::requestResume() {
    InjectorHLSPrivate& d = hd();
    if (!d.paused)
        return false;
    if (scaleType(d.scale) == 1) {
        updateSourceStream(getPosition(host() ? host()->lastPts() : -1), d.scale);
        return true;
    }
    const double target = resumeInsideTheWindow();
    if (!isNone(target)) {
        // The picture held is older than the oldest segment listed: the data after it is gone from the server, and
        // what the ring kept of it lies outside the window. The play goes on near the window's start, as a
        // positioning there does.
        KLOG(Info, Injector) << "the pause outlasted the live window: play goes on at" << target;
        d.resumeTarget = target;
        d.resumedElsewhere = true;
        updateSourceStream(target, kNone);
        d.paused = false;
        return true;
    }
    d.paused = false;
    emit commandFinished(InjectorCommand_Resume);
    return true;
}

double InjectorHLS::resumeInsideTheWindow() const {
    InjectorHLSPrivate& d = hd();
    if (scaleType(d.scale) != 2 || !host())
        return kNone;
    std::lock_guard<std::mutex> lock(d.deviceMutex);
    if (!d.device || !d.device->isLiveStream())
        return kNone;
    // The oldest segment's start, on the line the positions are told on.
    const double undated = d.undatedLiveOffset;
    const double oldest = playerPosition(d.device->startTime() + (undated != 0 ? d.device->slidTime() : 0.0));
    if (getPosition(host()->lastPts()) >= oldest - kWindowSlackSeconds)
        return kNone;
    return oldest + qMin(kResumeIntoTheWindowSegments * d.device->targetDuration(), d.device->duration());
}

bool InjectorHLS::takeResumedElsewhere() {
    return hd().resumedElsewhere.exchange(false);
}

void InjectorHLS::commandHandled(int command) {
    InjectorHLSPrivate& d = hd();
    // Only a repositioned device leaves data behind that must go; a plain resume keeps the ring.
    if (command == InjectorCommand_UpdateSource && d.repositioned) {
        flush();
        resetPosition();
    }
    InjectorTransportStream::commandHandled(command);
    unblockInjection();
}

void InjectorHLS::chunkHandled() {
    InjectorTransportStream::chunkHandled(); // a restart for a clock that jumped with no tag to say so
    // The decoders restarted for a discontinuity and showed everything before it: the next picture matched is the
    // first after it.
    const double time = hd().discontinuityTime.exchange(-1);
    if (time >= 0)
        hd().positions.append(time);
    unblockInjection();
}

double InjectorHLS::playbackPosition(qint64 lastPts) const {
    return getPosition(lastPts);
}

double InjectorHLS::scale() const {
    return hd().paused ? 0.0 : double(hd().scale);
}

bool InjectorHLS::isSameStream(const QUrl&) const {
    return false;
}

QUrl InjectorHLS::url() const {
    return hd().sourceUrl;
}

bool InjectorHLS::isRealTimeStream() const {
    return false;
}

bool InjectorHLS::isStreamed() const {
    return true;
}

bool InjectorHLS::isLiveStreamed() const {
    return streamSource() == StreamSource_LiveHls;
}

bool InjectorHLS::durationDetected() const {
    return duration() > 0;
}

bool InjectorHLS::canSetPosition() const {
    return true;
}

bool InjectorHLS::sourceHasData() const {
    return hd().sourceHasData;
}

void InjectorHLSPrivate::setEndFailure(const QString& why) {
    std::lock_guard<std::mutex> lock(endFailureMutex);
    endFailureText = why;
}

QString InjectorHLS::endFailure() const {
    const InjectorHLSPrivate& d = hd();
    std::lock_guard<std::mutex> lock(d.endFailureMutex);
    return d.endFailureText;
}

double InjectorHLS::startTime() const {
    return hd().utcStart;
}

double InjectorHLS::scaleBeforePause() const {
    return hd().scaleBeforePause;
}

QPair<QDateTime, QDateTime> InjectorHLS::availableInterval() const {
    InjectorHLSPrivate& d = hd();
    std::lock_guard<std::mutex> lock(d.deviceMutex);
    return qMakePair(QDateTime(), d.device ? d.device->maxAvailableTime() : QDateTime());
}

int InjectorHLS::storedData() const {
    return hd().waitingForData ? hd().bytesSinceResume.load() : hd().bytesSinceSwitchCheck.load();
}

double InjectorHLS::requestedScale() const {
    std::lock_guard<std::mutex> lock(hd().commandMutex);
    return hd().pendingScale;
}

bool InjectorHLS::scaleIsProcessing() const {
    return !isNone(requestedScale());
}

void InjectorHLS::setSwitchIFrameMode(bool on) {
    hd().switchIFrameMode = on;
}

void InjectorHLS::gotVideoframe() {
    hd().gotVideoFrame = true;
}

void InjectorHLS::emitGotData(int bytes) {
    InjectorHLSPrivate& d = hd();
    if (!d.waitingForData)
        return;
    const int sum = d.bytesSinceResume += bytes;
    if (sum < kResumeBytes)
        return;
    KLOG(Debug, Injector) << sum << "bytes got. emitting bufferIsFull -> resume playback  !!&&&&!!!";
    emit bufferIsFull();
    d.bytesSinceResume = 0;
    d.waitingForData = false;
}

QUrl InjectorHLS::getUrl(double from, double duration, LoadPlaylistReason reason) const {
    return catchupPlaylistUrl(hd().playlistUrl, from, duration, reason);
}

double InjectorHLS::getPosition(qint64 pts) const {
    InjectorHLSPrivate& d = hd();
    const qint64 first = firstVideoPts();
    bool matchable = pts != -1 && first != -1;
    if (matchable && !d.positions.positionValid() && pts != first && scaleType(d.scale) == 1) {
        const qint64 newest = lastVideoPts();
        matchable = d.scale > 0 ? Ts::pts_is_in_range(first, newest, pts) : Ts::pts_is_in_range(newest, first, pts);
    }
    bool hasRanges = false;
    const double time =
        d.positions.timeOf(pts, matchable, d.scale >= 0.001, &hasRanges, scaleType(d.scale) == 2 ? first : -1);
    if (!hasRanges) {
        KLOG(Debug, Injector) << "Ivalid PTS. No ranges. Return zero position!";
        return 0.0;
    }
    const double held = d.resumeTarget;
    if (!isNone(held))
        return held;
    const double position = playerPosition(time);
    if (d.undatedLiveOffset != 0 || d.catchupMode != 1)
        return position;
    if (matchable && position > 0)
        KLOG(Info, Injector) << "injector's position is" << position << "s more than current time. Playlist start time:"
                             << QDateTime::fromMSecsSinceEpoch(qint64(time * 1000)).toString("hh:mm:ss")
                             << "displayed PTS:" << pts;
    return position;
}

double InjectorHLS::playerPosition(double time) const {
    InjectorHLSPrivate& d = hd();
    // A live list without dates is on the clock as of its opening: its positions too are seconds before the present.
    const double undated = d.undatedLiveOffset;
    if (undated != 0)
        return time + undated - nowSeconds();
    if (d.catchupMode != 1)
        return time - d.streamStartTime;
    return time - nowSeconds();
}

void InjectorHLS::resetPosition() {
    // The device's position is taken by the injecting thread, which also ends a switch in progress.
    hd().resetPositionRequested = true;
    wakeInjection();
}

void InjectorHLS::flush() {
    InjectorHLSPrivate& d = hd();
    d.displayedBitrate.clear();
    d.flushRequested = true;
    flushBuffers();
    wakeInjection();
}

bool InjectorHLS::acquireStreamStatistics(StreamStatistics* statistics) const {
    InjectorHLSPrivate& d = hd();
    std::lock_guard<std::mutex> lock(d.deviceMutex);
    const bool ok = InjectorTransportStream::acquireStreamStatistics(statistics);
    if (!ok || !d.device)
        return ok;
    // The segment file names the variant it downloads, which runs ahead of the screen by what the ring holds: the
    // variant on screen, once known, has the last word. The picture is the one shown now, which may have moved on to
    // another variant since the injecting thread last looked.
    d.device->acquireStreamStatistics(statistics);
    const int shown = d.displayedBitrate.shownBandwidth(host() ? host()->lastPts() : -1);
    if (shown > 0)
        statistics->streamBitrate = shown;
    statistics->bufferDuration = d.bufferDurationSeconds;
    if (d.collection)
        statistics->availableBitrates = d.collection->availableBitrates();
    return ok;
}

void InjectorHLS::videoPtsUpdated(qint64 pts) {
    InjectorHLSPrivate& d = hd();
    if (!d.device)
        return;
    tellShownBandwidth(d.displayedBitrate.update(pts, d.device->getMediaSequence(), d.injectedBandwidth,
                                                 host() ? host()->lastPts() : -1));
}

void InjectorHLS::followShownPicture() {
    InjectorHLSPrivate& d = hd();
    if (host())
        tellShownBandwidth(d.displayedBitrate.advance(host()->lastPts()));
}

void InjectorHLS::tellShownBandwidth(const std::optional<DisplayedBitrate::Change>& change) {
    if (change)
        emit streamEvent(StreamEvent(StreamEvent::BandwidthChanged, url(), sessionId(),
                                     QList<QVariant>{change->oldBandwidth, change->newBandwidth}));
}

void InjectorHLS::playerDecodersReinit() {
    KLOG(Info, Injector) << "Decoders reinit is disabled for injectorHLS";
}

void InjectorHLS::reportDecoderBuffer(SwitchReason reason) {
    InjectorHLSPrivate& d = hd();
    switch (reason) {
    case SwitchReason_DecoderBufferEmpty:
    case SwitchReason_4:
        d.waitingForData = true;
        d.bytesSinceResume = 0;
        if (d.restartAfterChunkPending.exchange(false)) {
            emit restartAfterChunk(sessionId(), true);
            unblockUnlessHandled();
        }
        break;
    case SwitchReason_VideoBufferHigh:
    case SwitchReason_6:
        d.switchCheckRequested = true;
        break;
    default:
        break;
    }
}

bool InjectorHLS::limitAdaptiveStreamingBitrates(int minimum, int maximum) {
    InjectorHLSPrivate& d = hd();
    std::lock_guard<std::mutex> lock(d.limitsMutex);
    d.minBitrate = minimum;
    d.maxBitrate = maximum;
    d.limitsChanged = true; // the injecting thread hands them to the controller
    return true;
}

void InjectorHLS::setAuthData(QAuthenticator* authenticator) {
    hd().credentials.set(authenticator);
}

void InjectorHLS::onAuthRequired(CurlSource* source) {
    if (!source) {
        KLOG(Debug, Injector) << "No CurlSource provided";
        return;
    }
    hd().credentials.answer(
        source, [this, source] { return askForCredentials(source->url()); }, [this] { return stopRequested(); },
        kAuthWaitMs);
}

} // namespace Kestrel
