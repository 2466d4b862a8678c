// What a complete reply does to the session: set-up, session id, play state, position, scale and redirects.

#include "core/log.h"
#include "rtsp/rtspclient.h"
#include "rtsp/rtspclient_p.h"

#include <QtMath>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace Kestrel {

namespace {

// Ten redirects in a row are followed and the eleventh counts as a loop; a completed SETUP sets
// the count back to 0.
const int MaxRedirects = 10;

bool isFinite(double value) {
    return std::isfinite(value);
}

// A number read from outside: false for text that is not one, and for "nan" and "inf".
bool readNumber(const QString& text, double* value) {
    bool ok = false;
    const double number = text.trimmed().toDouble(&ok);
    if (!ok || !isFinite(number))
        return false;
    *value = number;
    return true;
}

// The server's position from a GET_PARAMETER reply: a "position" line, else a body starting "position:".
bool serverPosition(const RtspResponseHeader& header, const QByteArray& body, double* position) {
    // A "position" line decides alone: when its value is not a number, the body is not tried.
    if (header.hasKey(QStringLiteral("position")))
        return readNumber(header.value(QStringLiteral("position")), position);
    if (!body.startsWith("position:"))
        return false;
    // Only the first line counts: "position: 12.5\r\n" is cut to "position: 12.5", split at the
    // colon, and the second part read as 12.5.
    const int cr = body.indexOf('\r');
    const QString line = QString::fromLatin1(cr < 0 ? body : body.left(cr));
    const QStringList parts = line.split(QLatin1Char(':'));
    return parts.size() > 1 && readNumber(parts.at(1), position);
}

// The first non-empty piece of a "Session" value; null when there is none.
QString sessionIdOf(const QString& value) {
    // "12345678;timeout=60" gives "12345678".
    for (const QString& piece : value.split(QLatin1Char(';'))) {
        if (!piece.isEmpty())
            return piece;
    }
    return QString();
}

// Status codes that say the server does not answer this request, not that the session is gone.
bool refusesQuery(int code) {
    return code == 405 || code == 451 || code == 501 || code == 551;
}

// The start of a "Range: npt=<start>-[<end>]" line, in seconds; negative for another form or none.
double rangeStart(const RtspResponseHeader& header) {
    // "npt=12.5-90" gives 12.5. "npt=now-" and "npt=-30" give -1, as neither has a number before
    // the dash.
    const QString range = header.value(QStringLiteral("Range")).trimmed();
    double start = -1.0;
    if (!range.startsWith(QLatin1String("npt=")) || !readNumber(range.mid(4).section(QLatin1Char('-'), 0, 0), &start))
        return -1.0;
    return start;
}

QString positionText(double value) {
    // Six significant digits: 1234.5678 becomes "1234.57".
    return QString::number(value, 'g', 6);
}

} // namespace

