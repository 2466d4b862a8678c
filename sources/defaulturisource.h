#pragma once

#include "sources/urisource.h"

#include <QPointer>

namespace Kestrel {

class CurlSource;
class FileSource;

/// The URI source that picks its transport by URL: a curl source for schemes that begin with "http", a file source
/// for the others. Both are made on first need and kept, so consecutive chunks reuse one transfer object; the
/// request settings survive a switch between them. One thread.
class DefaultUriSource : public UriSource {
    Q_OBJECT
public:
    explicit DefaultUriSource(QObject* parent = nullptr);
    explicit DefaultUriSource(const QUrl& url, QObject* parent = nullptr);
    ~DefaultUriSource() override;

    bool open() override;
    void close() override;
    bool atEnd() const override;
    qint64 bytesAvailable() const override;
    qint64 size() const override;
    bool isSequential() const override;
    bool seek(qint64 pos) override;
    qint64 peek(char* data, qint64 maxSize) override;
    qint64 pos() const override;
    bool waitForReadyRead(int msecs) override;
    using AbstractSource::waitForReadyRead;
    /// Forwarded, or kept for the first source when none is active yet.
    bool setBufferSize(int size) override;
    qint64 readData(char* data, qint64 maxSize) override;
    /// Drops the active source's transfer.
    void disconnect() override;
    /// Makes the source for `url`'s scheme active and hands it the URL and the kept settings.
    void setUrl(const QUrl& url, qint64 from = -1, qint64 to = -1) override;
    void setSessionId(quint32 id) override;
    void setTermPipe(int fd) override;
    qint64 totalDownloadRate() const override;
    bool rateHiddenByIdleness() const override;
    QUrl url() const override;
    void setRange(qint64 from, qint64 to) override;
    void setUserAgent(const QString& agent) override;
    QString userAgent() const override;
    void setCustomHeaders(const QList<QString>& lines) override;
    using UriSource::setCustomHeaders;
    void startIdleTimer() override;
    void stopIdleTimer() override;
    bool waitForConnected(int msecs) override;
    using UriSource::waitForConnected;
    bool acceptRangesBytes() const override;
    bool reconnect() override;
    Error error() const override;
    int httpStatus() const override;
    bool isCutForGood() const override { return m_active && m_active->isCutForGood(); }
    void printState() const override;

signals:
    /// The curl source needs credentials; receivers answer with `CurlSource::setAuthData` before they return.
    void authRequested(CurlSource* curl);

private:
    void initSource(const QUrl& url);
    void cleanupSources();

    UriSource* m_active = nullptr;
    // Children of our own parent, which may delete them before us: guarded pointers.
    QPointer<CurlSource> m_curl;
    QPointer<FileSource> m_file;
    int m_pendingBufferSize = -1;
    QString m_userAgent;
    QList<QString> m_headerLines;
};

} // namespace Kestrel
