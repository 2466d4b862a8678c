// The position clock between the server's answers, the keep-alive request and the pause-live tick.

#include "core/log.h"
#include "rtsp/rtspclient.h"
#include "rtsp/rtspclient_p.h"

#include <kestrel/timing.h>

namespace Kestrel {

namespace {

const double MicrosecondsPerSecond = 1000000.0;
// Timer values of this type jump by more than this only at a discontinuity.
const RtspClient::TimerType CoarseTimerType = 3;
const float CoarseTimerMaxStep = 0.7f;
const float MaxStepOverAverage = 5.0f;
const int PauseLiveRetryMs = 100;

bool fuzzyEqual(double a, double b) {
    return qFuzzyCompare(a, b);
}

} // namespace

void RtspClientPrivate::restartPositionClock(double position) {
    basePosition = position;
    baseTime = vex_clockGetTimeEx();
    timerOffset = 0.0;
    positionRequestPending = false;
    lastTimerValue = -1.0f;
    timerType = 0;
    timerDeltas.clear();
}

void RtspClientPrivate::startPauseliveTimer(int msec) {
    KLOG(Info, Rtsp) << "Starting pauselive tick timer with interval" << msec << "msec";
    pauseLiveTimer->setInterval(msec);
    pauseLiveTimer->start();
}

void RtspClientPrivate::stopPauseliveTimer() {
    if (pauseLiveTimer->isActive())
        KLOG(Info, Rtsp) << "Stopping pauselive tick timer";
    pauseLiveTimer->stop();
}

double RtspClient::currentPosition() const {
    const double rate = d->pauseLive ? d->scale - 1.0 : d->scale;
    double position;
    if (d->useRtcForPosition || (d->pauseLive && fuzzyEqual(d->scale + 1.0, 1.0))) {
        const quint64 elapsed = quint64(vex_clockGetTimeEx() - d->baseTime);
        position = d->basePosition + rate * double(elapsed) / MicrosecondsPerSecond;
    } else {
        position = d->basePosition + rate * d->timerOffset;
    }
    if (d->pauseLive)
        return qMin(position, 0.0);
    return qMax(position, 0.0);
}

void RtspClient::forceCurrentPosition(double position) {
    d->restartPositionClock(position);
    KLOG(Info, Rtsp) << "forcing RTSP position" << position << "s";
}

void RtspClient::setUseRTCForPosition(bool useRtc) {
    KLOG(Info, Rtsp) << "RTSP client will use" << (useRtc ? "RTC" : "PCR/PTS") << "for position calculation";
    d->restartPositionClock(currentPosition());
    d->useRtcForPosition = useRtc;
}

void RtspClient::processTimerValue(TimerType type, TimerSource, float value) {
    if (d->useRtcForPosition)
        return;
    if (d->timerType == 0) {
        d->timerType = type;
    } else if (d->timerType != type) {
        KLOG(Info, Rtsp) << "position offset timer type changed from" << d->timerType << "to" << type;
        d->timerType = type;
        d->lastTimerValue = -1.0f;
        d->timerDeltas.clear();
    }
    if (d->lastTimerValue < 0.0f || d->positionRequestPending) {
        d->lastTimerValue = value;
        return;
    }
    float average = d->timerDeltas.average();
    if (average < 0.0f) {
        KLOG(Critical, Player) << "negative average offset timer increment. Resetting ...";
        average = 0.0f;
        d->timerDeltas.clear();
    }
    const float delta = value - d->lastTimerValue;
    const auto logJump = [&]() {
        KLOG(Debug, Rtsp) << "current timer value (" << value << ") is much greater than previous value ("
                          << d->lastTimerValue << ") by" << delta << ". Using average delta" << average;
    };
    float step;
    // Jumps are taken for the average in two places on purpose: a coarse timer's before the first delta is known.
    // NOLINTBEGIN(bugprone-branch-clone)
    if (delta < 0.0f) {
        step = average;
    } else if (type == CoarseTimerType && delta > CoarseTimerMaxStep) {
        logJump();
        step = average;
    } else if (d->timerDeltas.isEmpty()) {
        step = delta;
        // A standing timer says nothing of the rate; averaging it in would make every later step look like a jump.
        if (delta > 0.0f)
            d->timerDeltas.addValue(delta);
    } else if (delta > MaxStepOverAverage * average) {
        logJump();
        step = average;
    } else {
        step = delta;
        if (delta > 0.0f)
            d->timerDeltas.addValue(delta);
    }
    // NOLINTEND(bugprone-branch-clone)
    d->timerOffset += step;
    d->lastTimerValue = value;
}

int RtspClient::getTimeoutFromHeader(const RtspResponseHeader& header) {
    if (!header.hasKey(QStringLiteral("Session")))
        return -1;
    for (const QString& part : header.value(QStringLiteral("Session")).split(QLatin1Char(';'))) {
        if (!part.startsWith(QLatin1String("timeout")))
            continue;
        const int equals = part.indexOf(QLatin1Char('='));
        if (equals < 0)
            continue;
        const QStringList pieces = part.mid(equals + 1).split(QLatin1Char('='), Qt::SkipEmptyParts);
        if (pieces.isEmpty())
            continue;
        bool isNumber = false;
        const int timeout = pieces.join(QLatin1Char('=')).trimmed().toInt(&isNumber, 10);
        if (isNumber)
            return timeout;
    }
    return -1;
}

void RtspClient::onKeepAliveTimer() {
    // Only an idle, established session is kept alive: a request in flight keeps it alive already, and its reply
    // must not be taken for the keep-alive's.
    if (d->state != RtspClientPrivate::SessionReady || !d->pendingRequest.method().isEmpty())
        return;
    RtspRequestHeader header(QStringLiteral("GET_PARAMETER"), d->requestUri(), 1, 0);
    header.setValue(QStringLiteral("Session"), d->sessionId);
    const bool bodiless = d->pauseLive && d->useRtcForPosition;
    d->nextRequestIsOwn = true;
    if (!sendRequest(header, bodiless ? QByteArray() : QByteArrayLiteral("position\r\n"))) {
        // Nothing is in flight: the owner's next command must not wait for an answer that cannot come.
        d->pendingRequest = RtspRequestHeader();
        d->pendingIsOwn = false;
    }
}

void RtspClient::onPauseLiveTimer() {
    if (!d->pendingRequest.method().isEmpty()) {
        KLOG(Info, Rtsp) << "Another RTSP request is processing, will try later";
        d->startPauseliveTimer(PauseLiveRetryMs);
        return;
    }
    const double position = currentPosition();
    d->suppressAsyncResponse = true;
    d->nextRequestIsOwn = true;
    if (d->scale > 1.0 && position > -1.0) {
        KLOG(Info, Rtsp) << "Do not resuming RTSP session because reached zero";
        pause();
    } else {
        KLOG(Info, Rtsp) << "Resuming RTSP session";
        play(position, d->scale);
    }
    // Nothing went out (refused, or paused already): the flags must not catch the owner's next request.
    if (d->pendingRequest.method().isEmpty()) {
        d->suppressAsyncResponse = false;
        d->nextRequestIsOwn = false;
    }
}

double RtspClient::debug_avgDelta() const {
    return d->timerDeltas.average();
}

int RtspClient::debug_pauseLiveTimerInterval() const {
    return d->pauseLiveTimer->isActive() ? d->pauseLiveTimer->interval() : -1;
}

} // namespace Kestrel
