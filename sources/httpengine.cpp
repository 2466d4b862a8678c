#include "sources/httpengine_p.h"

#include "core/log.h"
#include "sources/threadedresolver.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

namespace Kestrel {

namespace {

constexpr int kSocketWaitMs = 1000;
constexpr int kPassPauseMs = 5000;
constexpr int kResolvePollMs = 10;
constexpr int kRingSpacePollMs = 100;
constexpr qint64 kRingStallLimitMs = 60000;
constexpr qint64 kReadBurstMs = 50;
constexpr int kMaxRedirects = 20;
constexpr int kBufferedSeekLimit = 10485760;
constexpr int kSeekWaitLimitMs = 30000;

// Only IPv4 addresses: the sockets are IPv4, where any other address would become 0.0.0.0, the box itself.
QList<QHostAddress> ipv4Only(const QList<QHostAddress>& list) {
    QList<QHostAddress> result;
    for (const QHostAddress& address : list) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol)
            result.append(address);
    }
    return result;
}

bool isHttpScheme(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

// The first offset of a "Content-Range: bytes a-b/c" value; -1 when it has none.
qint64 contentRangeStart(const QString& value) {
    const QString v = value.trimmed();
    if (!v.startsWith(QLatin1String("bytes"), Qt::CaseInsensitive))
        return -1;
    const int dash = v.indexOf(QLatin1Char('-'));
    if (dash < 0)
        return -1;
    bool ok = false;
    const qint64 start = v.mid(5, dash - 5).trimmed().toLongLong(&ok);
    return ok ? start : -1;
}

} // namespace

int findHeaderEnd(const unsigned char* data, int size, int* scan) {
    for (int i = *scan; i < size; ++i) {
        if (data[i] != '\n')
            continue;
        if (i + 1 >= size) {
            *scan = i;
            return 0;
        }
        if (data[i + 1] == '\n')
            return i + 2;
        if (data[i + 1] == '\r') {
            if (i + 2 >= size) {
                *scan = i;
                return 0;
            }
            if (data[i + 2] == '\n')
                return i + 3;
        }
    }
    *scan = size;
    return 0;
}

QList<QHostAddress> HostAddressCache::find(const QString& host) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_addresses.value(host);
}

void HostAddressCache::insert(const QString& host, const QList<QHostAddress>& addresses) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_addresses.insert(host, addresses);
}

void HostAddressCache::remove(const QString& host) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_addresses.remove(host);
}

void HostAddressCache::clear() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_addresses.clear();
}

HttpEngine::HttpEngine(const HttpClientProfile& profile, int bufferSize, const QUrl& url, const QString& userAgent,
                       qint64 offset, bool chunkedRequest)
    : m_profile(profile)
    , m_userAgent(userAgent)
    , m_chunkedRequest(chunkedRequest)
    , m_url(url)
    , m_tls(url.scheme().toLower() == QLatin1String("https"))
    , m_port(urlPort(url))
    , m_startOffset(offset)
    , m_ring(new CircularBuffer(bufferSize)) {}

HttpEngine::~HttpEngine() {
    stop();
}

quint16 HttpEngine::urlPort(const QUrl& url) {
    return quint16(url.port(url.scheme().toLower() == QLatin1String("https") ? 443 : 80));
}

qint64 HttpEngine::parseContentLength(const HttpResponseHeader& header, Log::Module module) {
    if (!header.hasContentLength())
        return -1;
    bool ok = false;
    const qint64 length = header.value(QStringLiteral("content-length")).trimmed().toLongLong(&ok);
    if (!ok || length < 0) {
        KLOG_AT(Log::Warning, module) << "failed to parse \"Content-Length\" value. Using -1 ...";
        return -1;
    }
    return length;
}

bool HttpEngine::waitChanged(std::unique_lock<std::mutex>& lock, unsigned long ms) {
    if (ms == ULONG_MAX) {
        m_changed.wait(lock);
        return true;
    }
    return m_changed.wait_for(lock, std::chrono::milliseconds(ms)) == std::cv_status::no_timeout;
}

void HttpEngine::setTarget(const QUrl& url, qint64 offset) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_url = url;
    m_tls = url.scheme().toLower() == QLatin1String("https");
    m_port = urlPort(url);
    m_startOffset = offset;
    m_position = 0;
}

qint64 HttpEngine::pos() const {
    std::unique_lock<std::mutex> lock(m_mutex);
    return readPosition() + (m_skipPending ? m_bytesToSkip : 0);
}

