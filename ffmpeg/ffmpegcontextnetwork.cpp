// Reading over the library's HTTP client: waits in short steps, notices stalls and failures, and resumes on a new
// connection at the byte reached.
#include "ffmpeg/ffmpegcontext.h"

#include "core/log.h"
#include "kestrel/settings.h"
#include "kestrel/timing.h"
#include "kestrel/urlcreatordelegate.h"
#include "sources/httpdevice.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace Kestrel {

namespace {

constexpr int kReadWaitMs = 500;
constexpr int kReconnectStepMs = 300;
constexpr int kReopenWaitMs = 100;
constexpr int kPartialContent = 206;
/// HttpDevice's error kind of a 403 answer.
constexpr int kForbidden = 5;

struct ReconnectSettings {
    int attempts = 0;
    int delayMs = 0;
};

ReconnectSettings reconnectSettings() {
    Settings* settings = Settings::instance();
    ReconnectSettings result;
    result.attempts = settings->value(QStringLiteral("http.reconnect.attempts")).toInt();
    result.delayMs = qMax(0, settings->value(QStringLiteral("http.reconnect.delay.msec")).toInt());
    return result;
}

bool failed(const HttpDevice* device) {
    return device->state() == HttpDevice::State_Error;
}

/// Whether a connection given up on as stalled has data again: its stall ended while a new one was tried.
bool resumed(const QIODevice* stalled) {
    return stalled && stalled->bytesAvailable() > 0;
}

} // namespace

void FFMPEGContext::setHttpRequest(const QString& userAgent, const QMap<QString, QString>& headers) {
    m_userAgent = userAgent;
    m_requestHeaders = headers;
}

void FFMPEGContext::abortSource() {
    std::lock_guard<std::mutex> lock(m_sourceMutex);
    if (auto* http = qobject_cast<HttpDevice*>(m_source))
        http->abort();
}

void FFMPEGContext::replaceSource(QIODevice* device) {
    QIODevice* old = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_sourceMutex);
        old = m_source;
        m_source = device;
    }
    old->close();
    delete old;
}

int FFMPEGContext::ffmpegNetworkReadImpl(uint8_t* buffer, int size) {
    if (!m_source)
        return AVERROR_EOF;
    if (isAbortRequired())
        return AVERROR_EXIT;
    m_readCallbackRan = true;
    if (size < 1)
        return AVERROR(EINVAL);
    if (!m_unread.isEmpty())
        return readUnread(buffer, size);

    if (stalledHere() || (m_lookAheadGivenUp && lookingAhead()))
        return AVERROR_EOF; // what came is all it gives
    // What was copied is always handed on first; a failure or a stall is answered on the next call.
    int total = 0;
    m_stall.start(); // a reader that did not ask was not kept waiting
    while (size > 0) {
        if (isAbortRequired())
            return total > 0 ? total : AVERROR_EXIT;
        if (m_source->atEnd())
            break;
        auto* http = qobject_cast<HttpDevice*>(m_source);
        const qint64 n = m_source->read(reinterpret_cast<char*>(buffer), size);
        if (n > 0) {
            countRead(n);
            buffer += n;
            size -= int(n);
            total += int(n);
            m_stall.progress();
            continue;
        }
        if (total > 0)
            return total;
        const bool broken = n < 0 || (http && failed(http));
        if (!broken) {
            if (m_source->waitForReadyRead(kReadWaitMs) || !stalledForGood())
                continue;
            return AVERROR_EOF;
        }
        // A broken source goes on from a new connection, and the read with it.
        const ReconnectSettings settings = reconnectSettings();
        if (settings.attempts < 1 || UrlCreatorDelegate::delegate()->urlAccepted() ||
            multipleReconnect(settings.attempts, settings.delayMs) < 0) {
            m_sourceFailed = true;
            return AVERROR(EIO);
        }
        m_stall.start();
    }
    return total > 0 ? total : AVERROR_EOF;
}

