/*
 * Holds the control side of the DASH injector: it starts and stops the injecting thread, records
 * seek, speed and pause requests for it, and answers queries about the play. Requests go into
 * fields guarded by commandMutex, with kDashNotSet meaning that nothing is asked. Answers come
 * from the DashPublished snapshot, read under publishedMutex. A start clears old requests and
 * renews the termination pipe before the thread exists; a stop wakes whatever may block the
 * thread, ends it and only then frees the demuxer and the parser.
 */
#include "dash/injectordash.h"

#include "cas/widevine.h"
#include "core/log.h"
#include "core/timestamp33.h"
#include "dash/dashparser.h"
#include "dash/injectordash_p.h"
#include "dash/mp4pesdemuxer.h"
#include "injectors/injectorhost.h"
#include "sources/curlsource.h"

#include <QDateTime>
#include <QUrlQuery>

#include <cstring>

#include <cmath>

namespace Kestrel {

namespace {

constexpr int kWindowLengthSeconds = 180;
constexpr int kTerminationBytes = 17;
// How long a request for credentials waits for the application's answer.
constexpr int kCredentialsWaitMs = 1000;
} // namespace

InjectorDASHPrivate::InjectorDASHPrivate() {
    subtitlesBufferUsage = 0;
}

InjectorDASHPrivate::~InjectorDASHPrivate() {
    demuxer.reset();
    parser.reset();
}

InjectorDASH::InjectorDASH(QObject* parent)
    : InjectorSoftware(*new InjectorDASHPrivate, parent) {
    setObjectName(QStringLiteral("dash injector"));
    dd().flags |= 0x40;
    dd().windowLength = kWindowLengthSeconds;
    KLOG(Info, Injector) << "Using" << kWindowLengthSeconds << "window length for DASH";
    // The waiting is given stopRequested as its way out, so a stop need not sit through the whole
    // credentials wait.
    dd().credentialsHandler = [this](CurlSource* source) {
        dd().credentials.answer(
            source, [this, source] { return askForCredentials(source->url()); }, [this] { return stopRequested(); },
            kCredentialsWaitMs);
    };
}

void InjectorDASH::setAuthData(QAuthenticator* authenticator) {
    dd().credentials.set(authenticator);
}

// The stop belongs in this destructor: once the base destructor runs, virtual calls no longer
// reach this class's internalStop, and the thread's body would be gone too.
InjectorDASH::~InjectorDASH() {
    stop();
}

InjectorDASHPrivate& InjectorDASH::dd() const {
    // The cast holds because the constructor always hands the base an InjectorDASHPrivate.
    return static_cast<InjectorDASHPrivate&>(*d_ptr);
}

QUrl InjectorDASH::makeCatchupUrl(const QUrl& url, qint64 start, int window) {
    const qint64 now = QDateTime::currentMSecsSinceEpoch() / 1000;
    // With now = 10000 and a window of 180, a start of 9990 is pulled back to 9910 and the window
    // ends at 10090; a start of 5000 is kept and ends at 5180.
    const qint64 from = qMin(start, now - window / 2);
    QUrl result = url;
    QUrlQuery query(url);
    // Items left by an earlier catch-up URL are dropped first, so that making one from another
    // does not repeat them.
    for (const char* key : {"utcstart", "utcend", "closefull"})
        query.removeAllQueryItems(QLatin1String(key));
    QString text = query.query(QUrl::FullyEncoded);
    if (!text.isEmpty())
        text += QLatin1Char('&');
    text += QStringLiteral("utcstart=%1&utcend=%2&closefull").arg(from).arg(from + window);
    result.setQuery(text, QUrl::StrictMode);
    return result;
}

bool InjectorDASH::checkStartSettings(const QUrl& url, double) {
    if (url.isValid())
        return true;
    KLOG(Error, Injector) << "Malformed URL:" << url;
    return false;
}

bool InjectorDASH::internalStart(const QUrl& url, double offset, quint16 audioPid, quint16 subtitlesPid) {
    InjectorDASHPrivate& d = dd();
    if (!checkStartSettings(url, offset)) {
        KLOG(Error, Injector) << "Invalid start settings";
        stop();
        return false;
    }
    d.url = url;
    d.presentationUrl = url;
    d.startOffset = offset;
    d.offset = offset;
    d.lastPosition = offset;
    // With the hint the offset is relative to now: -60 at 1700000000 starts at 1699999940. Only
    // startOffset and the presentation URL become absolute; offset and lastPosition stay relative,
    // as positions are reported.
    if (d.pauseLiveHint) {
        d.startOffset = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0 + offset;
        d.presentationUrl = makeCatchupUrl(url, qint64(d.startOffset), d.windowLength);
    }
    d.scale = 1.0;
    d.paused = false;
    d.endOfMediaReported = false;
    d.failureReported = false;
    d.setEndFailure({});
    {
        std::lock_guard<std::mutex> lock(d.commandMutex);
        // A request left over from the previous play would otherwise be applied to this one.
        d.requestedPosition = d.requestedSpeed = d.pauseRequest = kDashNotSet;
    }
    // Made here, before the thread, so that a stop at any moment reaches the downloads.
    d.termination.reset();
    // A missing pipe is only logged and the play still starts.
    if (!d.termination.isValid())
        KLOG(Warning, Injector) << "failed to create termination command pipe:" << std::strerror(errno);
    setState(Initializing);
    setPids(TrackInfo::NoPid, audioPid, subtitlesPid);
    d.streamSource = StreamSource_Dash;
    return startThread();
}

bool InjectorDASH::internalStop() {
    InjectorDASHPrivate& d = dd();
    // Raised before the pipe is written, so that a download woken by it already finds the stop
    // requested.
    d.stopFlag = true;
    // Each download source that wakes takes one byte from the pipe, and the parser and both tracks have one each:
    // enough bytes for all of them.
    for (int i = 0; i < kTerminationBytes; ++i)
        d.termination.terminate();
    // A key request of a protected track may hold the injecting thread in a licence exchange: it ends with the stop.
    __atomic_store_n(&d.keyRequestsStop, true, __ATOMIC_RELEASE);
    // The thread has to end before the key-request flag is lowered and before the demuxer and
    // parser are freed, because it works with all of them.
    terminateThread();
    __atomic_store_n(&d.keyRequestsStop, false, __ATOMIC_RELEASE);
    Widevine::instance()->forgetRefusals(&d.keyRequestsStop); // the play is over: the next one asks again
    setState(Idle);
    d.demuxer.reset();
    d.parser.reset();
    {
        // With an empty snapshot getPosition falls back to the last position it computed,
        // ptsReference answers -1 and isLiveStreamed answers false.
        std::lock_guard<std::mutex> lock(d.publishedMutex);
        d.published = DashPublished();
    }
    return true;
}

bool InjectorDASH::pause() {
    return false;
}

bool InjectorDASH::updateSourceStream(double offset, double newScale) {
    InjectorDASHPrivate& d = dd();
    std::lock_guard<std::mutex> lock(d.commandMutex);
    const bool pauseLive = d.pauseLiveHint;
    QString offsetText = QStringLiteral("not set");
    if (offset != kDashNotSet) {
        offsetText = pauseLive ? QDateTime::currentDateTime().addMSecs(qint64(offset * 1000.0)).toString(Qt::TextDate)
                               : QString::number(offset, 'f', 2);
    }
    const QString scaleText = newScale == kDashNotSet ? QStringLiteral("not set") : QString::number(newScale, 'f', 2);
    KLOG(Info, Injector) << "update source stream request."
                         << "offset:" << QStringLiteral("\"%1\"").arg(offsetText)
                         << "scale:" << QStringLiteral("\"%1\"").arg(scaleText);
    if (offset != kDashNotSet) {
        // The offset counts from now: -30 asked at 1700000000.9 is recorded as 1699999970.
        if (pauseLive) {
            // Whole seconds, truncated, as the position is counted.
            d.requestedPosition =
                offset + double(QDateTime::currentMSecsSinceEpoch() / 1000); // NOLINT(bugprone-integer-division)
        } else {
            // publishedMutex is taken while commandMutex is held; code that needs both must keep
            // this order or risk a deadlock.
            std::lock_guard<std::mutex> published(d.publishedMutex);
            d.requestedPosition = InjectorDASHPrivate::requestFor(offset, d.published);
        }
    }
    if (newScale != kDashNotSet) {
        // Zero scale records a pause and leaves requestedSpeed alone; another scale asks for a
        // resume as well as for that speed.
        if (scaleIsZero(newScale)) {
            d.pauseRequest = 1.0;
        } else {
            d.pauseRequest = 0.0;
            d.requestedSpeed = newScale;
        }
    }
    // A pause takes effect here at once. A resume is completed here only when the speed stays of
    // the same type and no position is waiting; otherwise paused stays set and the requests remain
    // recorded. A request that matches the present state announces nothing.
    if (d.pauseRequest != kDashNotSet && (d.pauseRequest == 1.0) != d.paused) {
        KLOG(Info, Injector) << "applying pause:" << (d.pauseRequest == 1.0 ? "true" : "false");
        if (d.pauseRequest == 1.0) {
            d.paused = true;
            emit commandFinished(InjectorCommand_Pause);
        } else if (scaleType(d.scale) == scaleType(d.requestedSpeed) && d.requestedPosition == kDashNotSet) {
            d.paused = false;
            d.pauseRequest = kDashNotSet;
            d.requestedSpeed = kDashNotSet;
            emit commandFinished(InjectorCommand_Resume);
        }
    }
    d.endOfMediaFlagCleared = true;
    wakeIdle(); // a paused thread sleeps until a command comes
    return false;
}

bool InjectorDASH::requestPosition(double seconds, double) {
    updateSourceStream(seconds, kDashNotSet);
    return true;
}

bool InjectorDASH::requestSpeed(double speed) {
    updateSourceStream(kDashNotSet, speed);
    return true;
}

bool InjectorDASH::requestResume() {
    if (!dd().paused)
        return false;
    // Resuming always asks for speed 1.0, so a play paused at a scale of another type is not
    // resumed on the spot by updateSourceStream.
    updateSourceStream(kDashNotSet, 1.0);
    return true;
}

double InjectorDASH::playbackPosition(qint64 lastPts) const {
    return getPosition(lastPts);
}

qint64 InjectorDASH::ptsReference() const {
    std::lock_guard<std::mutex> lock(dd().publishedMutex);
    const DashPublished& p = dd().published;
    return p.hasDemuxer && p.hasFirstPts ? Timestamp33::mask(p.lastPts) : -1;
}

// Turns a position as getPosition reports it back into presentation time. On demand, position 10
// with an offset of 2500 ms gives 12. Live, position -10 with now at 1000000 ms, clockMs 400000
// and no offset gives 590, which getPosition maps back to -10.
double InjectorDASHPrivate::requestFor(double position, const DashPublished& published) {
    if (!published.dynamic) // whole seconds of the offset, truncated, as the start takes it
        return position + double(published.presentationOffsetMs / 1000); // NOLINT(bugprone-integer-division)
    const double now = double(QDateTime::currentMSecsSinceEpoch());
    return position + (now - double(published.clockMs) + double(published.presentationOffsetMs)) / 1000.0;
}

// Copies the snapshot under the lock and computes outside it, so the injecting thread is held up
// only briefly.
double InjectorDASH::getPosition(qint64 pts) const {
    InjectorDASHPrivate& d = dd();
    DashPublished p;
    bool catchup = false;
    {
        std::lock_guard<std::mutex> lock(d.publishedMutex);
        p = d.published;
        catchup = d.pauseLiveHint; // the injecting thread lets it go for a presentation on demand
    }
    // In this scale type the caller's stamp is ignored and the newest stamp read stands in for it.
    if (scaleType(d.scale) == 1)
        pts = Timestamp33::mask(p.lastPts);
    if (!p.hasDemuxer || !p.hasFirstPts)
        return d.lastPosition;
    double t = double(p.segmentStartMs);
    // Stamps run at 90 ticks per millisecond: with a segment start of 60000 ms, startPts 900000
    // and pts 1080000, t is 62000 ms. Without a positive stamp the position is the segment's
    // start.
    if (pts > 0)
        t += double(Timestamp33::difference(pts, p.startPts)) / 90.0;
    // A live presentation's positions are seconds before the present, with the pause-live hint or without.
    const double now = double(QDateTime::currentMSecsSinceEpoch());
    double ms = t - double(p.presentationOffsetMs);
    // Live media time is moved onto the wall clock by clockMs before now is subtracted. In a
    // catch-up play t is compared with now directly, so the presentation offset is left out.
    if (p.dynamic)
        ms += double(p.clockMs) - now;
    else if (catchup)
        ms = t - now;
    const double position = ms / 1000.0;
    // Kept for the times when no first stamp is published, so that the position does not jump to
    // 0.
    d.lastPosition = position;
    return position;
}

double InjectorDASH::scale() const {
    return dd().paused ? 0.0 : double(dd().scale);
}

bool InjectorDASH::isRealTimeStream() const {
    return false;
}

bool InjectorDASH::isLiveStreamed() const {
    std::lock_guard<std::mutex> lock(dd().publishedMutex);
    return dd().published.dynamic;
}

bool InjectorDASH::canSetPosition() const {
    return true;
}

bool InjectorDASH::durationDetected() const {
    return dd().duration > 0.0;
}

bool InjectorDASH::isReadAtPlayersPace() const {
    return true;
}

QSet<int> InjectorDASH::supportedSpeeds() const {
    return {2};
}

bool InjectorDASH::sourceHasData() const {
    return !dd().demuxerAtEnd();
}

QString InjectorDASH::endFailure() const {
    InjectorDASHPrivate& d = dd();
    std::lock_guard<std::mutex> lock(d.endFailureMutex);
    return d.endFailureText;
}

bool InjectorDASH::limitAdaptiveStreamingBitrates(int minimum, int maximum) {
    // The limits are only stored, and the answer is true whatever their values.
    dd().minBitrate = minimum;
    dd().maxBitrate = maximum;
    return true;
}

bool InjectorDASH::acquireStreamStatistics(StreamStatistics* statistics) const {
    if (!InjectorSoftware::acquireStreamStatistics(statistics) || currentState() != Working)
        return false;
    InjectorDASHPrivate& d = dd();
    DashPublished p;
    {
        std::lock_guard<std::mutex> lock(d.publishedMutex);
        p = d.published;
    }
    statistics->availableBitrates = p.videoBandwidths;
    InjectorHost* h = host();
    // Without a host the stamp is -1, and the buffer duration is then left as the base class set
    // it.
    const qint64 pts = h ? h->lastPts() : -1;
    // The representation on screen, once a picture is; the one chosen last before.
    const int shown = d.displayedBitrate.shownBandwidth(pts);
    statistics->streamBitrate = shown > 0 ? shown : d.currentBandwidth.load();
    if (pts != -1 && p.hasDemuxer && p.hasFirstPts)
        statistics->bufferDuration = qMax<qint64>(0, Timestamp33::difference(p.lastPts, pts)) / 90000.0;
    return true;
}

} // namespace Kestrel
