#pragma once

#include "network/injectornetwork.h"
#include "rtsp/rtspbinarydatadelegate.h"
#include "rtsp/rtspclient.h"

#include <QVariantMap>

#include <netinet/in.h>

namespace Kestrel {

class InjectorRtspPrivate;

/// Plays video on demand from an RTSP server ("rtsp" URLs) as an MPEG transport stream. One `RtspClient` carries
/// the control session in the application thread; the media comes on a UDP socket of the injector's own, read by
/// the network base's receiving thread, or interleaved on the RTSP connection, handed over by the client.
///
/// Every request after the set-up goes through one command queue: one command in flight at a time, the next one
/// sent when the client has reported the end of the current one. Broken sessions are rebuilt at the position and
/// speed where playback stood, a limited number of times in a row.
///
/// Thread: lives in the application thread; only `preprocessIncomingData` runs in the receiving thread (UDP).
class InjectorRtsp : public InjectorNetwork, public RTSPBinaryDataDelegate {
    Q_OBJECT
public:
    enum RtspTransport { TransportUdp = 0, TransportTcp = 1 };
    Q_ENUM(RtspTransport)

    explicit InjectorRtsp(QObject* parent = nullptr);
    ~InjectorRtsp() override;

    /// UDP datagrams to a local port, or interleaved on the RTSP connection. Before start.
    void setRtspTransport(int transport);
    /// The server dialect by name (see RtspClient::setServerType). Before start.
    void setRtspServerType(const QString& name);

    bool updateSourceStream(double position, double scale) override;
    bool updateSourceStreamScale(double scale) override;
    bool pause() override;
    bool requestSpeed(double speed) override;
    bool requestResume() override;
    bool isRealTimeStream() const override;
    bool durationDetected() const override;
    QSet<int> supportedSpeeds() const override;
    /// A server that lists no speeds is asked for each: its answer tells.
    bool playsSpeed(double speed) const override;
    /// The server sends a trick speed as the asset's own stream, stamps and all, that much faster.
    bool trickStampsRunAtTheSpeed() const override { return true; }
    bool canSetPosition() const override;
    /// Whether the asset is a pause-live one (the client's flag).
    bool isPauseLive() const override;
    /// Seconds: the position of the PLAY in flight, else the client's clock.
    double position() const;
    double playbackPosition(qint64 lastPts) const override;
    void endCommand(int command) override;
    void commandHandled(int command) override;
    void decodersReady() override;
    void processTimerValue(TimerType type, TimerSource source, float value) override;

    /// Queues a command record: "name" ("play", "pause", "get_position"), and for a play "offset", "scale",
    /// "nosignal" and "change_udp_port". A play or pause replaces the same-named commands waiting behind the first.
    void enqueueCommand(const QVariantMap& command);
    /// Puts a position request at the head of the queue; sends nothing.
    void requestGetPosition();
    /// Sends the head of the queue when set-up is done and nothing is in flight.
    void executeNextCommand();
    /// The commands waiting (for diagnostics and tests).
    QList<QVariantMap> pendingCommands() const;
    /// The kind of the command whose reply is awaited; 0 when none.
    int currentCommand() const;
    /// The session's client (for diagnostics and tests).
    RtspClient* rtspClient() const;

    /// An IPv4 UDP socket bound to a port of the system's choice, written to `address`; -1 on failure.
    static int createUdpSocket(sockaddr_in* address);

    // The interleaved data path, called by the client from its read handling.
    bool processRtspBinaryData(QIODevice* device, int size) override;
    bool onStartChunkRead(int size) override;
    void onFinishChunkRead() override;

public slots:
    void onVideoEvent(Kestrel::VideoEvent event) override;
    void setSessionId(unsigned int id) override;
    void onAsyncResponseProcessed(bool ok);
    void onRtspPositionUpdated(double position);
    void onRtspError(Kestrel::RtspClient::Error error);
    void checkEofConditions();
    void onEof();
    void reconnect();

protected:
    bool internalStart(const QUrl& url, double offset, quint16 audioPid, quint16 subtitlesPid) override;
    bool internalStop() override;
    void startStatSession() override;
    bool preprocessIncomingData(const quint8* data, int size) override;
    int readData(unsigned char** data) override;

private:
    InjectorRtspPrivate& rd() const;
    bool stopSession();
    /// Sends the head command of the queue; false when it was not sent.
    bool sendCommand(const QVariantMap& command);
    bool moveToNewUdpPort();
    /// Receiving thread: whether a datagram is of the play a PLAY in flight or just answered replaced.
    bool isOldPlayDatagram(const quint8* data, int size);
    void refuseCommand();
    /// True when the reply started a replacement command itself.
    bool finishPlay(bool ok);
    void finishPause(bool ok);
    void finishSetup(bool ok);
    void onPlayAnswered();
    /// Whether the PLAY in flight goes on with the stream played before (see onPlayAnswered).
    bool playGoesOn() const;
    /// Whether the PLAY in flight starts elsewhere in the asset than where the old play stands.
    bool playStartsElsewhere() const;
    /// Replays the session on a new set-up at the position and speed kept for it; `connect` opens a new one.
    void restoreSession(bool connect);
    void terminate();
    /// Lifts the hold that a repeated SETUP put on the demultiplexer.
    void releaseDemuxHold();
    void emitCommandFinished(int command);
    void onPoolRetry();
    void feedPositionClock();
    void checkQuietInput();
    void watchQuietInput();
    qint64 mediaBytesWaiting() const;
    /// The position of the picture on screen.
    double shownPosition() const;
    bool dataEndsTheAsset() const;
    void bearSilence();
    bool endSilence(qint64 lastInputUs);

    Q_DISABLE_COPY(InjectorRtsp)
};

} // namespace Kestrel