// ---- consumer side

bool HttpEngine::start() {
    std::unique_lock<std::mutex> lock(m_mutex);
    setState(StartingThread);
    m_command = NoCommand;
    m_errorCode = 0;
    m_reconnectTarget = 0;
    m_transferMs = 0;
    m_transferTimer.start();
    m_redirects = 0;
    m_pipe.reset();
    try {
        m_thread = std::thread([this] { threadMain(); });
    } catch (const std::system_error& e) {
        KLOG_AT(Log::Warning, m_profile.module) << "failed to create receiving thread:" << e.what();
        setState(Disconnected);
        return false;
    }
    while (state() == StartingThread) {
        KLOG_AT(Log::Debug, m_profile.module) << "waiting for thread to start" << m_url;
        m_changed.wait(lock);
    }
    return true;
}

void HttpEngine::abort() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_command = StopCommand;
    m_pipe.terminate();
    m_changed.notify_all();
}

void HttpEngine::stop() {
    abort();
    if (m_thread.joinable())
        m_thread.join();
    std::unique_lock<std::mutex> lock(m_mutex);
    m_connection.close();
    setState(Disconnected);
}

int HttpEngine::errorCode() const {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_errorCode;
}

QString HttpEngine::errorString() const {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_errorString;
}

QUrl HttpEngine::url() const {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_url;
}

HttpResponseHeader HttpEngine::responseHeader() const {
    std::unique_lock<std::mutex> lock(m_mutex);
    return state() == Connected ? m_response : HttpResponseHeader();
}

quint32 HttpEngine::totalDownloadRate() const {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_transferMs <= 0)
        return 0;
    const double bits = double(m_position + ringReadable()) * 8.0 * 1000.0 / double(m_transferMs);
    return quint32(std::min(bits, 4294967295.0));
}

int HttpEngine::ringReadable() const {
    int readable = 0;
    m_ring->tail(&readable);
    return readable;
}

int HttpEngine::ringFree() const {
    int free = 0;
    const_cast<CircularBuffer*>(m_ring.get())->head(&free);
    return free;
}

qint64 HttpEngine::readable() const {
    std::unique_lock<std::mutex> lock(m_mutex);
    qint64 n = ringReadable();
    if (m_skipPending)
        n = std::max<qint64>(0, n - m_bytesToSkip);
    if (lengthKnown())
        n = std::min(n, std::max<qint64>(0, m_endPosition - readPosition()));
    return n;
}

void HttpEngine::applyPendingSkip() {
    const int readable = ringReadable();
    if (readable < m_bytesToSkip && !m_peerClosed)
        return;
    const int skip = std::min(readable, m_bytesToSkip);
    m_skipPending = false;
    m_ring->advanceTail(skip);
    m_position += skip;
    m_history += skip;
    KLOG_AT(Log::Info, m_profile.module) << "Buffered seek finished execution. Skipped" << skip << "(need to skip"
                                         << m_bytesToSkip << ") bytes left:" << ringReadable();
    m_bytesToSkip = 0;
}

qint64 HttpEngine::read(char* data, qint64 maxSize) {
    std::unique_lock<std::mutex> lock(m_mutex);
    const State s = state();
    if (s == Disconnected)
        return -1;
    if (s != Connected)
        return 0;
    if (lengthKnown() && readPosition() >= m_endPosition)
        return -1;
    if (m_skipPending) {
        applyPendingSkip();
        if (m_skipPending) {
            m_changed.notify_all();
            return 0;
        }
    }
    int readable = 0;
    const unsigned char* tail = m_ring->tail(&readable);
    qint64 n = std::min<qint64>(maxSize, readable);
    if (lengthKnown())
        n = std::min(n, m_endPosition - readPosition());
    m_changed.notify_all();
    if (n <= 0)
        return m_peerClosed && !willResume() ? -1 : 0;
    memcpy(data, tail, size_t(n));
    m_ring->advanceTail(int(n));
    m_position += n;
    m_history = int(std::min<qint64>(qint64(m_history) + n, m_ring->size()));
    return n;
}

bool HttpEngine::atEnd() const {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_errorCode == 7 && m_profile.rangeNotSatisfiableCode == 7)
        return true;
    if (state() != Connected)
        return false;
    if (lengthKnown())
        return readPosition() >= m_endPosition;
    return m_peerClosed && ringReadable() == 0;
}

bool HttpEngine::isSequential() const {
    std::unique_lock<std::mutex> lock(m_mutex);
    return state() == Connected && !lengthKnown();
}

