// Chunk download and reading: one chunk after another becomes one continuous stream of MPEG-TS bytes.
#include "hls/hlsfile.h"
#include "sources/curlsource.h"

#include "core/log.h"
#include "hls/hlsfile_p.h"
#include "hls/hlsparser.h"
#include "hls/qualityadaptationcontroller.h"
#include "injectors/injectorabstract.h"
#include "kestrel/settings.h"
#include "sources/defaulturisource.h"
#include "sources/transferpolicy.h"

#include <limits>
#include <utility>

namespace Kestrel {

namespace {

// A chunk (or its key) is asked for at most this often after its first request before it is passed over.
constexpr int kMaxChunkRetries = TransferPolicy::kRequestAttempts - 1;
constexpr int kTrickHoldAtEnd = 4;
constexpr qint64 kRateCeiling = std::numeric_limits<int>::max();

int cutRate(qint64 rate) {
    return int(qBound<qint64>(0, rate, kRateCeiling));
}

} // namespace

void HlsFile::setDownloadRate(int bitsPerSecond) {
    std::lock_guard<std::mutex> lock(d->statisticsMutex);
    d->statistics.downloadRate = bitsPerSecond;
}

bool HlsFile::isAbortRequired() const {
    return flagIsSet(m_abortFlag);
}

bool HlsFile::chunkMayBeOpened(const QUrl& url) const {
    if (isLinkAllowed(d->playlist->url, url))
        return true;
    KLOG(Warning, Hls) << "a remote playlist may name only http and https links; refused:" << url;
    return false;
}

void HlsFile::createSource(const QUrl& url) {
    auto* source = url.isEmpty() ? new DefaultUriSource(nullptr) : new DefaultUriSource(url, nullptr);
    source->setUserAgent(d->userAgent);
    source->setSessionId(m_sessionId);
    source->setTermPipe(m_termPipe);
    connect(source, &DefaultUriSource::authRequested, this, &HlsFile::authRequested, Qt::DirectConnection);
    d->device = source;
}

bool HlsFile::openDevice() {
    UriSource* source = d->device;
    if (source && source->isOpen()) {
        // A chunk whose transfer was cut for good is as complete as it will get: what came of it is kept.
        const bool complete = ((source->atEnd() || source->isCutForGood()) && d->aes.isFinished()) || d->limitsReached;
        if (!complete) {
            if (d->downloadAllowed) {
                d->chunkDiscontinuity = false;
                return true;
            }
            return !d->chunkDiscontinuity;
        }
        finishChunk();
        if (!d->downloadAllowed)
            return false;
    } else if (d->downloadStopped && !d->downloadAllowed) {
        return false; // paused between chunks
    } else if (m_lostForGood) {
        return false;
    }

    d->downloadStarted = true;
    if (needWait())
        return false;

    if (!d->chunkDiscontinuity) {
        if (d->retryCurrent || d->resumeAtCurrent) {
            d->resumeAtCurrent = false; // the same chunk again
        } else if (d->downloadStopped) {
            if (!d->setChunkNum(d->nextChunkNum()))
                return false;
            d->publish(m_localTimeOffset);
        }
        if (d->chunkDiscontinuity) {
            KLOG(Info, Hls) << "download paused on DISCONTINUTY tag" << d->chunkInfo(-1);
            d->downloadAllowed = false;
            return false;
        }
    }
    return startChunk();
}

void HlsFile::finishChunk() {
    UriSource* source = d->device;
    // A chunk read only after a long wait (the new variant of a switch waits for the old one's last data) came at a
    // rate no one saw: it tells the controller nothing, where its bytes over the whole wait would read as a slow link.
    const bool heard = !source->rateHiddenByIdleness();
    const int rate = heard ? cutRate(source->totalDownloadRate()) : 0;
    if (heard) {
        setDownloadRate(rate);
        if (d->qualityController)
            d->qualityController->setLastNetworkDownloadBitrate(rate);
    }
    KLOG(Info, Hls) << "finished" << d->chunkInfo(-1) << "dl:" << dynamicRate() / 1024 << "kbit/s"
                    << (heard ? "" : "(read after a wait: its rate is not heard)");
    d->useCustomRange = false;
    source->close();
    d->downloadStopped = true;
    // A chunk that came slower than its variant plays: the next one of this variant is not asked for before the
    // injector has judged a switch on that rate (it resumes the download when the play stays). Read on at once, the
    // next chunk would come at the slow rate too, and a switch could only begin after it.
    const bool ladder = d->qualityController && d->qualityController->playlistBandwidthList().size() > 1;
    if (ladder && rate > 0 && rate < bandwidth() && d->ptsLimits.isEmpty() && scaleType(d->scale.load()) != 1 &&
        !atLastChunk()) {
        KLOG(Debug, Hls) << "download waits at the end of a slow chunk for a switch check";
        d->downloadAllowed = false;
    }
    if (scaleType(d->scale.load()) == 1 && d->lastInPlayDirection()) {
        if (d->trickHoldCount == 1)
            d->trickHoldCount = 0;
        else if (d->trickHoldCount < 1)
            d->trickHoldCount = kTrickHoldAtEnd;
    }
}

bool HlsFile::setUpDecryption(const HlsChunk& chunk) {
    d->aes.setAbortFlag(m_abortFlag);
    // The OTT key client takes the key URI as written; a plain request needs it resolved like any link.
    const bool ott = Settings::instance()->activeOttCas() == Settings::CasVerimatrixOtt;
    const QUrl keyUrl = ott ? QUrl::fromEncoded(chunk.keyUri, QUrl::TolerantMode) : makeChunkUrl(chunk.keyUri);
    if (!ott && !chunkMayBeOpened(keyUrl)) {
        // A key the playlist may not name never becomes allowed: its chunk is passed over, as a refused chunk is.
        noteChunkFailure(QStringLiteral("names a key that may not be fetched"), false, 0);
        return false;
    }
    const bool ok =
        chunk.keyIv.isEmpty() ? d->aes.aesInit(keyUrl, chunk.mediaSequence) : d->aes.aesInit(keyUrl, chunk.keyIv);
    if (ok) {
        d->keyPassedOver.clear();
        return true;
    }
    if (d->aes.keyUnobtainable() && !m_keyUnobtainable.exchange(true))
        KLOG(Error, Hls) << "no key source can give the key of" << d->chunkInfo(-1) << "- the OTT key client is"
                         << (Settings::instance()->activeOttCas() == Settings::CasOttRefused ? "refused"
                                                                                             : "not running");
    KLOG(Warning, Hls) << "Failed to initialize OTT CAS!";
    // A key server that refused the key, or let the request run out of time, is not asked again for this chunk.
    const bool timedOut = d->aes.keyTimedOut();
    // A key whose tries were spent on an earlier chunk is asked once for each chunk that follows: a list whose key
    // cannot be had for good is passed over within seconds, not a few waits a chunk.
    const bool once = timedOut || d->aes.keyRefused() || keyUrl == d->keyPassedOver;
    if (once || d->retries >= kMaxChunkRetries) {
        d->keyPassedOver = keyUrl;
        // Passed over here: another variant, with keys of its own, may have what this one cannot decrypt.
        std::lock_guard<std::mutex> lock(m_failureMutex);
        m_refusal = Refusal{true, chunk.mediaSequence, d->chunkStartTime};
    }
    noteChunkFailure(timedOut              ? QStringLiteral("its key was not obtained in time")
                     : d->aes.keyRefused() ? QStringLiteral("its key was refused")
                                           : QStringLiteral("its key was not obtained"),
                     !once, TransferPolicy::kRetrySpacingMs);
    return false;
}

void HlsFile::noteChunkFailure(const QString& why, bool retry, qint64 waitMs, bool countsAsLost) {
    {
        std::lock_guard<std::mutex> lock(m_failureMutex);
        m_lastFailure = d->chunkInfo(-1) + QLatin1Char(' ') + why;
    }
    if (retry && d->retries < kMaxChunkRetries) {
        ++d->retries;
        d->waitMs = waitMs;
        startWaitTime();
        d->retryCurrent = true;
        return;
    }
    KLOG(Warning, Hls) << "passing over" << d->chunkInfo(-1) << "-" << why;
    d->retryCurrent = false;
    d->retries = 0;
    d->downloadStopped = true;
    // A chunk after a discontinuity that fails before its request (its key) still carries the pause's mark; left
    // set, the next read would ask for the same chunk again instead of moving on.
    d->chunkDiscontinuity = false;
    m_endsPassedOver = d->lastInPlayDirection();
    m_passedOver = true;
    if (countsAsLost && m_lossRun.lost() && !m_lostForGood) {
        KLOG(Error, Hls) << TransferPolicy::kLostInARow << "chunks in a row were passed over: the server has gone,"
                         << "nothing more is asked for";
        m_lostForGood = true;
        m_endsPassedOver = true;
    }
}

HlsFile::Refusal HlsFile::takeRefusal() {
    std::lock_guard<std::mutex> lock(m_failureMutex);
    return std::exchange(m_refusal, Refusal{});
}

void HlsFile::noteRefreshFailure(const QString& why) {
    std::lock_guard<std::mutex> lock(m_failureMutex);
    m_lastRefreshFailure = why;
}

void HlsFile::countRefresh(bool ok, int httpStatus) {
    if (ok) {
        m_refreshFailures = 0;
        return;
    }
    const int failures = ++m_refreshFailures;
    if (m_listGone || (!TransferPolicy::isRefusal(httpStatus) && failures < TransferPolicy::kRequestAttempts))
        return;
    KLOG(Error, Hls) << "the live list" << url() << "is not asked for again after" << failures
                     << (failures == 1 ? "try:" : "tries:") << qPrintable(lastRefreshFailure());
    m_listGone = true;
}

QString HlsFile::lastRefreshFailure() const {
    std::lock_guard<std::mutex> lock(m_failureMutex);
    return m_lastRefreshFailure;
}

QString HlsFile::lastFailure() const {
    std::lock_guard<std::mutex> lock(m_failureMutex);
    return m_lastFailure;
}

bool HlsFile::startChunk() {
    const HlsChunk* chunk = d->current();
    if (!chunk)
        return false;
    qint64 offset = chunk->byteRangeOffset;
    qint64 length = chunk->byteRangeLength;
    if (d->useCustomRange) {
        offset = d->customRangeOffset;
        length = d->customRangeLength;
    }
    const qint64 last = length > 0 ? offset + length - 1 : -1;

    UriSource* source = d->device;
    if (source && source->isOpen())
        return true;
    d->downloadTimer.start();
    d->aes.reset(); // a clear chunk after an unfinished keyed one is never "decrypted"
    if (chunk->keyMethod == 1 && !setUpDecryption(*chunk))
        return false;

    QList<QString> headers;
    if (d->qualityController) {
        DownloadBufferState state;
        d->qualityController->getDownloadBufferState(&state);
        headers << QStringLiteral("x-norvale-hls-buffer-total-bytes: %1").arg(state.totalBytes)
                << QStringLiteral("x-norvale-hls-buffer-free-bytes: %1").arg(state.freeBytes)
                << QStringLiteral("x-norvale-hls-chunk-duration: %1").arg(QString::number(chunk->duration, 'g', 6));
    }

    const QUrl url = makeChunkUrl(chunk->uri);
    const bool allowed = chunkMayBeOpened(url);
    if (!source) {
        createSource(url);
        source = d->device;
        source->setRange(offset, last);
    } else {
        source->setUrl(url, offset, last);
    }
    source->setCustomHeaders(headers);
    const bool opened = allowed && source->open();
    const bool connected = opened && source->waitForConnected(int(TransferPolicy::kAnswerWaitMs));
    KLOG(Info, Hls) << "started" << d->chunkInfo(-1) << "responce in" << d->downloadTimer.elapsed() << "ms.";
    d->chunkDiscontinuity = false;
    if (!opened || !connected) {
        chunkNotStarted(*chunk, allowed);
        return false;
    }
    d->downloadStopped = false;
    d->retryCurrent = false;
    d->retries = 0;
    m_endsPassedOver = false;
    m_lossRun.had();
    {
        std::lock_guard<std::mutex> stats(d->statisticsMutex);
        d->statistics.currentUrl = source->url();
    }
    d->pidStats.clear();
    d->tmpPacketLen = 0;
    return true;
}

void HlsFile::chunkNotStarted(const HlsChunk& chunk, bool allowed) {
    UriSource* source = d->device;
    setDownloadRate(-1);
    const bool noResponse = allowed && source->error() == UriSource::Error_NoResponse;
    const int status = allowed ? source->httpStatus() : 0;
    source->close();
    d->downloadStopped = true;
    if (noResponse && d->qualityController)
        d->qualityController->setLastNetworkDownloadBitrate(0);
    // A chunk not there yet (404), a request out of time and a server's own failure may go by: the chunk is asked
    // for again, spaced. A refusal, a link the list may not name, or the last of those tries, is passed over.
    const bool retried = noResponse || (status >= 400 && !TransferPolicy::isRefusal(status));
    const bool lastTry = !retried || d->retries >= kMaxChunkRetries;
    if (lastTry && !noResponse) {
        // Another variant may have what this one refuses: the injector may move there for this chunk.
        std::lock_guard<std::mutex> lock(m_failureMutex);
        m_refusal = Refusal{true, chunk.mediaSequence, d->chunkStartTime};
    }
    const QString why = !allowed        ? QStringLiteral("is not allowed")
                        : status >= 400 ? QStringLiteral("was answered HTTP %1").arg(status)
                        : noResponse    ? QStringLiteral("got no response")
                                        : QStringLiteral("could not be opened");
    if (!lastTry)
        KLOG(Info, Hls) << "cannot start chunk" << d->currentChunk << "-" << why << "- asked again in"
                        << TransferPolicy::kRetrySpacingMs << "ms";
    noteChunkFailure(why, retried, TransferPolicy::kRetrySpacingMs,
                     TransferPolicy::countsAsLost(isLiveStream(), status));
}

qint64 HlsFile::readData(char* data, qint64 maxSize) {
    if (maxSize <= 0 || atEnd())
        return 0;
    UriSource* source = nullptr;
    double chunkDuration = 0.0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!openDevice())
            return 0;
        source = d->device;
        chunkDuration = d->current() ? d->current()->duration : 0.0;
    }
    qint64 result = 0;
    if (!d->aes.isFinished()) {
        unsigned char* space = nullptr;
        int free = 0;
        d->aes.getBuffer(&space, &free);
        if (free > 0 && !source->atEnd()) {
            const qint64 got = source->readData(reinterpret_cast<char*>(space), free);
            if (got > 0)
                d->aes.advanceBuffer(int(got));
        }
        if (source->atEnd() || source->isCutForGood())
            d->aes.setFinal();
        result = d->aes.getData(reinterpret_cast<unsigned char*>(data), int(qMin<qint64>(maxSize, 1 << 30)));
    } else if (!source->atEnd()) {
        result = source->readData(data, maxSize);
    }
    const qint64 limitMs = qint64(2 * chunkDuration * 1000);
    if (d->downloadTimer.isValid() && d->downloadTimer.elapsed() > limitMs) {
        // A long download: the controller hears the rate so far.
        if (d->qualityController)
            d->qualityController->setLastNetworkDownloadBitrate(cutRate(source->totalDownloadRate()));
        d->downloadTimer.restart();
    }
    if (result >= 0) {
        if (!d->tsParseDisabled) {
            d->addTSData(data, int(result));
            if (d->checkPidLimits())
                noteLimitsReached();
        }
        d->bytesRead += result;
    }
    return result;
}

