/*
 * Drives one RTSP session from the owner's commands down to the bytes written to the socket, and
 * turns socket and timer events into signals. Connecting leads to an OPTIONS request. Once the
 * session state is ready, owner commands pass through issueCommand, which refuses, defers or sends
 * them, and every request ends in sendRequest, which numbers it, remembers it for its reply and
 * starts the reply timer. The private object holds the shared state: session state, pending
 * request, requested position and scale, and timers. Only one request is remembered at a time, so
 * the next command has to wait for the previous answer.
 */
#include "rtsp/rtspclient.h"

#include "core/log.h"
#include "rtsp/rtspclient_p.h"

#include <QNetworkProxy>

#include <kestrel/timing.h>

namespace Kestrel {

namespace {

// Used when the URL names no port.
const quint16 DefaultRtspPort = 554;
const QString DefaultUserAgent = QStringLiteral("Kestrel RTSP player");
// Two blanks on the wire after the colon: the value itself starts with one.
const QString ParametersType = QStringLiteral(" text/parameters");
// Ten bytes with the line end, so GET_PARAMETER goes out with a Content-Length of 10.
const QByteArray PositionQuery = QByteArrayLiteral("position\r\n");
// What the socket may hold before the server has to wait: room for the largest reply body accepted and its head.
const int DefaultReadBufferSize = 2 * 1024 * 1024;

} // namespace

RtspClientPrivate::RtspClientPrivate(RtspClient* client)
    : q(client)
    , baseTime(vex_clockGetTimeEx()) {}

// The encoded form is plain ASCII, so reading it as Latin-1 loses nothing.
QString RtspClientPrivate::requestUri() const {
    // Fully encoded, so that the server receives what the URL names; without the user and password, which servers
    // and proxies log with the request line.
    QByteArray text = url.toEncoded(QUrl::RemoveUserInfo);
    const int nul = text.indexOf('\0');
    if (nul >= 0)
        text.truncate(nul);
    return QString::fromLatin1(text);
}

// Forgets a half-read block or reply. Without this, bytes still owed to a block of the old
// connection would be taken out of the first reply on the new one.
void RtspClientPrivate::resetFraming() {
    readMode = SeekMark;
    binaryRemaining = 0;
    responseHeader = RtspResponseHeader();
    responseHeaderRead = false;
    responseBody.clear();
}

RtspClient::RtspClient()
    : d(new RtspClientPrivate(this)) {
    setObjectName(QStringLiteral("RTSP injector"));
    d->socket.setReadBufferSize(DefaultReadBufferSize);
    // The time-out is kept in seconds, the timer counts milliseconds: 15 becomes 15000.
    d->keepAliveTimer.setInterval(d->keepAliveTimeout * 1000);
    QObject::connect(&d->keepAliveTimer, &QTimer::timeout, this, &RtspClient::onKeepAliveTimer);
    QObject::connect(&d->socket, &QTcpSocket::readyRead, this, &RtspClient::onSocketReadyRead);
    QObject::connect(&d->socket, &QTcpSocket::connected, this, &RtspClient::onSocketConnected);
    QObject::connect(&d->socket, &QTcpSocket::errorOccurred, this, &RtspClient::onSocketError);
    QObject::connect(&d->socket, &QTcpSocket::hostFound, this, &RtspClient::onHostFound);
    d->replyTimer = new QTimer(this);
    d->replyTimer->setSingleShot(true);
    // An interval of 0 stands for "no reply time-out"; sendRequest starts the timer only when the
    // interval is above 0.
    d->replyTimer->setInterval(0);
    QObject::connect(d->replyTimer, &QTimer::timeout, this, &RtspClient::onReplyTimeout);
    d->pauseLiveTimer = new QTimer(this);
    d->pauseLiveTimer->setSingleShot(true);
    QObject::connect(d->pauseLiveTimer, &QTimer::timeout, this, &RtspClient::onPauseLiveTimer);
}

RtspClient::~RtspClient() {
    delete d;
}

// The old connection is closed before the scheme is checked, so a refused URL still ends the
// running session. True means only that the attempt has begun; its outcome arrives later through
// the socket's signals.
bool RtspClient::connect(const QUrl& url) {
    closeSocket();
    if (url.scheme().toLower() != QLatin1String("rtsp")) {
        KLOG(Error, Rtsp) << "invalid URL scheme" << url;
        return false;
    }
    d->url = url;
    d->duration = 0.0;
    d->restartPositionClock(0.0);
    // sendRequest counts up before it stamps, so the first request of each connection carries CSeq
    // 1.
    d->cseq = 0;
    d->pauseLive = false;
    d->lastError = NoError;
    d->state = RtspClientPrivate::Idle;
    d->keepAliveTimeout = 15;
    // Must be cleared for each connection: left set, it would keep teardown from sending anything
    // and silence the report of a close by the server.
    d->teardownSent = false;
    d->pendingRequest = RtspRequestHeader();
    d->pendingIsOwn = false;
    // A command still waiting belonged to the old session and must not run in the new one.
    d->deferredCommand = nullptr;
    d->redirectCount = 0;
    KLOG(Info, Rtsp) << "Connecting to" << url << "...";
    d->socket.connectToHost(url.host(QUrl::FullyDecoded), url.port(DefaultRtspPort), QIODevice::ReadWrite,
                            QAbstractSocket::AnyIPProtocol);
    return true;
}

// Ends the connection at once, dropping unsent data, and says nothing to the server. The reply
// timer stops first, since no answer can come any more. The URL, duration and position clock stay
// as they are, so the owner can still read them in order to resume.
void RtspClient::closeSocket() {
    d->replyTimer->stop();
    d->socket.abort();
    d->resetFraming();
    d->state = RtspClientPrivate::Idle;
    d->playState = RtspClientPrivate::Stopped;
}

void RtspClient::dropConnection() {
    closeSocket();
}

// Requests

bool RtspClient::sendRequest(RtspRequestHeader header, const QByteArray& body) {
    // The header is taken by value, so the lines added here stay out of the caller's copy.
    ++d->cseq;
    header.setValue(QStringLiteral("CSeq"), QString::number(d->cseq));
    // Replaces the default agent that OPTIONS and DESCRIBE set. With an empty agent those two keep
    // the default and the other requests carry none.
    if (!d->userAgent.isEmpty())
        header.setValue(QStringLiteral("User-Agent"), d->userAgent);
    // Kept so that the reply can be matched to its request. The copy is made before the content
    // lines are added, so it lacks them.
    d->pendingRequest = header;
    d->pendingIsOwn = d->nextRequestIsOwn;
    // The mark holds for one request only; otherwise the owner's next command would pass for the
    // client's own.
    d->nextRequestIsOwn = false;
    if (!body.isEmpty()) {
        header.setValue(QStringLiteral("Content-Length"), QString::number(body.size()));
        header.setValue(QStringLiteral("Content-Type"), ParametersType);
    }
    KLOG(Debug, Rtsp) << "Outgoing RTSP command:" << header;
    if (!body.isEmpty())
        KLOG(Debug, Rtsp) << "Outgoing RTSP command body:" << body;

    const QByteArray bytes = header.toString().toLatin1() + body;
    const qint64 written = d->socket.write(bytes);
    if (written == -1)
        KLOG(Warning, Rtsp) << "failed to write to socket:" << d->socket.errorString();
    // Hands the request to the system now instead of at the next turn of the event loop.
    d->socket.flush();
    if (d->replyTimer->interval() > 0)
        d->replyTimer->start();
    // A partly accepted request counts as a failure too, since the server could not parse it.
    return written == bytes.size();
}

namespace {

// Common start of the requests that act on a session already set up; the Session line tells the
// server which one.
RtspRequestHeader sessionRequest(const char* method, const QString& uri, const QString& session) {
    RtspRequestHeader header(QString::fromLatin1(method), uri, 1, 0);
    header.setValue(QStringLiteral("Session"), session);
    return header;
}

} // namespace

bool RtspClient::sendOptions() {
    RtspRequestHeader header(QStringLiteral("OPTIONS"), d->requestUri(), 1, 0);
    header.setValue(QStringLiteral("User-Agent"), DefaultUserAgent);
    return sendRequest(header, QByteArray());
}

bool RtspClient::sendDescribe() {
    RtspRequestHeader header(QStringLiteral("DESCRIBE"), d->requestUri(), 1, 0);
    header.setValue(QStringLiteral("Accept"), QStringLiteral("application/x-rtsp-mh, application/sdp"));
    header.setValue(QStringLiteral("User-Agent"), DefaultUserAgent);
    return sendRequest(header, QByteArray());
}

bool RtspClient::sendSetup() {
    // For example "RAW/RAW/UDP;unicast;client_port=5000". This overwrites the transport of an
    // earlier SETUP, which mediaSource reads.
    d->transport = d->transportProtocol + QLatin1String(";unicast;client_port=") + QString::number(d->clientPort);
    RtspRequestHeader header(QStringLiteral("SETUP"), d->requestUri(), 1, 0);
    header.setValue(QStringLiteral("Transport"), d->transport);
    return sendRequest(header, QByteArray());
}

bool RtspClient::sendPlay() {
    RtspRequestHeader header = sessionRequest("PLAY", d->requestUri(), d->sessionId);
    header.setValue(QStringLiteral("Scale"), QString::number(d->requestedScale, 'g', 6));
    // Without a Range line the server goes on from where it is, which is what a mere change of
    // scale needs.
    if (!d->keepPosition) {
        // Three decimals, so 12.5 seconds gives "npt=12.500"; the Kasenna dialect gets the open
        // range "npt=12.500-".
        QString range = QLatin1String("npt=") + QString::number(d->requestedPosition, 'f', 3);
        if (d->serverType == RtspClientPrivate::Kasenna)
            range += QLatin1Char('-');
        header.setValue(QStringLiteral("Range"), range);
    }
    return sendRequest(header, QByteArray());
}

bool RtspClient::sendPause() {
    return sendRequest(sessionRequest("PAUSE", d->requestUri(), d->sessionId), QByteArray());
}

bool RtspClient::sendTeardown() {
    return sendRequest(sessionRequest("TEARDOWN", d->requestUri(), d->sessionId), QByteArray());
}

bool RtspClient::sendGetParameter() {
    return sendRequest(sessionRequest("GET_PARAMETER", d->requestUri(), d->sessionId), PositionQuery);
}

// Commands of the owner

namespace {

// Runs `send` for a command of the owner's. While the client's own request is in flight the command waits for that
// answer, so that each reply completes the request it answers.
bool issueCommand(RtspClientPrivate* d, const std::function<bool()>& prepare, const std::function<bool()>& send,
                  const char* failure) {
    // Checked again when a deferred command finally runs, as the session may have ended while it
    // waited.
    if (d->state != RtspClientPrivate::SessionReady) {
        KLOG(Warning, Rtsp) << "connection is not established";
        return false;
    }
    if (d->ownRequestAwaited()) {
        // There is one slot: a later command replaces the one waiting. The caller gets true
        // although nothing has been sent yet.
        d->deferredCommand = [d, prepare, send, failure]() { return issueCommand(d, prepare, send, failure); };
        return true;
    }
    // Runs only when the command is really about to go out, so the fields of the request in flight
    // are not overwritten early. False means the command was answered locally and nothing needs
    // sending.
    if (prepare && !prepare())
        return true;
    if (!send()) {
        KLOG(Warning, Rtsp) << failure;
        d->q->closeSocket();
        return false;
    }
    // Restarts the whole period, so a keep-alive comes due only after a full interval without
    // owner commands.
    d->keepAliveTimer.start();
    return true;
}

} // namespace

bool RtspClient::play(double position, double scale) {
    // Stopped even if the command is then deferred or refused, so that a pending pause-live tick
    // cannot act on top of the owner's new wish.
    d->stopPauseliveTimer();
    return issueCommand(
        d,
        [this, position, scale]() {
            d->requestedPosition = position;
            d->keepPosition = false;
            d->requestedScale = scale;
            d->positionRequestPending = true;
            return true;
        },
        [this]() { return sendPlay(); }, "failed to send PLAY request");
}

bool RtspClient::setScale(double scale) {
    d->stopPauseliveTimer();
    return issueCommand(
        d,
        [this, scale]() {
            d->keepPosition = true;
            // Read when the request is sent, not when the owner called, so time spent deferred is
            // counted in.
            d->requestedPosition = currentPosition();
            d->requestedScale = scale;
            d->positionRequestPending = true;
            return true;
        },
        [this]() { return sendPlay(); }, "failed to send PLAY request");
}

bool RtspClient::pause() {
    d->stopPauseliveTimer();
    return issueCommand(
        d,
        [this]() {
            // The server already stands still, so no request is needed. The clock is restarted at
            // its present position with scale 0, and the owner's answer is emitted before pause
            // returns; its slot must be ready for that.
            if (d->playState == RtspClientPrivate::Paused) {
                d->restartPositionClock(currentPosition());
                d->scale = 0.0;
                emitAsyncResponseProcessed(true);
                return false;
            }
            d->keepPosition = true;
            d->requestedPosition = currentPosition();
            d->requestedScale = 0.0;
            d->positionRequestPending = true;
            return true;
        },
        [this]() { return sendPause(); }, "failed to send PAUSE request");
}

bool RtspClient::getPosition() {
    return issueCommand(
        d, nullptr, [this]() { return sendGetParameter(); }, "failed to send GET_PARAMETER request");
}

bool RtspClient::setup() {
    return issueCommand(
        d, nullptr, [this]() { return sendSetup(); }, "failed to send SETUP request");
}

// Leaves the session even when nothing can be sent. After a successful send the socket stays open,
// so that the server can answer and close it.
bool RtspClient::teardown() {
    d->stopPauseliveTimer();
    d->keepAliveTimer.stop();
    // From here on issueCommand refuses commands, which keeps them from following the TEARDOWN.
    d->state = RtspClientPrivate::Idle;
    d->deferredCommand = nullptr;
    if (!d->socket.isOpen()) {
        KLOG(Info, Rtsp) << "Socket already closed, no sense to send TEARDOWN";
        return true;
    }
    if (d->socket.state() != QAbstractSocket::ConnectedState) {
        KLOG(Info, Rtsp) << "Socket is not connected, no sense to send TEARDOWN";
        return true;
    }
    if (d->teardownSent) {
        KLOG(Info, Rtsp) << "TEARDOWN already sent, no sense to repeat";
        return true;
    }
    // Set before sending, so that a close by the server in response is taken as expected and not
    // reported as an error.
    d->teardownSent = true;
    if (sendTeardown())
        return true;
    KLOG(Warning, Rtsp) << "failed to send TEARDOWN request";
    closeSocket();
    return false;
}

// Configuration

void RtspClient::setServerType(const QString& name) {
    const QString type = name.toLower();
    if (type == QLatin1String("kasenna")) {
        d->serverType = RtspClientPrivate::Kasenna;
        return;
    }
    // "norvale" selects the generic dialect silently; other names get it too, with a notice. Case
    // does not matter, as the name was lowered above.
    if (type != QLatin1String("norvale"))
        KLOG(Notice, Rtsp) << "Unknown server type" << name << "using \"Generic\" dialect";
    d->serverType = RtspClientPrivate::Generic;
}

void RtspClient::setUserAgent(const QString& agent) {
    d->userAgent = agent;
    KLOG(Info, Rtsp) << "RTSP user agent is" << agent;
}

void RtspClient::setTransport(const QString& protocol) {
    d->transportProtocol = protocol;
}

QString RtspClient::getTransport() const {
    return d->transportProtocol;
}

// Takes effect with the next SETUP; a transport already agreed is not changed.
void RtspClient::setClientPort(unsigned short port) {
    d->clientPort = port;
}

void RtspClient::setReplyTimeoutInterval(int msec) {
    if (msec < 1) {
        KLOG(Debug, Rtsp) << "RTSP server reply timeout disabled";
        // Stopped before the interval becomes 0: changing the interval of a running timer restarts
        // it, and at 0 it would report a time-out at once.
        d->replyTimer->stop();
        d->replyTimer->setInterval(0);
        return;
    }
    d->replyTimer->setInterval(msec);
}

void RtspClient::setProxy(const QNetworkProxy& proxy) {
    d->socket.setProxy(proxy);
}

void RtspClient::setSessionId(unsigned int id) {
    d->playerSessionId = id;
}

void RtspClient::setReadBufferSize(int size) {
    KLOG(Debug, Rtsp) << "set RTSP socket read buffer to" << QString::number(size, 16).prepend(QLatin1String("0x"));
    d->socket.setReadBufferSize(size);
}

void RtspClient::setBinaryDelegate(RTSPBinaryDataDelegate* delegate) {
    d->binaryDelegate = delegate;
}

QUrl RtspClient::url() const {
    return d->url;
}

double RtspClient::duration() const {
    return d->duration;
}

double RtspClient::scale() const {
    return d->scale;
}

double RtspClient::playStart() const {
    return d->playStart;
}

RtspClient::Error RtspClient::lastError() const {
    return d->lastError;
}

QString RtspClient::tidewellVersion() const {
    return d->tidewellVersion;
}

double RtspClient::isPauseLive() const {
    return d->pauseLive ? 1.0 : 0.0;
}

QAbstractSocket::SocketState RtspClient::socketState() const {
    return d->socket.state();
}

qintptr RtspClient::socketDescriptor() const {
    return d->socket.socketDescriptor();
}

// Also true while the host is looked up, while connecting and while closing. teardown needs the
// stricter ConnectedState, because only then can a request be written.
bool RtspClient::isConnected() const {
    return d->socket.state() != QAbstractSocket::UnconnectedState;
}

qint64 RtspClient::bytesWaiting() const {
    // Asks the input device and not the socket, so the count stays right when a test has put
    // another device in its place.
    return d->input->bytesAvailable();
}

// The first usable source wins. "source=" is seven characters long, hence the cut at 7. A host
// name there is not looked up: it gives a null address, and the search goes on to the peer's
// address.
QHostAddress RtspClient::mediaSource() const {
    for (const QString& parameter : d->transport.split(QLatin1Char(';'))) {
        const QString item = parameter.trimmed();
        if (!item.startsWith(QLatin1String("source="), Qt::CaseInsensitive))
            continue;
        const QHostAddress source(item.mid(7));
        if (!source.isNull())
            return source;
    }
    return d->socket.peerAddress();
}

void RtspClient::emitAsyncResponseProcessed(bool ok) {
    // Swallows one answer only and then clears itself, so the next one reaches the owner again.
    if (d->suppressAsyncResponse) {
        d->suppressAsyncResponse = false;
        return;
    }
    KLOG(Debug, Rtsp) << "asynchronous RTSP request" << (ok ? "finished" : "failed");
    emit asyncResponseProcessed(ok);
}

// Socket slots

void RtspClient::onSocketConnected() {
    KLOG(Debug, Rtsp) << "Connected. Sending OPTIONS request ...";
    // Set before sending, so that the reply finds the state that tells which set-up step it
    // answers.
    d->state = RtspClientPrivate::OptionsSent;
    if (!sendOptions()) {
        KLOG(Warning, Rtsp) << "failed to send OPTIONS request";
        failSession(ProtocolFailure);
    }
}

void RtspClient::onSocketDisconnected() {
    KLOG(Warning, Rtsp) << "rtsp server terminated connection";
    emit connectionTerminated();
}

void RtspClient::onSocketError(QAbstractSocket::SocketError socketError) {
    KLOG(Warning, Rtsp) << "socket error:" << int(socketError);
    d->replyTimer->stop();
    switch (socketError) {
    case QAbstractSocket::RemoteHostClosedError:
        // After a TEARDOWN the server is expected to close; before one, the owner is told and may
        // reconnect.
        if (!d->teardownSent)
            emit rtspError(ConnectionClosed);
        break;
    case QAbstractSocket::ConnectionRefusedError:
    // No connection came about, so there is nothing to close and the attempt simply ends.
    case QAbstractSocket::HostNotFoundError:
        emit connectionTerminated();
        break;
    default:
        closeSocket();
        emit connectionTerminated();
        break;
    }
}

// Only reports. The connection is left as it is, and the owner decides whether to drop it and try
// again.
void RtspClient::onReplyTimeout() {
    d->lastError = ReplyTimeout;
    emit rtspError(ReplyTimeout);
}

// Takes the path of a close by the server without touching the socket, so after a TEARDOWN it
// reports nothing.
void RtspClient::debug_emulateNetworkError() {
    KLOG(Debug, Rtsp) << "emulating RTSP error";
    onSocketError(QAbstractSocket::RemoteHostClosedError);
}

void RtspClient::onHostFound() {}

// The device is not owned and must outlive its use here.
void RtspClient::debug_setInputDevice(QIODevice* device) {
    d->input = device;
}

} // namespace Kestrel