qint64 HttpEngine::size() const {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (state() != Connected)
        return 0;
    return lengthKnown() ? m_endPosition : ringReadable();
}

bool HttpEngine::waitForConnected(int msecs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (state() == Disconnected) {
        KLOG_AT(Log::Debug, m_profile.module) << "disconnected state";
        return false;
    }
    if (state() == Error) {
        KLOG_AT(Log::Debug, m_profile.module) << "error state";
        return false;
    }
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        if (state() == Connected)
            return true;
        const qint64 left = msecs < 0 ? -1 : std::max<qint64>(0, msecs - clock.elapsed());
        if (left == 0 || !waitChanged(lock, left < 0 ? ULONG_MAX : static_cast<unsigned long>(left))) {
            if (state() == Connected)
                return true;
            KLOG_AT(Log::Debug, m_profile.module) << "timeout";
            return false;
        }
        if (state() == Disconnected || m_command == StopCommand) {
            KLOG_AT(Log::Debug, m_profile.module) << "disconnected while waiting";
            return false;
        }
        if (state() == Error) {
            KLOG_AT(Log::Debug, m_profile.module) << "error while waiting";
            return false;
        }
    }
}

bool HttpEngine::waitForReadyRead(int msecs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        const State s = state();
        if (s == Disconnected || s == Error || m_command == StopCommand)
            return false;
        if (s == Connected) {
            // A pending skip can be taken once its bytes are in: the reader never fills more than that window.
            const int readable = ringReadable();
            if (m_skipPending ? readable >= m_bytesToSkip : readable > 0)
                return true;
            // Nothing more will come: waiting would only run into the time-out.
            if ((m_peerClosed && !willResume()) || (lengthKnown() && readPosition() >= m_endPosition))
                return false;
        }
        if (!waitChanged(lock, msecs < 0 ? ULONG_MAX : static_cast<unsigned long>(msecs))) {
            KLOG_AT(Log::Debug, m_profile.module) << "timeout";
            return false;
        }
    }
}

bool HttpEngine::enableSpecificSeek(int size) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (size <= 0) {
        m_bufferedSeek = false;
        return true;
    }
    if (m_bufferedSeek)
        return true;
    const int wanted = int(std::min<qint64>(qint64(size) * 2, kBufferedSeekLimit));
    if (m_ring->size() >= wanted) {
        m_bufferedSeek = true;
        KLOG_AT(Log::Info, m_profile.module)
            << "Buffered seek enabled. Buffer size is" << m_ring->size() << "and was not changed";
        return true;
    }
    std::unique_ptr<CircularBuffer> ring(new CircularBuffer(wanted));
    if (!ring->isValid())
        return false;
    int readable = 0;
    const unsigned char* tail = m_ring->tail(&readable);
    ring->appendToHead(tail, readable);
    m_ring = std::move(ring);
    m_history = 0; // only the unread bytes moved over
    m_bufferedSeek = true;
    KLOG_AT(Log::Info, m_profile.module) << "Buffered seek enabled. Buffer size is set to: " << m_ring->size();
    return true;
}

int HttpEngine::prebufferedSeekSize() const {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_bufferedSeek ? m_ring->size() / 2 : 0;
}

