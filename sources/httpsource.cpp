/*
 * Puts the source interface on top of an `HttpEngine`, which does the transfer, the buffering and
 * the position keeping. Control goes from `connectToUrl` or `open` through checks of the URL and
 * the engine state to the engine's start, and only then to the base class; data comes back through
 * `readData`. The URL is kept twice, here for the checks and in the engine for the request, so
 * both must be set together.
 */
#include "sources/httpsource.h"

#include "core/log.h"
#include "sources/httpengine_p.h"

namespace Kestrel {

namespace {

constexpr int kRingBytes = 1048576;

// One cache shared by the sources; the profile below hands its address to each engine.
HostAddressCache g_sourceHosts;

const HttpClientProfile kSourceProfile{
    false,       // plain http only
    3,           // a 416 is one more failed status
    true,        // a cut body of known length is asked for again
    Log::Source, // records
    true,        // its own words for connection failures
    &g_sourceHosts,
};

} // namespace

HttpSource::HttpSource(QObject* parent)
    : HttpSource(QUrl(), QString(), parent) {}

HttpSource::HttpSource(const QUrl& url, QObject* parent)
    : HttpSource(url, QString(), parent) {}

HttpSource::HttpSource(const QUrl& url, const QString& userAgent, QObject* parent)
    : AbstractSource(parent)
    , m_url(url)
    , d(new HttpEngine(kSourceProfile, kRingBytes, url, QString(), 0, false)) {
    if (!userAgent.isEmpty())
        setUserAgent(userAgent);
}

HttpSource::~HttpSource() {
    // `close` warns when there is nothing to close, so an already disconnected engine is left
    // alone.
    if (d->state() != HttpEngine::Disconnected)
        close();
}

void HttpSource::setUserAgent(const QString& ua) {
    m_userAgent = ua;
    KLOG(Info, Source) << "user agent set to" << ua;
    d->setUserAgent(ua);
}

void HttpSource::setRequestHeaderValue(const QString& key, const QString& value) {
    d->setRequestHeaderValue(key, value);
}

bool HttpSource::connectToUrl(const QUrl& url, qint64 offset) {
    if (d->state() != HttpEngine::Disconnected) {
        KLOG(Warning, Source) << "device is already opened";
        return false;
    }
    if (!url.isValid()) {
        KLOG(Error, Source) << "invalid URL" << url;
        return false;
    }
    if (url.scheme().toLower() != QLatin1String("http")) {
        KLOG(Error, Source) << "only http is supported! url:" << url;
        return false;
    }
    m_url = url;
    d->setTarget(url, offset);
    return open();
}

bool HttpSource::open() {
    if (isOpen()) {
        KLOG(Error, Source) << "already open";
        return false;
    }
    if (!m_url.isValid()) {
        KLOG(Error, Source) << "invalid URL" << m_url;
        return false;
    }
    if (d->state() != HttpEngine::Disconnected) {
        KLOG(Error, Source) << "source is already connected";
        return false;
    }
    if (m_url.scheme().toLower() != QLatin1String("http")) {
        // Never sent in the clear: an https URL is refused here as it is in connectToUrl.
        KLOG(Error, Source) << "only http is supported! url:" << m_url;
        return false;
    }
    // The base class is opened last, so its `open` does not run for an engine without a valid ring
    // or a successful start.
    if (!d->isRingValid() || !d->start())
        return false;
    return AbstractSource::open();
}

void HttpSource::close() {
    if (d->state() == HttpEngine::Disconnected) {
        KLOG(Warning, Source) << "http source is already closed";
        return;
    }
    const QString error = d->errorString();
    if (!error.isEmpty())
        setErrorString(error);
    d->stop();
    AbstractSource::close();
}

bool HttpSource::reconnect() {
    // Position and URL are read before `close`, which has to come first because `connectToUrl`
    // refuses an engine that is not disconnected. With the read position at 5000, the new
    // connection is asked for from byte 5000.
    const qint64 at = pos();
    const QUrl url = d->url();
    close();
    return connectToUrl(url, at);
}

bool HttpSource::atEnd() const {
    return d->atEnd();
}

qint64 HttpSource::bytesAvailable() const {
    return d->readable();
}

qint64 HttpSource::size() const {
    return d->size();
}

bool HttpSource::isSequential() const {
    return d->isSequential();
}

bool HttpSource::seek(qint64 pos) {
    return d->seek(pos);
}

qint64 HttpSource::pos() const {
    return d->pos();
}

bool HttpSource::waitForReadyRead(int msecs) {
    return d->waitForReadyRead(msecs);
}

qint64 HttpSource::readData(char* data, qint64 maxSize) {
    const qint64 n = d->read(data, maxSize);
    // Bytes go before the error: if the engine gives 300 bytes in its error state, 300 are
    // returned; once it gives none, the error text is set and the result is 0, even where the
    // engine's was negative. Outside the error state its result passes unchanged.
    if (n <= 0 && d->state() == HttpEngine::Error) {
        setErrorString(d->errorString());
        return 0;
    }
    return n;
}

bool HttpSource::waitForConnected(int msecs) {
    return d->waitForConnected(msecs);
}

qint64 HttpSource::parseContentLength(const HttpResponseHeader& header) const {
    return HttpEngine::parseContentLength(header, Log::Source);
}

HttpResponseHeader HttpSource::parseResponseHeader(const QString& text) const {
    return HttpResponseHeader(text);
}

HttpSource::State HttpSource::state() const {
    // A plain cast: the values of both enums must stay in step.
    return State(d->state());
}

HttpResponseHeader HttpSource::responseHeader() const {
    return d->responseHeader();
}

quint64 HttpSource::totalDownloadRate() const {
    return d->totalDownloadRate();
}

void HttpSource::resetHostNameCache() {
    g_sourceHosts.resetHostNameCache();
}

} // namespace Kestrel
