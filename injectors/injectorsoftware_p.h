#pragma once

#include "injectors/injectorabstract_p.h"
#include "injectors/injectorsoftware.h"
#include "injectors/subtitlestore.h"
#include "platform/bitratewindow.h"

#include <QStringList>

#include <thread>

namespace Kestrel {

class InjectorSoftwarePrivate : public InjectorAbstractPrivate {
public:
    std::unique_ptr<AbstractDecoderPipeline> videoPipeline;
    std::unique_ptr<AbstractDecoderPipeline> audioPipeline;

    std::thread thread;                ///< the injecting thread; started and joined in the application thread
    std::atomic<bool> stopFlag{false}; ///< read by every loop of the injecting thread
    /// What the pipelines read as their stop flag, written under both pipeline locks: set on a stop, and while a
    /// request that the injecting thread must see at once (a new position) waits (see interruptInjection()).
    bool abortFlag = false;
    bool loopStarted = false; ///< guarded by stateMutex
    std::mutex idleMutex;
    std::condition_variable idleCondition;
    bool idleWoken = false; ///< guarded by idleMutex: a command came since the last idle wait ended

    mutable std::mutex trackMutex; ///< guards everything below
    TracksInfoMap videoTracks;
    TracksInfoMap audioTracks;
    TracksInfoMap subtitlesTracks;
    TracksInfoMap teletextTracks;
    quint16 teletextPid = TrackInfo::NoPid;
    quint16 wantedVideoPid = TrackInfo::NoPid;
    quint16 wantedAudioPid = TrackInfo::NoPid;
    quint16 wantedSubtitlesPid = TrackInfo::NoPid;
    quint16 videoPid = TrackInfo::NoPid;
    quint16 audioPid = TrackInfo::NoPid;
    quint16 subtitlesPid = TrackInfo::NoPid;
    quint16 pendingAudioPid = TrackInfo::NoPid;
    quint16 pendingSubtitlesPid = TrackInfo::NoPid;
    QStringList preferredAudioLanguages;
    QStringList preferredSubtitlesLanguages;
    QList<CodecType> supportedAudioCodecs; ///< empty: all

    BitrateWindow inputRate;
    SubtitleStore subtitles;
};

} // namespace Kestrel
