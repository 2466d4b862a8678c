#include "hls/injectorhls_p.h"

#include "core/log.h"
#include "injectors/injectorhost.h"

#include <kestrel/settings.h>

#include <QDateTime>

#include <cstdlib>

namespace Kestrel {

namespace {
constexpr int kWaitForDataMs = 2000;
/// Bytes of the old variant that may be skipped at a switch event before its limits are reached.
constexpr qint64 kLessThanAPacket = 187;
} // namespace

void InjectorHLS::clearBaseLimits() {
    InjectorHLSPrivate& d = hd();
    d.clearPtsLimits();
    d.aacParser.reset();
}

bool InjectorHLS::ownLimitsInstalled() const {
    InjectorHLSPrivate& d = hd();
    if (d.switchPts.isEmpty())
        return false;
    const bool video = d.selectedVideoPid != TrackInfo::NoPid && d.videoPtsLimit != 0 &&
                       d.videoPtsLimit == d.switchPts.value(d.selectedVideoPid, 0);
    const bool audio =
        d.selectedAudioPid != TrackInfo::NoPid && d.audioPtsLimit != 0 &&
        d.audioPtsLimit == d.switchPts.value(d.selectedAudioPid, d.switchPts.value(d.selectedVideoPid, 0));
    return video || audio;
}

static bool baseLimitsReached(const InjectorHLSPrivate& d) {
    return (d.videoPtsLimit == 0 || d.videoLimitReached) && (d.audioPtsLimit == 0 || d.audioLimitReached);
}

int InjectorHLS::switchCheckSpeed() {
    InjectorHLSPrivate& d = hd();
    if (!d.device || !d.collection || d.injectionBlocked || scaleType(d.scale) == 1)
        return -1;
    d.updateBufferState();
    d.qac->setCurrentPlaylistBandwidth(d.device->bandwidth());
    int bandwidth = d.qac->nextPlaylistBandwidth();
    if (bandwidth == -1)
        bandwidth = d.device->bandwidth();
    int index = d.collection->bandwidthToPlaylistIndex(bandwidth);
    // The nearest variant may lie outside the application's limits while another lies inside: take that one.
    const QList<int> rates = d.collection->availableBitrates();
    const int minimum = d.qac->minBitrate();
    const int maximum = d.qac->maxBitrate();
    const auto inside = [&](int i) {
        return (minimum < 0 || rates.at(i) >= minimum) && (maximum < 0 || rates.at(i) <= maximum) &&
               !d.refusedVariants.contains(i);
    };
    if (index >= 0 && index < rates.size() && !inside(index)) {
        int best = -1;
        for (int i = 0; i < rates.size(); ++i) {
            if (inside(i) && (best < 0 || std::llabs(qint64(rates.at(i)) - bandwidth) <
                                              std::llabs(qint64(rates.at(best)) - bandwidth)))
                best = i;
        }
        if (best >= 0)
            index = best;
    }
    if (d.refusedVariants.contains(index))
        return -1; // the play stays where a refusal moved it

    Settings::instance()->setHlsBitrateForHost(d.playlistUrl.host(QUrl::FullyDecoded), d.device->dynamicRate());
    return index == d.playlistIndex ? -1 : index;
}

void InjectorHLS::switchActions() {
    InjectorHLSPrivate& d = hd();
    const bool deviceReached = d.device && d.device->ptsLimitsReached();
    if (!d.videoLimitReached && !d.audioLimitReached && !deviceReached) {
        const int t = switchCheckSpeed();
        if (d.switchPlaylistIndex == -1) {
            if (t == -1 || t == d.playlistIndex) {
                if (d.switchWaitStart > 0)
                    KLOG(Info, Injector) << "switch is not necessary after check speed. Cancel it";
                switchFinish();
                return;
            }
            if (t == d.switchTarget) {
                const QList<HlsFile*> files = d.collection->getPlaylists(t);
                if (files.isEmpty() || !files.first() || files.first()->lastUpdateTimestampMs() <= d.switchWaitStart)
                    return;
            }
            const SwitchResult r = switchTry(t);
            if (r == SwitchFailed) {
                KLOG(Debug, Injector) << "switch will cancel, because switchTry failed";
                switchFinish();
                return;
            }
            if (r == SwitchWait) {
                KLOG(Debug, Injector) << "switch will wait, stop download and wait for playlist update";
                d.switchTarget = t;
                d.switchWaitStart = QDateTime::currentMSecsSinceEpoch();
                d.device->stopDownload();
                return;
            }
            if (!d.device->downloadAllowed()) {
                KLOG(Debug, Injector) << "resume download after switchTry";
                d.device->resumeDownload();
            }
            d.switchTarget = -1;
            d.switchWaitStart = 0;
        } else {
            const int s = d.switchPlaylistIndex;
            const int cur = d.playlistIndex;
            if ((t < s && t >= cur && t != -1) || (t > s && t <= cur)) {
                KLOG(Debug, Injector) << "Switch from" << s << "to" << t << "cancelled. "
                                      << "download bitrates: (" << d.qac->getNetworkDownloadBitratesString() << ")";
                switchFinish();
                return;
            }
            return;
        }
    }
    if (d.switchPlaylistIndex == -1)
        return;
    if (d.pendingEvents.isEmpty())
        d.setPtsLimits(d.switchPts);
    // The immediate hand-over drops the ring: only when nothing is queued and this switch's own limits were passed.
    if (d.pendingEvents.isEmpty() && ownLimitsInstalled() && baseLimitsReached(d))
        switchPerform(false);
    else if (!d.device || d.device->ptsLimitsReached())
        switchPerform(true);
    d.bytesSinceSwitchCheck = 0;
}

SwitchResult InjectorHLS::switchTry(int index) {
    InjectorHLSPrivate& d = hd();
    const QList<int> rates = d.collection->availableBitrates();
    KLOG(Info, Hls) << "switching" << rates.value(d.playlistIndex) / 1024 << "->" << rates.value(index) / 1024
                    << "kbit/s last dl" << d.qac->getNetworkDownloadBitratesString() << "buffer" << d.bufferDuration()
                    << "s";
    const QPair<SwitchResult, HlsFile*> result = d.collection->switchList(d.playlistIndex, index, false);
    if (result.first != SwitchOk || !result.second) {
        KLOG(Debug, Injector) << "siwtch " << d.playlistIndex << "to" << index << "list failed";
        return result.first == SwitchOk ? SwitchFailed : result.first;
    }
    d.switchPts = d.device->setPidLimits(result.second, d.selectedVideoPid, d.selectedAudioPid);
    if (d.switchPts.isEmpty()) {
        KLOG(Debug, Injector) << "failed to set pts limits";
        return SwitchFailed;
    }
    d.switchPlaylistIndex = index;
    return SwitchOk;
}

void InjectorHLS::switchPerform(bool delayed) {
    InjectorHLSPrivate& d = hd();
    const QList<HlsFile*> files = d.collection->getPlaylists(d.switchPlaylistIndex);
    if (files.isEmpty() || !files.first()) {
        if (ownLimitsInstalled())
            clearBaseLimits();
        switchFinish();
        return;
    }
    HlsFile* next = files.first();
    HlsFile* previous = d.device;
    KLOG(Info, Injector) << "switched from" << previous->bandwidth() / 1024 << "kbit/s to" << next->bandwidth() / 1024
                         << "kbit/s"
                         << "buffer duration" << d.bufferDuration();
    {
        std::lock_guard<std::mutex> lock(d.deviceMutex);
        d.playlistIndex = d.switchPlaylistIndex;
        d.device = next;
    }
    previous->closeHttp();
    next->waitForReadyRead(kWaitForDataMs);
    if (!delayed) {
        d.buffer->clear();
        d.pendingEvents.clear();
        d.bytesWritten = 0;
        d.bytesReleased = 0;
        restartDemuxer();
        switchFinish();
        clearBaseLimits();
        KLOG(Info, Injector) << "finish switch immediately";
        sourceChanged();
        emit bufferIsFull();
        return;
    }
    KLOG(Info, Injector) << "delay switch perform actions. Continue buffering new bitrate";
    d.pushSwitchEvent(d.switchPts);
    switchFinish(true);
}

void InjectorHLSPrivate::pushSwitchEvent(const QHash<quint16, qint64>& ptsLimits) {
    PendingEvent event(0, PendingEvent::Switch);
    event.ptsLimits = ptsLimits;
    pendingEvents.push(event, bytesWritten);
}

bool InjectorHLS::switchPerformActions(const PendingEvent& event) {
    InjectorHLSPrivate& d = hd();
    if (!event.met) {
        KLOG(Info, Injector) << "Apply injector's pid limits" << event.ptsLimits;
        d.setPtsLimits(event.ptsLimits);
    }
    const qint64 remaining = event.bytePosition - d.bytesReleased;
    const bool reached = baseLimitsReached(d);
    if (!reached && remaining > kLessThanAPacket)
        return false;
    KLOG(Info, Injector) << "Apply switch event. Limits reached" << reached << ", skip" << remaining
                         << "bytes before event";
    releaseData(int(std::min<qint64>(remaining, std::numeric_limits<int>::max())));
    // The new variant is another multiplex: its counters say nothing of the old one's, and a packet that happens to
    // carry the old one's last counter would be taken for a repeat, gluing its picture to the old variant's cut one.
    restartDemuxer();
    clearBaseLimits();
    sourceChanged();
    emit bufferIsFull();
    return true;
}

void InjectorHLS::switchFinish(bool keepLimits) {
    InjectorHLSPrivate& d = hd();
    if (d.switchPlaylistIndex != -1) {
        KLOG(Info, Injector) << "switch finished";
        if (d.collection)
            d.collection->setActivePlaylist(d.playlistIndex, scaleType(d.scale) == 1);
        // A switch given up leaves no limit behind: the demultiplexer would drop everything from it on.
        if (!keepLimits && ownLimitsInstalled())
            clearBaseLimits();
    }
    if (d.device) {
        d.device->resetPtsLimits();
        d.device->stopIdleTimer();
    }
    d.switchPlaylistIndex = -1;
    d.switchPts.clear();
    d.switchTarget = -1;
    d.switchCheckRequested = false;
    d.switchWaitStart = 0;
}

void InjectorHLS::processPendingEvents() {
    InjectorHLSPrivate& d = hd();
    d.pendingEvents.process(
        d.bytesReleased, [this](const PendingEvent& event) { return switchPerformActions(event); },
        [this](const PendingEvent& event) { return discontinutyActions(event); });
}

bool InjectorHLS::discontinutyActions(const PendingEvent& event) {
    InjectorHLSPrivate& d = hd();
    if (event.type == PendingEvent::Gap) {
        // The last picture before a chunk that was passed over is whole: no start of the next one need end it, and
        // the counters' jump that follows must not drop it. Decoders that are starting get it once they are there.
        if (d.aboutToStartSent && !d.working)
            return false;
        if (d.working)
            restartDemuxer();
        return true;
    }
    if (scaleType(d.scale) == 1) {
        KLOG(Info, Injector) << "reset position on trick discontinuity";
        resetPosition();
        emit positionAdjusted();
        return true;
    }
    // The last picture before the discontinuity is still being gathered: it goes to the decoder now. What follows
    // is another multiplex whose counters say nothing of the old one's: a first packet that happens to carry the
    // old one's last counter would be taken for a repeat, and the key frame it starts lost.
    if (!event.met)
        restartDemuxer();
    AbstractDecoderPipeline* video = videoPipeline();
    if (video && !video->isBufferEmpty(int(Ts::kPacketSize))) {
        // Everything before the discontinuity is with the decoders, and nothing follows it until they have played
        // it out: a clock the player holds while it buffers (the decoders ran dry while the next chunk was slow to
        // come) must run for that, or both wait on each other for good.
        emit bufferIsFull();
        return false;
    }
    KLOG(Info, Injector) << "apply discontinuity";
    // The pictures after it carry time stamps of their own: their position starts where the list says.
    d.discontinuityTime = event.time;
    blockInjection(false);
    emit bufferIsFull();
    if (!host() || !host()->firstPictureWasDisplayed()) {
        d.restartAfterChunkPending = false;
        emit restartAfterChunk(sessionId(), true);
        unblockUnlessHandled();
        return true;
    }
    KLOG(Info, Injector) << "discontinutyWait is set to true";
    d.discontinuityPtsBefore = event.ptsBefore;
    d.discontinuityPtsAfter = event.ptsAfter;
    d.restartAfterChunkPending = true;
    return true;
}

bool InjectorHLS::fallBackFrom(const HlsFile::Refusal& refusal) {
    InjectorHLSPrivate& d = hd();
    if (!d.collection || scaleType(d.scale) != 2 || d.collection->playlists() < 2)
        return false;
    d.refusedVariants.insert(d.playlistIndex);
    // The nearest lower variant first, as a throttled network would choose, then the nearest higher one.
    QList<int> candidates;
    for (int i = d.playlistIndex - 1; i >= 0; --i)
        candidates << i;
    for (int i = d.playlistIndex + 1; i < d.collection->playlists(); ++i)
        candidates << i;
    for (int index : qAsConst(candidates)) {
        if (d.refusedVariants.contains(index))
            continue;
        const QList<HlsFile*> files = d.collection->getPlaylists(index);
        HlsFile* next = files.isEmpty() ? nullptr : files.first();
        if (!next) {
            d.refusedVariants.insert(index); // its playlist cannot be had
            continue;
        }
        if (next->hasMediaSequence(refusal.mediaSequence))
            next->setMediaSequence(refusal.mediaSequence);
        else
            next->setPosition(refusal.start, HlsFile::Containing);
        if (!next->isOpen())
            next->open(QIODevice::ReadOnly);
        switchFinish();
        HlsFile* previous = d.device;
        KLOG(Warning, Injector) << "variant of" << previous->bandwidth() / 1024 << "kbit/s refused"
                                << previous->lastFailure() << "- the play goes on with" << next->bandwidth() / 1024
                                << "kbit/s";
        {
            std::lock_guard<std::mutex> lock(d.deviceMutex);
            d.playlistIndex = index;
            d.device = next;
        }
        previous->closeHttp();
        next->setScale(d.scale);
        d.collection->setActivePlaylist(index, false);
        d.qac->setCurrentPlaylistBandwidth(next->bandwidth());
        // Another multiplex begins where the ring ends.
        if (d.bytesWritten > 0)
            d.pendingEvents.push(PendingEvent(0, PendingEvent::Gap), d.bytesWritten);
        return true;
    }
    // Every variant refuses this chunk: it is the chunk that is missing, not a variant; it is passed over.
    d.refusedVariants.clear();
    return false;
}

} // namespace Kestrel