bool HttpEngine::seek(qint64 pos) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_command == StopCommand || !m_thread.joinable() || state() == Error || pos < 0)
        return false;
    if (state() == Connected && !m_skipPending) {
        const qint64 cur = readPosition();
        const int readable = ringReadable();
        if (pos >= cur && pos <= cur + readable) {
            m_ring->advanceTail(int(pos - cur));
            m_position += pos - cur;
            m_history = int(std::min<qint64>(qint64(m_history) + (pos - cur), m_ring->size()));
            m_changed.notify_all();
            return true;
        }
        const qint64 back = std::min<qint64>(std::min(m_history, ringFree()), m_position);
        if (pos < cur && pos >= cur - back) {
            m_ring->advanceTail(-int(cur - pos));
            m_position -= cur - pos;
            m_history -= int(cur - pos);
            m_changed.notify_all();
            return true;
        }
        if (!lengthKnown()) {
            // A server that sends no length may not honour "Range" either, and then nothing can tell where its
            // bytes would start: a new request could only hand out the wrong ones under the new position.
            KLOG_AT(Log::Warning, m_profile.module)
                << "seek to" << pos << "refused: the stream has no length and" << pos << "is not in the buffer";
            return false;
        }
        if (pos == m_endPosition) {
            // Nothing is left to read there: no request is needed.
            m_ring->clear();
            m_startOffset = pos;
            m_position = 0;
            m_history = 0;
            m_changed.notify_all();
            return true;
        }
    }

    m_reconnectTarget = pos;
    m_skipPending = false;
    m_bytesToSkip = 0;
    if (m_bufferedSeek) {
        const int half = m_ring->size() / 2;
        m_skipPending = true;
        m_reconnectTarget = pos - half;
        m_bytesToSkip = half;
        if (m_reconnectTarget < 0) {
            m_bytesToSkip = int(pos);
            m_reconnectTarget = 0;
        }
        KLOG_AT(Log::Info, m_profile.module) << "Executing buffered seek";
    }
    m_command = ReconnectCommand;
    m_pipe.terminate();
    m_changed.notify_all();

    QElapsedTimer clock;
    clock.start();
    for (;;) {
        const State s = state();
        if (m_command == StopCommand)
            return false;
        const bool settled = s == Connected || s == Error || s == Disconnected;
        if (settled && m_command != ReconnectCommand)
            return s == Connected;
        const qint64 left = kSeekWaitLimitMs - clock.elapsed();
        if (left <= 0) {
            KLOG_AT(Log::Warning, m_profile.module)
                << "seek to" << pos << "not settled after" << kSeekWaitLimitMs << "ms";
            return false;
        }
        waitChanged(lock, static_cast<unsigned long>(left));
    }
}

// ---- reader thread

void HttpEngine::setState(State s) {
    m_state.store(s, std::memory_order_release);
    m_changed.notify_all();
}

void HttpEngine::fail(int code, const QString& text, bool* exit) {
    m_errorCode = code;
    if (!text.isNull())
        m_errorString = text;
    *exit = true;
}

void HttpEngine::reconnect(qint64 offset, bool restartAddressList) {
    // Offset, position and ring change together, so that pos() and an in-ring seek never see a mix.
    m_startOffset = offset;
    m_position = 0;
    m_ring->clear();
    m_history = 0;
    m_peerClosed = false;
    setState(Connecting);
    if (restartAddressList)
        m_nextAddress = 0;
}

void HttpEngine::reconnectAfterFailure(bool* exit) {
    m_connection.close();
    if (m_reconnectEnabled)
        reconnect(readPosition(), true);
    else
        fail(6, QString(), exit);
}

void HttpEngine::pauseAfterLastAddress(std::unique_lock<std::mutex>& lock) {
    if (m_nextAddress < m_addresses.size())
        return;
    m_nextAddress = 0;
    if (m_command == NoCommand)
        waitChanged(lock, kPassPauseMs);
}

void HttpEngine::threadMain() {
    // Writes to a peer that has gone must fail, not kill the process.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);

    bool exit = false;
    while (!exit) {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (m_command == StopCommand)
                break;
            if (m_command == ReconnectCommand) {
                m_pipe.reset();
                m_connection.close();
                reconnect(m_reconnectTarget, true);
                m_reconnectTarget = 0;
                m_command = NoCommand;
                continue;
            }
        }
        switch (state()) {
        case StartingThread:
            onStartingThread(&exit);
            break;
        case Resolving:
        case Connecting:
            onConnecting(&exit);
            break;
        case SendingRequest:
            onSendingRequest(&exit);
            break;
        case ReadingReplyHeader:
        case Connected:
            receiveStep(&exit);
            break;
        default:
            exit = true;
            break;
        }
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    m_connection.close();
    if (m_errorCode != 0) {
        setState(Error);
        m_command = StopCommand;
    }
    m_changed.notify_all();
}

void HttpEngine::onStartingThread(bool* exit) {
    QString host;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        host = m_url.host();
    }
    QList<QHostAddress> list;
    QHostAddress literal;
    if (literal.setAddress(host))
        list = {literal};
    else
        list = m_profile.hostCache->find(host);
    if (list.isEmpty()) {
        std::unique_lock<std::mutex> lock(m_mutex);
        setState(Resolving);
        ThreadedResolver::ResolveStatus result = ThreadedResolver::ResolveStatus_InProgress;
        while (m_command != StopCommand) {
            list.clear();
            result = ThreadedResolver::instance()->resolve(host, &list);
            if (result != ThreadedResolver::ResolveStatus_InProgress)
                break;
            waitChanged(lock, kResolvePollMs);
        }
        list = ipv4Only(list);
        if (m_command == StopCommand)
            return;
        if (result != ThreadedResolver::ResolveStatus_Resolved || list.isEmpty()) {
            KLOG_AT(Log::Warning, m_profile.module)
                << "failed to resolve" << m_url << "with error code" << int(result) << "Aborting ...";
            fail(2, QStringLiteral("failed to resolve"), exit);
            return;
        }
    }
    list = ipv4Only(list);
    if (literal.isNull())
        m_profile.hostCache->insert(host, list);
    std::unique_lock<std::mutex> lock(m_mutex);
    m_addresses = list;
    m_port = urlPort(m_url);
    m_nextAddress = 0;
    setState(Connecting);
}

