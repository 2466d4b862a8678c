/*
 * Fits the HTTP engine behind the QIODevice interface. Calls are passed to the HttpEngine in d,
 * which holds the connection, the ring and the state; this layer refuses unsuitable opens and
 * keeps Qt's open mode and position in step with the engine. open() starts the engine before it
 * opens the base class, and close() stops the engine before it closes the base class.
 */
#include "sources/httpdevice.h"

#include "core/log.h"
#include "sources/httpengine_p.h"

namespace Kestrel {

namespace {

constexpr int kDefaultRingBytes = 65536;

HostAddressCache g_deviceHosts;

// The values are positional and must follow the order of HttpClientProfile's members.
const HttpClientProfile kDeviceProfile{
    true,      // TLS
    7,         // a 416 has a code of its own, and the device is at its end
    false,     // a cut body of known length waits: the consumer sees -1 and no end
    Log::Core, // records
    false,     // the device's words
    &g_deviceHosts,
};

} // namespace

HttpDevice::HttpDevice(int bufferSize, const QUrl& url, const QString& userAgent, qint64 offset, bool chunkedRequest,
                       QObject* parent)
    : QIODevice(parent)
    , d(new HttpEngine(kDeviceProfile, bufferSize, url, userAgent, offset, chunkedRequest)) {}

HttpDevice::HttpDevice(const QUrl& url, const QString& userAgent, qint64 offset, bool chunkedRequest, QObject* parent)
    : HttpDevice(kDefaultRingBytes, url, userAgent, offset, chunkedRequest, parent) {}

// Virtual calls in a destructor stop at this class, so a derived class's close() is not reached
// from here. With the engine disconnected there is no thread to stop, and close() with its warning
// is skipped.
HttpDevice::~HttpDevice() {
    if (d->state() != HttpEngine::Disconnected)
        close();
}

bool HttpDevice::open(OpenMode mode) {
    // ReadWrite contains the WriteOnly bit and is refused too.
    if (mode & WriteOnly) {
        KLOG(Warning, Core) << "device can be opened only for reading";
        return false;
    }
    if (!d->isRingValid())
        return false;
    if (d->state() != HttpEngine::Disconnected) {
        KLOG(Warning, Core) << "device is already opened";
        return false;
    }
    const QString scheme = d->url().scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) {
        KLOG(Warning, Core) << "only http and https is supported! url:" << d->url();
        return false;
    }
    if (!d->start())
        return false;
    // Reads go straight to the ring: Qt's own buffer would only copy them once more.
    return QIODevice::open(mode | Unbuffered);
}

void HttpDevice::close() {
    // An engine that failed by itself is in its Error state, not Disconnected, so it passes this
    // test and is still stopped.
    if (d->state() == HttpEngine::Disconnected && !isOpen()) {
        KLOG(Warning, Core) << "device" << d->url() << "is already closed";
        return;
    }
    d->stop();
    QIODevice::close();
}

void HttpDevice::abort() {
    d->abort();
}

HttpDevice::State HttpDevice::state() const {
    // The cast relies on State and the engine's enumeration having the same values.
    return State(d->state());
}

int HttpDevice::errorCode() const {
    return d->errorCode();
}

QUrl HttpDevice::url() const {
    return d->url();
}

void HttpDevice::setRequestHeaderValue(const QString& key, const QString& value) {
    d->setRequestHeaderValue(key, value);
}

void HttpDevice::setCredentials(const QString& user, const QString& password) {
    d->setCredentials(user, password);
}

bool HttpDevice::credentialsRefused() const {
    return d->credentialsRefused();
}

bool HttpDevice::unanswered() const {
    return d->unanswered();
}

HttpResponseHeader HttpDevice::responseHeader() const {
    return d->responseHeader();
}

quint32 HttpDevice::totalDownloadRate() const {
    return d->totalDownloadRate();
}

void HttpDevice::enableReconnect(bool enable) {
    d->enableReconnect(enable);
}

bool HttpDevice::enableSpecificSeek(int size) {
    return d->enableSpecificSeek(size);
}

int HttpDevice::prebufferedSeekSize() const {
    return d->prebufferedSeekSize();
}

quint16 HttpDevice::urlPort(const QUrl& url) {
    return HttpEngine::urlPort(url);
}

void HttpDevice::resetHostNameCache() {
    g_deviceHosts.resetHostNameCache();
}

bool HttpDevice::isSequential() const {
    return d->isSequential();
}

qint64 HttpDevice::size() const {
    return d->size();
}

bool HttpDevice::seek(qint64 pos) {
    // The engine moves first because it may fail; Qt's position then stays unchanged.
    if (!d->seek(pos))
        return false;
    return QIODevice::seek(pos);
}

// Asks the engine without going through virtual methods, so HttpDeviceAES can learn that the
// ciphertext has ended while its own atEnd() is still false.
bool HttpDevice::internalAtEnd() const {
    return d->atEnd();
}

// Qt's test is true whenever no byte is available, which also happens while the network is slow,
// so a running engine has to confirm the end. Unread bytes counted by bytesAvailable() hold the
// end back.
bool HttpDevice::atEnd() const {
    if (d->state() == HttpEngine::Disconnected)
        return QIODevice::atEnd();
    return internalAtEnd() && QIODevice::atEnd();
}

qint64 HttpDevice::bytesAvailable() const {
    return d->readable();
}

bool HttpDevice::waitForReadyRead(int msecs) {
    return d->waitForReadyRead(msecs);
}

bool HttpDevice::waitForConnected(int msecs) {
    return d->waitForConnected(msecs);
}

qint64 HttpDevice::parseContentLength(const HttpResponseHeader& header) const {
    return HttpEngine::parseContentLength(header, Log::Core);
}

HttpResponseHeader HttpDevice::parseResponseHeader(const QString& text) const {
    return HttpResponseHeader(text);
}

qint64 HttpDevice::readData(char* data, qint64 maxSize) {
    const qint64 n = d->read(data, maxSize);
    // The engine's text is taken over in its Error state alone; another negative result leaves
    // Qt's error string as it was.
    if (n < 0 && d->state() == HttpEngine::Error)
        setErrorString(d->errorString());
    return n;
}

qint64 HttpDevice::writeData(const char*, qint64) {
    return -1;
}

} // namespace Kestrel
