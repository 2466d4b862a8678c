#pragma once

#include "sources/abstractsource.h"
#include "sources/httpheader.h"

#include <QUrl>

#include <memory>

namespace Kestrel {

class HttpEngine;

/// A byte source over one plain http URL, with a reader thread of its own that fills a 1 MiB ring; reads never
/// block. It always reconnects at the read position after a failure, and a body that breaks off before its length
/// is asked for again once its bytes have been read. One consumer thread at a time.
class HttpSource : public AbstractSource {
    Q_OBJECT
public:
    /// The connection states; the values are those of the HTTP device.
    enum State {
        State_Disconnected = 0,
        State_StartingThread,
        State_Resolving,
        State_Connecting,
        State_SendingRequest,
        State_ReadingReplyHeader,
        State_Connected,
        State_Error,
    };
    Q_ENUM(State)

    explicit HttpSource(QObject* parent = nullptr);
    HttpSource(const QUrl& url, QObject* parent);
    HttpSource(const QUrl& url, const QString& userAgent, QObject* parent = nullptr);
    ~HttpSource() override;

    /// Sets the User-Agent; call before `open`.
    void setUserAgent(const QString& ua);
    QString userAgent() const { return m_userAgent; }
    /// Adds or replaces one request header; call before `open`.
    void setRequestHeaderValue(const QString& key, const QString& value);
    /// Opens `url` (http only) from byte `offset`.
    bool connectToUrl(const QUrl& url, qint64 offset);
    /// Starts the reader thread.
    bool open() override;
    /// Stops and joins the reader thread.
    void close() override;
    /// Closes and opens again at the read position.
    bool reconnect();

    bool atEnd() const override;
    qint64 bytesAvailable() const override;
    qint64 size() const override;
    bool isSequential() const override;
    /// Moves to `pos`, from the ring when it holds it, else by a new request; false when that fails.
    bool seek(qint64 pos) override;
    qint64 pos() const override;
    bool waitForReadyRead(int msecs) override;
    qint64 readData(char* data, qint64 maxSize) override;
    /// Waits at most `msecs` (negative: no limit) for an accepted response.
    virtual bool waitForConnected(int msecs);
    /// The "Content-Length" of `header`; -1 when absent or not a count.
    virtual qint64 parseContentLength(const HttpResponseHeader& header) const;
    /// Parses a response header block.
    virtual HttpResponseHeader parseResponseHeader(const QString& text) const;

    /// The connection state; `State_Error` once the reader thread has failed.
    State state() const;
    /// Whether the transfer has failed for good: no more bytes will come.
    bool failed() const { return state() == State_Error; }
    /// The accepted response header while connected.
    HttpResponseHeader responseHeader() const;
    /// Bits per second received, waits for ring space excluded.
    quint64 totalDownloadRate() const;
    /// Forgets the sources' host addresses.
    static void resetHostNameCache();

    using AbstractSource::waitForReadyRead;

private:
    QString m_userAgent;
    QUrl m_url;
    std::unique_ptr<HttpEngine> d;
};

} // namespace Kestrel
