#pragma once

#include "hls/aesdecrypt.h"
#include "hls/hlsfile.h"
#include "hls/hlsplaylist.h"

#include <QElapsedTimer>
#include <QHash>
#include <mutex>

#include <atomic>

namespace Kestrel {

class UriSource;

/// What the accessors of other threads see: a copy of the chunk table's state, renewed under `HlsFile::m_mutex`
/// after every change and read under `viewMutex` alone.
struct HlsFileView {
    double duration = 0.0;
    double chunkStartTime = 0.0;
    double chunkEndTime = 0.0;
    double startTime = 0.0;
    double slid = 0.0;
    QDateTime maxAvailableTime;
    bool live = true;
    bool iframesOnly = false;
    int targetDuration = 0;
    int chunkCount = 0;
    int currentChunk = 0;
    qint64 currentSequence = 0;
    double currentDuration = 0.0;
    bool currentEncrypted = false;
    QByteArray currentUri;
    qint64 lastUpdateMs = 0;
    qint64 lastAttemptMs = 0;
    QString language;
};

class HlsFile::HlsFilePriv {
public:
    struct Statistics {
        QUrl url;
        QUrl currentUrl;
        int downloadRate = -1; ///< bit/s of the last chunk; -1: not measured
        int bandwidth = 0;
    };

    HlsFilePriv(HlsPlaylist* record, const QString& agent);
    ~HlsFilePriv();

    // Chunk table; callers hold HlsFile::m_mutex.
    bool setChunkNum(int index);
    int nextChunkNum();
    QString chunkInfo(int index) const;
    void updateDuration(int localTimeOffset);
    void updateMaxAvailableTime(int localTimeOffset);
    double recordStartTime(int localTimeOffset) const;
    /// Seconds from the playlist's date-time to a dated discontinuity's; 0 without both.
    double anchorTime(const HlsChunk& chunk) const;
    bool isAnchor(const HlsChunk& chunk) const { return chunk.discontinuity && !chunk.programDateTime.isNull(); }
    void computeSpan(int index);
    void applyDiscontinuityOf(int index);
    void publish(int localTimeOffset);
    const HlsChunk* current() const;
    int count() const { return playlist->chunks.size(); }
    bool lastInPlayDirection() const;

    // TS analysis, in the reading thread.
    void addTSData(const char* data, int size);
    void analyzeData(const quint8* packet, qint64 streamOffset);
    /// Updates `limitsReached`; true when the limits have just been reached.
    bool checkPidLimits();

    qint64 lastPts = -1;
    int ptsPid = -1;
    HlsPlaylist* playlist;
    bool ownsPlaylist = false;
    double duration = 0.0;
    QDateTime maxAvailableTime;
    QString userAgent;
    UriSource* device = nullptr;
    std::atomic<bool> downloadAllowed{true};
    std::atomic<bool> downloadStopped{false};
    bool downloadStarted = false;
    QElapsedTimer waitTimer;
    QElapsedTimer downloadTimer;
    qint64 waitMs = 0;
    std::atomic<double> scale{1.0};
    bool useCustomRange = false;
    qint64 customRangeOffset = 0;
    qint64 customRangeLength = 0;
    std::atomic<bool> chunkDiscontinuity{false};
    double chunkStartTime = 0.0;
    double chunkEndTime = 0.0;
    /// Seconds of chunks the live window has dropped from its front since the list was first loaded.
    double slid = 0.0;
    QElapsedTimer trickTimer;
    double trickStart = 0.0;
    AESDecrypt aes{nullptr};
    QualityAdaptationController* qualityController = nullptr;
    bool skippedDiscontinuity = false;
    bool tsParseDisabled = false;
    int trickHoldCount = 0;
    bool searchingIFrame = false;
    qint64 iFrameSkipBytes = 0;
    qint64 lastUpdateMs = 0;
    qint64 bytesRead = 0;
    QHash<unsigned short, PidStats> pidStats;
    QHash<unsigned short, qint64> ptsLimits;
    std::atomic<bool> limitsReached{false};
    Statistics statistics;
    mutable std::mutex statisticsMutex;
    int currentChunk = 0;
    int prevChunk = -1;
    int tmpPacketLen = 0;
    quint8 tmpPacket[376];

    /// The current chunk must be requested again (its key or its answer did not come), not the next one.
    bool retryCurrent = false;
    /// How often the current chunk was asked for again; bounded, then the chunk is passed over.
    int retries = 0;
    /// The key URL of the last chunk passed over for want of its key: the next chunks that name it ask it once,
    /// without the waits of the tries.
    QUrl keyPassedOver;
    /// A refresh moved past the chunk being read: the next request is the new first chunk itself.
    bool resumeAtCurrent = false;
    mutable std::mutex viewMutex;
    HlsFileView view;
};

} // namespace Kestrel
