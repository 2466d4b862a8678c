#pragma once

#include "hls/catchupurl.h"
#include "hls/displayedbitrate.h"
#include "hls/hlsfile.h"
#include "hls/hlsprobe.h"
#include "hls/pendingevents.h"
#include "injectors/injectortransportstream.h"

#include <QDateTime>
#include <QPair>

class QIODevice;

namespace Kestrel {

class CurlSource;
class InjectorHLSPrivate;

/// Plays an HLS presentation: the playlists are opened through an `HlsCollection`, the chosen variant's segments
/// are read into a download ring and handed, a run of whole packets at a time, to the transport-stream base. The
/// injecting thread does every download; seeks, speeds, bitrate limits and credentials from the player's thread are
/// queued for it. Variants change seamlessly at PTS limits when the adaptive-bitrate controller asks for another.
class InjectorHLS : public InjectorTransportStream {
    Q_OBJECT
public:
    using PendingEventType = PendingEvent::Type;

    /// `device` is what the probe opened (may be null); the injector owns it and lets it go at the first opening.
    explicit InjectorHLS(QIODevice* device, QObject* parent = nullptr);
    ~InjectorHLS() override;

    /// Whether `url` is HLS, DASH, another local file or neither (see `probeStreamSource`).
    static StreamSource testSource(const QUrl& url, const QString& mimeType, QIODevice** device,
                                   const QMap<QString, QString>& headers, const QString& user = QString(),
                                   const QString& password = QString());

    // The player's requests. A position or scale may be "none" (the lowest double).
    bool updateSourceStream(double position, double scale) override;
    bool pause() override;
    bool requestPosition(double seconds, double speed) override;
    bool requestSpeed(double speed) override;
    bool requestResume() override;
    void commandHandled(int command) override;
    void chunkHandled() override;
    double playbackPosition(qint64 lastPts) const override;
    bool takeResumedElsewhere() override;

    double scale() const override;
    bool isSameStream(const QUrl& url) const override;
    QUrl url() const override;
    bool isRealTimeStream() const override;
    bool isStreamed() const override;
    bool isLiveStreamed() const override;
    bool durationDetected() const override;
    bool canSetPosition() const override;
    QSet<int> supportedSpeeds() const override;
    bool isReadAtPlayersPace() const override;
    bool acquireStreamStatistics(StreamStatistics* statistics) const override;
    void reportDecoderBuffer(SwitchReason reason) override;
    bool limitAdaptiveStreamingBitrates(int minimum, int maximum) override;
    void setAuthData(QAuthenticator* authenticator) override;

    /// The position in seconds of the picture with `pts` (-1 none): relative to now in catch-up mode, else on the
    /// playlist's time line.
    double getPosition(qint64 pts) const;
    /// The "utcstart" of the request plus its start offset.
    virtual double startTime() const;
    virtual double scaleBeforePause() const;
    /// (null, the newest time the playlist offers).
    virtual QPair<QDateTime, QDateTime> availableInterval() const;
    /// Drops what was downloaded and not injected; done by the injecting thread before it hands out more.
    virtual void flush();
    /// Takes the position anew from the device.
    virtual void resetPosition();
    /// Bytes injected since the player began to wait for data (or since the last switch check).
    virtual int storedData() const;
    bool injectedNothingSinceReset() const override { return storedData() == 0; }
    bool sourceHasData() const;
    QString endFailure() const override;

    /// The scale queued and not applied yet; "none" when none is.
    double requestedScale() const;
    bool scaleIsProcessing() const;
    void setSwitchIFrameMode(bool on);
    /// The video companion showed its first picture.
    void gotVideoframe();
    /// Lets injection go on after a repositioning, a discontinuity or a variant change.
    void unblockInjection();

    /// The playlist URL of the catch-up window from `from` (seconds since the epoch) lasting `duration`.
    QUrl getUrl(double from, double duration, LoadPlaylistReason reason) const;

signals:
    void noSignalEnter();

public slots:
    /// A source needs credentials (downloading thread): waits up to a second for `setAuthData`.
    void onAuthRequired(Kestrel::CurlSource* source);

protected:
    bool internalStart(const QUrl& url, double offset, quint16 audioPid, quint16 subtitlesPid) override;
    bool internalStop() override;
    void* thread_body() override;
    int readData(unsigned char** data) override;
    void releaseData(int size) override;
    void videoPtsUpdated(qint64 pts) override;
    /// Declined: the decoders restart at the stream's own discontinuities and switches.
    void playerDecodersReinit() override;

private:
    friend class InjectorHLSPrivate;
    InjectorHLSPrivate& hd() const;

    // The injecting thread (injectorhlsthread.cpp).
    bool openFirstPlaylist();
    void turnActions();
    void controlDownload();
    int readPart(unsigned char** data);
    void applyCommands();
    /// Marks a gap in the ring at the bytes written so far when the device passed a chunk over since the last look.
    void notePassedOver();
    int handOutPackets(unsigned char** data);
    void handleEnd();
    /// Ends a live play whose source brought nothing to play for too long, once the decoders showed what they hold.
    void checkLiveSourceStopped();
    /// Ends the player's wait for data once a live list's every segment went to the decoders.
    void endWaitAtLiveEdge();
    bool createDevice(const QUrl& url, double offset, bool continuation);
    /// The programme that a play from the start of `device`'s list chooses, read from the head of its first chunk;
    /// 0 for a list of one programme or when nothing came. Leaves `device` to be positioned again.
    quint16 programAtListStart(HlsFile* device);
    void performFlush();
    void teardown();
    void emitGotData(int bytes);
    int calculateBufferSize() const;
    /// Tells the player when the picture on screen has moved on to another variant while nothing was injected.
    void followShownPicture();
    void tellShownBandwidth(const std::optional<DisplayedBitrate::Change>& change);

    /// The player's position of a time on the playlists' line (see getPosition).
    double playerPosition(double time) const;
    /// Where a resume of a live play goes on when its paused picture lies before the window; kNone when it lies in
    /// it, and the play goes on where it stands.
    double resumeInsideTheWindow() const;
    /// Keeps the duration of a live list at the window it names now.
    void followLiveWindow();

    // Positioning and trick play (injectorhlsposition.cpp).
    bool seekTo(double position);
    bool setScale(double scale, double position);
    void sourceChanged();
    /// Moves the play to another variant at a chunk the current one refused; false when none is left.
    bool fallBackFrom(const HlsFile::Refusal& refusal);

    // Variant changes and queued events (injectorhlsswitch.cpp).
    void switchActions();
    int switchCheckSpeed();
    SwitchResult switchTry(int index);
    void switchPerform(bool delayed);
    bool switchPerformActions(const PendingEvent& event);
    void switchFinish(bool keepLimits = false);
    void processPendingEvents();
    bool discontinutyActions(const PendingEvent& event);
    void blockInjection(bool repositioned);
    void unblockUnlessHandled();
    bool ownLimitsInstalled() const;
    void clearBaseLimits();

    Q_DISABLE_COPY(InjectorHLS)
};

} // namespace Kestrel
