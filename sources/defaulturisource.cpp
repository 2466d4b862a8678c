/*
 * Every byte operation goes to one of two concrete sources, a libcurl one for http and https or a
 * file one for the rest, chosen by the scheme of the URL. The concrete sources are created on
 * first need, kept for later URLs, and reached through one pointer to the active one. Until a URL
 * is given there is no active source: calls then return neutral values, and settings such as the
 * user agent are remembered. `setUrl` chooses the source, replays the remembered settings into it
 * and only then hands over the URL and range.
 */
#include "sources/defaulturisource.h"

#include "core/log.h"
#include "sources/curlsource.h"
#include "sources/filesource.h"

namespace Kestrel {

DefaultUriSource::DefaultUriSource(QObject* parent)
    : UriSource(parent) {}

DefaultUriSource::DefaultUriSource(const QUrl& url, QObject* parent)
    : UriSource(url, parent) {
    initSource(url);
}

DefaultUriSource::~DefaultUriSource() {
    cleanupSources();
}

void DefaultUriSource::initSource(const QUrl& url) {
    if (url.scheme().toLower().startsWith(QLatin1String("http"))) {
        if (!m_curl) {
            m_curl = new CurlSource(url, parent());
            // The relay must be direct: curl's receivers have to call `setAuthData` before the
            // signal returns, so a queued delivery would come too late for the retry.
            connect(m_curl, &CurlSource::authRequested, this, &DefaultUriSource::authRequested, Qt::DirectConnection);
            m_curl->setCredentialsAsked(true); // passed on: the receivers of this source's own signal answer
        }
        m_active = m_curl;
    } else {
        if (!m_file)
            m_file = new FileSource(url, parent());
        m_active = m_file;
    }
}

void DefaultUriSource::cleanupSources() {
    // The concrete sources are children of this object's parent, not of this object, so they must
    // be deleted here or they would outlive it.
    m_active = nullptr;
    delete m_curl.data();
    delete m_file.data();
}

bool DefaultUriSource::open() {
    // The base is opened only after the concrete source has opened, so a failure leaves the base
    // state untouched.
    if (!m_active || !m_active->open())
        return false;
    return UriSource::open();
}

void DefaultUriSource::close() {
    if (m_active)
        m_active->close();
    UriSource::close();
}

bool DefaultUriSource::atEnd() const {
    return m_active ? m_active->atEnd() : true;
}

qint64 DefaultUriSource::bytesAvailable() const {
    return m_active ? m_active->bytesAvailable() : 0;
}

qint64 DefaultUriSource::size() const {
    return m_active ? m_active->size() : 0;
}

bool DefaultUriSource::isSequential() const {
    return m_active ? m_active->isSequential() : true;
}

bool DefaultUriSource::seek(qint64 pos) {
    return m_active && m_active->seek(pos);
}

qint64 DefaultUriSource::peek(char* data, qint64 maxSize) {
    return m_active ? m_active->peek(data, maxSize) : 0;
}

qint64 DefaultUriSource::pos() const {
    return m_active ? m_active->pos() : -1;
}

bool DefaultUriSource::waitForReadyRead(int msecs) {
    return m_active && m_active->waitForReadyRead(msecs);
}

bool DefaultUriSource::setBufferSize(int size) {
    if (!m_active) {
        // True here means only that the size is noted; `setUrl` applies it, and its result is not
        // reported.
        m_pendingBufferSize = size;
        return true;
    }
    return m_active->setBufferSize(size);
}

qint64 DefaultUriSource::readData(char* data, qint64 maxSize) {
    return m_active ? m_active->readData(data, maxSize) : -1;
}

void DefaultUriSource::disconnect() {
    if (m_active)
        m_active->disconnect();
}

void DefaultUriSource::setUrl(const QUrl& url, qint64 from, qint64 to) {
    UriSource::setUrl(url, from, to);
    initSource(url);
    // -1 marks that no size is waiting. The size is handed over once, to the source active now.
    if (m_pendingBufferSize != -1) {
        m_active->setBufferSize(m_pendingBufferSize);
        m_pendingBufferSize = -1;
    }
    if (sessionId() != 0)
        m_active->setSessionId(sessionId());
    if (termPipe() != -1)
        m_active->setTermPipe(termPipe());
    if (!m_userAgent.isEmpty())
        m_active->setUserAgent(m_userAgent);
    if (!m_headerLines.isEmpty())
        m_active->setCustomHeaders(m_headerLines);
    // Comes last, so the source already has its session, termination pipe and headers when it
    // learns the URL.
    m_active->setUrl(url, from, to);
}

void DefaultUriSource::setSessionId(quint32 id) {
    UriSource::setSessionId(id);
    if (m_active)
        m_active->setSessionId(id);
}

void DefaultUriSource::setTermPipe(int fd) {
    UriSource::setTermPipe(fd);
    if (m_active)
        m_active->setTermPipe(fd);
}

qint64 DefaultUriSource::totalDownloadRate() const {
    return m_active ? m_active->totalDownloadRate() : 0;
}

bool DefaultUriSource::rateHiddenByIdleness() const {
    return m_active && m_active->rateHiddenByIdleness();
}

QUrl DefaultUriSource::url() const {
    // For http this can differ from the URL that was set, since the curl source reports the
    // address after redirects.
    return m_active ? m_active->url() : UriSource::url();
}

void DefaultUriSource::setRange(qint64 from, qint64 to) {
    UriSource::setRange(from, to);
    if (m_active)
        m_active->setRange(from, to);
}

void DefaultUriSource::setUserAgent(const QString& agent) {
    m_userAgent = agent;
    if (m_active)
        m_active->setUserAgent(agent);
}

QString DefaultUriSource::userAgent() const {
    return m_active ? m_active->userAgent() : m_userAgent;
}

void DefaultUriSource::setCustomHeaders(const QList<QString>& lines) {
    m_headerLines = lines;
    if (m_active)
        m_active->setCustomHeaders(lines);
}

void DefaultUriSource::startIdleTimer() {
    if (m_active)
        m_active->startIdleTimer();
}

void DefaultUriSource::stopIdleTimer() {
    if (m_active)
        m_active->stopIdleTimer();
}

bool DefaultUriSource::waitForConnected(int msecs) {
    // Without a source there is no connection to wait for, so this succeeds, unlike
    // `waitForReadyRead`, which fails.
    return m_active ? m_active->waitForConnected(msecs) : true;
}

bool DefaultUriSource::acceptRangesBytes() const {
    return m_active ? m_active->acceptRangesBytes() : true;
}

bool DefaultUriSource::reconnect() {
    return m_active && m_active->reconnect();
}

int DefaultUriSource::httpStatus() const {
    return m_active ? m_active->httpStatus() : 0;
}

UriSource::Error DefaultUriSource::error() const {
    return m_active ? m_active->error() : Error_None;
}

void DefaultUriSource::printState() const {
    KLOG(Debug, Source) << "DefaultUriSource base:";
    UriSource::printState();
    KLOG(Debug, Source) << "DefaultUriSource concrete:";
    if (m_active)
        m_active->printState();
}

} // namespace Kestrel
