#pragma once

#include "ffmpeg/indexbuilder.h"
#include "kestrel/trackinfo.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QUrl>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

class QFile;
class QIODevice;

namespace Kestrel {

class ExternalAudio;
class FFMPEGContext;
class HttpDevice;

/// The demultiplexing front end of one play URL: opens the byte source (a file, the library's HTTP client, or a
/// device opened before the start), creates the main FFmpeg context over it and hands out one PES packet per call.
///
/// Thread: made, used and deleted on the injecting thread; the seek-index builder reports on its own thread, under
/// the external-audio lock that every read holds too. Ownership: it owns the source devices it opens and a
/// pre-start device handed to `initialize`, and the main context.
class FFMPEGDemuxer : public QObject, public IndexBuilderEvents {
    Q_OBJECT
public:
    /// Why no source was made.
    enum Error : int { NoError = 0, OpenFailed = 1, ReconnectFailed = 2 };
    /// What the source is.
    enum SourceKind : int { OtherSource = 0, FileSource = 1, HttpSource = 2 };

    explicit FFMPEGDemuxer(const std::atomic<bool>* abort);
    ~FFMPEGDemuxer() override;

    void setHttpHeaderParams(const QMap<QString, QString>& headers);
    /// Whether opening failed because the server asked for credentials that were missing or refused.
    bool credentialsRefused() const { return m_credentialsRefused; }
    /// Credentials for every HTTP request of the media, given to a server that asks for them.
    void setCredentials(const QString& user, const QString& password) {
        m_user = user;
        m_password = password;
    }
    /// Kept and handed to the main context when `initialize` makes it.
    void setCacheDirectory(const QString& directory, qint64 sizeLimit, int mode, int extra);
    void setMimeType(const QString& mime);

    /// Opens the source and the main context: 0, or -1 with `error()` telling why no source was made.
    int initialize(const QUrl& url, const QString& userAgent, QIODevice* preStartDevice);
    /// Ends the source's waits at once, from any thread; reading fails from then on.
    void abortSource();

    /// The next PES packet into `buffer`: its size when positive, otherwise the context's end or error value; -1
    /// without a main context.
    int readPacket(std::vector<uint8_t>& buffer, int* pid, int* durationMs);

    void prebuffer();
    bool isPrebuffering() const { return m_prebuffering; }
    void finishPrebuffering();

    /// Positions the main context; the context's result (1 positioned, 0 not).
    int setPosition(double seconds);
    /// Chooses the external audio of `audioPid` (when there is a picture), which joins at `playbackPosition`
    /// seconds, the position on screen.
    void setPlayingPids(int videoPid, int audioPid, int subtitlePid, double playbackPosition = 0.0);
    QList<TrackInfo> tracks() const;
    /// Whether tracks were added since the last call; clears the flag.
    bool tracksChanged();
    QSharedPointer<FFMPEGContext> context() const { return m_main; }
    QString streamContainer() const;
    bool abort() const { return m_abort && m_abort->load(); }
    int error() const { return m_error; }
    int sourceKind() const { return m_sourceKind; }

    double duration() const;
    void setDuration(double seconds);
    double position() const;
    qint64 positionInBytes() const;
    int currentTracksVersion() const;
    bool headerInfoCritical() const;
    bool durationDetected() const;
    /// The main media's first time stamp as its PES packets carry it (33 bits, 90 kHz), -1 without one.
    qint64 firstPts() const;
    /// The main media's FFMPEGContext::videoStartPts(), -1 without one.
    qint64 videoStartPts() const;
    /// The PTS (33 bits, 90 kHz) of the newest packet of the main media read, -1 before one. FFmpeg counts on across
    /// a wrap of the stamps, or from below 0 up to it: the PES packets carry the low 33 bits, and so does this.
    qint64 lastPts() const;
    float forcedFrameRate() const;
    bool supportBypassingAudio() const;
    /// Whether the media has ended: the main media, and the external audio played beside it.
    bool eof() const;
    /// Whether reading ended because the source failed for good.
    bool sourceFailed() const;

    /// Opens an audio input beside the main media; its tracks follow the main media's in `tracks()`. False, with a
    /// log line, when it cannot be opened.
    bool addExternalAudio(const QUrl& url);
    /// The external audio that has `pid` among its tracks (the last one added when several do), or null.
    QSharedPointer<ExternalAudio> externalAudioFromPid(int pid) const;
    QSharedPointer<ExternalAudio> externalAudioFromUrl(const QUrl& url) const;

    /// The seek index of an external audio is ready: it is loaded into its context. Builder's thread.
    void buildDone(const QUrl& url) override;
    void buildFailed(const QUrl& url) override;

signals:
    void prebufferingFinished();
    void indexBuildDone(int pid, QUrl url);
    void indexBuildFailed(int pid, QUrl url);

private:
    QIODevice* createSource(const QUrl& url, const QString& userAgent);
    QFile* createFileSource(const QUrl& url);
    HttpDevice* createHttpSource(const QUrl& url, const QString& userAgent);
    HttpDevice* newHttpDevice(const QUrl& url, const QString& userAgent);
    int initializeHttpSource(HttpDevice* device);
    int initializePreStartSource(const QUrl& url, QIODevice* device);
    int initializePreStartFileSource(QIODevice* device);
    int initializePreStartHttpSource(QIODevice* device);
    void releaseMainContext();
    // These expect m_externalMutex held.
    void appendExternalAudioTracks(QList<TrackInfo>& tracks) const;
    QSharedPointer<ExternalAudio> findExternalAudio(int pid) const;
    void restartInterleaving(bool syncOnPicture);
    int readExternal(const QSharedPointer<ExternalAudio>& audio, std::vector<uint8_t>& buffer, int* pid,
                     int* durationMs);

    QSharedPointer<FFMPEGContext> m_main;
    const std::atomic<bool>* m_abort;
    int m_error = NoError;
    QMap<QString, QString> m_httpHeaders;
    QString m_user;
    QString m_password;
    bool m_credentialsRefused = false;
    int m_prebufferedBytes = 0;
    bool m_prebuffering = false;
    int m_sourceKind = OtherSource;
    QString m_userAgent;
    QString m_cacheDirectory;
    qint64 m_cacheSizeLimit = -1;
    int m_cacheMode = 0x42;
    int m_cacheExtra = 0;
    QString m_mimeType;
    bool m_tracksChanged = false;

    std::unique_ptr<IndexBuilder> m_indexBuilder;
    /// Guards the external audio (list, choice, interleaving and their contexts) against the builder's thread;
    /// held for every read.
    mutable std::mutex m_externalMutex;
    QList<QSharedPointer<ExternalAudio>> m_externalAudio;
    QSharedPointer<ExternalAudio> m_currentExternalAudio; ///< the one interleaved now, or null
    int m_playingVideoPid = -1;
    int m_playingAudioPid = -1;
    /// Where the two inputs stand (90 kHz from each one's start), to read next from the one behind.
    qint64 m_mainTime = 0;
    qint64 m_lastPts = -1; ///< see lastPts()
    qint64 m_externalTime = 0;
    qint64 m_syncTime = -1; ///< the first picture's time after a positioning; earlier sound is dropped
    bool m_syncOnPicture = false;
    bool m_externalEnded = false;
};

} // namespace Kestrel
