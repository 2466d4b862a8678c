// HttpEngine's consumer side: start and stop, reading the ring, waiting and seeking; the host address cache.
#include "sources/httpengine_p.h"

#include "core/log.h"

#include <algorithm>
#include <cstring>

namespace Kestrel {

namespace {

// Caps the bytes enableSpecificSeek() asks for, at 10 MiB; capacityFor() still turns that into a
// ring capacity.
constexpr int kBufferedSeekLimit = 10485760;
constexpr int kSeekWaitLimitMs = 30000;

} // namespace

// An LF whose followers have not arrived keeps `*scan` on itself, so the next call judges it
// again. With "A\r\n\r" (4 bytes) the LF at 2 is undecided: `*scan` becomes 2 and the result is 0.
// Once the last LF is in, the loop starts at 2 and returns 5. Success leaves `*scan` alone, so it
// must be set back to 0 before another header is scanned.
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

// An unknown host gives an empty list. The list is returned by value, so the caller can use it
// after the lock is gone.
QList<QHostAddress> HostAddressCache::getHostAddress(const QString& host) const {
    std::unique_lock<std::mutex> lock(m_resolveMutex);
    return m_hostnameCache.value(host);
}

void HostAddressCache::addHostAddress(const QString& host, const QList<QHostAddress>& addresses) {
    std::unique_lock<std::mutex> lock(m_resolveMutex);
    m_hostnameCache.insert(host, addresses);
}

void HostAddressCache::removeHostAddress(const QString& host) {
    std::unique_lock<std::mutex> lock(m_resolveMutex);
    m_hostnameCache.remove(host);
}

void HostAddressCache::resetHostNameCache() {
    std::unique_lock<std::mutex> lock(m_resolveMutex);
    m_hostnameCache.clear();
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
    // A port written in the URL wins; otherwise "https" in either case gives 443 and every other
    // scheme 80.
    return quint16(url.port(url.scheme().toLower() == QLatin1String("https") ? 443 : 80));
}

// A missing, unreadable or negative value gives -1, which lengthKnown() takes as "no length". 0 is
// a valid length and stands for an empty body.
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

// `lock` must hold m_mutex, which is released during the wait and held again on return. True does
// not prove that anything changed, since a condition variable may wake spuriously, so callers test
// their condition again in a loop.
bool HttpEngine::waitChanged(std::unique_lock<std::mutex>& lock, unsigned long ms) {
    if (ms == ULONG_MAX) {
        m_changed.wait(lock);
        return true;
    }
    return m_changed.wait_for(lock, std::chrono::milliseconds(ms)) == std::cv_status::no_timeout;
}

// m_tls and m_port are derived from the URL and must change together with it. With m_position at
// 0, readPosition() equals `offset`.
void HttpEngine::setTarget(const QUrl& url, qint64 offset) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_url = url;
    m_tls = url.scheme().toLower() == QLatin1String("https");
    m_port = urlPort(url);
    m_startOffset = offset;
    m_position = 0;
}

// While a buffered seek is pending the skip counts as done, so the caller sees the position it
// asked for: a response started at 904 with 4096 bytes to skip reports 5000.
qint64 HttpEngine::pos() const {
    std::unique_lock<std::mutex> lock(m_mutex);
    return readPosition() + (m_skipPending ? m_bytesToSkip : 0);
}

// ---- consumer side

bool HttpEngine::start() {
    std::unique_lock<std::mutex> lock(m_mutex);
    // Set before the thread exists, so that the loop below cannot end on the state of an earlier
    // run. The mutex stays held until that loop waits, so a state change made under it cannot slip
    // by unnoticed.
    setState(StartingThread);
    m_command = NoCommand;
    m_errorCode = 0;
    m_reconnectTarget = 0;
    m_transferMs = 0;
    m_transferTimer.start();
    m_redirects = 0;
    // Undoes the terminate() of an earlier abort() or seek(), which would otherwise end the new
    // thread's first socket wait.
    m_pipe.reset();
    try {
        // m_thread must not be joinable here: assigning over a running std::thread ends the
        // program. An engine that has run needs stop() first.
        m_thread = std::thread([this] { threadEntry(); });
    } catch (const std::system_error& e) {
        KLOG_AT(Log::Warning, m_profile.module) << "failed to create receiving thread:" << e.what();
        setState(Disconnected);
        return false;
    }
    while (state() == StartingThread) {
        KLOG_AT(Log::Debug, m_profile.module) << "waiting for thread to start" << m_url;
        m_changed.wait(lock);
    }
    // True means only that the thread got past its first state; whether a connection came about is
    // for waitForConnected() to tell.
    return true;
}

