#pragma once

#include "ffmpeg/artworkffmpeg.h"
#include "ffmpeg/mediaformat.h"
#include "kestrel/trackinfo.h"
#include "sources/transferpolicy.h"

#include <QElapsedTimer>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSharedPointer>
#include <mutex>

#include <atomic>
#include <deque>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

class QIODevice;

namespace Kestrel {

class MediaStream;

/// One FFmpeg demultiplexing context over one source device: detects the container, opens it through the context's
/// own I/O callbacks, chooses the streams and turns packets into PES packets with their codec headers.
///
/// Thread: every operation runs on the creator's thread (an injecting thread or an index builder's thread), except
/// `tracks()`, `getStreamCount()` and `currentTracksVersion()`, which any thread may call. The abort flag is
/// written by another thread and only read here; it ends every wait of the context within one step.
///
/// Ownership: the source device is the creator's, except that a reconnection replaces it by an HttpDevice of the
/// context's making and deletes the old one; the creator therefore disposes of whatever `source()` returns.
class FFMPEGContext : public QObject {
    Q_OBJECT
public:
    /// Largest PES packet the context writes; a packet that needs more is dropped.
    static constexpr int kMaxPesPacketSize = 16 * 1024 * 1024;

    FFMPEGContext(QIODevice* source, const std::atomic<bool>* abortFlag);
    ~FFMPEGContext() override;

    // Opening.
    int initialize();
    int reinitialize();
    int deinitialize();

    // Reading.
    /// 1 when a packet was read into `packet()`, 0 at the end of the media, -1 on failure or abort.
    int readFrame();
    /// The next PES packet in `buffer` (grown as a packet needs, up to kMaxPesPacketSize): its length; 0 when
    /// nothing was produced or at the end; negative on failure. `pts` receives its PTS (90 kHz) or -1.
    int readPESPacket(std::vector<uint8_t>& buffer, int* pid, int* durationMs, int64_t* pts);
    bool isAbortRequired() const;
    const AVPacket* packet() const { return m_packet; }

    // Accessors.
    QIODevice* source() const { return m_source; }
    void setFileName(const QString& name) { m_fileName = name; }
    QString fileName() const { return m_fileName; }
    bool eof() const { return m_eof; }
    void resetEOF();
    bool initDone() const { return m_initialised > 0; }
    void setMimeType(const QString& mime) { m_mimeType = mime; }
    MediaFormatShPtr mediaFormat() const { return m_mediaFormat; }
    float forcedFrameRate() const { return m_forcedFrameRate; }
    int currentTracksVersion() const { return m_tracksVersion.load(); }
    int getStreamCount() const;
    QList<TrackInfo> tracks() const;
    void setCacheDirectory(const QString& directory, qint64 sizeLimit, int mode, int extra);
    bool headerInfoCritical() const;
    bool supportBypassingAudio() const;
    AVFormatContext* formatContext() const { return m_formatContext; }
    /// The cover art of the media; it holds its own pictures, so a reader may keep it past this context.
    QSharedPointer<ArtworkFfmpeg> currentArtwork() const { return m_artwork; }
    /// The User-Agent and extra headers of a new connection that replaces an HTTP source.
    void setHttpRequest(const QString& userAgent, const QMap<QString, QString>& headers);
    /// Credentials for the HTTP requests of a reconnection, given to a server that asks for them.
    void setCredentials(const QString& user, const QString& password) {
        m_user = user;
        m_password = password;
    }
    /// Ends the HTTP source's waits at once; any thread. Reading then fails and the context is done.
    void abortSource();
    /// Whether reading ended because the source failed for good, not at the media's end.
    bool sourceFailed() const { return m_sourceFailed; }

    // Streams.
    void setPlayingPids(int video, int audio, int subtitles);
    void prepareCriticalSections();
    QSharedPointer<MediaStream> mediaStreamFromIndex(int index) const;
    /// Whether a stream is one the decoders can take.
    static bool isSupported(const AVStream* stream);
    int mainStreamIndex() const { return m_mainStreamIndex; }

    // Duration and position (main stream).
    double getDurationInSec() const;
    bool durationDetected() const { return m_duration != AV_NOPTS_VALUE; }
    void setDurationHint(double seconds);
    /// The duration (stream time units, from the start) and whether the container told it.
    qint64 durationInUnits() const { return m_duration; }
    qint64 positionInUnits() const;
    double positionInSeconds() const;
    qint64 positionInPTS() const;
    qint64 positionInBytes() const;
    qint64 size() const;
    qint64 firstPts() const;
    /// The PTS (90 kHz, 33 bits) of the video's first picture shown: its stream's start, after which an edit list
    /// begins the media; -1 without video or a known start.
    qint64 videoStartPts() const;
    int setPositionInSeconds(double seconds);
    int setPositionInPTS(qint64 pts);
    int setPositionInUnits(qint64 target);