// Reads one reply, matches it to the pending request and applies it. While the session is being
// set up, `state` picks the handler, which sends the next request itself; later replies go by the
// method of the request they answer. The reader treats -2 alone as "wait for more", while 0 and -1
// both mean that the reply is done with.
int RtspClient::processTextData() {
    const int read = readResponse();
    if (read == -2)
        return -2;

    // Reached only with a finished or failed reply, so an incomplete one leaves the timer running.
    d->replyTimer->stop();
    // Copied and cleared before anything below can send the next request; clearing later would
    // wipe out that new request.
    const RtspRequestHeader answered = d->pendingRequest;
    const bool answeredOwn = d->pendingIsOwn;
    d->pendingRequest = RtspRequestHeader();
    d->pendingIsOwn = false;

    if (read == -1) {
        closeSocket();
        d->keepAliveTimer.stop();
        // A command held back for this reply has no connection left to run on, so it is dropped,
        // not run.
        d->deferredCommand = nullptr;
        if (!answeredOwn)
            emitAsyncResponseProcessed(false);
        // The connection is gone: whoever drives the session must hear of it to reconnect.
        d->lastError = ConnectionClosed;
        emit rtspError(ConnectionClosed);
        return -1;
    }
    if (answered.method().isEmpty()) {
        KLOG(Warning, Rtsp) << "dropping an RTSP message that answers no request:" << d->responseHeader.statusCode();
        return 0;
    }

    switch (d->state) {
    case RtspClientPrivate::OptionsSent:
        return processTextData_OPTIONS();
    case RtspClientPrivate::DescribeSent:
        return processTextData_DESCRIBE();
    case RtspClientPrivate::SetupSent: {
        const int result = processTextData_SETUP();
        if (result != 0)
            return result;
        // An accepted SETUP reply goes on below, where its session id and transport are taken and
        // the result is reported.
        break;
    }
    default:
        break;
    }

    // A server that does not answer position queries still plays: the request is done, and the position stays
    // the clock's own.
    if (answered.method() == QLatin1String("GET_PARAMETER") && refusesQuery(d->responseHeader.statusCode())) {
        KLOG(Warning, Rtsp) << "RTSP server refused the position query with status" << d->responseHeader.statusCode()
                            << ", the position is kept";
        // Counted as success, since a PLAY is reported only after its position query: a refusal
        // must not turn a working PLAY into a failure.
        finishAcceptedReply(answered.method(), answeredOwn);
        return 0;
    }
    // A rejected reply changes nothing of the session.
    if (!isRespCodeOK(false)) {
        if (answeredOwn)
            d->suppressAsyncResponse = false;
        else
            emitAsyncResponseProcessed(false);
        if (answeredOwn && d->deferredCommand)
            std::exchange(d->deferredCommand, nullptr)();
        return 0;
    }

    const QString method = answered.method();
    if (method == QLatin1String("PLAY"))
        d->playState = RtspClientPrivate::Playing;
    else if (method == QLatin1String("PAUSE"))
        d->playState = RtspClientPrivate::Paused;
    else if (method != QLatin1String("GET_PARAMETER") && method != QLatin1String("SETUP"))
        d->playState = RtspClientPrivate::Stopped;

    takeSessionOfReply();

    // The client's own idea of the position, used below wherever the reply brings no better one,
    // so that restarting the clock does not make it jump.
    const double expected = currentPosition();
    double position = expected;
    bool positionTaken = false;
    if (method == QLatin1String("GET_PARAMETER")) {
        double server = 0.0;
        // While paused, the server's position is not taken over. When startPauseLiveWait() returns
        // true it has dealt with the reply, and neither position nor scale is applied here.
        if (d->playState != RtspClientPrivate::Paused && serverPosition(d->responseHeader, d->responseBody, &server)) {
            if (d->pauseLive && d->useRtcForPosition && !qFuzzyCompare(d->scale, 1.0) &&
                startPauseLiveWait(server, expected, answeredOwn))
                return 0;
            KLOG(Info, Rtsp) << "RTSP position updated from RTSP server with value" << server << "s";
            position = server;
            positionTaken = true;
        }
    } else if (method == QLatin1String("PLAY")) {
        // With keepPosition set, the requested position is ignored and the clock restarts only if
        // the scale changes.
        if (!d->keepPosition) {
            position = d->requestedPosition;
            positionTaken = true;
            KLOG(Info, Rtsp) << "RTSP position set to requested" << position << "s";
        }
        // Both belong to this one PLAY; left set, they would affect the next.
        d->requestedPosition = 0.0;
        d->keepPosition = false;
        d->firstDataLogged = false;
        d->playStart = rangeStart(d->responseHeader);
    } else if (method == QLatin1String("PAUSE")) {
        // Fixes the clock at the local position computed above, as no position is read from a
        // PAUSE reply.
        positionTaken = true;
    }

    applyScaleOfReply(method, positionTaken, position);
    if (method == QLatin1String("PLAY") && !answeredOwn)
        emit playAnswered();
    finishAcceptedReply(method, answeredOwn);
    return 0;
}