void HttpEngine::abort() {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The command goes in first, so that whoever wakes finds it. The pipe wakes a reader thread
    // blocked on a socket, the condition variable wakes those waiting on m_changed.
    m_command = StopCommand;
    m_pipe.terminate();
    m_changed.notify_all();
}

// The join runs without the mutex, because the reader thread needs it to finish. The connection
// belongs to that thread and is closed only after the join. Calling this again, or without a
// start(), is fine: there is then no thread to join.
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
    // Bits per second over received bytes, read or still in the ring: 1,000,000 bytes in 2000 ms
    // give 4,000,000. The clamp is needed because converting a double too large for quint32 is
    // undefined.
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

// Negative when unread bytes have grown into the reserve: a ring of 65536 with buffered seek on
// and 20000 bytes free gives 20000 - 32768 = -12768.
int HttpEngine::ringRoom() const {
    return ringFree() - seekReserve();
}

int HttpEngine::roomToRead() const {
    // A body is taken from the socket in bursts of half the ring. A consumer that reads a few kilobytes at a time
    // from a full ring would otherwise wake the reader thread for each read, and each socket read would send the
    // server a window update of as little. The header only has to find room, and so do the bytes a buffered seek
    // passes over, which the consumer cannot take.
    if (state() != Connected || m_skipPending)
        return 1;
    // A ring of 65536 waits for 32768 free bytes, or for 16384 when buffered seek reserves half of
    // it. The minimum of 1 keeps a full ring from passing as having room.
    return std::max(1, (m_ring->size() - seekReserve()) / 2);
}

// Counts what read() could deliver now: bytes still to be skipped are left out, and so are bytes
// beyond the announced length.
qint64 HttpEngine::readable() const {
    std::unique_lock<std::mutex> lock(m_mutex);
    qint64 n = ringReadable();
    if (m_skipPending)
        n = std::max<qint64>(0, n - m_bytesToSkip);
    if (lengthKnown())
        n = std::min(n, std::max<qint64>(0, m_endPosition - readPosition()));
    return n;
}

// Waits for the whole skip unless the peer has closed; then it drops what there is, such as 1000
// of 4096 bytes. The caller can tell from m_skipPending whether the skip was done.
void HttpEngine::applyPendingSkip() {
    const int readable = ringReadable();
    if (readable < m_bytesToSkip && !m_peerClosed)
        return;
    const int skip = std::min(readable, m_bytesToSkip);
    m_skipPending = false;
    m_ring->advanceTail(skip);
    m_position += skip;
    // The skipped bytes stay in the ring behind the tail. Counting them as history is what lets a
    // later short backward seek() do without a new request.
    m_history += skip;
    KLOG_AT(Log::Info, m_profile.module) << "Buffered seek finished execution. Skipped" << skip << "(need to skip"
                                         << m_bytesToSkip << ") bytes left:" << ringReadable();
    m_bytesToSkip = 0;
}

// 0 means nothing for now, -1 that the stream has ended or the engine is disconnected. In the
// Error state it returns 0, so callers have to look at state() or errorCode() as well.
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
            // The skip still lacks bytes; the reader thread is woken so that it can fetch them.
            m_changed.notify_all();
            return 0;
        }
    }
    int readable = 0;
    const unsigned char* tail = m_ring->tail(&readable);
    qint64 n = std::min<qint64>(maxSize, readable);
    if (lengthKnown())
        n = std::min(n, m_endPosition - readPosition());
    if (n <= 0) {
        m_changed.notify_all();
        return m_peerClosed && !willResume() ? -1 : 0;
    }
    // Relies on tail() giving its readable bytes as one contiguous run, even where the ring wraps
    // around.
    memcpy(data, tail, size_t(n));
    m_ring->advanceTail(int(n));
    m_position += n;
    // Delivered bytes remain in the ring until they are overwritten, so the history can never
    // exceed the ring's size.
    m_history = int(std::min<qint64>(qint64(m_history) + n, m_ring->size()));
    // A reader thread that waits for room sleeps on until there is a burst's worth of it.
    if (!m_waitingForRoom || ringRoom() >= roomToRead())
        m_changed.notify_all();
    return n;
}

