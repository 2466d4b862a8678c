#pragma once

#include "sources/urisource.h"

#include <QElapsedTimer>
#include <QFile>

namespace Kestrel {

/// A URI source over a local file: the URL's decoded path, read synchronously, with the byte range honoured. The
/// session id, termination pipe, User-Agent and header lines do not apply. One thread; never blocks beyond a read.
class FileSource : public UriSource {
    Q_OBJECT
public:
    explicit FileSource(QObject* parent = nullptr);
    explicit FileSource(const QUrl& url, QObject* parent = nullptr);
    ~FileSource() override;

    /// The URL's path, fully decoded.
    static QString extractPath(const QUrl& url);

    bool open() override;
    void close() override;
    /// Closes the file; the source stays open.
    void disconnect() override;
    /// Takes the new path unless the file is open.
    void setUrl(const QUrl& url, qint64 from = -1, qint64 to = -1) override;
    /// True at the end of the file or past the last byte of the range.
    bool atEnd() const override;
    qint64 bytesAvailable() const override;
    qint64 size() const override;
    bool isSequential() const override;
    bool seek(qint64 pos) override;
    qint64 pos() const override;
    /// Returns at once: whether data are left.
    bool waitForReadyRead(int msecs) override;
    /// Returns at once: whether the file is open.
    bool waitForConnected(int msecs) override;
    bool acceptRangesBytes() const override;
    /// Nothing to do for a file: true.
    bool reconnect() override;
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 totalDownloadRate() const override;
    void printState() const override;

    using AbstractSource::waitForReadyRead;
    using UriSource::waitForConnected;

private:
    // Whether both bounds of the range are given, so that its last byte ends the data.
    bool rangeInForce() const;
    // Bytes between the read position and the end of the range; only with the range in force.
    qint64 rangeLeft() const;
    void noteDataEnd();

    QFile m_file;
    qint64 m_bytesRead = 0;
    QElapsedTimer m_transferTimer;
    qint64 m_transferTimeNs = 0;
};

} // namespace Kestrel
