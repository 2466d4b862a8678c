/*
 * Holds what sources addressed by a URL share: the URL, the byte range, the error, and a clock for
 * time spent idle. Several methods are plain defaults that store nothing or fall back on a simpler
 * call. The idle clock adds up its pauses between startIdleTimer and stopIdleTimer, and
 * rateBitsPerSecond takes that sum out of the transfer time. Closing the source sets the clock
 * back to zero.
 */
#include "sources/urisource.h"

#include "core/log.h"

namespace Kestrel {

UriSource::UriSource(QObject* parent)
    : AbstractSource(parent) {}

UriSource::UriSource(const QUrl& url, QObject* parent)
    : AbstractSource(parent)
    , m_url(url) {}

// The error of an earlier attempt is cleared first, so one that the base open leads to is not
// wiped.
bool UriSource::open() {
    m_error = Error_None;
    return AbstractSource::open();
}

void UriSource::close() {
    AbstractSource::close();
    m_idleTime = 0;
    m_idleTimer.invalidate();
}

void UriSource::setUrl(const QUrl& url, qint64 from, qint64 to) {
    m_url = url;
    setRange(from, to);
}

void UriSource::setSessionId(quint32 id) {
    m_sessionId = id;
}

void UriSource::setTermPipe(int fd) {
    m_termPipe = fd;
}

QUrl UriSource::url() const {
    return m_url;
}

void UriSource::setRange(qint64 from, qint64 to) {
    m_range = qMakePair(from, to);
}

void UriSource::setUserAgent(const QString&) {}

QString UriSource::userAgent() const {
    return QString();
}

// Each pair becomes one line of the form "key: value", in key order, and goes to the list
// overload.
void UriSource::setCustomHeaders(const QMap<QString, QString>& headers) {
    QList<QString> lines;
    for (auto it = headers.constBegin(); it != headers.constEnd(); ++it)
        lines.append(it.key() + QLatin1String(": ") + it.value());
    setCustomHeaders(lines);
}

void UriSource::setCustomHeaders(const QList<QString>&) {}

// Starts do not nest: a second one keeps the running clock, and a single stop ends the pause.
void UriSource::startIdleTimer() {
    if (!m_idleTimer.isValid())
        m_idleTimer.start();
}

void UriSource::stopIdleTimer() {
    if (m_idleTimer.isValid()) {
        m_idleTime += m_idleTimer.elapsed();
        m_idleTimer.invalidate();
    }
}

qint64 UriSource::idleTime() const {
    return m_idleTime + (m_idleTimer.isValid() ? m_idleTimer.elapsed() : 0);
}

// Here a source counts as connected once it has something to read.
bool UriSource::waitForConnected(int msecs) {
    return waitForReadyRead(msecs);
}

bool UriSource::waitForConnected() {
    return waitForConnected(30000);
}

// An empty URL means no redirection; with url() as defined in this class the two are equal, so the
// result is empty.
QUrl UriSource::redirectionTarget() const {
    const QUrl current = url();
    return current != m_url ? current : QUrl();
}

void UriSource::printState() const {
    KLOG(Debug, Source) << "m_url" << m_url;
    KLOG(Debug, Source) << "m_sessionId" << m_sessionId;
    KLOG(Debug, Source) << "m_termPipe" << m_termPipe;
    KLOG(Debug, Source) << "m_range" << m_range;
    KLOG(Debug, Source) << "m_idleTime" << m_idleTime;
    KLOG(Debug, Source) << "m_idleTimer.elapsed()" << (m_idleTimer.isValid() ? m_idleTimer.elapsed() : 0);
}

UriSource::Error UriSource::error() const {
    return m_error;
}

// For 1,000,000 bytes in 3 s with 1 s idle, busyNs is 2,000,000,000 and the rate 4,000,000 bits
// per second. Idle time that reaches the whole transfer time is ignored, which keeps the divisor
// above zero.
qint64 UriSource::rateBitsPerSecond(qint64 bytes, qint64 transferNs) const {
    if (transferNs <= 0)
        return 0;
    const qint64 idleNs = idleTime() * 1000000;
    const qint64 busyNs = transferNs > idleNs ? transferNs - idleNs : transferNs;
    // 128-bit product: bytes x 8e9 leaves 64 bits above about 1.15 GB.
    return static_cast<qint64>(static_cast<__int128>(bytes) * 8000000000LL / busyNs);
}

} // namespace Kestrel
