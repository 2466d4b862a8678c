#pragma once

#include "ffmpeg/subtitlepackets.h"
#include "injectors/injectorsoftware.h"

#include <QMap>
#include <QUrl>

class QIODevice;

namespace Kestrel {

class Artwork;
class FFMPEGDemuxer;
class InjectorFFMPEGPrivate;
struct FfmpegSnapshot;

/// Plays media that FFmpeg demultiplexes: local files, progressive HTTP and HTTPS, and the shares of its
/// subclasses. Its injecting thread opens the demuxer front end, announces the tracks, and hands one PES packet per
/// pass to the video or audio pipeline, carrying out track switches and positionings between two reads.
///
/// Thread: the application thread calls the operations; the injecting thread owns the demuxer. The accessors read
/// a snapshot that the injecting thread refreshes after every packet, so they never wait for a read.
class InjectorFFMPEG : public InjectorSoftware {
    Q_OBJECT
public:
    /// `device`: a source the player opened before the start (or null); the injector owns it from now on.
    explicit InjectorFFMPEG(QIODevice* device = nullptr, QObject* parent = nullptr);
    /// The same with a duration known in advance, in seconds.
    InjectorFFMPEG(double durationHint, QIODevice* device, QObject* parent = nullptr);
    ~InjectorFFMPEG() override;

    // Set-up by the player, before start.
    void setCacheDirectory(const QString& directory, qint64 sizeLimit, qint8 mode, qint64 extra);
    void setHttpHeaderParams(const QMap<QString, QString>& headers);
    /// Credentials for every HTTP request of the media (the injector owns `authenticator`).
    void setAuthData(QAuthenticator* authenticator) override;
    void setSourceSize(qint64 size);
    /// What the media is, for the continuation at its end: StreamSource_LiveHls for a pause-live recording that is
    /// still growing (it goes on with its next piece), StreamSource_Hls for a closed window; none by default.
    void setStreamSource(StreamSource kind);

    // Requests of the player.
    bool updateSourceStream(double position, double scale) override;
    bool updateSourceStreamScale(double scale) override;
    bool pause() override;
    /// A speed other than 0 is only stored (the file is read as the decoders take it) and answered at once.
    bool requestSpeed(double speed) override;
    bool requestResume() override;
    bool seekIsProcessing() const override;

    // Answers.
    QString streamContainer() const override;
    bool isRealTimeStream() const override;
    bool isStreamed() const override;
    bool isLiveStreamed() const override;
    bool isReadAtPlayersPace() const override;
    bool isPauseLive() const override;
    bool isPauseLiveStreamed() const;
    bool durationDetected() const override;
    bool canSetPosition() const override;
    bool supportBypassingAudio() const override;
    bool needNORAPVideoInjection() const override;
    int forcedFrameRate() const override;
    double playbackPosition(qint64 lastPts) const override;
    qint64 firstPts() const;
    qint64 ptsReference() const override;
    qint64 firstShownPts() const override;
    double bufferPositionInSec() const;
    qint64 bufferPositionInBytes() const;
    bool deviceAtEnd() const;
    bool deviceAtAbsoluteEnd() const;
    bool prebuffering() const;
    /// The cover art of the media, or null; valid while this play request lasts.
    Artwork* currentArtwork() const;
    void storeData();
    void forceStopPrebuffering();

    /// Adds a source beside the playing media: audio (`CodecClass_Audio`), opened by the injecting thread at its
    /// next pass and interleaved once its track is chosen, or a local text subtitle file (`CodecClass_Subtitles`),
    /// read at once. Other classes are refused. `position` is not used.
    virtual bool addSource(const QUrl& url, double position, CodecClass codecClass);

public slots:
    void onUpdateDuration(double newDuration);
    /// The source moved on to its next piece: the tracks are found again and the player told to go on (a chunk's
    /// end when video and audio were playing, else a restart).
    void onSourceChanged(bool flush);
    /// The seek index of an external audio track is ready: the track lists are refreshed and the player told.
    void onIndexBuildDone(int pid, const QUrl& url);

protected:
    InjectorFFMPEG(InjectorFFMPEGPrivate& d, QObject* parent);

    bool internalStart(const QUrl& url, double offset, quint16 audioPid, quint16 subtitlesPid) override;
    bool internalStop() override;
    void* thread_body() override;

    /// A new, initialised demuxer for `url`, or null with the last error set.
    FFMPEGDemuxer* createDemuxer(const QUrl& url, QIODevice* preStartDevice);
    /// Rebuilds the track lists from the demuxer and chooses the PIDs (injecting thread).
    virtual void findStreams();
    /// The next packet in the read buffer: its size, or 0 or less when there is none.
    virtual int readRawData(uint8_t** data, int* pid, bool* tracksChanged);
    bool processRawData(uint8_t* data, unsigned int size, int pid);
    /// The URL the application's hook gives for a position, or an empty URL.
    QUrl nextUrl(double position) const;

private:
    InjectorFFMPEGPrivate& fd() const;
    FfmpegSnapshot snapshot() const;
    void wakeUp();
    /// The injecting thread tells the player of the pause it has taken, if one waits to be told.
    void acknowledgePause();
    double playerPosition() const;
    void applyPrebufferRequest();
    void processRequestedExternalAudio();
    /// Queues an external audio URL for the injecting thread; `position` is not used.
    bool addSourceAudio(const QUrl& url, double position);
    /// Adds a local text subtitle file once; `position` is not used.
    bool addSourceSubtitle(const QUrl& url, double position);
    /// Reads a subtitle file whole and registers it as a track with its cues; a file that cannot be read changes
    /// nothing.
    bool processExternalSubtFile(const QString& path);
    void injectSubtitlesDataBlocks(const uint8_t* data, unsigned int size, quint16 pid);
    /// Adds the tracks of the subtitle files to `subtitles`.
    void updateSubtitlesMap(TracksInfoMap& subtitles) const;
    void installDemuxer(FFMPEGDemuxer* demuxer);
    void refreshSnapshot();
    void applyTrackSwitches();
    bool takeSeekTarget(double* target);
    bool internalSeek(double position);
    int endOfSource(int* pid);
    bool changeStreamSet();
    /// Waits, bounded, until a pipeline (of `only`, or of both) has drained or, with `untilEmpty` false, has its
    /// decoder attached again; false when stopped meanwhile.
    bool waitForPipelines(bool untilEmpty, AbstractDecoderPipeline* only = nullptr);

    Q_DISABLE_COPY(InjectorFFMPEG)
};

} // namespace Kestrel