// Without a "Session" line both the id and the transport stay as they are. An empty id never
// replaces the one in use.
void RtspClient::takeSessionOfReply() {
    if (!d->responseHeader.hasKey(QStringLiteral("Session")))
        return;
    const QString id = sessionIdOf(d->responseHeader.value(QStringLiteral("Session")));
    const QString transport = d->responseHeader.value(QStringLiteral("Transport"));
    if (!id.isNull() && id != d->sessionId) {
        d->sessionId = id;
        KLOG(Info, Rtsp) << "new RTSP session id:" << id;
    }
    if (transport != d->transport) {
        d->transport = transport;
        KLOG(Info, Rtsp) << "new RTSP transport:" << transport;
    }
}

// Settles the scale first, then restarts the position clock at most once. The server's "Scale"
// counts only while playing; otherwise a PLAY or PAUSE takes the requested scale and resets it to
// 0. A PAUSE reply's own "Scale" is thus passed over, as the play state is Paused by now.
void RtspClient::applyScaleOfReply(const QString& method, bool positionTaken, double position) {
    double newScale = 0.0;
    bool scaleTaken = false;
    double headerScale = 0.0;
    if (d->responseHeader.hasKey(QStringLiteral("Scale")) && d->playState == RtspClientPrivate::Playing &&
        readNumber(d->responseHeader.value(QStringLiteral("Scale")), &headerScale)) {
        KLOG(Info, Rtsp) << "RTSP scale updated from RTSP response header with value" << headerScale;
        newScale = headerScale;
        scaleTaken = true;
    } else if (method == QLatin1String("PLAY") || method == QLatin1String("PAUSE")) {
        newScale = d->requestedScale;
        d->requestedScale = 0.0;
        scaleTaken = true;
    }

    // This PAUSE was sent by startPauseLiveWait(), so only the clock is restarted and the scale in
    // force is kept for when playback goes on.
    if (d->pauseLive && d->useRtcForPosition && d->pauseLiveTimer->isActive() && method == QLatin1String("PAUSE")) {
        if (positionTaken)
            d->restartPositionClock(position);
    } else if (scaleTaken && newScale != d->scale) {
        d->scale = newScale;
        d->restartPositionClock(position);
    } else if (positionTaken) {
        d->restartPositionClock(position);
    }
}

// Ends an accepted request. A PLAY is followed by a position query that inherits its ownership, so
// the caller hears of success only when that query is answered. The client's own requests report
// nothing and instead release the command that waited for them.
void RtspClient::finishAcceptedReply(const QString& method, bool answeredOwn) {
    if (method == QLatin1String("PLAY")) {
        // The PLAY is complete once the server has told its position.
        d->nextRequestIsOwn = answeredOwn;
        if (!sendGetParameter()) {
            KLOG(Warning, Rtsp) << "failed to send GET_PARAMETER request";
            closeSocket();
            if (!answeredOwn)
                emitAsyncResponseProcessed(false);
        }
        return;
    }
    if (answeredOwn) {
        d->suppressAsyncResponse = false;
        // The slot is emptied before the call, so a command that stores another deferred one does
        // not have it erased afterwards.
        if (d->deferredCommand)
            std::exchange(d->deferredCommand, nullptr)();
        return;
    }
    emitAsyncResponseProcessed(true);
}

