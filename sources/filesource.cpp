/*
 * Serves a local file through the URI source interface, reading synchronously from m_file. open()
 * takes the path from the URL, moves to the start of the range and starts the clock; reads then
 * stop at the range's last byte, and reaching the end freezes the clock for the rate. The source
 * and its file are opened separately: disconnect() closes the file alone, so the waits and the end
 * test ask m_file itself.
 */
#include "sources/filesource.h"

#include "core/log.h"

#include <algorithm>

namespace Kestrel {

FileSource::FileSource(QObject* parent)
    : UriSource(parent) {}

FileSource::FileSource(const QUrl& url, QObject* parent)
    : UriSource(url, parent)
    , m_file(extractPath(url)) {}

FileSource::~FileSource() = default;

// "%20" in the URL becomes a space here, since the file system knows nothing of URL escapes.
QString FileSource::extractPath(const QUrl& url) {
    return url.path(QUrl::FullyDecoded);
}

bool FileSource::open() {
    if (isOpen())
        return true;
    // When the seek to the range's start fails, open() returns false with the file still open.
    // QFile refuses a second open, so it is closed first.
    if (m_file.isOpen())
        m_file.close();
    m_bytesRead = 0;
    m_transferTimeNs = 0;
    m_transferTimer.invalidate();

    const QString path = extractPath(origUrl());
    if (path != m_file.fileName())
        m_file.setFileName(path);
    if (!m_file.open(QIODevice::ReadOnly)) {
        setError(Error_OpenFailed);
        KLOG(Warning, Source) << "failed to open" << path << "with error" << static_cast<int>(m_file.error());
        return false;
    }
    // A start without an end, say 100 and -1, still moves to byte 100; the data then run to the
    // end of the file.
    const bool positioned = range().first == -1 || m_file.seek(range().first);
    m_transferTimer.start();
    if (!positioned)
        return false;
    return UriSource::open();
}

void FileSource::close() {
    m_file.close();
    UriSource::close();
}

void FileSource::disconnect() {
    m_file.close();
}

void FileSource::setUrl(const QUrl& url, qint64 from, qint64 to) {
    UriSource::setUrl(url, from, to);
    if (!m_file.isOpen())
        m_file.setFileName(extractPath(url));
}

bool FileSource::rangeInForce() const {
    return range().first != -1 && range().second != -1;
}

// Both bounds are inclusive, hence the + 1: range 10 to 19 at position 15 leaves 5 bytes. A
// position beyond the range gives 0, not a negative count.
qint64 FileSource::rangeLeft() const {
    return std::max<qint64>(0, range().second + 1 - m_file.pos());
}

bool FileSource::atEnd() const {
    return m_file.atEnd() || (rangeInForce() && m_file.isOpen() && rangeLeft() == 0);
}

qint64 FileSource::bytesAvailable() const {
    const qint64 available = m_file.bytesAvailable();
    return rangeInForce() ? std::min(available, rangeLeft()) : available;
}

qint64 FileSource::size() const {
    return m_file.size();
}

bool FileSource::isSequential() const {
    return m_file.isSequential();
}

bool FileSource::seek(qint64 pos) {
    return m_file.seek(pos);
}

qint64 FileSource::pos() const {
    return m_file.pos();
}

bool FileSource::waitForReadyRead(int) {
    return m_file.isOpen() && !atEnd();
}

bool FileSource::waitForConnected(int) {
    return m_file.isOpen();
}

bool FileSource::acceptRangesBytes() const {
    return true;
}

bool FileSource::reconnect() {
    return true;
}

qint64 FileSource::readData(char* data, qint64 maxSize) {
    if (rangeInForce())
        maxSize = std::min(maxSize, rangeLeft());
    const qint64 n = m_file.read(data, maxSize);
    if (n > 0)
        m_bytesRead += n;
    if (m_file.isOpen() && atEnd())
        noteDataEnd();
    return n;
}

// Runs again for each read at the end; the timer is invalid by then, so the time frozen by the
// first one stays.
void FileSource::noteDataEnd() {
    stopIdleTimer();
    if (m_transferTimer.isValid()) {
        m_transferTimeNs = m_transferTimer.nsecsElapsed();
        m_transferTimer.invalidate();
    }
}

qint64 FileSource::totalDownloadRate() const {
    const qint64 transferNs = m_transferTimer.isValid() ? m_transferTimer.nsecsElapsed() : m_transferTimeNs;
    return rateBitsPerSecond(m_bytesRead, transferNs);
}

void FileSource::printState() const {
    UriSource::printState();
    KLOG(Debug, Source) << "m_file.fileName()" << m_file.fileName();
    KLOG(Debug, Source) << "m_bytesRead" << m_bytesRead;
    KLOG(Debug, Source) << "m_transferTimer.elapsed()" << (m_transferTimer.isValid() ? m_transferTimer.elapsed() : 0);
    KLOG(Debug, Source) << "m_transferTimeNs" << m_transferTimeNs;
}

} // namespace Kestrel
