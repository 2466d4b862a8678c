#pragma once

#include "sources/transferpolicy.h"
#include "sources/urisource.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QList>
#include <QNetworkRequest>
#include <QString>
#include <QVariant>

#include <memory>

class QAuthenticator;

namespace Kestrel {

class CircularBuffer;
struct CurlHandles;

/// The http and https byte source over libcurl. It has no thread: the transfer makes progress only inside `open`,
/// the waits and the reads, in the consumer's thread. Outside a read every body chunk is held back by pausing the
/// transfer; a read lets libcurl write straight into the ring. Only the termination pipe is touched from outside.
class CurlSource : public UriSource {
    Q_OBJECT
public:
    explicit CurlSource(QObject* parent = nullptr);
    explicit CurlSource(const QUrl& url, QObject* parent = nullptr);
    ~CurlSource() override;

    /// Starts the transfer of the stored URL and range; false when it cannot start (the error tells why).
    bool open() override;
    /// Stops the transfer; the handles stay for the next `open()`.
    void close() override;
    /// Drops the transfer and its handles.
    void disconnect() override;
    void setSessionId(quint32 id) override;
    qint64 totalDownloadRate() const override;
    bool rateHiddenByIdleness() const override;
    /// The URL of the current transfer, after redirects.
    QUrl url() const override;
    void setUserAgent(const QString& agent) override;
    QString userAgent() const override;
    void setCustomHeaders(const QList<QString>& lines) override;
    using UriSource::setCustomHeaders;
    bool waitForConnected(int msecs) override;
    using UriSource::waitForConnected;
    bool acceptRangesBytes() const override;
    int httpStatus() const override { return m_responseCode > 0 ? m_responseCode : 0; }
    bool isCutForGood() const override { return m_cutForGood; }
    /// The transfer brought nothing for as long as the stall rule allows, resumed included.
    bool stalledForGood() const { return m_stalledForGood; }
    /// Milliseconds until a transfer that brings nothing is taken up again or given up.
    qint64 msUntilStallVerdict() const { return m_stall.msLeft(); }
    /// Starts the transfer again at `pos()`; false when it does not connect within 5 s.
    bool reconnect() override;
    void printState() const override;

    bool atEnd() const override;
    qint64 bytesAvailable() const override;
    /// The whole resource's length; 0 when unknown.
    qint64 size() const override;
    bool isSequential() const override;
    /// Serves `pos` from the ring when it can, reading ahead a little, else by a new ranged transfer.
    bool seek(qint64 pos) override;
    /// Like `readData` without consuming; a null `data` only reports how many bytes are there.
    qint64 peek(char* data, qint64 maxSize) override;
    qint64 pos() const override;
    bool waitForReadyRead(int msecs) override;
    using AbstractSource::waitForReadyRead;
    /// Replaces the ring, keeping every unread byte and the history that fits; false when it would not hold them.
    bool setBufferSize(int size) override;
    qint64 readData(char* data, qint64 maxSize) override;

    /// Cookie items "name=value", sent as one cookie text.
    void setCookie(const QList<QString>& items);
    /// Makes the request a POST with `body`; every connection posts it.
    void setPostRequest(const QByteArray& body);
    /// Takes the credentials of `auth`; null changes nothing.
    void setAuthData(const QAuthenticator* auth);
    /// Whether a 401 is answered by asking the receivers of authRequested for credentials; whoever connects one that
    /// answers says so here. Off (the default), a 401 ends the wait at once.
    void setCredentialsAsked(bool asked);
    /// Whether the credentials of `auth` are those this source sends.
    bool holdsCredentials(const QAuthenticator& auth) const;
    /// The largest distance beyond the buffered bytes that a forward seek reads ahead.
    void setPrebufferSize(int size);
    /// Whether reads reconnect a transfer that broke or stalled.
    void enableReconnect(bool on) { m_reconnectEnabled = on; }
    /// libcurl's verbose output for the next new handle.
    void enableVerbose(bool on) { m_verbose = on; }
    /// Keeps the raw response header lines.
    void storeHeaders(bool on) { m_storeHeaders = on; }
    QByteArray rawHeaders() const { return m_rawHeaders; }
    /// The HTTP status of the current transfer; -1 until one is known.
    int responceCode() const { return m_responseCode; }
    /// Content type or length as libcurl knows them.
    QVariant header(QNetworkRequest::KnownHeaders h) const;
    /// The status code or the redirection target.
    QVariant attribute(QNetworkRequest::Attribute a) const;
    /// The bytes of the resource not yet in the ring.
    qint64 bytesToDownload() const;

signals:
    /// A server asked for credentials; receivers answer with `setAuthData` before they return.
    void authRequested(CurlSource* source);

private:
    friend struct CurlCallbacks;

