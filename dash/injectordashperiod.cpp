// InjectorDASH: a period of any layout of tracks. Its PIDs name its own representations: the streams are chosen
// again, as like those played as the period offers, and the decoders restart when the codecs they take change
// (pictures or sound that come or go included), as at a change of the program map of a transport stream, or when
// the period's clock does not follow on from the one before, as at a discontinuity.
#include "core/log.h"
#include "core/timestamp33.h"
#include "dash/dashparser.h"
#include "dash/injectordash.h"
#include "dash/injectordash_p.h"
#include "dash/mp4pesdemuxer.h"
#include "injectors/clockjump.h"
#include "injectors/injectorhost.h"

#include <cstdlib>
#include <utility>

namespace Kestrel {

namespace {

/// The first track of `language` among `tracks`; NoPid when none has it, or for no language.
quint16 trackOfLanguage(const TracksInfoMap& tracks, const QString& language) {
    if (language.isEmpty())
        return TrackInfo::NoPid;
    for (const TrackInfo& track : tracks) {
        if (track.language.compare(language, Qt::CaseInsensitive) == 0)
            return track.pid;
    }
    return TrackInfo::NoPid;
}

/// The video track of the highest bitrate at or below `bitrate`, else the lowest; NoPid without video.
quint16 videoNear(const TracksInfoMap& tracks, int bitrate) {
    const TrackInfo* best = nullptr;
    const TrackInfo* lowest = nullptr;
    for (const TrackInfo& track : tracks) {
        if (!lowest || track.bitrate < lowest->bitrate)
            lowest = &track;
        if (track.bitrate <= bitrate && (!best || track.bitrate > best->bitrate))
            best = &track;
    }
    return best ? best->pid : lowest ? lowest->pid : TrackInfo::NoPid;
}

QString periodName(const dash::mpd::IPeriod* period, quint32 fallback) {
    return period && !period->id.empty() ? QStringLiteral("\"%1\"").arg(QString::fromStdString(period->id))
                                         : QString::number(fallback);
}

} // namespace

DashStreams InjectorDASH::playedStreams() const {
    DashStreams streams;
    streams.video = currentVideoPid() == TrackInfo::NoPid ? CodecType_None : videoType();
    streams.audio = currentAudioPid() == TrackInfo::NoPid ? CodecType_None : audioType();
    streams.videoBitrate = videoTracks().value(currentVideoPid()).bitrate;
    streams.audioLanguage =
        dd().chosenAudioLanguage.isEmpty() ? audioTracks().value(currentAudioPid()).language : dd().chosenAudioLanguage;
    const quint16 subtitles = currentSubtPid();
    const TrackInfo subtitlesTrack = subtitlesTracks().value(subtitles);
    streams.subtitles = subtitles != TrackInfo::NoPid;
    streams.subtitlesLanguage = subtitlesTrack.language;
    streams.subtitlesResource = subtitlesTrack.externalResource;
    return streams;
}

bool InjectorDASH::enterNextPeriod() {
    InjectorDASHPrivate& d = dd();
    const DashStreams before = playedStreams();
    const qint64 clockBefore = d.demuxer ? d.demuxer->lastPTS() : -1;
    if (!d.parser || !d.parser->switchPeriod())
        return false;
    d.holdPublished = true;
    if (!followPeriod(before)) {
        d.holdPublished = false;
        return false;
    }
    const DashStreams now = playedStreams();
    if (now.video != before.video || now.audio != before.audio) {
        KLOG(Info, Injector) << "the next period brings"
                             << (now.video == CodecType_None ? QStringLiteral("no pictures")
                                                             : QString::fromLatin1(codecTypeToString(now.video)))
                             << "and"
                             << (now.audio == CodecType_None ? QStringLiteral("no sound")
                                                             : QString::fromLatin1(codecTypeToString(now.audio)))
                             << ": the decoders restart with them";
        restartDecoders();
        d.holdPublished = false;
    } else {
        d.clockBeforePeriod = clockBefore; // the first packet tells whether the clock follows on
    }
    return true;
}

void InjectorDASH::followPeriodClock() {
    InjectorDASHPrivate& d = dd();
    if (d.clockBeforePeriod < 0 || !d.demuxer)
        return;
    const qint64 before = std::exchange(d.clockBeforePeriod, -1);
    const qint64 first = d.demuxer->lastPTS();
    if (std::abs(Timestamp33::difference(first, before)) > ClockJumpWatch::kJumpTicks) {
        KLOG(Info, Injector) << "the period's clock starts at" << first << "where the one before ended at" << before
                             << ": the decoders restart on it";
        restartDecoders();
    }
    d.holdPublished = false;
    publish();
}

bool InjectorDASH::followPeriod(const DashStreams& before) {
    InjectorDASHPrivate& d = dd();
    // Refusals, a pending switch and the PIDs chosen belong to the representations of the period before.
    d.refusedPids.clear();
    d.pendingVideoPid = TrackInfo::NoPid;
    d.pendingBandwidth = 0;
    {
        std::lock_guard<std::mutex> lock(d.trackMutex);
        d.audioPid = TrackInfo::NoPid;
        d.subtitlesPid = TrackInfo::NoPid;
        d.wantedAudioPid = TrackInfo::NoPid;
        d.wantedSubtitlesPid = TrackInfo::NoPid;
    }
    findStreams();
    const TracksInfoMap video = videoTracks();
    const TracksInfoMap audio = audioTracks();
    const TracksInfoMap subtitles = subtitlesTracks();
    {
        std::lock_guard<std::mutex> lock(d.trackMutex);
        // The quality played goes on, as the controller had it; the language heard and the subtitles read too,
        // where the period has them.
        if (before.videoBitrate > 0 && !video.isEmpty())
            d.videoPid = videoNear(video, before.videoBitrate);
        const quint16 language = trackOfLanguage(audio, before.audioLanguage);
        if (language != TrackInfo::NoPid)
            d.audioPid = language;
        if (before.subtitles) {
            const quint16 same = trackOfLanguage(subtitles, before.subtitlesLanguage);
            d.subtitlesPid = same != TrackInfo::NoPid                                     ? same
                             : before.subtitlesLanguage.isEmpty() && !subtitles.isEmpty() ? subtitles.firstKey()
                                                                                          : TrackInfo::NoPid;
        }
    }
    const dash::mpd::IPeriod* period = d.parser ? d.parser->currentPeriod() : nullptr;
    const QString name = periodName(period, 0);
    if (currentVideoPid() == TrackInfo::NoPid && currentAudioPid() == TrackInfo::NoPid) {
        // Not the end of the media: the rest of it cannot be played here, which the play's failure says.
        KLOG(Error, Injector) << "the presentation cannot go on: its period" << qPrintable(name)
                              << "offers no pictures or sound of a codec that can be played";
        d.failureReported = true;
        emit connectionTerminated();
        return false;
    }
    KLOG(Info, Injector) << "period" << qPrintable(name) << "plays video pid" << currentVideoPid() << "audio pid"
                         << currentAudioPid() << "subtitles pid" << currentSubtPid();
    d.currentBandwidth = videoTracks().value(currentVideoPid()).bitrate + d.audioBitrate();
    // A track that cannot be opened fails; the read that finds it so ends the play with the reason.
    if (d.demuxer)
        d.demuxer->openPeriod(currentVideoPid(), currentAudioPid());
    initQAController();
    publish();
    emit tracksUpdated();
    const DashStreams now = playedStreams();
    if (now.subtitlesResource != before.subtitlesResource)
        emit subtitlesTrackChanged(currentSubtPid());
    return true;
}

void InjectorDASH::joinNewPresentation() {
    InjectorDASHPrivate& d = dd();
    if (!d.parser || !d.demuxer || d.failureReported)
        return;
    const DashStreams before = playedStreams();
    d.holdPublished = true;
    if (!followPeriod(before)) {
        d.holdPublished = false;
        return;
    }
    d.clockBeforePeriod = -1;
    // The same point of the presentation as a start takes: its offset, in whole seconds.
    const qint64 offset = d.parser->getPresentationOffsetMsec(currentVideoPid());
    d.positionDemuxer(double(offset / 1000), false); // NOLINT(bugprone-integer-division): as the start truncates
    KLOG(Info, Injector) << "the live presentation is joined again: the decoders restart on its clock";
    restartDecoders();
    d.holdPublished = false;
    publish();
}

void InjectorDASH::restartDecoders() {
    InjectorDASHPrivate& d = dd();
    // Without a player that restarts its decoders there is nothing to wait for.
    if (!host() || !host()->restartsDecoders())
        return;
    clearLoopStarted();
    d.decoderRestartPending = true;
    emit restartAfterChunk(sessionId(), true);
    waitForLoopStart();
    d.decoderRestartPending = false;
}

void InjectorDASH::chunkHandled() {
    if (dd().decoderRestartPending.exchange(false))
        startLoop();
}

} // namespace Kestrel
