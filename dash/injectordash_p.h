#pragma once

#include "core/terminationpipe.h"
#include "dash/injectordash.h"
#include "hls/displayedbitrate.h"
#include "hls/qualityadaptationcontroller.h"
#include "injectors/injectorsoftware_p.h"
#include "sources/sourcecredentials.h"

#include <QElapsedTimer>
#include <QSet>

#include <atomic>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

namespace Kestrel {

class DASHParser;
class Mp4PESDemuxer;

/// "Not set" for a position, speed or pause request.
constexpr double kDashNotSet = std::numeric_limits<double>::lowest();

/// What the application thread reads of the parser and the demuxer, copied by the injecting thread.
struct DashPublished {
    bool hasDemuxer = false;
    bool hasFirstPts = false;
    qint64 startPts = 0; ///< 90 kHz
    qint64 lastPts = 0;  ///< 90 kHz, the demuxer's last sample
    qint64 segmentStartMs = 0;
    qint64 presentationOffsetMs = 0; ///< of the video representation
    bool dynamic = false;
    qint64 clockMs = 0; ///< live: see InjectorDASHPrivate::clockOfPositionsMs

    QList<int> videoBandwidths; ///< totals, by ascending bitrate
};

/// What a play has of its streams, kept across a change of period: the PIDs of the next period name other
/// representations, which are chosen again to go on with the same.
struct DashStreams {
    CodecType video = CodecType_None;
    CodecType audio = CodecType_None;
    int videoBitrate = 0;
    QString audioLanguage;
    bool subtitles = false;
    QString subtitlesLanguage;
    QString subtitlesResource;
};

/// The DASH injector's state. Fields without a lock named belong to the injecting thread, or are atomics.
/// Locks: commandMutex and publishedMutex are never held together, nor across a download.
class InjectorDASHPrivate : public InjectorSoftwarePrivate {
public:
    InjectorDASHPrivate();

    SourceCredentials credentials; ///< of the play request, for the manifest and every segment
    /// Answers a server's request for credentials from `credentials` (downloading thread).
    std::function<void(CurlSource*)> credentialsHandler;
    ~InjectorDASHPrivate() override;

    /// Raised while the injector stops: it ends the key requests of the injecting thread (Widevine::AbortScope),
    /// which a licence exchange holds. Written and read atomically.
    bool keyRequestsStop = false;

    bool initParser(double start);
    bool initDemuxer(double start);
    bool parserUpdate(const QUrl& url, qint64 positionMs);
    /// Runs the refresh timer of a dynamic MPD; invalid for a static one.
    void initUpdateTimer();
    void checkUpdateTimerElapsed();
    QList<TrackInfo> parserTracks() const;
    bool parserAtLastPeriod() const;
    bool parserIsDynamic() const;
    /// Makes current the period that holds `seconds` (the presentation clock, or the epoch with the pause-live
    /// hint), reloading the document for it with the pause-live hint. True when the period changed.
    bool choosePeriodFor(double seconds);
    /// Positions both tracks at `seconds` inside the current period; `flush` restarts them first.
    void positionDemuxer(double seconds, bool flush);
    bool checkEndOfMedia();
    void setEndFailure(const QString& why);
    int demuxerRead(char* buffer, int capacity, int* pid);
    bool demuxerAtEnd() const;
    double demuxerBufferDuration(qint64 pts) const;
    /// Of a live presentation, what turns a position on the presentation's line (its media time less the
    /// presentation offset, as getPosition counts it before the present is taken off) into milliseconds since the
    /// epoch: the availability start, or nothing where the segment numbers are the clock's; 0 when not live.
    qint64 clockOfPositionsMs(int pid);
    /// The position request for a position as getPosition reports it (without the pause-live hint): on the
    /// presentation's line with its presentation offset, which a live presentation reports before the present.
    static double requestFor(double position, const DashPublished& published);
    /// With the pause-live hint, what a time of the clock in milliseconds lies ahead of the tracks' own line.
    qint64 catchupShiftMs();
    int audioBitrate() const;

    std::unique_ptr<DASHParser> parser;
    std::unique_ptr<Mp4PESDemuxer> demuxer;
    QElapsedTimer updateTimer;      ///< since the last good refresh
    QElapsedTimer updateRetryTimer; ///< since the last failed one
    bool updateFailed = false;
    int updateFailures = 0;       ///< refreshes failed in a row
    bool manifestGone = false;    ///< refused, or not had by the transfer rule: not asked for again
    QString manifestFailure;      ///< why, for the log
    bool newPresentation = false; ///< a refresh brought another live presentation, to be joined afresh
    QUrl presentationUrl;

    std::vector<char> rawBuffer;
    int rawFill = 0;
    int rawPid = -1; ///< the PID of the block in the raw buffer

    bool endOfMediaReported = false;
    bool failureReported = false;
    mutable std::mutex endFailureMutex; ///< guards endFailureText
    QString endFailureText;             ///< why the end reported is none of the media; empty for a true end
    /// The language of the sound the application chose, followed into periods that offer it; empty when none was
    /// chosen.
    QString chosenAudioLanguage;
    /// From the end of a period until the decoders are on the next one's clock: what the application reads of the
    /// position stays that of the period whose pictures and sound the decoders still play out.
    bool holdPublished = false;
    /// The last time stamp (90 kHz) of the period before, while the first packet of the next one, whose codecs
    /// are the same, is still to come; -1 otherwise.
    qint64 clockBeforePeriod = -1;
    /// The player was asked to restart the decoders for the streams of a new period and has not yet answered.
    std::atomic<bool> decoderRestartPending{false};
    /// Since a packet last came from the demuxer (or the play was positioned): a live presentation that brings
    /// nothing new for long has stopped.
    QElapsedTimer sinceMedia;
    /// Representations whose servers refused them: never chosen again in this play.
    QSet<quint16> refusedPids;

    std::mutex commandMutex; ///< guards the three requests
    double requestedPosition = kDashNotSet;
    double requestedSpeed = kDashNotSet;
    double pauseRequest = kDashNotSet;
    std::atomic<bool> paused{false};
    /// The player buffers (its decoders ran dry, their clock stands): it is told when enough was read again.
    std::atomic<bool> waitingForData{false};
    std::atomic<bool> endOfMediaFlagCleared{false};

    std::atomic<int> currentBandwidth{0};
    std::atomic<int> minBitrate{-1};
    std::atomic<int> maxBitrate{-1};
    int pendingBandwidth = -1;
    quint16 pendingVideoPid = TrackInfo::NoPid;
    std::unique_ptr<QualityAdaptationController> qac;
    int windowLength = 180;
    std::atomic<double> lastPosition{0.0};

    TerminationPipe termination;

    /// The representation of each run of injected pictures, so that the statistics name the one on screen and not
    /// the one being read, which runs ahead of it by what the decoder holds. A run is keyed by its PID.
    DisplayedBitrate displayedBitrate;

    mutable std::mutex publishedMutex; ///< guards `published`
    DashPublished published;
};

} // namespace Kestrel