bool HlsFile::waitForReadyRead(int msecs) {
    if (atEnd())
        return false;
    if (QIODevice::bytesAvailable() > 0)
        return true;
    stopIdleTimer();
    UriSource* source = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!openDevice())
            return false;
        source = d->device;
    }
    // The wait itself runs without the lock, so a refresh can merge meanwhile.
    return source->waitForReadyRead(msecs) || source->bytesAvailable() != 0 || !d->aes.isFinished();
}

bool HlsFile::atEnd() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (d->count() == 0 || (m_lostForGood && !(d->device && d->device->isOpen())))
        return true;
    // Without a source no chunk was requested yet, unless the first was passed over before it (its key failed).
    if (d->device ? d->device->isOpen() : !d->downloadStopped)
        return false;
    if (d->retryCurrent || d->resumeAtCurrent || d->chunkDiscontinuity)
        return false; // the current chunk is still to be requested: after the wait, or once resumed
    return d->lastInPlayDirection() && d->downloadStopped && d->trickHoldCount < 1 && bytesAvailable() == 0;
}

qint64 HlsFile::bytesAvailable() const {
    const UriSource* source = d->device;
    if (source && source->isOpen())
        return source->bytesAvailable() + QIODevice::bytesAvailable();
    return QIODevice::bytesAvailable();
}