int HttpEngine::waitSocket(bool forWriting) {
    if (!forWriting && m_connection.hasPending())
        return WaitReadable;
    const TerminationPipe::WaitResult r = forWriting ? m_pipe.waitWritable(m_connection.fd(), kSocketWaitMs)
                                                     : m_pipe.waitReadable(m_connection.fd(), kSocketWaitMs);
    switch (r) {
    case TerminationPipe::Timeout:
        return ++m_timeouts < m_profile.silentWaitsAllowed ? WaitNothing : WaitFailed;
    case TerminationPipe::Terminated:
        m_timeouts = 0;
        return WaitNothing;
    case TerminationPipe::Ready:
        m_timeouts = 0;
        return forWriting ? WaitWritable : WaitReadable;
    case TerminationPipe::Failed:
        break;
    }
    return WaitFailed;
}

bool HttpEngine::connectTls() {
    if (!m_connection.startTls(m_url.host()))
        return false;
    for (;;) {
        QString error;
        const HttpConnection::IoResult r = m_connection.handshakeStep(&error);
        if (r == HttpConnection::IoData)
            return true;
        if (r == HttpConnection::IoError) {
            KLOG_AT(Log::Error, m_profile.module) << "SSL_connect error:" << error;
            return false;
        }
        const int w = waitSocket(r == HttpConnection::IoWouldBlockWrite);
        if (w <= 0) {
            KLOG_AT(Log::Error, m_profile.module) << "SSL connect failed";
            return false;
        }
    }
}

void HttpEngine::onConnecting(bool* exit) {
    QHostAddress address;
    quint16 port;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_nextAddress >= m_addresses.size()) {
            KLOG_AT(Log::Info, m_profile.module)
                << "no more host (of" << m_addresses.size() << "total) to connect. Aborting ...";
            m_profile.hostCache->remove(m_url.host());
            fail(3, QStringLiteral("no host to connect"), exit);
            return;
        }
        address = m_addresses.at(m_nextAddress++);
        port = m_port;
        m_connection.close();
        m_timeouts = 0;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        KLOG_AT(Log::Warning, m_profile.module) << "socket() failed:" << strerror(errno);
        return;
    }
    m_connection.adopt(fd);
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        KLOG_AT(Log::Warning, m_profile.module)
            << "failed to set socket flags:" << strerror(errno) << "using blocking I/O";

    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    peer.sin_addr.s_addr = htonl(address.toIPv4Address());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) < 0 && errno != EINPROGRESS) {
        const int error = errno;
        m_connection.close();
        if (error == ENETUNREACH) {
            KLOG_AT(Log::Debug, m_profile.module) << "Network is unreachable";
            return;
        }
        KLOG_AT(Log::Warning, m_profile.module)
            << "connection to" << address.toString() << "failed:" << strerror(error) << ". Skipping host address ...";
        std::unique_lock<std::mutex> lock(m_mutex);
        pauseAfterLastAddress(lock);
        return;
    }
    for (;;) {
        const int w = waitSocket(true);
        if (w == WaitNothing) {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (m_command != NoCommand) {
                KLOG_AT(Log::Debug, m_profile.module) << "connect wait interrupted";
                return;
            }
            continue;
        }
        int error = 0;
        socklen_t length = sizeof error;
        if (w == WaitWritable && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0)
            break;
        if (w == WaitWritable)
            KLOG_AT(Log::Warning, m_profile.module) << "connection to" << address.toString()
                                                    << "failed:" << strerror(error) << ". Skipping host address ...";
        else
            KLOG_AT(Log::Info, m_profile.module)
                << "Failed to wait for SocketOperation_Write with error:" << strerror(errno) << "for url" << m_url
                << "Closing socket...";
        m_connection.close();
        std::unique_lock<std::mutex> lock(m_mutex);
        pauseAfterLastAddress(lock);
        return;
    }
    if (m_tls && !connectTls()) {
        KLOG_AT(Log::Error, m_profile.module) << "failed to initialize SSL context";
        m_connection.close();
        std::unique_lock<std::mutex> lock(m_mutex);
        pauseAfterLastAddress(lock);
        return;
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_command == NoCommand)
        setState(SendingRequest);
}

