// InjectorDASH: the tracks of the presentation, the controller's view of them and video representation switches.
#include "core/log.h"
#include "dash/dashparser.h"
#include "dash/injectordash.h"
#include "dash/injectordash_p.h"
#include "dash/mp4pesdemuxer.h"

namespace Kestrel {

// Takes trackMutex itself, so a caller must have let go of it: the mutex is not recursive. Gives 0
// when no sound is selected or its PID is not in the track map.
int InjectorDASHPrivate::audioBitrate() const {
    std::lock_guard<std::mutex> lock(trackMutex);
    const auto found = audioTracks.constFind(audioPid);
    return found == audioTracks.constEnd() ? 0 : found->bitrate;
}

// Settles video, audio and subtitles in that order from the parser's tracks. followPeriod takes
// the result as a default and then overrides it with what was played before.
void InjectorDASH::findStreams() {
    InjectorDASHPrivate& d = dd();
    const QList<TrackInfo> tracks = d.parserTracks();
    const int maximum = d.maxBitrate;
    TracksInfoMap video;
    TracksInfoMap audio;
    TracksInfoMap subtitles;
    const TrackInfo* chosen = nullptr;
    bool choiceStopped = false;
    for (const TrackInfo& track : tracks) {
        if (track.external)
            continue;
        if (track.isAudio()) {
            audio.insert(track.pid, track);
        } else if (track.isSubtitles()) {
            subtitles.insert(track.pid, track);
        } else if (track.isVideo()) {
            video.insert(track.pid, track);
            if (choiceStopped)
                continue;
            // With a limit of 3000000 and tracks of 1000000, 2000000 and 4000000, the second is
            // chosen and the third ends the choice, which counts on ascending bitrates. The first
            // is taken even above the limit; without a limit the last one wins.
            if (maximum <= 0 || !chosen || track.bitrate <= maximum)
                chosen = &track;
            else
                choiceStopped = true;
        }
    }
    setTracks(video, audio, subtitles);
    {
        std::lock_guard<std::mutex> lock(d.trackMutex);
        d.videoPid = chosen ? chosen->pid : TrackInfo::NoPid;
        if (!audio.contains(d.audioPid))
            d.audioPid = TrackInfo::NoPid;
    }
    if (!chosen)
        KLOG(Warning, Injector) << "No video track in stream";
    chooseAudioTrack();
    {
        std::lock_guard<std::mutex> lock(d.trackMutex);
        // Subtitles still offered stay selected, else the wanted ones are taken if present. Unlike
        // video, no track is picked by default.
        if (!subtitles.contains(d.subtitlesPid))
            d.subtitlesPid = d.wantedSubtitlesPid != TrackInfo::NoPid && subtitles.contains(d.wantedSubtitlesPid)
                                 ? d.wantedSubtitlesPid
                                 : TrackInfo::NoPid;
    }
    // Comes after the audio choice, on which audioBitrate depends, and outside the lock that it
    // takes.
    d.currentBandwidth = (chosen ? chosen->bitrate : 0) + d.audioBitrate();
}

namespace {

// The video representations a switch may go to: those of the codec being played that no server refused, by
// ascending bitrate.
QList<TrackInfo> switchableVideo(const QList<TrackInfo>& tracks, CodecType codec, const QSet<quint16>& refused) {
    QList<TrackInfo> video;
    for (const TrackInfo& track : tracks) {
        // CodecType_None lets every codec through. The order of `tracks` is kept, as the callers
        // take the first and last for minimum and maximum or walk down from the end.
        if (track.isVideo() && !track.external && (codec == CodecType_None || track.codecType == codec) &&
            !refused.contains(track.pid))
            video.append(track);
    }
    return video;
}

} // namespace

// Has to run again when the audio track, the video played or the refusals change, because each
// entry is a total: video of 1000000 with audio of 128000 is listed as 1128000.
void InjectorDASH::initQAController() {
    InjectorDASHPrivate& d = dd();
    if (!d.qac)
        d.qac = std::make_unique<QualityAdaptationController>(QStringLiteral("dash"));
    const int audio = d.audioBitrate();
    const QList<TrackInfo> video = switchableVideo(d.parserTracks(), videoType(), d.refusedPids);
    QList<int> bandwidths;
    int current = 0;
    for (const TrackInfo& track : video) {
        bandwidths.append(track.bitrate + audio);
        if (track.pid == currentVideoPid())
            current = track.bitrate;
    }
    if (!bandwidths.isEmpty())
        KLOG(Info, Injector) << "Available bitrates:" << bandwidths.size() << "min" << bandwidths.first() / 1024
                             << "kbit/s max" << bandwidths.last() / 1024 << "kbit/s";
    d.qac->setPlaylistBandwidthList(bandwidths);
    d.qac->setCurrentPlaylistBandwidth(current + audio);
    // publish carries this list over from the old snapshot into each new one, so it lasts until
    // the next call.
    std::lock_guard<std::mutex> lock(d.publishedMutex);
    d.published.videoBandwidths = bandwidths;
}

// A switch takes two visits: one asks the demuxer for the new representation and notes it as
// pending; a later one, once the demuxer's trigger is up, makes it the current PID.
void InjectorDASH::checkRequestedBandwidthChange() {
    InjectorDASHPrivate& d = dd();
    if (!d.qac)
        return;
    const int refusedSwitch = d.demuxer ? d.demuxer->takeRefusedSwitch() : Mp4PESDemuxer::NoPid;
    if (refusedSwitch != Mp4PESDemuxer::NoPid) {
        KLOG(Warning, Injector) << "video representation" << refusedSwitch
                                << "was refused:" << qPrintable(d.demuxer->lastRefusal())
                                << "; it is not switched to again";
        // Recorded before initQAController runs, which then leaves this representation out of the
        // controller's list.
        d.refusedPids.insert(quint16(refusedSwitch));
        if (d.pendingVideoPid == refusedSwitch) {
            d.pendingVideoPid = TrackInfo::NoPid;
            d.pendingBandwidth = 0;
        }
        initQAController();
    }
    if (d.demuxer && d.demuxer->videoPidHasChangedTrigger() && d.pendingVideoPid != TrackInfo::NoPid) {
        KLOG(Info, Injector) << "VIDEO PID ACTUALLY CHANGED to" << d.pendingVideoPid << "bandwidth"
                             << d.pendingBandwidth / 1024;
        {
            // The PID waits for the demuxer's changeover because processRawData drops packets that
            // match neither the current video nor the current audio.
            std::lock_guard<std::mutex> lock(d.trackMutex);
            d.videoPid = d.pendingVideoPid;
        }
        d.demuxer->videoPid = d.pendingVideoPid;
        d.pendingVideoPid = TrackInfo::NoPid;
        d.pendingBandwidth = 0;
        initQAController();
        publish();
    }
    const int audio = d.audioBitrate();
    int target = d.qac->nextPlaylistBandwidth();
    // The maximum is applied last and wins over a larger minimum: 5000000 and 3000000 give 3000000
    // for any target.
    if (d.minBitrate > 0 && target < d.minBitrate)
        target = d.minBitrate;
    if (d.maxBitrate > 0 && target > d.maxBitrate)
        target = d.maxBitrate;

    const QList<TrackInfo> video = switchableVideo(d.parserTracks(), videoType(), d.refusedPids);
    const TrackInfo* candidate = nullptr;
    // With audio of 128000 and a target of 2000000, videos of 800000, 1800000 and 3000000 are
    // tried from the top: 3128000 is too much, 1928000 fits. When none fits, the lowest remains
    // the candidate.
    for (int i = video.size() - 1; i >= 0; --i) {
        candidate = &video.at(i);
        if (candidate->bitrate + audio <= target)
            break;
    }
    // A pending switch is left to go on when the target returns to the representation being
    // played.
    if (!candidate || candidate->pid == currentVideoPid() || candidate->pid == d.pendingVideoPid)
        return;
    const int candidateBandwidth = candidate->bitrate + audio;
    int current = -1;
    for (const TrackInfo& track : video) {
        if (track.pid == currentVideoPid())
            current = track.bitrate + audio;
    }
    KLOG(Info, Injector) << "bandwidth change requested. PID" << currentVideoPid() << "->" << candidate->pid
                         << "(now switching to" << d.pendingVideoPid << ")"
                         << "bandwidth (kbps)" << current / 1024 << "->" << candidateBandwidth / 1024 << "(qa"
                         << target / 1024 << ")";
    KLOG(Info, Injector) << "QAController state:" << d.qac->state();
    d.currentBandwidth = candidateBandwidth;
    d.pendingBandwidth = candidateBandwidth;
    if (d.demuxer)
        d.demuxer->changeVideoPid(candidate->pid);
    d.pendingVideoPid = candidate->pid;
}

// The answers change with refusals and track changes, so the injecting thread repeats this every
// fifth pass.
void InjectorDASH::tellAlternatives() {
    InjectorDASHPrivate& d = dd();
    if (!d.demuxer)
        return;
    d.demuxer->setAlternatives(
        currentVideoPid() != TrackInfo::NoPid && alternativeTo(currentVideoPid()) != TrackInfo::NoPid,
        currentAudioPid() != TrackInfo::NoPid && alternativeTo(currentAudioPid()) != TrackInfo::NoPid);
}

// Gives NoPid when `refused` is not among the parser's tracks, as its codec and kind are then
// unknown. It records no refusal, so tellAlternatives can ask about tracks that are playing.
quint16 InjectorDASH::alternativeTo(quint16 refused) const {
    const InjectorDASHPrivate& d = dd();
    const QList<TrackInfo> tracks = d.parserTracks();
    const TrackInfo* was = nullptr;
    for (const TrackInfo& track : tracks) {
        if (track.pid == refused)
            was = &track;
    }
    if (!was)
        return TrackInfo::NoPid;
    const TrackInfo* best = nullptr;
    // Ranks a candidate: for sound the language kept, for pictures the best below the refused one, then the
    // lowest above it.
    auto better = [&](const TrackInfo& a, const TrackInfo& b) {
        if (was->isAudio() && (a.language == was->language) != (b.language == was->language))
            return a.language == was->language;
        const bool aBelow = a.bitrate <= was->bitrate;
        const bool bBelow = b.bitrate <= was->bitrate;
        if (aBelow != bBelow)
            return aBelow;
        // For a refused 3000000 the order among 1000000, 2000000 and 5000000 is 2000000, 1000000,
        // 5000000.
        return aBelow ? a.bitrate > b.bitrate : a.bitrate < b.bitrate;
    };
    for (const TrackInfo& track : tracks) {
        if (track.external || track.pid == refused || d.refusedPids.contains(track.pid) ||
            track.codecType != was->codecType || track.isAudio() != was->isAudio() || track.isVideo() != was->isVideo())
            continue;
        if (!best || better(track, *best))
            best = &track;
    }
    return best ? best->pid : TrackInfo::NoPid;
}

void InjectorDASH::takeTrack(quint16 pid) {
    InjectorDASHPrivate& d = dd();
    bool video = false;
    {
        std::lock_guard<std::mutex> lock(d.trackMutex);
        // A PID missing from the video map is taken for audio.
        video = d.videoTracks.contains(pid);
        if (video)
            d.videoPid = pid;
        else
            d.audioPid = pid;
    }
    if (video) {
        d.pendingVideoPid = TrackInfo::NoPid;
        d.pendingBandwidth = 0;
    }
    d.currentBandwidth = 0;
    for (const TrackInfo& track : d.parserTracks()) {
        if (track.pid == currentVideoPid())
            d.currentBandwidth = track.bitrate + d.audioBitrate();
    }
    // During startUp there may be no controller yet; startUp sets it up once the demuxer is open.
    if (d.qac)
        initQAController();
}

// Used by startUp when a damaged track has no alternative. False means that no other kind would be
// left to play, or that `pid` is neither current track.
bool InjectorDASH::dropDamagedKind(int pid) {
    InjectorDASHPrivate& d = dd();
    if (!d.demuxer)
        return false;
    // Held until the return, so audioBitrate cannot be called in here.
    std::lock_guard<std::mutex> lock(d.trackMutex);
    const bool video = pid == int(d.videoPid);
    const int other = video ? d.demuxer->audioPid : d.demuxer->videoPid;
    if (other == Mp4PESDemuxer::NoPid || (!video && pid != int(d.audioPid)))
        return false;
    KLOG(Error, Injector) << "the presentation plays without" << (video ? "pictures:" : "sound:")
                          << qPrintable(d.demuxer->damage());
    (video ? d.videoPid : d.audioPid) = TrackInfo::NoPid;
    return true;
}

bool InjectorDASH::carryOnAfterRefusal() {
    InjectorDASHPrivate& d = dd();
    if (!d.demuxer)
        return false;
    const int refused = d.demuxer->refusedPid();
    if (refused == Mp4PESDemuxer::NoPid)
        return false;
    d.refusedPids.insert(quint16(refused));
    for (;;) {
        // Ranks against the representation first refused, not the last one tried. Each failure
        // joins refusedPids below, so no candidate comes twice and the loop ends.
        const quint16 next = alternativeTo(quint16(refused));
        if (next == TrackInfo::NoPid) {
            KLOG(Error, Injector) << "representation" << refused << "was refused and no other of its kind is left;"
                                  << "the last refusal:" << qPrintable(d.demuxer->lastRefusal());
            return false;
        }
        KLOG(Warning, Injector) << "representation" << refused << "was refused ("
                                << qPrintable(d.demuxer->lastRefusal()) << "): going on with" << next;
        if (d.demuxer->replaceRefused(next)) {
            // The current PID changes only after the demuxer has accepted the replacement.
            takeTrack(next);
            tellAlternatives(); // the last of its kind passes over what it cannot give
            publish();
            return true;
        }
        d.refusedPids.insert(next);
    }
}

} // namespace Kestrel
