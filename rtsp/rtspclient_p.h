#pragma once

#include "rtsp/rtspclient.h"
#include "rtsp/rtspheader.h"

#include <QList>
#include <QSet>
#include <QStringList>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <functional>

class RTSPBinaryDataDelegate;

namespace Kestrel {

/// The mean of the latest `maxCount` values.
template <typename T>
struct AverageValue {
    explicit AverageValue(int window)
        : maxCount(window) {}

    void addValue(T value) {
        sum += value;
        samples.append(value);
        while (samples.size() > maxCount)
            sum -= samples.takeFirst();
    }
    T average() const { return samples.isEmpty() ? T(0) : sum / samples.size(); }
    bool isEmpty() const { return samples.isEmpty(); }
    void clear() {
        samples.clear();
        sum = T(0);
    }

    int maxCount;
    QList<T> samples;
    T sum = T(0);
};

class RtspClientPrivate {
public:
    enum PlayState { Stopped = 0, Playing = 1, Paused = 2 };
    enum ServerType { Generic = 0, Kasenna = 1, WMServer = 2 };
    enum ReadMode { SeekMark = 0, BinaryBlock = 1, TextReply = 2 };
    enum ClientState { Idle = 0, OptionsSent = 2, DescribeSent = 3, SetupSent = 4, SessionReady = 5 };

    static const int DiscardBufferSize = 16384;

    explicit RtspClientPrivate(RtspClient* client);
    virtual ~RtspClientPrivate() = default;

    /// Restarts the position clock at `position` seconds, now.
    void restartPositionClock(double position);
    void startPauseliveTimer(int msec);
    void stopPauseliveTimer();
    /// Forgets the reply or block being read, so that a new connection starts at a message boundary.
    void resetFraming();
    /// The request URI of every request.
    QString requestUri() const;
    /// Whether the request in flight is the client's own (keep-alive, pause-live tick), not the owner's.
    bool ownRequestAwaited() const { return !pendingRequest.method().isEmpty() && pendingIsOwn; }

    PlayState playState = Stopped;
    RtspClient* q;
    RtspClient::Error lastError = RtspClient::NoError;
    ServerType serverType = Generic;
    QUrl url;
    QTcpSocket socket;
    int cseq = 0;
    QStringList publicMethods;
    RtspResponseHeader responseHeader;
    QByteArray responseBody;
    QString transportProtocol = QStringLiteral("RAW/RAW/UDP");
    quint16 clientPort = 0;
    QString sessionId;
    double requestedPosition = 0.0;
    double playStart = -1.0; ///< the start of the "Range" of the last accepted PLAY reply; negative none
    bool keepPosition = false;
    double requestedScale = 0.0;
    double basePosition = 0.0;
    qint64 baseTime = 0;
    double timerOffset = 0.0;
    bool positionRequestPending = false;
    float lastTimerValue = -1.0f;
    RtspClient::TimerType timerType = 0;
    AverageValue<float> timerDeltas{25};
    bool useRtcForPosition = false;
    int keepAliveTimeout = 15;
    QTimer keepAliveTimer;
    RTSPBinaryDataDelegate* binaryDelegate = nullptr;
    double duration = 0.0;
    bool pauseLive = false;
    double scale = 0.0;
    QString transport;
    ReadMode readMode = SeekMark;
    char discardBuffer[DiscardBufferSize];
    int binaryRemaining = 0;
    bool firstDataLogged = false;
    ClientState state = Idle;
    QSet<int> supportedSpeeds;
    QTimer* replyTimer = nullptr;
    bool teardownSent = false;
    RtspRequestHeader pendingRequest;
    QString userAgent;
    QTimer* pauseLiveTimer = nullptr;
    bool suppressAsyncResponse = false;
    unsigned int playerSessionId = 0;
    QString tidewellVersion;

    // The head of the reply being read has been taken off the socket (valid or not).
    bool responseHeaderRead = false;
    // The request in flight was sent by the client itself; its answer completes no command of the owner's.
    bool pendingIsOwn = false;
    // The next request sent is the client's own.
    bool nextRequestIsOwn = false;
    // A command of the owner's that arrived while the client's own request was in flight; sent after its answer.
    std::function<bool()> deferredCommand;
    // Where the connection's bytes are read from: the socket, or a test's own device.
    QIODevice* input = &socket;
    // Redirects followed since the last finished set-up.
    int redirectCount = 0;
};

} // namespace Kestrel