bool HttpEngine::writeRequest(const QByteArray& request) {
    int written = 0;
    m_timeouts = 0;
    while (written < request.size()) {
        int n = 0;
        const HttpConnection::IoResult r =
            m_connection.write(request.constData() + written, request.size() - written, &n);
        if (r == HttpConnection::IoData) {
            written += n;
            continue;
        }
        if (r == HttpConnection::IoError || r == HttpConnection::IoEof)
            return false;
        if (waitSocket(r == HttpConnection::IoWouldBlockWrite) == WaitFailed || m_pipe.isTerminated())
            return false;
    }
    return true;
}

void HttpEngine::onSendingRequest(bool*) {
    HttpRequestHeader request;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        QString target =
            QString::fromLatin1(m_url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment));
        if (target.isEmpty())
            target = QStringLiteral("/");
        request.setRequest(QStringLiteral("GET"), target, 1, 1);
        request.setValue(QStringLiteral("Connection"), QStringLiteral("close"));
        if (!m_userAgent.isEmpty())
            request.setValue(QStringLiteral("User-Agent"), m_userAgent);
        request.setValue(QStringLiteral("Connection"), QStringLiteral("close"));
        if (m_startOffset > 0)
            request.setValue(QStringLiteral("Range"), QStringLiteral("bytes=%1-").arg(m_startOffset));
        request.setValue(QStringLiteral("Host"),
                         m_url.host(QUrl::FullyEncoded) + QLatin1Char(':') + QString::number(m_port));
        if (m_chunkedRequest)
            request.setValue(QStringLiteral("Transfer-Encoding"), QStringLiteral("chunked"));
        for (auto it = m_extraHeaders.constBegin(); it != m_extraHeaders.constEnd(); ++it)
            request.setValue(it.key(), it.value());
    }
    const bool written = writeRequest(request.toString().toLatin1());
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_command != NoCommand)
        return;
    if (!written) {
        KLOG_AT(Log::Warning, m_profile.module) << "failed to write request to socket. Go to next host address";
        m_connection.close();
        reconnect(m_startOffset, false);
        return;
    }
    m_ring->clear();
    m_position = 0;
    m_history = 0;
    m_headerScan = 0;
    m_icy = false;
    m_response = HttpResponseHeader();
    m_contentLength = -1;
    m_endPosition = 0;
    m_discard = 0;
    m_chunkedBody = false;
    m_chunks.reset();
    m_peerClosed = false;
    setState(ReadingReplyHeader);
}

bool HttpEngine::willResume() const {
    return m_peerClosed && m_profile.resumeAfterEarlyClose && lengthKnown() && readPosition() < m_endPosition;
}

bool HttpEngine::wholeResponseArrived() const {
    if (m_peerClosed)
        return true;
    return lengthKnown() && readPosition() + ringReadable() >= m_endPosition;
}

