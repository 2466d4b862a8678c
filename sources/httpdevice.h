#pragma once

#include "sources/httpheader.h"

#include <QIODevice>
#include <QUrl>

#include <memory>

namespace Kestrel {

class HttpEngine;

/// The library's own HTTP/1.1 client as a read-only device over one http or https URL: random access while the
/// response gave a length, sequential otherwise. A reader thread of its own connects and fills a ring; reads never
/// block, and only the waits and a seek that needs a new request do.
///
/// One consumer thread at a time; `abort()` alone may be called from any thread.
class HttpDevice : public QIODevice {
    Q_OBJECT
public:
    enum State {
        State_Disconnected = 0,   ///< Not opened, or closed.
        State_StartingThread,     ///< The reader thread chooses its addresses.
        State_Resolving,          ///< The host name is being looked up.
        State_Connecting,         ///< Connecting (and the TLS handshake) to the next address.
        State_SendingRequest,     ///< The request is being written.
        State_ReadingReplyHeader, ///< Waiting for and judging the response header.
        State_Connected,          ///< The response was accepted; body bytes arrive.
        State_Error,              ///< The reader thread ended with `errorCode()`.
    };
    Q_ENUM(State)

    HttpDevice(int bufferSize, const QUrl& url, const QString& userAgent, qint64 offset, bool chunkedRequest,
               QObject* parent = nullptr);
    /// With a ring of 65,536 bytes.
    explicit HttpDevice(const QUrl& url, const QString& userAgent = QString(), qint64 offset = 0,
                        bool chunkedRequest = false, QObject* parent = nullptr);
    ~HttpDevice() override;

    /// True while connected to a response without a length.
    bool isSequential() const override;
    /// Starts the reader thread; read-only modes only.
    bool open(OpenMode mode) override;
    /// Stops and joins the reader thread.
    void close() override;
    /// The resource's end offset once known; the buffered bytes of a lengthless stream.
    qint64 size() const override;
    /// Moves to `pos`, from the ring when it holds it, else by a new request; false when that fails.
    bool seek(qint64 pos) override;
    /// True once the last byte of the response has been read, or after a 416 reply.
    bool atEnd() const override;
    /// Bytes a read would deliver now.
    qint64 bytesAvailable() const override;
    /// Waits at most `msecs` (-1: no limit) for bytes to read.
    bool waitForReadyRead(int msecs) override;
    /// Waits at most `msecs` (negative: no limit) for an accepted response.
    virtual bool waitForConnected(int msecs);
    /// The "Content-Length" of `header`; -1 when absent or not a count.
    virtual qint64 parseContentLength(const HttpResponseHeader& header) const;
    /// Parses a response header block.
    virtual HttpResponseHeader parseResponseHeader(const QString& text) const;

    /// The connection state, read without a lock.
    State state() const;
    /// 0, or why the reader thread ended: 2 not found or unresolved, 3 other failure, 4 not HTTP, 5 forbidden,
    /// 6 silent or broken and not reconnecting, 7 range not satisfiable, 8 the server's certificate failed
    /// verification (a refusal, as 5 is).
    int errorCode() const;
    /// The current URL; a redirect changes it.
    QUrl url() const;
    /// Adds or replaces one request header; call before `open`.
    void setRequestHeaderValue(const QString& key, const QString& value);
    /// Credentials that answer a server asking for them (HTTP 401, Basic or Digest); set before `open`.
    void setCredentials(const QString& user, const QString& password);
    /// Whether the server asked for credentials that were missing or that it refused.
    bool credentialsRefused() const;
    /// Whether the server took the request and gave no answer in the answer wait (the device then fails).
    bool unanswered() const;
    /// The accepted response header while connected.
    HttpResponseHeader responseHeader() const;
    /// Bits per second received, waits for ring space excluded.
    quint32 totalDownloadRate() const;
    /// Whether failures reconnect at the read position (default true); call before `open`.
    void enableReconnect(bool enable);
    /// Keeps a window of `size` read bytes for backward seeks without a request (0: off); false when the larger
    /// ring cannot be made.
    bool enableSpecificSeek(int size);
    /// The window of buffered seeking, 0 while off.
    int prebufferedSeekSize() const;
    /// Ends every wait and the reader thread's work at once, from any thread; `close()` still has to follow.
    void abort();

    /// The URL's port, or the scheme's default.
    static quint16 urlPort(const QUrl& url);
    /// Forgets the devices' host addresses.
    static void resetHostNameCache();

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    /// Read-only: -1.
    qint64 writeData(const char* data, qint64 maxSize) override;
    /// The end of the data, without Qt's own buffer.
    bool internalAtEnd() const;

private:
    std::unique_ptr<HttpEngine> d;
};

} // namespace Kestrel