    void init();
    /// The bytes and milliseconds of the current transfer so far, as libcurl counts them; false without one.
    bool transferTimes(qint64* bytes, qint64* ms) const;
    bool connectToUrl(const QUrl& url, qint64 from, qint64 to);
    bool createHandles();
    void applyHeaders();
    void applyRanges(qint64 from, qint64 to);
    bool applyUrl();
    QList<QHostAddress> resolve(const QUrl& url);
    QUrl currentCurlUrl() const;
    void abortTransfer();
    bool newTransferFrom(qint64 pos);
    bool readAhead(qint64 distance);
    void pump();
    void restartTransfer();
    bool authenticationRetry(int* count);
    void noteTransferResult();
    void reconnectIfBroken();
    // A read found nothing: a transfer stalled long enough is taken up again, or given up.
    void noteStall();
    void stopTransfer();
    void refreshStatus();
    bool isSuccess() const { return m_responseCode >= 200 && m_responseCode < 300; }

    size_t onBody(const char* data, size_t n);
    size_t onHeader(const char* data, size_t n);

    QUrl m_currentUrl;
    int m_responseCode = 0;
    QString m_userAgent;
    bool m_acceptRangesBytes = false;
    qint64 m_bytesGiven = 0;
    qint64 m_contentLength = -1;
    qint64 m_totalSize = 0;
    bool m_connected = false;
    std::unique_ptr<CurlHandles> m_handles;
    int still_running = 0;
    unsigned char* m_readBuffer = nullptr;
    unsigned int m_readBufferMaxSize = 0;
    unsigned int m_curlBytes = 0;
    /// A body chunk did not fit the room the last read gave: curl holds it with the transfer paused, and the socket
    /// says nothing more until it is resumed.
    bool m_heldForRoom = false;
    QString m_user;
    QString m_password;
    bool m_credentialsAsked = false;
    bool m_isPost = false;
    QByteArray m_postData;
    bool m_storeHeaders = false;
    QByteArray m_rawHeaders;
    TransferPolicy::StallWatch m_stall; // from the last byte further into the resource than any before
    qint64 m_furthestGiven = -1;
    QElapsedTimer m_connectTimer;
    std::unique_ptr<CircularBuffer> m_buffer;
    int m_readOffset = 0;
    int m_prebufferSize = 0;
    bool m_reconnectEnabled = true;
    bool m_verbose = false;
    QList<QString> m_customHeaders;
    QList<QString> m_cookies;

    // What the headers of the response being received say, judged before its body reaches the ring.
    int m_wireStatus = 0;         // status of the latest status line; only 2xx bodies are kept
    qint64 m_wireRangeStart = -1; // first offset of its "Content-Range"
    qint64 m_discard = 0;         // body bytes before the requested offset from a server that ignored the range
    bool m_bodyJudged = false;    // m_discard is set once per response: the wait loop sees a response many times
    qint64 m_bodyLimit = -1;      // body bytes the requested range still allows; -1: no limit
    bool m_aborted = false;       // the termination pipe stopped the transfer: no automatic reconnect
    // Reconnections of a transfer that broke: how many brought nothing, when the last began, and whether they were
    // given up (the resource stays incomplete; `isCutForGood`).
    int m_fruitlessReconnects = 0;
    qint64 m_reconnectReached = -1; // how far into the resource the bytes had come at the last reconnection
    QElapsedTimer m_reconnectClock;
    bool m_cutForGood = false;
    bool m_stalledForGood = false; // given up by the stall rule, not cut by the server
};

} // namespace Kestrel