void HttpEngine::receiveStep(bool* exit) {
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (state() == Connected && willResume() && ringReadable() == 0) {
            // The body broke off before its length: ask for the rest once everything received has been read.
            KLOG_AT(Log::Info, m_profile.module)
                << "connection closed at" << readPosition() << "of" << m_endPosition << "; reconnecting";
            m_connection.close();
            reconnect(readPosition(), true);
            return;
        }
        if (state() == Connected && wholeResponseArrived()) {
            // Everything has come (or the peer has gone): nothing to do until a seek or a stop.
            while (m_command == NoCommand && !(willResume() && ringReadable() == 0))
                m_changed.wait(lock);
            return;
        }
    }
    const int w = waitSocket(false);
    if (w == WaitFailed) {
        KLOG_AT(Log::Info, m_profile.module) << "Failed to wait for SocketOperation_Read with error:" << strerror(errno)
                                             << "for url" << m_url << "Closing socket...";
        std::unique_lock<std::mutex> lock(m_mutex);
        if (state() == ReadingReplyHeader && !m_reconnectEnabled)
            fail(6, QString(), exit);
        else
            reconnectAfterFailure(exit);
        return;
    }
    if (w == WaitNothing)
        return;

    std::unique_lock<std::mutex> lock(m_mutex);
    m_transferMs += m_transferTimer.restart();
    const int reserve = m_bufferedSeek ? m_ring->size() / 2 : 0;
    QElapsedTimer stall;
    stall.start();
    int free = ringFree() - reserve;
    while (free <= 0 && m_command == NoCommand) {
        if (state() == ReadingReplyHeader) {
            KLOG_AT(Log::Warning, m_profile.module) << "response header does not fit into" << m_ring->size() << "bytes";
            fail(4, QStringLiteral("not HTTP"), exit);
            return;
        }
        if (lengthKnown() && stall.elapsed() > kRingStallLimitMs) {
            KLOG_AT(Log::Debug, m_profile.module) << "Waited for" << stall.elapsed() << "( maximum is"
                                                  << kRingStallLimitMs << ") . Will reconnect socket now";
            reconnectAfterFailure(exit);
            return;
        }
        waitChanged(lock, kRingSpacePollMs);
        free = ringFree() - reserve;
    }
    if (m_command != NoCommand)
        return;

    m_transferTimer.restart();
    int got = 0;
    while (m_transferTimer.elapsed() < kReadBurstMs && free > 0) {
        int freeNow = 0;
        unsigned char* head = m_ring->head(&freeNow);
        int n = 0;
        const HttpConnection::IoResult r = m_connection.read(head, free, &n);
        if (r == HttpConnection::IoWouldBlockRead || r == HttpConnection::IoWouldBlockWrite)
            break;
        if (r == HttpConnection::IoError) {
            KLOG_AT(Log::Warning, m_profile.module) << "failed to read data from socket:" << strerror(errno);
            reconnectAfterFailure(exit);
            return;
        }
        if (r == HttpConnection::IoEof) {
            m_peerClosed = true;
            break;
        }
        m_peerClosed = false;
        if (state() == Connected) {
            takeBody(n, exit);
            if (*exit || m_peerClosed)
                break;
        } else {
            m_ring->advanceHead(n);
        }
        got += n;
        free = ringFree() - reserve;
        if (state() == ReadingReplyHeader)
            break; // judge the header before more body bytes pile up behind it
    }
    if (*exit)
        return;
    if (state() == ReadingReplyHeader) {
        if (got > 0 || m_peerClosed)
            judgeHeader(exit);
        return;
    }
    if (got > 0 || m_peerClosed)
        m_changed.notify_all();
    m_transferTimer.restart();
}

// `rawBytes` body bytes have just been read to the ring's head: decode, drop what lies before the requested offset,
// and make the rest readable.
void HttpEngine::takeBody(int rawBytes, bool* exit) {
    int free = 0;
    unsigned char* head = m_ring->head(&free);
    qint64 n = rawBytes;
    if (m_chunkedBody) {
        n = m_chunks.decodeInPlace(head, rawBytes);
        if (m_chunks.hasFailed()) {
            KLOG_AT(Log::Warning, m_profile.module) << "malformed chunked body from" << m_url;
            fail(4, QStringLiteral("malformed chunked body"), exit);
            return;
        }
        if (m_chunks.isFinished())
            m_peerClosed = true; // the last chunk ends the body
    }
    m_ring->advanceHead(int(n));
    if (m_discard > 0) {
        const qint64 drop = std::min<qint64>(m_discard, ringReadable());
        m_ring->advanceTail(int(drop));
        m_discard -= drop;
    }
}

bool HttpEngine::judgeHeader(bool* exit) {
    int readable = 0;
    const unsigned char* data = m_ring->tail(&readable);
    if (m_headerScan == 0 && !m_icy) {
        if (readable < 3 || (readable == 3 && memcmp(data, "ICY", 3) != 0)) {
            if (m_peerClosed) {
                KLOG_AT(Log::Warning, m_profile.module) << "connection closed inside the response header";
                fail(4, QStringLiteral("not HTTP"), exit);
            }
            return false;
        }
        m_icy = memcmp(data, "ICY", 3) == 0;
        if (!m_icy && (readable < 4 || memcmp(data, "HTTP", 4) != 0)) {
            if (readable < 4 && m_peerClosed == false)
                return false;
            KLOG_AT(Log::Warning, m_profile.module) << "not HTTP. Aborting ...";
            fail(4, QStringLiteral("not HTTP"), exit);
            return false;
        }
    }
    const int headerLength = findHeaderEnd(data, readable, &m_headerScan);
    if (headerLength == 0) {
        if (m_peerClosed) {
            KLOG_AT(Log::Warning, m_profile.module) << "connection closed inside the response header";
            fail(4, QStringLiteral("not HTTP"), exit);
        }
        return false;
    }
    QString text = QString::fromLatin1(reinterpret_cast<const char*>(data), headerLength);
    if (m_icy)
        text.replace(0, 3, QStringLiteral("HTTP/1.1"));
    m_ring->advanceTail(headerLength);
    m_peerClosed = false;
    const HttpResponseHeader header(text);
    const int status = header.statusCode();
    if (status == 200 || status == 206)
        return acceptBody(header, exit);
    if (status == 301 || status == 302 || status == 303 || status == 307)
        return followRedirect(header, exit);
    KLOG_AT(Log::Info, m_profile.module) << "HTTP error:" << status << header.reasonPhrase();
    int code = 3;
    if (status == 404)
        code = 2;
    else if (status == 403)
        code = 5;
    else if (status == 416) {
        code = m_profile.rangeNotSatisfiableCode;
        KLOG_AT(Log::Info, m_profile.module) << "\tstart offset is" << m_startOffset << "bytes";
    }
    fail(code, header.reasonPhrase(), exit);
    return false;
}