// Pauses the session when server and local position have drifted apart at a scale other than 1.
// Returns false when no wait is needed and the caller should apply the server's position; true
// when the reply is dealt with, either by a PAUSE on its way or by a failure already reported. The
// marks serve only the log line.
bool RtspClient::startPauseLiveWait(double server, double expected, bool ownRequest) {
    // How fast the local position gains on normal playback: 1 at scale 2, -0.5 at scale 0.5.
    const double k = d->scale - 1.0;
    const double base = d->basePosition;
    struct Mark {
        double position;
        const char* format;
    };
    // Ordered by position; of equal ones the server's first, then the expected, then the start.
    Mark marks[] = {{server, "server %1"}, {expected, "expected %1"}, {base, "start %1"}};
    std::stable_sort(std::begin(marks), std::end(marks),
                     [](const Mark& a, const Mark& b) { return a.position < b.position; });
    QStringList texts;
    for (const Mark& mark : marks)
        texts.append(QString::fromLatin1(mark.format).arg(positionText(mark.position)));
    KLOG(Debug, Rtsp) << "scale" << d->scale << texts.join(QLatin1String(", "));

    double waitMs = 0.0;
    double target = 0.0;
    // At scale 0.5, with the server at 10 and 14 expected, the gap of 4 divided by 0.5 gives 8000
    // ms. Requiring a gap of at least |k| means that no wait here is shorter than a second.
    if (k < 0.0 && server < expected && std::fabs(server - expected) >= std::fabs(k)) {
        waitMs = std::fabs((server - expected) / k) * 1000.0;
        target = server;
    } else if (k > 0.0 && server < base - 1.0) {
        waitMs = std::fabs(expected) * 1000.0 / k;
        target = 0.0;
    }
    // A scale very close to 1 can ask for more than a timer holds.
    const int wait = int(qMin(waitMs, double(std::numeric_limits<int>::max())));
    // Neither case applied, or the wait came to less than a millisecond.
    if (wait <= 0)
        return false;
    KLOG(Info, Rtsp) << "Pausing RTSP session and waiting" << wait << "msecs, until local position reaches position"
                     << target;
    // The wait belongs to whoever asked for the position: a keep-alive's wait is the client's own affair.
    d->nextRequestIsOwn = ownRequest;
    if (!pause()) {
        // Taken back because no PAUSE went out to use it; otherwise it would stick to the next
        // request.
        d->nextRequestIsOwn = false;
        if (ownRequest)
            d->suppressAsyncResponse = false;
        else
            emit asyncResponseProcessed(false);
        return true;
    }
    // applyScaleOfReply() recognises the answer to this PAUSE by the running timer.
    d->startPauseliveTimer(wait);
    return true;
}

// Returns true for codes below 300. Otherwise it deals with the reply itself and returns false:
// 300 reconnects to "Location", 404 is reported, and other codes fail the session.
// `closeOnNotFound` is set by the set-up handlers; in a running session a 404 leaves the socket
// open.
bool RtspClient::isRespCodeOK(bool closeOnNotFound) {
    const int code = d->responseHeader.statusCode();
    if (code < 300)
        return true;
    if (code == 300) {
        if (!d->responseHeader.hasKey(QStringLiteral("Location"))) {
            KLOG(Error, Rtsp) << "There is redirection response code, but missing \"Location\" field in header. "
                                 "Aborting ...";
            failSession(ProtocolFailure);
            return false;
        }
        const QUrl location(d->responseHeader.value(QStringLiteral("Location")));
        const int redirects = d->redirectCount + 1;
        if (location == d->url || redirects > MaxRedirects) {
            KLOG(Error, Rtsp) << "detected RTSP redirection loop. Aborting ...";
            failSession(RedirectionLoop);
            return false;
        }
        if (!connect(location)) {
            failSession(ProtocolFailure);
            return false;
        }
        // Stored after connect(), so the count holds whatever connect() does to it.
        d->redirectCount = redirects;
        // False even though the redirect worked: this reply came from the old address, and the
        // caller must not go on with it.
        return false;
    }
    if (code == 404) {
        if (closeOnNotFound)
            closeSocket();
        d->lastError = AssetNotFound;
        emit rtspError(AssetNotFound);
        return false;
    }
    if (code == 401)
        KLOG(Error, Rtsp) << "RTSP server requires authentication (status 401), which is not offered. Aborting ...";
    else
        KLOG(Error, Rtsp) << "invalid response status code" << code << "from RTSP server. Aborting ...";
    failSession(ProtocolFailure);
    return false;
}

