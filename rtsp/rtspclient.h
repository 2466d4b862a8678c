#pragma once

#include "rtsp/rtspheader.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUrl>

class QIODevice;
class QNetworkProxy;
class RTSPBinaryDataDelegate;

namespace Kestrel {

class RtspClientPrivate;

/// The control side of one RTSP video-on-demand session, talking to one server over one TCP connection: the set-up
/// OPTIONS, DESCRIBE, SETUP runs by itself, then the owner sends one command at a time (PLAY, PAUSE, GET_PARAMETER,
/// SETUP) and waits for `asyncResponseProcessed` before the next. Between the server's answers the client keeps the
/// playback position itself.
///
/// Thread: lives in the application's Qt thread; every operation, slot and signal runs there, and no lock is taken.
class RtspClient : public QObject {
    Q_OBJECT

public:
    enum Error {
        NoError = 0,
        AssetNotFound = 1,
        RedirectionLoop = 2,
        ReplyTimeout = 3,
        ConnectionClosed = 4,
        PositionMismatch = 5, ///< For the owner; the client never reports it.
        ProtocolFailure = 6,
    };
    Q_ENUM(Error)

    /// The timer values fed in by the owner: their type (type 3 singled out) and source, as the injector gives them.
    using TimerType = int;
    using TimerSource = int;

    RtspClient();
    ~RtspClient() override;

    /// Closes any connection and starts a new session on `url` (scheme "rtsp"); false for another scheme.
    bool connect(const QUrl& url);
    /// PLAY from `position` seconds at `scale`.
    bool play(double position, double scale);
    /// PLAY at a new scale, keeping the position.
    bool setScale(double scale);
    /// PAUSE; when already paused, pauses locally and answers at once.
    bool pause();
    /// GET_PARAMETER asking for the position.
    bool getPosition();
    /// A new SETUP on the established session.
    bool setup();
    /// TEARDOWN, at most once per connection; true when nothing needed to be sent.
    bool teardown();
    /// Closes the connection and forgets the framing and set-up state.
    void closeSocket();
    /// The same as `closeSocket`.
    void dropConnection();

    /// Chooses the server dialect by name: "norvale" (generic) or "kasenna".
    void setServerType(const QString& name);
    /// The user agent sent with every request.
    void setUserAgent(const QString& agent);
    /// The transport protocol offered in SETUP ("RAW/RAW/UDP" or "RAW/RAW/TCP").
    void setTransport(const QString& protocol);
    /// The transport protocol offered in SETUP.
    QString getTransport() const;
    /// The "client_port" offered in SETUP.
    void setClientPort(unsigned short port);
    /// The reply time-out in milliseconds; below 1 disables it.
    void setReplyTimeoutInterval(int msec);
    /// The proxy of the connection.
    void setProxy(const QNetworkProxy& proxy);
    /// The player's session number; stored only.
    void setSessionId(unsigned int id);
    /// Bounds what the socket buffers.
    void setReadBufferSize(int size);
    /// The receiver of interleaved blocks (not owned); null drops them.
    void setBinaryDelegate(RTSPBinaryDataDelegate* delegate);

    /// Whether the position runs on real time (true) or on the timer values fed in (false).
    void setUseRTCForPosition(bool useRtc);
    /// Restarts the position clock at `position` seconds.
    void forceCurrentPosition(double position);
    /// Feeds one timer value, in seconds; ignored in real-time mode.
    void processTimerValue(TimerType type, TimerSource source, float value);
    /// The playback position in seconds now.
    double currentPosition() const;

    /// The session's URL.
    QUrl url() const;
    /// The asset's length in seconds, from the last description; 0.0 when none gave one.
    double duration() const;
    /// The scale in force on the server.
    double scale() const;
    /// Seconds: where the media of the last accepted PLAY starts, from the "Range" of its reply; negative when the
    /// reply gave no position there.
    double playStart() const;
    /// The last error reported.
    Error lastError() const;
    /// The server's version from its "Tidewell" line; null when none.
    QString tidewellVersion() const;
    /// 1.0 for a pause-live asset, 0.0 otherwise (callers test it against zero).
    double isPauseLive() const;
    /// The state of the connection.
    QAbstractSocket::SocketState socketState() const;
    /// The connection's descriptor, -1 without one: another thread may ask the kernel what waits on it.
    qintptr socketDescriptor() const;
    /// Whether the connection is anything but unconnected.
    bool isConnected() const;
    /// Bytes received on the connection and not read yet.
    qint64 bytesWaiting() const;
    /// Where the session's media comes from: the "source" of the transport the server granted, else the server
    /// itself; null before a connection.
    QHostAddress mediaSource() const;
    /// The trick speeds the server offers for the asset; a negative speed plays backward.
    QSet<int> supportedSpeeds() const;

    /// Reads a DESCRIBE reply body, either the "<MediaDescription>" key-value block or SDP, and takes the duration,
    /// the pause-live flag and the trick speeds from it as far as it speaks of them.
    void parseResourceDescription(const QByteArray& body);
    /// Replaces the trick speeds with the whole numbers of a blank-separated list.
    void parseSupportedSpeeds(const QString& list);
    /// The keep-alive time-out in seconds from a reply's "Session" line; -1 when none.
    static int getTimeoutFromHeader(const RtspResponseHeader& header);

    /// Reports that a request has been answered (true) or failed (false), unless the answer is the client's own.
    void emitAsyncResponseProcessed(bool ok);

    /// Test hooks: the average timer increment, and the pause-live tick's interval (-1 when idle).
    double debug_avgDelta() const;
    int debug_pauseLiveTimerInterval() const;
    /// Test hook: reads the connection's bytes from `device` instead of the socket (replies are still sent there).
    void debug_setInputDevice(QIODevice* device);

signals:
    void asyncResponseProcessed(bool status);
    void connectionTerminated();
    void positionUpdated(double position);
    void rtspError(Kestrel::RtspClient::Error error);
    void doneSessionSetup();
    /// The owner's PLAY was accepted: what the connection carries from here on is the new play's media, though the
    /// PLAY completes only with the position reply that follows. Emitted before that request is sent.
    void playAnswered();
    /// Bytes came on the connection; emitted before any of them is read.
    void bytesArrived();

public slots:
    void onKeepAliveTimer();
    void onSocketReadyRead();
    void onSocketConnected();
    void onSocketDisconnected();
    void onSocketError(QAbstractSocket::SocketError socketError);
    void onReplyTimeout();
    void debug_emulateNetworkError();
    void onPauseLiveTimer();
    void onHostFound();

private:
    friend class RtspClientPrivate;

    bool sendOptions();
    bool sendDescribe();
    bool sendSetup();
    bool sendPlay();
    bool sendPause();
    bool sendTeardown();
    bool sendGetParameter();
    bool sendRequest(RtspRequestHeader header, const QByteArray& body);

    bool processBinaryData();
    int readResponse();
    int processTextData();
    bool isRespCodeOK(bool closeOnNotFound);
    int processTextData_OPTIONS();
    int processTextData_DESCRIBE();
    int processTextData_SETUP();
    int sendSetupOfSession();
    bool startPauseLiveWait(double server, double expected, bool ownRequest);
    /// Steps of an accepted reply: the session id and transport it gives, the scale and position clock it implies,
    /// and what follows it (the GET_PARAMETER after a PLAY, the deferred command, the owner's notification).
    void takeSessionOfReply();
    void applyScaleOfReply(const QString& method, bool positionTaken, double position);
    void finishAcceptedReply(const QString& method, bool answeredOwn);
    void failSession(Error error);

    RtspClientPrivate* d;
};

} // namespace Kestrel