bool HttpEngine::acceptBody(const HttpResponseHeader& header, bool* exit) {
    m_chunkedBody =
        header.value(QStringLiteral("transfer-encoding")).contains(QLatin1String("chunked"), Qt::CaseInsensitive);
    m_contentLength = m_chunkedBody ? -1 : parseContentLength(header, m_profile.module);
    const int status = header.statusCode();
    if (status == 206) {
        const qint64 start = contentRangeStart(header.value(QStringLiteral("content-range")));
        if (start >= 0 && start != m_startOffset) {
            KLOG_AT(Log::Warning, m_profile.module)
                << "partial reply starts at" << start << "instead of" << m_startOffset;
            fail(3, QStringLiteral("wrong range"), exit);
            return false;
        }
    }
    if (!lengthKnown()) {
        KLOG_AT(Log::Debug, m_profile.module) << "Looks it is infinite stream";
        m_endPosition = 0;
    } else if (status == 206) {
        m_endPosition = m_startOffset + m_contentLength;
    } else {
        m_endPosition = m_contentLength;
        // A server that ignored "Range" sends the resource from its first byte.
        m_discard = m_startOffset;
    }
    m_response = header;
    m_redirects = 0;
    // Body bytes that came with the header are framed like the rest.
    int readable = 0;
    const unsigned char* tail = m_ring->tail(&readable);
    const QByteArray early(reinterpret_cast<const char*>(tail), readable);
    m_ring->clear();
    setState(Connected);
    if (!early.isEmpty()) {
        int free = 0;
        memcpy(m_ring->head(&free), early.constData(), size_t(early.size()));
        takeBody(early.size(), exit);
    }
    return true;
}

bool HttpEngine::followRedirect(const HttpResponseHeader& header, bool* exit) {
    const int status = header.statusCode();
    if (!header.hasKey(QStringLiteral("location"))) {
        KLOG_AT(Log::Warning, m_profile.module) << "Missing Location field in" << status << "reply";
        fail(3, QStringLiteral("Missing Location field in %1 reply").arg(status), exit);
        return false;
    }
    if (++m_redirects > kMaxRedirects) {
        KLOG_AT(Log::Warning, m_profile.module) << "more than" << kMaxRedirects << "redirects";
        fail(3, QStringLiteral("too many redirects"), exit);
        return false;
    }
    const QUrl location =
        m_url.resolved(QUrl::fromEncoded(header.value(QStringLiteral("location")).toLatin1(), QUrl::TolerantMode));
    if (!isHttpScheme(location)) {
        KLOG_AT(Log::Warning, m_profile.module)
            << "redirect to a scheme other than http and https refused:" << location;
        fail(3, QStringLiteral("bad redirect"), exit);
        return false;
    }
    if (location.scheme().toLower() == QLatin1String("https") && !m_profile.allowTls) {
        KLOG_AT(Log::Warning, m_profile.module) << "redirect to https refused: this client speaks plain http only";
        fail(3, QStringLiteral("bad redirect"), exit);
        return false;
    }
    m_connection.close();
    const bool sameHost = location.host() == m_url.host();
    m_url = location;
    m_tls = location.scheme().toLower() == QLatin1String("https");
    m_port = urlPort(location);
    if (sameHost) {
        m_nextAddress = 0;
        setState(Connecting);
    } else {
        setState(StartingThread);
    }
    return true;
}

} // namespace Kestrel
