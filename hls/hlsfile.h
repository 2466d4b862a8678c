#pragma once

#include "sources/transferpolicy.h"

#include <QDateTime>
#include <QHash>
#include <QIODevice>
#include <QPair>
#include <QString>
#include <QUrl>
#include <mutex>

#include <atomic>
#include <memory>

namespace Kestrel {

class CurlSource;
class QualityAdaptationController;
struct HlsPlaylist;
struct StreamStatistics;

/// Outcome of aligning one media playlist on another for a variant switch.
enum SwitchResult {
    SwitchOk = 0,     ///< The target is positioned and ready.
    SwitchFailed = 1, ///< No alignment possible.
    SwitchWait = 2,   ///< The target does not reach the source's time yet; a playlist update may cure it.
};

/// Time stamps of one PID of the chunk being read (90 kHz, -1: none yet).
struct PidStats {
    qint64 firstPts = -1;
    qint64 maxPts = -1; ///< The highest time stamp reached by steady progress.
    qint64 lastPts = -1;
};

/// One HLS media playlist (a variant, an audio rendition or an i-frame list) read as one sequential stream of
/// MPEG-TS bytes: the chunks are requested one after another on demand, decrypted when keyed, and analysed for the
/// time stamps that positioning and seamless variant switches need.
///
/// Threads: the injecting thread reads, positions and switches; the collection's refresh thread merges refreshed
/// playlists (`updatePlaylist`); any thread may call the accessors, which read a copy under a short lock that is
/// never held across network I/O. `mutex` serialises the chunk list, the current chunk and the opening of chunks;
/// the statistics lock is always taken after it.
class HlsFile : public QIODevice {
    Q_OBJECT
public:
    /// Which chunk a time selects.
    enum Position {
        Containing = 0,     ///< The chunk whose [start, end) holds the time.
        Nearest = 1,        ///< That chunk in its first half, the next one in its second half.
        Following = 2,      ///< The chunk after the first one that ends at or after the time.
        ContainingLive = 3, ///< As Containing, and for a live playlist some chunks away from the live edge.
    };

    /// `playlist` (not owned; null makes an empty live file of its own) must already hold its chunks.
    HlsFile(HlsPlaylist* playlist, const QString& userAgent, int termPipe, bool switchIFrameMode, bool* abortFlag);
    ~HlsFile() override;

    bool isSequential() const override { return true; }
    bool atEnd() const override;
    qint64 bytesAvailable() const override;
    /// Whether a chunk's key can never be obtained (see AESDecrypt::keyUnobtainable): the stream cannot go on.
    bool keyUnobtainable() const { return m_keyUnobtainable; }
    /// Whether a chunk was passed over since the last call (its request failed for good): what was read before it
    /// ends there. Clears the mark.
    bool takePassedOver() { return m_passedOver.exchange(false); }
    /// Whether the last chunk in play direction was passed over: the list ends short of its end.
    bool endsPassedOver() const { return m_endsPassedOver; }
    /// Whether the last chunks were passed over in a row, as many as the transfer rule allows with none had between
    /// them: the server has gone, nothing more is asked for and the list ends here.
    bool lostForGood() const { return m_lostForGood; }
    /// A chunk whose request was refused (not one that timed out, nor a key that failed).
    struct Refusal {
        bool refused = false;
        qint64 mediaSequence = 0;
        double start = 0; ///< seconds on this playlist's line
    };
    /// The last refused chunk since the last call; clears it.
    Refusal takeRefusal();
    /// Notes why the last refresh of this live playlist failed; an empty text once one succeeded.
    void noteRefreshFailure(const QString& why);
    QString lastRefreshFailure() const;
    /// Counts a refresh of this live list that failed with `httpStatus` (0 when no answer came), or clears the count
    /// with `ok`. By the transfer rule a refused list is asked for once, any other `kRequestAttempts` times in a
    /// row: then it is gone, not asked for again, and the play ends once what it listed has played.
    void countRefresh(bool ok, int httpStatus = 0);
    bool listGone() const { return m_listGone; }
    /// Why the last chunk that failed could not be read, for the log; empty while none failed.
    QString lastFailure() const;
    bool waitForReadyRead(int msecs) override;

    // Playlist maintenance.
    /// Merges a refreshed download of this playlist and takes over its chunks; `fresh` is left without chunks.
    void updatePlaylist(HlsPlaylist* fresh);
    /// Notes a refresh attempt that brought nothing usable: the next one is due half a target duration later.
    void noteRefreshAttempt();
    /// The chunk URI resolved against the playlist's URL.
    QUrl makeChunkUrl(const QByteArray& uri) const;
    /// Copies the playlist record's attributes (not its id and chunks) into `out`, under the file's lock.
    void copyPlaylistInfo(HlsPlaylist* out) const;
    /// Gives the playlist `dateTime` when it has none, under the file's lock.
    void setProgramDateTimeIfNull(const QDateTime& dateTime);
    /// The playlist's own date-time.
    QDateTime programDateTime() const;