bool HttpEngine::atEnd() const {
    std::unique_lock<std::mutex> lock(m_mutex);
    // Tested before the state, so that a 416 reply counts as the end outside Connected too, for a
    // client whose profile gives it this code.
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

// With a known length this is the absolute end of the resource, start offset included. Without one
// it is just the number of unread bytes in the ring and changes from call to call.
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
        // The limit covers the whole call, however often it wakes: of 5000 ms, 3800 are left after
        // a state change at 1200. A negative `msecs` waits without limit, 0 only looks at the
        // state.
        const qint64 left = msecs < 0 ? -1 : std::max<qint64>(0, msecs - clock.elapsed());
        if (left == 0 || !waitChanged(lock, left < 0 ? ULONG_MAX : static_cast<unsigned long>(left))) {
            // The mutex was free during the wait, so the connection may have been made just as the
            // time ran out.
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

// False stands for a time-out, an error, a stop and the end of the stream alike; atEnd() tells the
// last one apart. `msecs` limits each wait between two wakes, not the whole call.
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

// `size` is the distance to cover on either side of the position, hence a ring of at least twice
// that, within the limit: 8,000,000 would need 16,000,000 and is cut to 10,485,760. The doubling
// is done in 64 bits so that it cannot overflow. 0 or less turns the mode off but keeps the ring;
// while the mode is on, another size changes nothing.
bool HttpEngine::enableSpecificSeek(int size) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (size <= 0) {
        m_bufferedSeek = false;
        return true;
    }
    if (m_bufferedSeek)
        return true;
    // The ring's own capacity is asked for: the window's double is seldom a power of two (nor is the limit).
    const int wanted = CircularBuffer::capacityFor(int(std::min<qint64>(qint64(size) * 2, kBufferedSeekLimit)));
    if (m_ring->size() >= wanted) {
        m_bufferedSeek = true;
        KLOG_AT(Log::Info, m_profile.module)
            << "Buffered seek enabled. Buffer size is" << m_ring->size() << "and was not changed";
        return true;
    }
    std::unique_ptr<CircularBuffer> ring(new CircularBuffer(wanted));
    // On failure the old ring and mode stay in use, and the stream goes on undisturbed.
    if (!ring->isValid())
        return false;
    int readable = 0;
    const unsigned char* tail = m_ring->tail(&readable);
    ring->appendToHead(tail, readable);
    // The ring is swapped under the mutex, so a pointer from its head() or tail() must not be kept
    // across an unlock.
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

// Tries the cheap ways first: forward or back within the ring, then the exact end. Only then does
// it order a new request from the reader thread and wait for the outcome. A pending skip rules out
// the ring, whose read position does not yet match the one last asked for.
bool HttpEngine::seek(qint64 pos) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_command == StopCommand || !m_thread.joinable() || state() == Error || pos < 0)
        return false;
    if (state() == Connected && !m_skipPending) {
        const qint64 cur = readPosition();
        const int readable = ringReadable();
        // The upper bound is included: at 1000 with 500 bytes unread, a seek to 1500 just empties
        // the ring.
        if (pos >= cur && pos <= cur + readable) {
            m_ring->advanceTail(int(pos - cur));
            m_position += pos - cur;
            m_history = int(std::min<qint64>(qint64(m_history) + (pos - cur), m_ring->size()));
            m_changed.notify_all();
            return true;
        }
        // A step back is limited by the bytes read, by the free space not yet refilled and by the
        // start of this response. With a history of 6000, 4000 bytes free and 9000 read from
        // offset 0, positions from 5000 on can be reached.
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
            // Makes readPosition() equal m_endPosition, so read() and atEnd() report the end at
            // once. With no history left, a later seek back takes a new request.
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
        // The request starts half a ring early and the surplus is skipped. With a half of 4096, a
        // seek to 5000 requests from 904 and skips 4096; a seek to 1000 would start below zero, so
        // it requests from 0 and skips 1000.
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
        // Connected alone proves nothing, as it may still belong to the old response. The result
        // counts only once the reader thread has taken the reconnect command.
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

} // namespace Kestrel
