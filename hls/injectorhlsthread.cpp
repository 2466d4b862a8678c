#include "hls/injectorhls_p.h"

#include "core/log.h"
#include "hls/hlsbufferlevel.h"
#include "hls/hlsplaylist.h"
#include "injectors/injectorhost.h"
#include "injectors/ts/tspacket.h"
#include "injectors/tsspan.h"
#include "sources/curlsource.h"
#include "sources/transferpolicy.h"

#include <kestrel/settings.h>

#include <QDateTime>
#include <QElapsedTimer>
#include <QUrlQuery>

#include <algorithm>

namespace Kestrel {

namespace {

constexpr int kIdleMs = 50;
constexpr int kCatchupRetryMs = 1050;
constexpr int kMaxHandOutBytes = 32768;
constexpr int kWaitForDataMs = 2000;
// A live window told anew when it changed by more than this: the segments' lengths are rounded in the list.
constexpr double kWindowChangeSeconds = 0.05;
constexpr int kPacket = int(Ts::kPacketSize);
/// How much of a list's first chunk is read for the programme a play from its start chooses: as many packets as a
/// play waits for pictures before it settles for sound alone.
constexpr int kProgramChoiceBytes = 4096 * kPacket;
/// How often the head read looks whether the choice is made: a PAT and a picture's first packet come in far less.
constexpr int kProgramChoiceStepBytes = 64 * kPacket;

double nowSeconds() {
    return QDateTime::currentMSecsSinceEpoch() / 1000.0;
}

/// At most one line a second for each caller.
bool oncePerSecond(std::atomic<qint64>& last) {
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    qint64 previous = last;
    return now - previous >= 1000 && last.compare_exchange_strong(previous, now);
}

bool isGoodPacket(const unsigned char* p) {
    return p[0] == Ts::TS_FRAME_SYNC_BYTE && (!(p[3] & 0x20) || p[4] + 5 <= kPacket);
}

QString clockText(double secondsSinceEpoch) {
    return QDateTime::fromMSecsSinceEpoch(qint64(secondsSinceEpoch * 1000)).toString(QStringLiteral("hh:mm:ss"));
}

} // namespace

int InjectorHLSPrivate::roomForNextChunk() const {
    // A chunk's bytes taken as target duration x bandwidth x 8; far too much, so it mostly means half the ring.
    const qint64 needed = device ? qint64(device->targetDuration()) * device->bandwidth() * 8 : 0;
    return needed < 1 || needed > ringSize ? ringSize / 2 : int(needed);
}

float InjectorHLSPrivate::bufferDuration() const {
    HlsBufferLevel::Discontinuity applied{discontinuityPtsBefore, discontinuityPtsAfter};
    QList<HlsBufferLevel::Discontinuity> queued;
    for (const PendingEvent& event : pendingEvents.events()) {
        if (event.type == PendingEvent::Discontinuity)
            queued.append({event.ptsBefore, event.ptsAfter});
    }
    const qint64 newest = device ? device->lastPts(selectedVideoPid) : -1;
    const InjectorHost* player = q.host();
    return HlsBufferLevel::bufferedSeconds(player ? player->lastPts() : -1, restartAfterChunkPending, applied, queued,
                                           newest);
}

void InjectorHLSPrivate::updateBufferState() {
    DownloadBufferState state;
    if (buffer) {
        bufferDurationSeconds = bufferDuration();
        int available = 0;
        buffer->tail(&available);
        state.totalBytes = buffer->size();
        state.usedBytes = available;
        state.freeBytes = buffer->size() - available;
        state.duration = bufferDurationSeconds;
        state.moreChunks = device && !device->atLastChunk();
        ringFree = state.freeBytes;
    }
    qac->setDownloadBufferState(state);
    downloadEnabled = qac->downloadEnabled();
}

int InjectorHLS::calculateBufferSize() const {
    InjectorHLSPrivate& d = hd();
    if (!d.collection) {
        KLOG(Info, Injector) << "Playlist is not created";
        return -1;
    }
    const QList<int> rates = d.collection->availableBitrates();
    int targetDuration = 0;
    if (rates.size() == 1) {
        HlsPlaylist record;
        if (d.collection->getPlaylistInfo(&record, 0))
            targetDuration = record.targetDuration;
    }
    return HlsBufferLevel::bufferSize(Settings::instance()->value(QStringLiteral("injector.hls.buffer_bytes")).toInt(),
                                      rates, targetDuration);
}

void* InjectorHLS::thread_body() {
    InjectorHLSPrivate& d = hd();
    if (!openFirstPlaylist()) {
        teardown();
        if (!stopRequested())
            emit failedToStart();
        setState(Idle);
        return nullptr;
    }
    d.started = true;
    InjectorTransportStream::thread_body();
    KLOG(Debug, Injector) << "deleting playlist";
    teardown();
    KLOG(Debug, Injector) << "InjectorHLS thread gently terminated";
    return nullptr;
}

void InjectorHLS::teardown() {
    InjectorHLSPrivate& d = hd();
    std::unique_ptr<HlsCollection> collection;
    {
        std::lock_guard<std::mutex> lock(d.deviceMutex);
        d.device = nullptr;
        collection = std::move(d.collection);
    }
}

bool InjectorHLS::openFirstPlaylist() {
    InjectorHLSPrivate& d = hd();
    const QUrlQuery query(d.url);
    double offset = d.offset;
    // "utcstart" may carry decimals, as the catch-up requests write it.
    d.utcStart = query.queryItemValue(QStringLiteral("utcstart")).toDouble() + offset;
    QUrl url = d.url;
    if (d.catchupMode == 1 && offset < 0) {
        d.playlistUrl = d.url;
        QUrl first;
        if (offset < -60) {
            offset += nowSeconds();
            first = getUrl(offset, d.windowLength, LoadPlaylistReason_Seek);
        } else {
            first = getUrl(nowSeconds() - 60, d.windowLength, LoadPlaylistReason_Seek);
            offset += nowSeconds();
        }
        if (!first.isEmpty())
            url = first;
    }
    if (!createDevice(url, offset, false))
        return false;
    if (!d.buffer) {
        int size = calculateBufferSize();
        if (size < 0)
            size = HlsBufferLevel::kDefaultBytes;
        d.buffer = std::make_unique<CircularBuffer>(CircularBuffer::capacityFor(size));
        if (!d.buffer->isValid()) {
            KLOG(Error, Injector) << "cannot map a download ring of" << HumanReadableSize{size};
            d.buffer.reset();
            return false;
        }
        KLOG(Info, Injector) << "Final buffer size is" << (d.buffer->size() / 1024) << "kBytes";
    }
    d.ringSize = d.buffer->size();
    d.ringFree = d.buffer->size();
    d.positions.reset(d.offset);
    emit bitratesUpdated();
    d.streamSource = d.device->isLiveStream() ? StreamSource_LiveHls : StreamSource_Hls;
    return true;
}

bool InjectorHLS::createDevice(const QUrl& url, double offset, bool continuation) {
    InjectorHLSPrivate& d = hd();
    if (url.isEmpty())
        return false;
    if (offset < 0) {
        KLOG(Debug, Injector) << "negative offset is not supported now (!!!)";
        offset = 0;
    }
    auto collection = std::make_unique<HlsCollection>(reinterpret_cast<bool*>(&d.stopFlag), url, d.sourceUrl,
                                                      d.userAgent, d.switchIFrameMode);
    connect(collection.get(), &HlsCollection::authRequested, this, &InjectorHLS::onAuthRequired, Qt::DirectConnection);
    collection->setSessionId(sessionId());
    collection->setTermPipe(d.termRead.get());
    collection->setQualityController(d.qac.get());
    bool opened;
    if (!d.collection) {
        opened = collection->open(static_cast<UriSource*>(nullptr));
        d.probeDevice.reset(); // nothing reads the probe's device after the probe
    } else {
        opened = collection->open(d.collection.get());
    }
    if (!opened) {
        KLOG(Warning, Injector) << "InjectorHLS::createDevice: failed to open device for" << url;
        return false;
    }
    const int index = collection->selectInitialPlaylistIndex(d.playlistIndex);
    HlsFile* installed;
    double scale;
    {
        std::lock_guard<std::mutex> lock(d.deviceMutex);
        installed = d.device;
        scale = d.scale;
    }
    HlsFile* device = nullptr;
    if (scaleType(scale) == 2) {
        const QList<HlsFile*> files = collection->getPlaylists(index);
        device = files.isEmpty() ? nullptr : files.first();
    } else {
        device = collection->getIFrameList(index);
    }
    if (!device) {
        KLOG(Debug, Injector) << "no playlists found at" << url;
        return false;
    }
    const double start = device->startTime();
    const double end = device->endTime();
    if (offset < start) {
        if (d.catchupMode == 1) {
            KLOG(Debug, Injector) << "offset is less than device starttime!!!";
            offset = start;
        } else {
            offset += start;
        }
    }
    if (offset > end && !device->isLiveStream()) {
        KLOG(Debug, Injector) << "offset more than device end time!!!";
        offset = end;
    }
    KLOG(Debug, Injector) << "created device" << clockText(start) << "and set offset" << clockText(offset) << "to"
                          << QString::number(offset - start, 'f', 6);
    // The device takes time on its own playlist's line; the offset is absolute by now.
    const HlsFile::Position mode =
        device->isLiveStream() && !continuation ? HlsFile::ContainingLive : HlsFile::Containing;
    // A live play asked for no position starts at the live edge, the chunks the setting keeps back from the end.
    const bool atLiveEdge = mode == HlsFile::ContainingLive && d.catchupMode != 1 && qFuzzyIsNull(offset - start);
    double position = device->setPosition(atLiveEdge ? device->duration() : offset - start, mode);
    // Of several programmes, a play that starts inside an on-demand list plays the one a play from its start does,
    // not the one whose pictures come first in the chunk it starts in.
    if (!continuation && !installed && !device->isLiveStream() && scaleType(scale) == 2 && position > 0) {
        preferProgram(programAtListStart(device));
        position = device->setPosition(offset - start, mode);
    }
    if (scale > 0 && device->atEnd())
        return false;
    device->open(QIODevice::ReadOnly);
    {
        std::lock_guard<std::mutex> lock(d.deviceMutex);
        if (installed && d.device != installed)
            return true; // another opening won meanwhile
    }
    d.playlistUrl = collection->url();
    d.playlistIndex = index;
    std::unique_ptr<HlsCollection> previous;
    {
        std::lock_guard<std::mutex> lock(d.deviceMutex);
        d.device = nullptr;
        previous = std::move(d.collection);
        d.collection = std::move(collection);
        d.device = device;
    }
    previous.reset();
    d.injectedBandwidth = device->bandwidth();
    device->setScale(scale);
    d.duration = d.forcedDuration > 0 ? d.forcedDuration : device->duration();
    emit durationUpdated();
    d.collection->setActivePlaylist(d.playlistIndex, scaleType(scale) == 1);
    d.offset = position + device->startTime();
    d.startOffset = d.offset;
    // The end of an undated live list is the present as it was opened; a catch-up window keeps the first's.
    if (!device->isLiveStream() || device->startTime() > 0)
        d.undatedLiveOffset = 0;
    else if (!continuation || d.undatedLiveOffset == 0)
        d.undatedLiveOffset = nowSeconds() - device->duration();
    if (device->startTime() > 0 && !QUrlQuery(url).hasQueryItem(QStringLiteral("utcend")))
        d.catchupMode = 1;
    else if (d.catchupMode != 1)
        d.streamStartTime = device->startTime();
    device->waitForReadyRead(kWaitForDataMs);
    switchFinish();
    d.qac->setPlaylistBandwidthList(d.collection->availableBitrates());
    return true;
}

quint16 InjectorHLS::programAtListStart(HlsFile* device) {
    device->setPosition(0, HlsFile::Containing);
    device->open(QIODevice::ReadOnly);
    const QPair<double, double> first = device->position();
    QByteArray head;
    ProgramChoice choice;
    int looked = 0; // how much of the head the choice was looked for in
    QElapsedTimer sinceData;
    sinceData.start();
    while (head.size() < kProgramChoiceBytes && sinceData.elapsed() < kWaitForDataMs && !stopRequested() &&
           !device->atEnd() && device->position() == first) {
        if (device->bytesAvailable() <= 0)
            device->waitForReadyRead(kWaitForDataMs);
        const QByteArray got = device->read(kProgramChoiceBytes - head.size());
        if (got.isEmpty()) {
            idleWait(kIdleMs);
            continue;
        }
        head += got;
        sinceData.restart();
        // Most lists carry one programme, which their first PAT says: only a choice among several reads on.
        if (head.size() - looked >= kProgramChoiceStepBytes) {
            looked = head.size();
            choice = programChoiceIn(head);
            if (choice.decided)
                break;
        }
    }
    // A first chunk that failed says nothing of the chunks the play reads: the play starts anew where it was asked.
    device->takeRefusal();
    device->takePassedOver();
    const quint16 program = choice.decided ? choice.programNumber : timedStreamIn(head).programNumber;
    if (program != 0)
        KLOG(Info, Injector) << "programme" << program << "is played, as a play from the start of the list plays it";
    return program;
}

int InjectorHLS::readData(unsigned char** data) {
    InjectorHLSPrivate& d = hd();
    if (stopRequested())
        return 0;
    turnActions();
    const int n = readPart(data);
    if (n > 0) {
        // Data came: a live list that brings it has not stopped, however briefly the ring held it.
        d.liveDry.invalidate();
        emitGotData(n);
        d.bytesSinceSwitchCheck += n;
        return n;
    }
    int sleepMs = kIdleMs;
    if (d.device && d.device->keyUnobtainable() && !d.keyFailureReported) {
        d.keyFailureReported = true;
        emit connectionTerminated();
    }
    if (d.device && d.device->atEnd())
        handleEnd();
    endWaitAtLiveEdge();
    checkLiveSourceStopped();
    if (d.catchupMode == 1 && d.device && d.device->atEnd() && !d.endOfMediaReached && !d.waitingForData)
        sleepMs = kCatchupRetryMs;
    if (d.restartAfterChunkPending && host() && host()->firstPictureWasDisplayed() &&
        d.restartAfterChunkPending.exchange(false)) {
        emit restartAfterChunk(sessionId(), true);
        unblockUnlessHandled();
    }
    d.bufferDurationSeconds = d.bufferDuration();
    idleWait(sleepMs);
    return 0;
}

void InjectorHLS::releaseData(int size) {
    InjectorHLSPrivate& d = hd();
    if (!d.buffer)
        return;
    int available = 0;
    d.buffer->tail(&available);
    const int n = std::min(size, available);
    d.buffer->advanceTail(n);
    d.bytesReleased += n;
}

void InjectorHLS::turnActions() {
    InjectorHLSPrivate& d = hd();
    followShownPicture();
    if (d.flushRequested.exchange(false))
        performFlush();
    if (d.resetPositionRequested.exchange(false)) {
        {
            std::lock_guard<std::mutex> lock(d.deviceMutex);
            // An undated live window's times move back as it slides; the positions keep the line it was opened on.
            if (d.device)
                d.positions.reset(d.device->position().first + d.device->startTime() +
                                  (d.undatedLiveOffset != 0 ? d.device->slidTime() : 0.0));
        }
        resetTimestamps();
        switchFinish();
        clearBaseLimits();
        if (d.resumeSeekApplied.exchange(false))
            d.resumeTarget = kNone;
    }
    followLiveWindow();
    {
        std::lock_guard<std::mutex> lock(d.limitsMutex);
        if (d.limitsChanged) {
            d.limitsChanged = false;
            d.qac->setBitrateLimits(d.minBitrate, d.maxBitrate);
        }
    }
    d.sourceHasData = !(d.device && d.device->isLiveStream() && d.device->atEnd() && d.scale > 0);
    if (d.device && d.device->stoppedAtDiscontinuty()) {
        KLOG(Info, Injector) << "hold discontinuity event and continue downloading";
        PendingEvent event(0, PendingEvent::Discontinuity);
        event.ptsBefore = d.device->lastPts(d.selectedVideoPid);
        event.time = d.device->position().first + d.device->startTime();
        d.pendingEvents.push(event, d.bytesWritten);
        d.device->resumeDownload();
    } else {
        const int bandwidth = d.device ? d.device->bandwidth() : 0;
        if (d.switchCheckRequested || d.bytesSinceSwitchCheck - bandwidth / 16 > 0) {
            if (!d.switchCheckRequested)
                d.bytesSinceSwitchCheck = 1;
            d.switchCheckRequested = true;
            switchActions();
        }
        controlDownload();
    }
    processPendingEvents();
}

void InjectorHLS::controlDownload() {
    InjectorHLSPrivate& d = hd();
    if (!d.device || !d.collection || !d.buffer || scaleType(d.scale) == 1 || d.collection->playlists() < 2)
        return;
    const int needed = d.roomForNextChunk();
    int free = 0;
    d.buffer->head(&free);
    const bool quiet = !d.qac->downloadEnabled() && !d.paused;
    if (free < needed || (d.device->atLastChunk() && !d.device->currentChunkDiscontinuty()) || quiet) {
        if (d.device->downloadAllowed()) {
            d.device->stopDownload();
            if (quiet) {
                static std::atomic<qint64> lastLog{0};
                if (oncePerSecond(lastLog))
                    KLOG(Info, Hls) << "download stopped because of buffer reached high level";
                emit bufferIsFull();
            }
        }
        return;
    }
    const int bandwidth = d.device->bandwidth();
    bool check = d.switchCheckRequested;
    if (!check && d.bytesSinceSwitchCheck - bandwidth / 16 > 0) {
        d.bytesSinceSwitchCheck = 1;
        check = true;
    }
    if (check && d.device->ptsLimitsReached())
        return;
    if (d.device->downloadAllowed() || d.device->atLastChunk())
        return;
    d.switchCheckRequested = true;
    switchActions();
    if (!d.device)
        return;
    if (d.switchWaitStart > 0 && !d.qac->shouldResumeDownload())
        return;
    d.device->resumeDownload();
    if (d.switchWaitStart > 0) {
        KLOG(Info, Injector) << "Should resume downloading. Cancel switching";
        switchFinish();
    }
}

int InjectorHLS::readPart(unsigned char** data) {
    InjectorHLSPrivate& d = hd();
    if (!(d.injectionBlocked && !d.restartAfterChunkPending))
        applyCommands();
    if (d.paused && scaleType(d.scale) == 1)
        return 0;
    // A flush asked for after a seek empties the ring at the next turn: what is read before it would go with it.
    if (!d.device || !d.buffer || d.repositioned || d.flushRequested || d.resetPositionRequested)
        return 0;
    const HlsFile::Refusal refusal = d.device->takeRefusal();
    if (refusal.refused)
        fallBackFrom(refusal);
    // A chunk passed over outside a read (while the device was opened, or waited on) has its gap where the bytes
    // of the next chunk begin: taken after the read, it fell inside them and cut the picture in progress there.
    notePassedOver();
    int free = 0;
    unsigned char* head = d.buffer->head(&free);
    d.updateBufferState();
    qint64 got = free > 0 ? d.device->read(reinterpret_cast<char*>(head), free) : 0;
    if (got > 0)
        d.buffer->advanceHead(int(got));
    else
        got = 0;
    d.bytesWritten += got;
    d.ringFree = free - int(got);
    notePassedOver();
    PendingEvent* newest = d.pendingEvents.newest();
    if (got > 0 && newest && newest->type == PendingEvent::Discontinuity && newest->ptsAfter == -1 &&
        newest->bytePosition < d.bytesWritten) {
        // Only a PTS read after the discontinuity counts; until then the device still reports the one before.
        const qint64 pts = d.device->lastPts(d.selectedVideoPid);
        if (pts != -1 && pts != newest->ptsBefore) {
            newest->ptsAfter = pts;
            KLOG(Info, Injector) << "set after discontinuity pts to" << pts;
        }
    }
    // Once the streams are known, the rest waits in the ring for the decoders rather than in the base's store. A
    // flush asked for meanwhile goes first: what the ring holds may be from before a seek.
    if (d.injectionBlocked || (d.aboutToStartSent && !d.working) || d.flushRequested || d.resetPositionRequested)
        return 0;
    return handOutPackets(data);
}

void InjectorHLS::notePassedOver() {
    InjectorHLSPrivate& d = hd();
    if (d.device->takePassedOver() && d.bytesWritten > 0)
        d.pendingEvents.push(PendingEvent(0, PendingEvent::Gap), d.bytesWritten);
}

int InjectorHLS::handOutPackets(unsigned char** data) {
    InjectorHLSPrivate& d = hd();
    int available = 0;
    unsigned char* tail = d.buffer->tail(&available);
    const qint64 next = d.pendingEvents.nextBytePosition();
    const qint64 distance = next < 0 ? std::numeric_limits<qint64>::max() : next - d.bytesReleased;
    const int n = int(std::min<qint64>({qint64(available), qint64(kMaxHandOutBytes), distance}));
    if (n < kPacket) {
        if (distance >= 1 && distance < kPacket) {
            KLOG(Warning, Injector) << "Skip" << distance << "bytes of incomplete packet before event";
            releaseData(int(distance));
        }
        return 0;
    }
    AbstractDecoderPipeline* video = videoPipeline();
    AbstractDecoderPipeline* audio = audioPipeline();
    if ((video && video->isBufferFull(n - 1)) || (audio && audio->isBufferFull(n - 1)))
        return 0;

    unsigned char* start = tail;
    unsigned char* p = tail;
    unsigned char* end = tail + n;
    int good = 0;
    while (end - p >= kPacket) {
        if (isGoodPacket(p)) {
            ++good;
            p += kPacket;
            continue;
        }
        if (good > 0) {
            static std::atomic<qint64> lastLog{0};
            if (oncePerSecond(lastLog))
                KLOG(Info, Hls) << "bad packet found. Return" << good << "normal packets in a row";
            break;
        }
        unsigned char* sync = const_cast<unsigned char*>(Ts::ts_find_next_packet(p + 1, end));
        const int skipped = int(sync - start);
        d.buffer->advanceTail(skipped);
        d.bytesReleased += skipped;
        static std::atomic<qint64> lastSkipLog{0};
        if (oncePerSecond(lastSkipLog))
            KLOG(Info, Hls) << "skip" << skipped << "bytes in start of buffer";
        start = p = sync;
    }
    *data = start;
    return good * kPacket;
}

void InjectorHLS::applyCommands() {
    InjectorHLSPrivate& d = hd();
    bool seek = false;
    double position = kNone;
    double newScale = kNone;
    const bool trick = scaleType(d.scale) == 1;
    {
        std::lock_guard<std::mutex> lock(d.commandMutex);
        if (!isNone(d.pendingSeek)) {
            if (!trick || d.device->downloadStopped()) {
                seek = true;
                position = d.pendingSeek;
            } else {
                d.device->stopDownload();
            }
        }
        if (!seek)
            position = d.pendingScalePosition;
        if (!isNone(d.pendingScale)) {
            if (trick && !d.device->downloadStopped()) {
                d.device->stopDownload();
            } else if (scaleType(d.pendingScale) == 0) {
                d.paused = true;
                newScale = 1.0;
            } else {
                d.paused = false;
                newScale = d.pendingScale;
            }
        }
        if (seek)
            d.pendingSeek = kNone;
    }
    if (seek && !isNone(d.resumeTarget)) {
        // The positioning of a resume that the window left behind: its position is told until the device's is taken.
        d.resumeSeekApplied = true;
    }
    const bool sought = seek && seekTo(position);
    if (seek && !sought && d.resumeSeekApplied.exchange(false)) {
        d.resumeTarget = kNone; // the play stays where it stood
        d.resumedElsewhere = false;
    }
    if (sought) {
        d.restartAfterChunkPending = false;
        d.endOfMediaReached = false; // an end met after the request but before it took effect is the old play's
        d.setEndFailure({});
        resetVerimatrixCas();
        if (trick && (isNone(newScale) || scaleType(newScale) == 1)) {
            d.device->resumeDownload();
            resetPosition();
            emit positionAdjusted();
        } else if (!trick && isNone(newScale)) {
            blockInjection(true);
            emit commandFinished(InjectorCommand_UpdateSource);
            KLOG(Info, Injector) << "injector & device seek to" << QString::number(position, 'f', 6);
        }
    }
    if (isNone(newScale))
        return;
    const double taken = newScale;
    if (setScale(newScale, position)) {
        d.restartAfterChunkPending = false;
        d.endOfMediaReached = false;
        d.setEndFailure({});
        {
            std::lock_guard<std::mutex> lock(d.commandMutex);
            if (d.pendingScale == taken || (scaleType(d.pendingScale) == 0 && taken == 1.0))
                d.pendingScale = kNone;
        }
        blockInjection(true);
        emit commandFinished(InjectorCommand_UpdateSource);
        KLOG(Info, Injector) << "injector & device scale is set to " << newScale;
    }
}

void InjectorHLS::followLiveWindow() {
    InjectorHLSPrivate& d = hd();
    if (!d.device || !d.device->isLiveStream() || d.forcedDuration > 0)
        return;
    // The window is what the list names now: it grows to its length after the start, and slides on with segments
    // of other lengths.
    const double window = d.device->duration();
    if (window <= 0 || qAbs(window - d.duration) < kWindowChangeSeconds)
        return;
    d.duration = window;
    emit durationUpdated();
}

void InjectorHLS::performFlush() {
    InjectorHLSPrivate& d = hd();
    std::lock_guard<std::mutex> lock(d.deviceMutex);
    if (d.buffer)
        d.buffer->clear();
    d.bytesWritten = 0;
    d.bytesReleased = 0;
    d.bytesSinceSwitchCheck = 0;
    d.pendingEvents.clear();
    d.discontinuityPtsBefore = -1;
    d.discontinuityPtsAfter = -1;
    clearBaseLimits();
    if (d.device)
        d.device->resetPtsLimits();
    d.updateBufferState();
    d.qac->resetState();
}

void InjectorHLS::endWaitAtLiveEdge() {
    InjectorHLSPrivate& d = hd();
    if (!d.waitingForData || d.bytesSinceResume <= 0 || !d.device || !d.device->isLiveStream() || !d.device->atEnd())
        return;
    int available = 0;
    d.buffer->tail(&available);
    if (available >= kPacket)
        return;
    // Everything the list holds went to the decoders: more comes at the encoder's pace, not sooner for waiting.
    KLOG(Debug, Injector) << d.bytesSinceResume.load() << "bytes got at the live edge. emitting bufferIsFull";
    d.bytesSinceResume = 0;
    d.waitingForData = false;
    emit bufferIsFull();
}

void InjectorHLS::checkLiveSourceStopped() {
    InjectorHLSPrivate& d = hd();
    int available = 0;
    if (d.buffer)
        d.buffer->tail(&available);
    if (!d.device || !d.device->isLiveStream() || scaleType(d.scale) != 2 || d.paused || d.endOfMediaReached ||
        available >= kPacket || !d.pendingEvents.isEmpty()) {
        d.liveDry.invalidate();
        return;
    }
    if (!d.liveDry.isValid()) {
        d.liveDry.start();
        return;
    }
    // At the live edge the ring stays empty for up to a target duration and a refresh between two segments.
    const qint64 limitMs = TransferPolicy::liveSilenceLimitMs(1000LL * d.device->targetDuration());
    if (d.liveDry.elapsed() < limitMs)
        return;
    QString cause = d.device->lastRefreshFailure();
    if (cause.isEmpty())
        cause = d.device->lastFailure();
    const QString why = QStringLiteral("the live list %1 brought nothing to play for %2 s - %3")
                            .arg(d.device->url().toString())
                            .arg(limitMs / 1000)
                            .arg(cause.isEmpty() ? QStringLiteral("it stopped advancing") : cause);
    KLOG(Error, Injector) << why;
    d.setEndFailure(why);
    flushDemuxer();
    emit endOfMediaReached(sessionId(), true);
    d.endOfMediaReached = true;
}

void InjectorHLS::handleEnd() {
    InjectorHLSPrivate& d = hd();
    const double scale = d.scale;
    if (d.device->isLiveStream() && scale >= 0) {
        if (d.device->lostForGood() && !d.lossReported) {
            // No segment will come of a live list whose server has gone: the play ends here, with the reason.
            d.lossReported = true;
            KLOG(Error, Injector) << qPrintable(
                TransferPolicy::endFailure(d.playlistUrl.toString(), true, true, d.device->lastFailure()));
            emit connectionTerminated();
            return;
        }
        int held = 0;
        d.buffer->tail(&held);
        if (d.device->listGone() && !d.endOfMediaReached && held < kPacket && d.pendingEvents.isEmpty()) {
            // What the list named has been read, and the list is not asked for again: nothing more can come. The
            // decoders show the rest, then the play ends in Error with the reason.
            const QString why = QStringLiteral("the live list %1 has played what it listed, and %2")
                                    .arg(d.device->url().toString(), d.device->lastRefreshFailure());
            KLOG(Error, Injector) << why;
            d.setEndFailure(why);
            flushDemuxer();
            emit endOfMediaReached(sessionId(), true);
            d.endOfMediaReached = true;
            return;
        }
        if (scaleType(scale) == 1) {
            emit endOfMediaReached(sessionId(), true);
            d.endOfMediaReached = true;
        }
        return;
    }
    switchFinish();
    if (d.endOfMediaReached)
        return;
    if (d.catchupMode != 1 && !d.aboutToStartSent) {
        // The list ended and nothing in it could be shown: waiting for streams would wait for nothing.
        int available = 0;
        d.buffer->tail(&available);
        if (available < kPacket && !d.nothingPlayableReported) {
            const QString why = d.device->lastFailure();
            if (why.isEmpty()) {
                // Every segment came and none gave a program: the demultiplexer says why (a PAT or PMT that failed
                // its CRC, none at all), unless what it still held gives one.
                flushDemuxer();
                if (streamsFound())
                    return;
                d.nothingPlayableReported = true;
                reportNoProgram(d.playlistUrl);
                d.endOfMediaReached = true;
                return;
            }
            d.nothingPlayableReported = true;
            KLOG(Error, Injector) << qPrintable(TransferPolicy::endFailure(d.playlistUrl.toString(), false, true, why));
            emit connectionTerminated();
        }
        return;
    }
    if (d.catchupMode != 1) {
        // The end is reported once the last packet has been injected, not when the device ran dry.
        int available = 0;
        d.buffer->tail(&available);
        if (available >= kPacket || !d.pendingEvents.isEmpty())
            return;
        if (!d.working) {
            // Every segment was read and none gave a program: waiting longer shows nothing.
            if (!streamsFound()) {
                flushDemuxer();
                if (!streamsFound()) {
                    reportNoProgram(d.playlistUrl);
                    d.endOfMediaReached = true;
                }
            }
            return;
        }
    } else {
        const double start = d.device->startTime();
        const double end = d.device->endTime();
        const int w = d.windowLength;
        const auto nextUrl = [&] {
            QUrl next;
            if (scaleType(scale) == 1)
                next =
                    scale > 0 ? getUrl(end, w, LoadPlaylistReason_Seek) : getUrl(start - w, w, LoadPlaylistReason_Seek);
            else
                next = getUrl(end - w / 2, w, LoadPlaylistReason_Play); // NOLINT(bugprone-integer-division)
            if (!next.isEmpty())
                KLOG(Info, Hls) << "Current playlist finished Next url:" << next << "Scale:" << scale;
            else
                KLOG(Info, Hls) << "Cannot create next url Current url:" << d.playlistUrl;
            return next;
        };
        QUrl next = nextUrl();
        if (createDevice(next, end, true))
            return;
        if (!d.waitingForData)
            return; // tried again 1050 ms later
        if (d.playlistUrl.host() != d.sourceUrl.host() || d.playlistUrl.port() != d.sourceUrl.port()) {
            d.playlistUrl = d.sourceUrl;
            next = nextUrl();
            if (!createDevice(next, end, true)) {
                KLOG(Warning, Hls) << "Could not open playlist" << next;
                next = QUrl();
            }
        } else if (!d.device->isLiveStream()) {
            // The server answers with the finished window again (it ignores "utcstart"): nothing follows.
            next = QUrl();
        }
        if (!next.isEmpty())
            return;
    }
    if (d.catchupMode != 1 && scale >= 0 && d.device->endsPassedOver()) {
        // The list's last segments could not be had: what came is shown, but the media did not end there.
        const QString why = TransferPolicy::endFailure(d.playlistUrl.toString(), true, true, d.device->lastFailure());
        KLOG(Error, Injector) << qPrintable(why);
        d.setEndFailure(why);
    }
    flushDemuxer();
    if (scale >= 0)
        emit endOfMediaReached(sessionId(), true);
    else if (host())
        host()->requestSpeed(0.0);
    d.endOfMediaReached = true;
}

} // namespace Kestrel
