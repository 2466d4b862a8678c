#pragma once

#include "core/circularbuffer.h"
#include "core/filedescriptor.h"
#include "core/log.h"
#include "core/terminationpipe.h"
#include "sources/chunkeddecoder.h"
#include "sources/httpheader.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QString>
#include <QUrl>
#include <condition_variable>
#include <mutex>

#include <atomic>
#include <memory>
#include <thread>

#include <sys/types.h>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace Kestrel {

/// Where the response header ends in `data`: at the first LF followed by LF or CR LF. Returns the header's length
/// including that terminator, or 0 while it is not in yet. Bytes may arrive in pieces: `*scan` starts at 0 and keeps
/// how far the bytes are known to hold no end, so each call only looks at what is new.
int findHeaderEnd(const unsigned char* data, int size, int* scan);

/// One TCP connection, optionally under TLS; closes and frees everything it holds when it goes.
class HttpConnection {
public:
    HttpConnection() = default;
    ~HttpConnection() { close(); }
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    int fd() const { return m_socket.get(); }
    bool isOpen() const { return m_socket.isValid(); }
    SSL* tls() const { return m_ssl; }
    /// Frees the TLS connection, then the socket.
    void close();
    /// Frees the TLS connection and its context; the socket stays.
    void freeSSL();

    /// Takes a connected socket.
    void adopt(int fd) { m_socket.reset(fd); }
    /// Sets up TLS over the socket for `host`, verifying chain and name; the handshake is `handshakeStep`'s.
    bool startTls(const QString& host);

    enum IoResult { IoData, IoWouldBlockRead, IoWouldBlockWrite, IoEof, IoError };
    /// One handshake step.
    IoResult handshakeStep(QString* error);
    /// After a failed handshake: whether it failed because the server's certificate did not verify.
    bool certificateRejected() const;
    /// One non-blocking read; `*n` bytes on IoData.
    IoResult read(unsigned char* data, int size, int* n);
    /// One non-blocking write; `*n` bytes on IoData. Never raises SIGPIPE.
    IoResult write(const char* data, int size, int* n);
    /// Whether decrypted bytes wait inside the TLS connection.
    bool hasPending() const;

private:
    IoResult tlsResult(int r, int* n) const;
    static IoResult socketResult(ssize_t r, int* n, IoResult wouldBlock);

    FileDescriptor m_socket;
    SSL_CTX* m_context = nullptr;
    SSL* m_ssl = nullptr;
};

/// Host addresses that one kind of client keeps across requests; thread-safe.
class HostAddressCache {
public:
    QList<QHostAddress> getHostAddress(const QString& host) const;
    void addHostAddress(const QString& host, const QList<QHostAddress>& addresses);
    void removeHostAddress(const QString& host);
    void resetHostNameCache();

private:
    mutable std::mutex m_resolveMutex;
    QMap<QString, QList<QHostAddress>> m_hostnameCache;
};

/// What sets the two clients on the engine apart.
struct HttpClientProfile {
    bool allowTls;               ///< https URLs and redirects; without it they fail rather than go in the clear
    int rangeNotSatisfiableCode; ///< the error code of a 416 reply
    bool resumeAfterEarlyClose;  ///< a body cut before its length reconnects once its bytes are read
    Log::Module module;          ///< where the records go
    bool sourceWording;          ///< connection failures are told in the byte source's words, not the device's
    HostAddressCache* hostCache; ///< the client's own cache
};

/// The HTTP/1.1 client behind the library's HTTP device: a reader thread that resolves, connects, sends one GET,
/// judges the reply and streams the decoded body into a ring, which the consumer reads without blocking.
///
/// Locking: every field below the mutex is guarded by `m_mutex`; `m_state` is also read without it. The consumer
/// never holds the mutex across network waits; the reader thread holds it for one read burst (at most 50 ms).
class HttpEngine {
public:
    enum State {
        Disconnected = 0,
        StartingThread,
        Resolving,
        Connecting,
        SendingRequest,
        ReadingReplyHeader,
        Connected,
        Error,
    };

    HttpEngine(const HttpClientProfile& profile, int bufferSize, const QUrl& url, const QString& userAgent,
               qint64 offset, bool chunkedRequest);
    ~HttpEngine();

    bool isRingValid() const { return m_ring && m_ring->isValid(); }
    /// Starts the reader thread and waits until it has chosen its addresses or failed.
    bool start();
    /// Stops and joins the reader thread; the engine returns to Disconnected.
    void stop();
    /// Ends every wait and the reader thread's work from any thread; `stop()` still joins.
    void abort();

    State state() const { return State(m_state.load(std::memory_order_acquire)); }
    int errorCode() const;
    QString errorString() const;
    QUrl url() const;
    void setRequestHeaderValue(const QString& key, const QString& value) { m_extraHeaders.insert(key, value); }
    void setUserAgent(const QString& agent) { m_userAgent = agent; }
    /// Credentials that answer a server asking for them (401), in the scheme it names; nothing is sent unasked.
    /// Whether the server asked for credentials that were missing or that it refused.
    bool credentialsRefused() const { return m_credentialsRefused; }
    bool unanswered() const { return m_unanswered; }
    void setCredentials(const QString& user, const QString& password) {
        m_user = user;
        m_password = password;
    }
    HttpResponseHeader responseHeader() const;
    quint32 totalDownloadRate() const;
    void enableReconnect(bool enable) { m_reconnectEnabled = enable; }
    bool enableSpecificSeek(int size);
    int prebufferedSeekSize() const;