bool FFMPEGContext::stalledForGood() {
    const TransferPolicy::StallWatch::Verdict verdict = m_stall.check();
    if (verdict != TransferPolicy::StallWatch::Verdict::Flowing && lookingAhead()) {
        // Unlike the media's own bytes, a look for the duration is not worth the rule's whole wait: the start
        // would wait it once for each look, and the play starts as well with what came.
        KLOG(Warning, Ffmpeg) << "no data for" << TransferPolicy::kStallMs << "ms at byte"
                              << m_seekBase + m_bytesSinceSeek
                              << "while looking ahead for the duration; given up at once, the start goes on";
        m_lookAheadGivenUp = true;
        return true;
    }
    switch (verdict) {
    case TransferPolicy::StallWatch::Verdict::Flowing:
        return false;
    case TransferPolicy::StallWatch::Verdict::Resume:
        KLOG(Warning, Ffmpeg) << "no data for" << m_stall.quietMs() + TransferPolicy::kStallMs << "ms at byte"
                              << m_seekBase + m_bytesSinceSeek << "; taking the transfer up again from there";
        // Taken up on a new connection at the byte reached, given the resumed transfer's time to bring one.
        // A stall taken up in vain spends none of the reconnections of a broken source, and gives back none that
        // the broken-source rule has already spent.
        if (const bool allowed = m_reconnectAllowed) {
            if (multipleReconnect(1, int(TransferPolicy::kResumedStallMs)) > 0) {
                m_stall.progress();
                return false;
            }
            m_reconnectAllowed = allowed;
        }
        return false;
    case TransferPolicy::StallWatch::Verdict::GiveUp:
        m_stalledAt = m_seekBase + m_bytesSinceSeek;
        KLOG(Error, Ffmpeg) << "the transfer stalled for good at byte" << m_stalledAt << "; what came is all it gives";
        return true;
    }
    return false;
}

void FFMPEGContext::pause(int* budgetMs, const QIODevice* stalled) const {
    while (*budgetMs > 0 && !isAbortRequired() && !resumed(stalled)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kReconnectStepMs));
        *budgetMs -= kReconnectStepMs;
    }
}

bool FFMPEGContext::waitWithBudget(QIODevice* device, bool forConnection, int* budgetMs, const QIODevice* stalled) {
    auto* http = qobject_cast<HttpDevice*>(device);
    while (*budgetMs > 0 && !isAbortRequired() && !resumed(stalled)) {
        const bool ready = forConnection ? http->waitForConnected(kReconnectStepMs)
                                         : (device->bytesAvailable() > 0 || device->waitForReadyRead(kReconnectStepMs));
        if (ready)
            return true;
        if (failed(http)) {
            // A refused connection answers at once: the rest of the budget is the pause before the next attempt.
            pause(budgetMs, stalled);
            return false;
        }
        *budgetMs -= kReconnectStepMs;
    }
    return false;
}

