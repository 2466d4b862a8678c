#pragma once

#include "injectors/injectorsoftware.h"

#include <QSet>
#include <QUrl>

namespace Kestrel {

class InjectorDASHPrivate;
struct DashStreams;

/// Plays an MPEG-DASH presentation. The injecting thread loads the MPD, offers every representation as a track,
/// opens the fragmented-MP4 demuxer on the chosen video and audio representations and hands its PES packets to the
/// decoder pipelines; it refreshes a live MPD, changes the video representation when the adaptive-bitrate
/// controller asks for another bandwidth, moves to the next period and reports the end of the media. Every download
/// happens on the injecting thread and ends at once when the injector stops.
///
/// Thread: the operations run in the application thread and only record requests; answers come from values the
/// injecting thread publishes under a short lock, never held across a download.
class InjectorDASH : public InjectorSoftware {
    Q_OBJECT
public:
    explicit InjectorDASH(QObject* parent = nullptr);
    ~InjectorDASH() override;

    /// Records a position (seconds, or "none", the lowest double) and a scale ("none", 0 pause, 1, 2); always
    /// false: completion is announced by commandFinished.
    bool updateSourceStream(double offset, double scale) override;
    /// Pausing goes through updateSourceStream; this does nothing and answers false.
    bool pause() override;
    bool requestPosition(double seconds, double speed) override;
    bool requestSpeed(double speed) override;
    bool requestResume() override;
    double playbackPosition(qint64 lastPts) const override;
    /// The newest time stamp read (33 bits, 90 kHz), -1 before one: what completes the decoders' 32-bit stamps.
    qint64 ptsReference() const override;

    /// 0 while paused, else the current speed.
    double scale() const override;
    bool isRealTimeStream() const override;
    bool isLiveStreamed() const override;
    bool canSetPosition() const override;
    bool durationDetected() const override;
    /// {2}.
    QSet<int> supportedSpeeds() const override;
    bool trickStampsRunAtTheSpeed() const override { return true; }
    bool isReadAtPlayersPace() const override;
    QString endFailure() const override;
    bool acquireStreamStatistics(StreamStatistics* statistics) const override;
    bool limitAdaptiveStreamingBitrates(int minimum, int maximum) override;
    /// The decoders ran dry: `bufferIsFull` follows once enough is read ahead of the picture shown again.
    void reportDecoderBuffer(SwitchReason reason) override;
    /// Credentials for every request of the play: the manifest and each segment.
    void setAuthData(QAuthenticator* authenticator) override;

    /// The play position in seconds of the picture with `pts` (90 kHz); with the pause-live hint, seconds behind now.
    double getPosition(qint64 pts) const;
    /// Whether the demuxer has more to deliver.
    bool sourceHasData() const;
    /// The player restarted its decoders for the streams of a new period: data flows again.
    void chunkHandled() override;

    /// The MPD URL of the catch-up window from `start` (seconds since the epoch) lasting `window` seconds: never
    /// later than half a window before now; "utcstart", "utcend" and a bare "closefull" follow the other items.
    static QUrl makeCatchupUrl(const QUrl& url, qint64 start, int window);

protected:
    bool internalStart(const QUrl& url, double offset, quint16 audioPid, quint16 subtitlesPid) override;
    bool internalStop() override;
    void* thread_body() override;

private:
    friend class InjectorDASHPrivate;
    InjectorDASHPrivate& dd() const;

    /// Whether the start URL can be played (the offset is not examined); logs a malformed URL.
    static bool checkStartSettings(const QUrl& url, double offset);

    // The injecting thread (injectordashthread.cpp).
    bool startUp();
    /// The raw buffer the demuxer reads PES packets into, `size` bytes; the fill starts at 0.
    unsigned char* prepareBuffers(int size);
    void startPlayer();
    void reportBufferState(int pass);
    void applyTrackRequests();
    void applyCommands();
    int readRawData(unsigned char** data, int* pid);
    int processRawData(unsigned char* data, unsigned int length, int pid);
    void handleNoData();
    /// The back-off of a full pipeline, a pause or the pace of trick play: the segments being read are told that
    /// this time holds nothing of their transfers.
    void heldBackWait();
    /// A live presentation that brought nothing new for long ends as a failure that says why; true when it did.
    bool stoppedLive();
    /// At the end of the presentation: an end that lost every segment, or the last ones, is told as a failure
    /// (at once when nothing came, after what came is shown otherwise); true when it ended the play here.
    bool endsWithoutItsMedia();
    void publish();

    // Tracks and representation switching (injectordashswitch.cpp).
    void findStreams();
    void initQAController();
    void checkRequestedBandwidthChange();
    /// Another representation of the kind of `refused` (same codec; for sound the same language first; for
    /// pictures the best below it first) that no server refused; NoPid when none is left.
    quint16 alternativeTo(quint16 refused) const;
    /// Tells the demuxer which tracks another representation could take over.
    void tellAlternatives();
    /// A representation was refused: its track goes on with another of its kind. False when none is left.
    bool carryOnAfterRefusal();
    /// Makes `pid` the track of its kind, as the player sees it.
    void takeTrack(quint16 pid);
    /// At the start: the track of `pid`, whose initialization segment cannot be read and which no other
    /// representation can take over, is left out when the other kind of track opened; false when it did not.
    bool dropDamagedKind(int pid);

    // Periods (injectordashperiod.cpp).
    /// The streams being played, to go on with the same in another period.
    DashStreams playedStreams() const;
    /// The demuxer has read the current period to its end and another follows: the play goes on into it. False
    /// when it cannot, which has been reported as the play's failure.
    bool enterNextPeriod();
    /// The current period changed: chooses its streams, as like `before` as it offers, and opens the demuxer's
    /// tracks on them where their receivers stand. False when nothing of it can be played (reported).
    bool followPeriod(const DashStreams& before);
    /// The first packet of a period of the same codecs: when its clock does not follow on from the period before
    /// (each period's media starting at its own time stamps), the decoders restart on it before it is written.
    void followPeriodClock();
    /// A refresh brought another live presentation: its streams are chosen again, the tracks join it near its live
    /// edge, as a start does, and the decoders restart on its clock. When nothing of it can be played, that is
    /// reported as the play's failure.
    void joinNewPresentation();
    /// Asks the player to restart the decoders with the codecs now chosen, once they played out what they hold,
    /// and waits for it.
    void restartDecoders();

    Q_DISABLE_COPY(InjectorDASH)
};

} // namespace Kestrel