    qint64 read(char* data, qint64 maxSize);
    qint64 readable() const;
    bool atEnd() const;
    bool isSequential() const;
    qint64 size() const;
    bool waitForConnected(int msecs);
    bool waitForReadyRead(int msecs);
    /// Moves to the absolute offset `pos`: from the ring when it holds it, else by a new request.
    bool seek(qint64 pos);

    static quint16 urlPort(const QUrl& url);
    static qint64 parseContentLength(const HttpResponseHeader& header, Log::Module module);
    /// Gives the URL and start offset of the next `start()`; only while stopped.
    void setTarget(const QUrl& url, qint64 offset);
    /// The absolute read position.
    qint64 pos() const;

private:
    enum Command { NoCommand, StopCommand, ReconnectCommand };
    enum SocketOperation { SocketOperation_Read = 1, SocketOperation_Write = 2 };
    enum SocketWait { WaitNothing = 0, WaitReadable = 1, WaitWritable = 2, WaitFailed = -1 };

    void threadEntry();
    void onStartingThreadState(bool* exit);
    void onConnectingState(bool* exit);
    const char* connectFailedText() const;
    /// A failed socket wait; `deviceText` is the device's opening words for it.
    void logWaitFailed(const char* deviceText) const;
    void onSendingRequestState(bool* exit);
    void receiveStep(bool* exit);
    int waitSocket(SocketOperation operation);
    /// How many silent socket waits in a row end the connection.
    int silentWaitsAllowed() const;
    void failUnanswered(bool* exit);
    enum TlsStart { TlsStarted, TlsFailed, TlsUntrusted };
    TlsStart initSSL();
    bool writeRequest(const QByteArray& request);

    // Called with the mutex held.
    void setState(State state);
    void fail(int code, const QString& text, bool* exit);
    void reconnect(qint64 offset, bool restartAddressList);
    void reconnectAfterFailure(bool* exit);
    bool judgeHeader(bool* exit);
    bool acceptBody(const HttpResponseHeader& header, bool* exit);
    bool followRedirect(const HttpResponseHeader& header, bool* exit);
    bool answerChallenge(const HttpResponseHeader& header, bool* exit);
    void takeBody(int rawBytes, bool* exit);
    void applyPendingSkip();
    qint64 readPosition() const { return m_startOffset + m_position; }
    bool lengthKnown() const { return m_contentLength >= 0; }
    bool wholeResponseArrived() const;
    // The body broke off before its length and this client asks for the rest.
    bool willResume() const;
    int ringReadable() const;
    int ringFree() const;
    /// The half of the ring that a buffered seek keeps for what was read before the position it asked for.
    int seekReserve() const { return m_bufferedSeek ? m_ring->size() / 2 : 0; }
    /// The free bytes the reader thread may fill.
    int ringRoom() const;
    /// The room the reader thread waits for before it reads the socket again.
    int roomToRead() const;

    const HttpClientProfile m_profile;
    // Set before start(), read by the reader thread afterwards.
    QString m_userAgent;
    const bool m_chunkedRequest;
    QMap<QString, QString> m_extraHeaders;
    bool m_reconnectEnabled = true;
    QString m_user;
    QString m_password;

    mutable std::mutex m_mutex;
    std::condition_variable m_changed; // woken on every state change and every ring change
    /// Waits on m_changed for at most `ms` (ULONG_MAX: no limit); false when the time ran out.
    bool waitChanged(std::unique_lock<std::mutex>& lock, unsigned long ms);
    std::atomic<int> m_state{Disconnected};

    QUrl m_url;
    bool m_tls = false;
    QList<QHostAddress> m_addresses;
    int m_nextAddress = 0;
    quint16 m_port = 0;
    qint64 m_startOffset = 0;
    qint64 m_position = 0;
    int m_errorCode = 0;
    QString m_errorString;
    Command m_command = NoCommand;
    qint64 m_reconnectTarget = 0;
    std::unique_ptr<CircularBuffer> m_ring;
    int m_history = 0; // read bytes of this response still intact behind the ring's tail
    int m_headerScan = 0;
    bool m_icy = false;
    HttpResponseHeader m_response;
    qint64 m_contentLength = -1;
    qint64 m_endPosition = 0;
    qint64 m_discard = 0; // body bytes before the requested offset that a server ignoring "Range" sends
    bool m_chunkedBody = false;
    ChunkedDecoder m_chunks;
    bool m_peerClosed = false;
    int m_redirects = 0;
    // The server's last challenge, which every later request answers; how often its nonce was answered; whether
    // the request under way is the answer to a refusal (a second refusal is final).
    QString m_challenge;
    int m_nonceCount = 0;
    bool m_answeringRefusal = false;
    std::atomic<bool> m_credentialsRefused{false}; // a request for credentials went unanswered or was refused
    std::atomic<bool> m_unanswered{false};         // a request was taken and not answered in the answer wait
    QElapsedTimer m_transferTimer;
    qint64 m_transferMs = 0;
    bool m_bufferedSeek = false;
    bool m_waitingForRoom = false; // the reader thread waits for roomToRead() bytes of room
    bool m_skipPending = false;
    int m_bytesToSkip = 0;
    int m_timeouts = 0;

    HttpConnection m_connection; // reader thread only
    TerminationPipe m_pipe;      // outlives the thread: abort() may write it at any time
    std::thread m_thread;
};

} // namespace Kestrel