int FFMPEGContext::multipleReconnect(int attempts, int delayMs) {
    if (!m_reconnectAllowed) {
        KLOG(Info, Ffmpeg) << "multiple reconnect is NOT Allowed";
        return -1;
    }
    auto* current = qobject_cast<HttpDevice*>(m_source);
    if (!current) {
        KLOG(Info, Ffmpeg) << "Could not reconnect. Source is not HttpDevice";
        return -1;
    }
    if (!m_sourceSeekable) {
        KLOG(Info, Ffmpeg) << "Could not reconnect. Source is sequential";
        return -1;
    }
    if (current->atEnd()) {
        KLOG(Info, Ffmpeg) << "Could not reconnect. Source is at end";
        return -1;
    }
    const qint64 resume = m_seekBase + m_bytesSinceSeek;
    const QUrl url = current->url();
    const int prebuffered = current->prebufferedSeekSize();
    KLOG(Info, Ffmpeg) << "Will now make" << attempts << "reconnect attempts for" << delayMs << "seconds";
    // The stalled connection stays the source until a new one gives data: a stall that ends meanwhile is waited out
    // on it, as a server that cannot resume (it ignores ranges) leaves no other way on.
    while (attempts > 0 && !isAbortRequired()) {
        if (resumed(current)) {
            KLOG(Info, Ffmpeg) << "the stalled connection gives data again at byte" << resume;
            return 1;
        }
        KLOG(Info, Ffmpeg) << "Attempts left:" << attempts;
        --attempts;
        auto* device = new HttpDevice(url, m_userAgent, resume, false, nullptr);
        for (auto it = m_requestHeaders.constBegin(); it != m_requestHeaders.constEnd(); ++it)
            device->setRequestHeaderValue(it.key(), it.value());
        device->setCredentials(m_user, m_password);
        device->enableReconnect(false);
        if (prebuffered > 0)
            device->enableSpecificSeek(prebuffered);
        if (!device->open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
            KLOG(Warning, Injector) << "failed to open http device";
            delete device;
            continue;
        }
        int budget = delayMs;
        bool connected = waitWithBudget(device, true, &budget, current);
        // A server that ignores the range sends the resource from its start: those are not the bytes wanted.
        if (connected && resume > 0 && device->responseHeader().statusCode() != kPartialContent) {
            KLOG(Warning, Ffmpeg) << "the server did not resume at byte" << resume << "; answer"
                                  << device->responseHeader().statusCode();
            connected = false;
            pause(&budget, current); // before the next attempt
        }
        if (!connected) {
            device->close();
            delete device;
            continue;
        }
        replaceSource(device);
        current = device;
        if (waitWithBudget(device, false, &budget))
            return 1;
    }
    m_reconnectAllowed = false;
    return -1;
}

bool FFMPEGContext::seekSourceDevice(qint64 position) {
    if (!m_source)
        return false;
    auto* http = qobject_cast<HttpDevice*>(m_source);
    if (!http)
        return m_source->seek(position);
    int retries = qMax(0, reconnectSettings().attempts);
    for (;;) {
        const bool done = http->seek(position);
        if (done || !failed(http) || http->errorCode() != kForbidden || isAbortRequired())
            return done;
        if (retries-- <= 0) {
            m_sourceFailed = true; // refused for good: an error, not the end of the media
            return false;
        }
        http->close();
        if (!http->open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
            KLOG(Warning, Ffmpeg) << "Failed to reopen http source" << http->url();
            return false;
        }
        while (!http->waitForConnected(kReopenWaitMs) && !failed(http) && !isAbortRequired()) {
        }
    }
}

int FFMPEGContext::internalEOF() {
    auto* http = qobject_cast<HttpDevice*>(m_source);
    if (!http) {
        m_eof = true;
        return 0;
    }
    if (failed(http)) {
        KLOG(Error, Ffmpeg) << "ffmpeg EOF because of HttpDevice error:" << http->errorString();
        m_eof = true;
        m_sourceFailed = true;
        return -1;
    }
    if (m_sourceSeekable) {
        KLOG(Info, Ffmpeg) << "ffmpeg EOF: reached end of seekable HttpDevice";
        m_eof = true;
        return 0;
    }
    // A live stream without a length: its end means reconnecting and reading on.
    http->close();
    if (!http->open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        KLOG(Warning, Ffmpeg) << "Failed to reconnect" << http->errorString();
        m_eof = true;
        return -1;
    }
    for (;;) {
        if (http->waitForConnected(kReopenWaitMs))
            return 1;
        if (isAbortRequired()) {
            m_eof = true;
            return -1;
        }
        if (failed(http)) {
            KLOG(Warning, Ffmpeg) << "Failed to reconnect" << http->errorString();
            m_eof = true;
            m_sourceFailed = true;
            return -1;
        }
    }
}

} // namespace Kestrel