    // Seek index.
    int buildIndex();
    /// A copy of the main stream's index, taken when asked; null without entries.
    const AVIndexEntry* indexEntries();
    int indexEntriesSize() const;
    int indexEntriesCount() const;
    void updateIndexEntries(const AVIndexEntry* entries, int count);

    /// The Xing frame count of an MP3 packet as seconds; -1 when the packet has none.
    static int calculateVBRMp3Duration(const AVStream* stream, const AVPacket* packet);
    /// Removes H.264 emulation-prevention bytes in place; the new size, or -1 for a null buffer.
    static int h264EmulationPreventionThreeByteRemove(uint8_t* data, int size);

signals:
    /// The duration in seconds; at most once a second.
    void durationUpdated(double seconds);

private:
    // Opening and I/O (ffmpegcontext.cpp).
    int detectMediaContainer();
    int initAVFormatContext();
    void releaseFormatContext();
    static int ffmpegFileReadCallback(void* opaque, uint8_t* buffer, int size);
    static int ffmpegNetworkReadCallback(void* opaque, uint8_t* buffer, int size);
    static int64_t ffmpegSeekCallback(void* opaque, int64_t offset, int whence);
    static int ffmpegInterruptCallback(void* opaque);
    int ffmpegFileReadImpl(uint8_t* buffer, int size);
    int64_t ffmpegSeekImpl(int64_t offset, int whence);
    int readUnread(uint8_t* buffer, int size);
    /// `n` more bytes of the media handed to FFmpeg since the last seek.
    void countRead(qint64 n);
    void clearIoEnd();

    // Network reading (ffmpegcontextnetwork.cpp).
    int ffmpegNetworkReadImpl(uint8_t* buffer, int size);
    int multipleReconnect(int attempts, int delayMs);
    /// A read found nothing: takes the transfer up again or gives it up as the stall rule says; true once given up.
    bool stalledForGood();
    /// The read position stands where the transfer stalled for good, or past it.
    bool stalledHere() const { return m_stalledAt >= 0 && m_seekBase + m_bytesSinceSeek >= m_stalledAt; }
    /// While the streams are looked for, a read from beyond every byte read before: the container's look near the
    /// end for the duration, which the start can do without.
    bool lookingAhead() const { return m_findingStreams && m_seekBase > m_furthestRead; }
    bool seekSourceDevice(qint64 position);
    int internalEOF();
    /// Waits for `device` to connect or to give data, through what is left of a budget; ends early, with false, when
    /// the connection given up on (`stalled`, when not null) gives data again.
    bool waitWithBudget(QIODevice* device, bool forConnection, int* budgetMs, const QIODevice* stalled = nullptr);
    /// Sleeps in steps through what is left of a budget, until an abort or until `stalled` gives data again.
    void pause(int* budgetMs, const QIODevice* stalled = nullptr) const;
    /// Makes `device` the source device and deletes the one it replaces.
    void replaceSource(QIODevice* device);

    // Streams and PES output (ffmpegcontextstreams.cpp).
    int detectMediaStreams();
    int updateMediaStreams();
    /// Frees the packets kept by the H.264 start correction.
    /// Whether `packet` is sound the demuxer says is not heard: marked to discard (before an edit's start), or
    /// wholly within the samples it says to skip. What is skipped of a packet that is heard in part stays.
    bool soundLeftOut(const AVPacket* packet);
    void dropKeptPackets();
    bool streamsMapChanged() const;
    /// Whether a playable stream carries protection-system data: without a key it would show garbage.
    /// Logs why.
    bool playableStreamIsProtected() const;
    int chooseBestStreams();
    int chooseMainStream();
    /// The program whose streams are played: the first with pictures, else the first with streams; null when the
    /// media has no programs.
    const AVProgram* playedProgram() const;
    int ffmpegStreamsCount(bool* allStreams) const;
    AVStream* consideredStream(int position) const;
    int demuxStreamToPESPacket(std::vector<uint8_t>& buffer, int* pid, int* durationMs, int64_t* pts);
    int mediaSpecificActions();
    /// Forces the frame rate of an H.264 stream whose SPS has timing information without a fixed rate; 0, or -1
    /// when the SPS cannot be read.
    int h264FixedFrameRateFlagCheck(AVStream* stream);
    int h264TsCorrectStart();
    int initOggFlacCtx();