    // Accessors (any thread).
    double duration() const;
    /// Start and end of the current chunk, seconds from the start of the playlist.
    QPair<double, double> position() const;
    /// The same with `startTime()` added.
    QPair<double, double> absolutePosition() const;
    /// Seconds since the epoch of the playlist's program date-time; 0 without one.
    double startTime() const;
    /// Seconds a live window has moved on since the list was first loaded: the chunks dropped from its front. The
    /// times of a list without program dates count from its first chunk, so they move back by as much.
    double slidTime() const;
    double endTime() const { return startTime() + duration(); }
    QDateTime maxAvailableTime() const;
    QUrl url() const;
    QUrl urlCurrent() const;
    /// The current chunk's URI as written in the playlist; empty without chunks.
    QUrl currenOrigtUrl() const;
    bool isLiveStream() const;
    /// The measured rate of the last chunk in bit/s, or the rate remembered for the host; never negative.
    int dynamicRate() const;
    double scale() const;
    /// Sets the speed; the trick-play clock starts again at the current chunk.
    void setScale(double scale);
    int targetDuration() const;
    qint64 lastUpdateTimestampMs() const;
    /// When the playlist is due for its next refresh, in milliseconds since the epoch.
    qint64 nextUpdateTimestampMs() const;
    /// The current chunk's duration; 0 without chunks.
    double currentDuration() const;
    QString language() const;
    int bandwidth() const;
    bool atLastChunk() const;
    /// Whether the current chunk is keyed; false without chunks.
    bool encrypted() const;
    int chunkCount() const;

    // Download control.
    bool openHttp();
    void closeHttp();
    /// Restarts the byte stream at the current chunk.
    void resetDevice();
    void stopDownload();
    void resumeDownload();
    bool downloadAllowed() const;
    bool downloadStopped() const;
    void startIdleTimer();
    void stopIdleTimer();
    bool needWait() const;
    void startWaitTime();
    bool isAbortRequired() const;
    void setSessionId(quint32 id);
    /// Not owned; may stay null.
    void setQualityController(QualityAdaptationController* controller);
    /// Puts the declared bandwidth into the record's stream bitrate.
    void acquireStreamStatistics(StreamStatistics* record);

    // Positioning.
    /// Chooses the chunk for the relative time `t`; returns the chunk's start.
    double setPosition(double t, Position kind);
    double setAbsPosition(double t, Position kind);
    bool hasAbsPosition(double t) const;
    /// Chooses the first chunk with sequence number `m` or above (else the last); returns its sequence number.
    qint64 setMediaSequence(qint64 m);
    bool hasMediaSequence(qint64 m) const;
    /// The current chunk's sequence number; 0 without chunks.
    qint64 getMediaSequence() const;
    /// Chooses the chunk and byte range holding the i-frame that `iframeFile` played last; false when none does.
    bool setByteOffset(HlsFile* iframeFile);
    QPair<QString, qint64> getPrevChunkByteOffset() const;
    QPair<double, double> getPrevChunkPosition() const;
    void setTrickStartPosition(double seconds);
    double trickStartPosition() const;
    /// -1, 0 or +1: step to a lighter, the same or a richer i-frame playlist.
    int estimateTrickSpeed() const;

    // Switch alignment.
    SwitchResult switchFromList(HlsFile* source);
    QHash<quint16, qint64> setPidLimits(HlsFile* newFile, quint16 videoPid, quint16 audioPid);
    void resetPtsLimits();
    bool ptsLimitsReached() const;
    /// Makes `pid` the tracked PID (negative: any) and returns its last time stamp, -1 when none above 0.
    qint64 lastPts(int pid);
    double posInChunk() const;
    void setSearchingIFrame(bool on);
    int bytesToSkipBeforeIFrame() const;
    void disableTsParse();
    bool currentChunkDiscontinuty() const;
    bool stoppedAtDiscontinuty() const;
    int chunkDiscontinutyTime();

signals:
    void authRequested(CurlSource* source);

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    class HlsFilePriv;
    friend class HlsFilePriv;

    bool openDevice();
    void finishChunk();
    bool startChunk();
    bool setUpDecryption(const struct HlsChunk& chunk);
    /// The request of `chunk` got no answer or an error status (or was not `allowed` at all): it is asked for again
    /// or passed over, by the transfer rule.
    void chunkNotStarted(const struct HlsChunk& chunk, bool allowed);
    bool chunkMayBeOpened(const QUrl& chunkUrl) const;
    void createSource(const QUrl& url);
    void noteLimitsReached();
    /// Records why the current chunk failed; with `retry` it is asked for again after `waitMs` unless it was
    /// asked for too often already, otherwise it is passed over.
    /// `countsAsLost` false: a chunk passed over that is no sign the server has gone (`TransferPolicy::countsAsLost`).
    void noteChunkFailure(const QString& why, bool retry, qint64 waitMs, bool countsAsLost = true);
    void setDownloadRate(int bitsPerSecond);
    double chunkStart(int index) const;
    int previousChunk() const;

    bool* m_abortFlag;
    std::atomic<bool> m_keyUnobtainable{false};
    std::atomic<bool> m_passedOver{false};
    std::atomic<bool> m_endsPassedOver{false};
    TransferPolicy::LossRun m_lossRun; // the download's own
    std::atomic<bool> m_lostForGood{false};
    std::atomic<bool> m_listGone{false};
    std::atomic<int> m_refreshFailures{0}; // in a row
    mutable std::mutex m_failureMutex;     // guards m_lastFailure, m_refusal and m_lastRefreshFailure
    QString m_lastFailure;
    Refusal m_refusal;
    QString m_lastRefreshFailure;
    std::unique_ptr<HlsFilePriv> d;
    mutable std::mutex m_mutex;
    int m_localTimeOffset = 0;
    quint32 m_sessionId = 0;
    bool m_switchIFrameMode;
    int m_termPipe;
};

} // namespace Kestrel