bool HlsFile::openHttp() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return openDevice();
}

void HlsFile::closeHttp() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (d->device) {
        d->device->disconnect();
        d->device->close();
    }
}

void HlsFile::resetDevice() {
    QIODevice::close();
    QIODevice::open(QIODevice::ReadOnly);
    if (d->device) {
        setDownloadRate(cutRate(d->device->totalDownloadRate()));
        if (d->device->isOpen())
            d->device->close();
    }
    d->downloadAllowed = true;
    d->downloadStopped = false;
    d->downloadStarted = false;
    d->aes.reset();
    d->downloadTimer.restart();
    d->ptsLimits.clear();
    d->bytesRead = 0;
    d->limitsReached = false;
    d->pidStats.clear();
    d->tmpPacketLen = 0;
    d->useCustomRange = false;
    d->retryCurrent = false;
    d->resumeAtCurrent = false;
    m_endsPassedOver = false;
    // Positioned anew: the chunks there are asked for afresh.
    m_lossRun.had();
    m_lostForGood = false;
}

void HlsFile::stopDownload() {
    if (d->device)
        d->downloadAllowed = false;
}

void HlsFile::resumeDownload() {
    d->downloadAllowed = true;
}

bool HlsFile::downloadAllowed() const {
    return d->downloadAllowed;
}

bool HlsFile::downloadStopped() const {
    return d->downloadStopped;
}

void HlsFile::startIdleTimer() {
    if (d->device)
        d->device->startIdleTimer();
}

void HlsFile::stopIdleTimer() {
    if (d->device)
        d->device->stopIdleTimer();
}

bool HlsFile::needWait() const {
    return d->downloadStarted && d->waitTimer.isValid() && d->waitTimer.elapsed() < d->waitMs;
}

void HlsFile::startWaitTime() {
    KLOG(Info, Hls) << "timer started. wait time:" << d->waitMs << "msec";
    d->waitTimer.start();
}

void HlsFile::setSessionId(quint32 id) {
    m_sessionId = id;
}

void HlsFile::setQualityController(QualityAdaptationController* controller) {
    d->qualityController = controller;
}

} // namespace Kestrel
