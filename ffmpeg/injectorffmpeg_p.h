#pragma once

#include "core/terminationpipe.h"
#include "ffmpeg/artworkffmpeg.h"
#include "ffmpeg/injectorffmpeg.h"
#include "ffmpeg/subtitlepackets.h"
#include "injectors/injectorsoftware_p.h"

#include <mutex>

#include <atomic>
#include <memory>
#include <vector>

namespace Kestrel {

/// What the application thread may ask about the playing media, copied by the injecting thread after every read.
struct FfmpegSnapshot {
    bool hasDemuxer = false;
    QSharedPointer<ArtworkFfmpeg> artwork; ///< kept while the player may read it, null when the media has none
    QString container;
    double position = 0.0;
    qint64 positionInBytes = 0;
    qint64 firstPts = -1;
    qint64 videoStartPts = -1;
    qint64 lastPts = -1; ///< of the newest packet read
    float forcedFrameRate = -1.0f;
    bool durationDetected = false;
    bool supportBypassingAudio = true;
    bool headerInfoCritical = false;
    bool atEnd = true;
    bool prebuffering = false;
};

enum PrebufferRequest : int { PrebufferRequest_None = 0, PrebufferRequest_Start, PrebufferRequest_Finish };

class InjectorFFMPEGPrivate : public InjectorSoftwarePrivate {
public:
    ~InjectorFFMPEGPrivate() override;

    /// The front end of the current source; created, replaced and deleted on the injecting thread (or by stop,
    /// after the join). The pointer itself is guarded by snapshotMutex for abortSource() from the application thread.
    std::unique_ptr<FFMPEGDemuxer> demuxer;
    std::vector<uint8_t> readBuffer; ///< one PES packet; grows to the packet that needs it
    std::mutex demuxerMutex;         ///< held for each read and while external sources are handed over
    double durationHint = 0.0;
    static constexpr double kNoSeek = -1.7976931348623157e308;
    double pendingSeek = kNoSeek; ///< guarded by seekMutex
    mutable std::mutex seekMutex; ///< taken before a pipeline's: a seek flushes the pipelines under it
    std::atomic<bool> pauseAcknowledgementPending{false};
    /// Held while the injecting thread tells a pause it has taken, and while a resume takes the pause back and
    /// queues its own end: the player hears the two in the order they happened.
    std::mutex acknowledgementMutex;
    QString cacheDirectory;
    qint64 cacheSizeLimit = -1;
    qint8 cacheMode = 66;
    qint64 cacheExtra = 0;
    std::atomic<bool> seekInProgress{false};
    QMap<QString, QString> httpHeaders;
    /// Where in the media the source being read begins, in seconds: 0, or the position a URL that the URL hook
    /// built for a positioning plays from (its time stamps count from there).
    std::atomic<double> urlStart{0.0};
    std::mutex credentialsMutex; // guards user and password, set by the player's thread
    QString user;
    QString password;
    QIODevice* preStartDevice = nullptr; ///< owned until the first demuxer takes it
    QList<QUrl> requestedExternalAudio;  ///< guarded by demuxerMutex; every demuxer of the play request gets them
    QList<QUrl> externalAudio;           ///< injecting thread: those handed to the demuxer, for a new one
    std::atomic<bool> atAbsoluteEnd{false};
    /// What the player asked of the prebuffering, carried out by the injecting thread before its next read.
    std::atomic<int> prebufferRequest{0};

    TerminationPipe terminationPipe;                 ///< written by stop, for waits that watch it
    std::atomic<bool> tracksRefreshRequested{false}; ///< the injecting thread rebuilds the track lists at its next pass
    int lastPacketDurationMs = 0;                    ///< injecting thread: the duration of the packet just read

    mutable std::mutex subtitleMutex;            ///< guards the two below; taken before the track mutex
    TracksInfoMap externalSubtitles;             ///< subtitle files by the key their PID is made from
    QMap<QString, quint16> externalSubtitlePids; ///< subtitle file path to PID

    mutable std::mutex snapshotMutex; ///< guards snapshot and the demuxer pointer's replacement; never held for a read
    FfmpegSnapshot snapshot;
};

} // namespace Kestrel