    // Duration and position (ffmpegcontexttime.cpp).
    int detectDuration();
    /// Sets the duration; durationUpdated follows at once, or, within a second of the last one, from a later read.
    void updateDurationFromTimestamp(qint64 duration);
    /// Whether the container's duration is where its media ends on its own clock rather than a length.
    bool durationCountsFromContainerZero() const;
    /// Sends a duration change held back by the once-a-second limit once the second has passed, or at once when
    /// `now` (the media has ended, and no later read would send it).
    void signalPendingDuration(bool now);
    int readNextFrame();
    AVStream* mainAVStream() const;
    /// The byte of the main stream's last key frame stamped at or before `target` (stream time units), searched
    /// from the byte `guess` by reading the time stamps there; -1 when none is found. Leaves the read position
    /// anywhere: a seek follows.
    qint64 keyFrameByteAtOrBefore(qint64 target, qint64 guess);

    const std::atomic<bool>* m_abort;
    int m_initialised = 0;
    QIODevice* m_source; ///< written on the context's thread under m_sourceMutex, which abortSource() takes
    mutable std::mutex m_sourceMutex;
    bool m_sourceFailed = false;
    QString m_userAgent;
    QMap<QString, QString> m_requestHeaders;
    QString m_user;
    QString m_password;
    bool m_sourceIsFile = false;
    bool m_eof = false;
    QString m_fileName;
    AVPacket* m_packet = nullptr;
    /// Packets of the other streams read while the H.264 start correction looked for a sequence parameter set,
    /// with the packet it stopped at last: readFrame hands them out, in order, before it reads on. Owned.
    std::deque<AVPacket*> m_keptPackets;
    AVFormatContext* m_formatContext = nullptr;
    AVIOContext* m_ioContext = nullptr; ///< ours when a source device is given; null with FFmpeg's own I/O
    qint64 m_startTimestamp = AV_NOPTS_VALUE;
    qint64 m_firstPts = AV_NOPTS_VALUE;
    qint64 m_currentDts =
        AV_NOPTS_VALUE; ///< last valid DTS (else PTS) of a main-stream packet, or the last seek target
    qint64 m_duration = AV_NOPTS_VALUE;
    bool m_durationFromContainer = false; ///< false while only the timestamps read tell it
    double m_durationHint = 0.0;
    QElapsedTimer m_durationSignalClock;
    bool m_durationPending = false; ///< a change not yet signalled
    int m_videoStreamIndex = -1;
    int m_audioStreamIndex = -1;
    int m_subtitleStreamIndex = -1;
    int m_mainStreamIndex = -1;
    QList<QSharedPointer<MediaStream>> m_mediaStreams;
    QSharedPointer<MediaStream> m_bestVideo;
    QSharedPointer<MediaStream> m_bestAudio;
    QSharedPointer<MediaStream> m_bestSubtitles;
    QSharedPointer<MediaStream> m_mainStream;
    QString m_cacheDirectory;
    qint64 m_cacheSizeLimit = -1;
    qint8 m_cacheMode = 0x42;
    qint64 m_cacheExtra = 0;
    bool m_readCallbackRan = false;
    QString m_mimeType;
    QList<TrackInfo> m_tracks;
    mutable std::mutex m_tracksMutex;
    std::atomic<int> m_tracksVersion{0};
    bool m_h264StartCorrectionPending = false;
    float m_forcedFrameRate = -1.0f;
    bool m_timestampDiscontinuities = false;
    MediaFormatShPtr m_mediaFormat;
    bool m_reconnectAllowed = true;
    /// A network source that brings nothing is taken up again, then given up, by the rule every reader follows;
    /// once given up at a byte, what came before it is all it gives: the media's end, not a failure.
    TransferPolicy::StallWatch m_stall;
    qint64 m_stalledAt = -1;
    bool m_findingStreams = false;   ///< while the container looks for its streams
    qint64 m_furthestRead = 0;       ///< the furthest byte read other than by a look ahead
    bool m_lookAheadGivenUp = false; ///< a look ahead met a stall: the others are not waited for
    qint64 m_seekBase = 0;
    qint64 m_bytesSinceSeek = 0;
    bool m_sourceSeekable = true; ///< remembered at opening: a failed HttpDevice no longer tells
    QByteArray m_unread;          ///< bytes of a sequential source read while probing, served first
    int m_unreadOffset = 0;
    std::vector<AVIndexEntry> m_indexCopy;
    QSharedPointer<ArtworkFfmpeg> m_artwork;
    /// Sound samples still to be left out, by stream index: what the demuxer said to skip (edits, encoder priming).
    QMap<int, int64_t> m_samplesToSkip;
    bool m_positionIsSeekTarget = false; ///< after a byte seek the position is the requested time until a packet
    double m_seekTargetSeconds = 0.0;

    Q_DISABLE_COPY(FFMPEGContext)
};

} // namespace Kestrel
