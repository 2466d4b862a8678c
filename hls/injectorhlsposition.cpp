/*
 * Carries out seeks and speed changes, then holds injection back until the decoders are ready for
 * the new data. A seek becomes a position inside the current list or, in catch-up mode, may open
 * another window through `createDevice`. A speed change between normal and trick play swaps
 * `device` for another list of the same collection, and turns to `seekTo` when a catch-up position
 * lies outside the list being left or entered. Both end by waiting a limited time for data.
 * `device` is replaced under `deviceMutex`.
 */
#include "hls/injectorhls_p.h"

#include "core/log.h"
#include "injectors/injectorhost.h"

#include <QDateTime>

namespace Kestrel {

namespace {

// The longest wait for data after a move. The result of the wait is not looked at, so a slow
// source delays a command but does not make it fail.
constexpr int kWaitForDataMs = 2000;
const QSet<int> kTrickSpeeds{-32, -16, -8, 8, 16, 32};

QString fixed(double seconds) {
    return QString::number(seconds, 'f', 6);
}

QString clockText(double secondsSinceEpoch) {
    return QDateTime::fromMSecsSinceEpoch(qint64(secondsSinceEpoch * 1000)).toString(QStringLiteral("hh:mm:ss"));
}

} // namespace

bool InjectorHLS::isReadAtPlayersPace() const {
    return true;
}

// Takes `deviceMutex` because the collection may be replaced meanwhile. The set is empty before a
// collection exists and for one without i-frame lists.
QSet<int> InjectorHLS::supportedSpeeds() const {
    InjectorHLSPrivate& d = hd();
    std::lock_guard<std::mutex> lock(d.deviceMutex);
    return d.collection && d.collection->hasIFrames() ? kTrickSpeeds : QSet<int>();
}

// In catch-up mode `position` is in seconds since the epoch, otherwise on the list's time line or,
// for an undated live list, relative to now. Returns false without a device or when a new catch-up
// window cannot be opened.
bool InjectorHLS::seekTo(double position) {
    InjectorHLSPrivate& d = hd();
    KLOG(Info, Injector) << "performing seek to UTC" << fixed(position);
    if (!d.device) {
        KLOG(Debug, Injector) << "No device created!";
        return false;
    }
    const double start = d.device->startTime();
    const double end = d.device->endTime();
    // An undated live list reports positions before the present (see getPosition): a target comes back to its line.
    const double undated = d.undatedLiveOffset;
    // That line stays where the list was opened, while the window's own times count from its first chunk.
    const double slid = undated != 0 ? d.device->slidTime() : 0.0;
    // Say the list was opened at clock 1000 with its end at 60, so `undated` is 940. At clock 1030
    // a request for -20 gives 1030 - 20 - 940 = 70 on the opening line; if the window has slid by
    // 30, that is 40 from its present first chunk.
    if (undated != 0)
        position =
            (d.catchupMode == 1 ? position : position + QDateTime::currentMSecsSinceEpoch() / 1000.0) - undated - slid;
    if (d.catchupMode == 1) {
        const int w = d.windowLength;
        const int halfWindow = w / 2; // whole seconds
        QUrl next;
        // A target before the window gets a new one with the target in its middle: with a length
        // of 600, position 10000 asks for 9700 to 10300. A target past the end of a finished list
        // starts the new window itself. A live list is kept, and the position is made relative to
        // its start.
        if (position < start)
            next = getUrl(position - halfWindow, w, LoadPlaylistReason_Seek);
        else if (!d.device->isLiveStream() && position > end)
            next = getUrl(position, w, LoadPlaylistReason_Seek);
        else
            position -= start;
        if (!next.isEmpty()) {
            KLOG(Info, Injector) << "seekenig outside of current device. current starts at" << fixed(start)
                                 << clockText(start) << "ends at" << fixed(end) << clockText(end) << "next url:" << next
                                 << "scale" << double(d.scale);
            if (createDevice(next, position, false))
                return true;
            // With no device for the target the play cannot go on, so the end is reported to the
            // player and the data still in the ring is dropped.
            d.endOfMediaReached = true;
            emit endOfMediaReached(sessionId(), true);
            flush();
            KLOG(Debug, Injector) << fixed(position) << "failed. Cannot create source device";
            return false;
        }
    }
    // An undated live target that has slid out of the window also lands here: in the example
    // above, -90 gives -30, and play starts at the first chunk.
    if (position < 0) {
        KLOG(Debug, Injector) << "Not possible to seek HLS playlist behind the first chunk";
        position = 0;
    }
    // The chunk that holds the position begins with the key frame at or before it, as a file's seek lands.
    const double actual =
        d.device->setPosition(position, d.device->isLiveStream() ? HlsFile::ContainingLive : HlsFile::Containing);
    d.device->setScale(d.scale);
    d.device->waitForReadyRead(kWaitForDataMs);
    // The offset records where the device really landed, which may be before the requested
    // position. `slid` was subtracted above and is added back, so the offset stays on the line
    // fixed at opening.
    d.offset = actual + d.device->startTime() + slid;
    return true;
}

// Expects an open device. Types 2 and 1 stand for normal and trick play. `position` counts on the
// same line as the list's start time, which is subtracted before the list is positioned.
bool InjectorHLS::setScale(double newScale, double position) {
    InjectorHLSPrivate& d = hd();
    const double oldScale = d.scale;
    const int from = scaleType(oldScale);
    const int to = scaleType(newScale);
    // "none" continues from the picture on screen.
    if (isNone(position))
        position = d.offset;

    if (from == 2 && to == 1) {
        HlsFile* iframes = d.collection ? d.collection->getIFrameList(d.playlistIndex) : nullptr;
        if (!iframes) {
            // No i-frame list will appear later: the request is dropped, nothing changes.
            KLOG(Error, Injector) << "injector canot open iframes list for" << d.url;
            std::lock_guard<std::mutex> lock(d.commandMutex);
            d.pendingScale = kNone;
            emit commandFinished(InjectorCommand_UpdateSource);
            return false;
        }
        d.device->closeHttp();
        {
            std::lock_guard<std::mutex> lock(d.deviceMutex);
            d.device = iframes;
        }
        d.scaleBeforePause = oldScale;
        d.scale = newScale;
        iframes->setScale(newScale);
        KLOG(Info, Injector) << "normal->trick. offset" << fixed(position)
                             << "(device range:" << fixed(iframes->startTime()) << "-" << fixed(iframes->endTime())
                             << ")";
        d.collection->setActivePlaylist(d.playlistIndex, true);
        if (d.catchupMode == 1) {
            // This check comes before the subtraction because `seekTo` takes the unshifted
            // position. The i-frame list and the new scale are already in place, so the seek works
            // with them.
            if (position < iframes->startTime() || iframes->endTime() < position) {
                KLOG(Info, Injector) << "offset is out of device range!";
                return seekTo(position);
            }
        }
        // With a list starting at 10000, position 10042 is passed as 42; if the nearest i-frame is
        // at 40, the offset becomes 10040.
        position -= iframes->startTime();
        d.offset = iframes->setPosition(position, HlsFile::Nearest) + iframes->startTime();
        iframes->waitForReadyRead(kWaitForDataMs);
        return true;
    }

    if (from == 1 && to == 2) {
        HlsFile* iframes = d.device;
        KLOG(Info, Injector) << "trick->normal. offset" << fixed(position)
                             << "(device range:" << fixed(iframes->startTime()) << "-" << fixed(iframes->endTime())
                             << ")";
        const QList<HlsFile*> variants = d.collection->getPlaylists(d.playlistIndex);
        // Checked before anything is changed, so a failure leaves trick play as it was.
        if (variants.isEmpty() || !variants.first()) {
            KLOG(Error, Injector) << "no playlists found at" << d.url;
            return false;
        }
        d.scaleBeforePause = d.paused ? oldScale : newScale;
        d.scale = newScale;
        HlsFile* target = variants.first();
        d.collection->setActivePlaylist(d.playlistIndex, false);
        if (d.catchupMode == 1 && (position < iframes->startTime() || iframes->endTime() < position)) {
            KLOG(Info, Injector) << "offset is out of device range!";
            iframes->closeHttp();
            {
                std::lock_guard<std::mutex> lock(d.deviceMutex);
                d.device = target;
            }
            return seekTo(position);
        }
        position -= iframes->startTime();
        // When both lists draw on the same source, the target takes over the byte offset of the
        // i-frame list. Positioning by time is the fallback for different sources or a refused
        // offset.
        if (!(HlsCollection::compareSources(target, iframes) && target->setByteOffset(iframes)))
            target->setPosition(position, HlsFile::Containing);
        iframes->closeHttp();
        {
            std::lock_guard<std::mutex> lock(d.deviceMutex);
            d.device = target;
        }
        target->setScale(newScale);
        // The rate last measured belongs to the downloads before this change, so the controller
        // must not judge the normal variant by it.
        d.qac->clearLastNetworkDownloadBitrate();
        target->waitForReadyRead(kWaitForDataMs);
        return true;
    }

    // Within one type the list stays the same: only the speed changes, `position` is not used and
    // the download resumes where it stood.
    if (from == to) {
        d.paused = false;
        d.scaleBeforePause = oldScale;
        d.scale = newScale;
        d.device->setScale(newScale);
        d.device->resumeDownload();
    }
    d.device->waitForReadyRead(kWaitForDataMs);
    return true;
}

void InjectorHLS::sourceChanged() {
    InjectorHLSPrivate& d = hd();
    d.injectedBandwidth = d.device ? d.device->bandwidth() : 0;
    // Read before `findStreams`, which may replace the current PIDs.
    const quint16 previousVideo = currentVideoPid();
    const quint16 previousAudio = currentAudioPid();
    findStreams();
    blockInjection(false);
    // Returns with injection still blocked; the restart at the discontinuity has to release it.
    if (d.device && d.device->currentChunkDiscontinuty()) {
        KLOG(Debug, Injector) << "// do not emit anything, decoders will restart later";
        d.device->resumeDownload();
        return;
    }
    // With video and audio both known before, the change is announced as the end of a chunk; if
    // either was missing, as at a first start, a restart is asked for instead.
    if (previousVideo != TrackInfo::NoPid && previousAudio != TrackInfo::NoPid)
        emit endOfChunkReached(false);
    else
        emit restartAfterChunk(sessionId(), false);
    unblockUnlessHandled();
}

void InjectorHLS::unblockUnlessHandled() {
    // A host that restarts no decoders answers no hand-over: injection goes on at once.
    if (!host() || !host()->restartsDecoders())
        unblockInjection();
}

// `repositioned` is only ever set here, never cleared, so a plain block does not cancel an earlier
// repositioning.
void InjectorHLS::blockInjection(bool repositioned) {
    InjectorHLSPrivate& d = hd();
    KLOG(Info, Injector) << "injecting is blocked";
    d.injectionBlocked = true;
    if (repositioned)
        d.repositioned = true;
}

// Both flags are cleared before the wake-up, so that the woken thread finds injection allowed.
void InjectorHLS::unblockInjection() {
    InjectorHLSPrivate& d = hd();
    KLOG(Info, Injector) << "injecting is unblocked";
    d.repositioned = false;
    d.injectionBlocked = false;
    wakeInjection();
}

} // namespace Kestrel