// The socket is closed and the error stored before the signal, so a slot that reads the error or
// reconnects at once finds both settled.
void RtspClient::failSession(Error error) {
    closeSocket();
    d->lastError = error;
    emit rtspError(error);
}

int RtspClient::processTextData_OPTIONS() {
    if (!isRespCodeOK(true))
        return -1;
    // Emptied first, so that methods of a server asked earlier do not linger when this reply has
    // no "Public" line.
    d->publicMethods.clear();
    if (d->responseHeader.hasKey(QStringLiteral("Public"))) {
        // Split at commas alone: some servers list the methods without blanks.
        for (const QString& method : d->responseHeader.value(QStringLiteral("Public")).split(QLatin1Char(','))) {
            const QString name = method.trimmed();
            if (!name.isEmpty())
                d->publicMethods.append(name);
        }
    } else {
        KLOG(Notice, Rtsp) << "OPTIONS response has no \"Public\" field";
    }
    const int timeout = getTimeoutFromHeader(d->responseHeader);
    if (timeout > 0)
        d->keepAliveTimeout = timeout;

    if (d->publicMethods.contains(QStringLiteral("DESCRIBE"))) {
        // The state changes before the request is sent, as it selects the handler for the answer.
        d->state = RtspClientPrivate::DescribeSent;
        if (sendDescribe())
            return 0;
        KLOG(Warning, Rtsp) << "failed to send DESCRIBE request";
        failSession(ProtocolFailure);
        return -1;
    }
    KLOG(Notice, Rtsp) << "RTSP server does not support DESCRIBE";
    return sendSetupOfSession();
}

// Last step of the set-up chain, reached after DESCRIBE or straight from OPTIONS when the server
// does not list DESCRIBE.
int RtspClient::sendSetupOfSession() {
    d->state = RtspClientPrivate::SetupSent;
    if (sendSetup())
        return 0;
    KLOG(Warning, Rtsp) << "failed to send SETUP request";
    failSession(ProtocolFailure);
    return -1;
}

int RtspClient::processTextData_DESCRIBE() {
    if (!isRespCodeOK(true))
        return -1;
    // Matched by prefix, so a version after the name does not matter; with another name the server
    // type stays as it was.
    const QString server = d->responseHeader.value(QStringLiteral("Server"));
    if (server.startsWith(QLatin1String("Kasenna")))
        d->serverType = RtspClientPrivate::Kasenna;
    else if (server.startsWith(QLatin1String("WMServer")))
        d->serverType = RtspClientPrivate::WMServer;
    d->tidewellVersion = d->responseHeader.value(QStringLiteral("Tidewell"));
    const int timeout = getTimeoutFromHeader(d->responseHeader);
    if (timeout > 0)
        d->keepAliveTimeout = timeout;
    parseResourceDescription(d->responseBody);
    return sendSetupOfSession();
}

int RtspClient::processTextData_SETUP() {
    if (!isRespCodeOK(true))
        return -1;
    KLOG(Debug, Rtsp) << "RTSP keep-alive timeout is" << d->keepAliveTimeout << "seconds";
    qint64 intervalMs = qint64(d->keepAliveTimeout) * 1000;
    // A session that expires sooner than the interval in force is kept alive at half its time-out.
    const int sessionTimeout = getTimeoutFromHeader(d->responseHeader);
    // With 60 s in force, a session time-out of 20 s gives 10000 ms, while one of 60 s or more
    // leaves 60000 ms.
    if (sessionTimeout > 0 && sessionTimeout < d->keepAliveTimeout)
        intervalMs = qint64(sessionTimeout) * 1000 / 2;
    // The lower bound matters because a Qt timer with interval 0 fires on every pass of the event
    // loop; the upper one keeps a huge time-out within int.
    d->keepAliveTimer.setInterval(int(qBound<qint64>(1, intervalMs, std::numeric_limits<int>::max())));
    d->state = RtspClientPrivate::SessionReady;
    d->redirectCount = 0;
    emit doneSessionSetup();
    return 0;
}

} // namespace Kestrel
