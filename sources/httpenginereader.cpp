// The reader thread of HttpEngine: connecting, the request, the response header and the body into the ring.
#include "sources/httpengine_p.h"

#include "core/log.h"
#include "sources/httpauth.h"
#include "sources/threadedresolver.h"
#include "sources/transferpolicy.h"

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

// One slice of waiting on the socket. Silence is counted in whole slices by waitSocket, so this is
// also the resolution of the limits in silentWaitsAllowed.
constexpr int kSocketWaitMs = 1000;
/// The error code of a server whose certificate failed verification.
constexpr int kUntrustedCode = 8;
constexpr int kResolvePollMs = 10;
// Upper bound of one sleep while the ring is full. The loop in receiveStep looks at the room, the
// command and the stall limit again after each sleep.
constexpr int kRingSpacePollMs = 100;
constexpr qint64 kRingStallLimitMs = 60000;
// How long one receiveStep may go on reading. The mutex is held during the burst, so a longer one
// keeps the consumer waiting.
constexpr qint64 kReadBurstMs = 50;
// The 20th redirect in a row is still followed, the 21st fails.
constexpr int kMaxRedirects = 20;

// Only IPv4 addresses: the sockets are IPv4, where any other address would become 0.0.0.0, the box itself.
QList<QHostAddress> ipv4Only(const QList<QHostAddress>& list) {
    QList<QHostAddress> result;
    for (const QHostAddress& address : list) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol)
            result.append(address);
    }
    return result;
}

// Guards the target of a redirect, which comes from the server and could name a scheme such as ftp
// or file.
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

// The callers in this file hold m_mutex, so a thread that tests the state under the mutex and then
// waits on m_changed cannot miss the change.
void HttpEngine::setState(State s) {
    m_state.store(s, std::memory_order_release);
    m_changed.notify_all();
}

// Records the failure and ends the thread loop; the state becomes Error only when threadEntry has
// left that loop. A null text leaves m_errorString as it was, which also happens when the reply
// carried no reason phrase. Call it with m_mutex held.
void HttpEngine::fail(int code, const QString& text, bool* exit) {
    m_errorCode = code;
    if (!text.isNull())
        m_errorString = text;
    *exit = true;
}

void HttpEngine::reconnect(qint64 offset, bool restartAddressList) {
    // Offset, position and ring change together, so that pos() and an in-ring seek never see a mix.
    m_startOffset = offset;
    // The position starts from 0 again together with the new start offset. Unread bytes in the
    // ring are thrown away and have to be requested again.
    m_position = 0;
    m_ring->clear();
    m_history = 0;
    m_peerClosed = false;
    setState(Connecting);
    // Without the restart the next attempt takes the address after the one just tried, so a list
    // of failing addresses comes to an end.
    if (restartAddressList)
        m_nextAddress = 0;
}

// Carries on after a broken or stalled transfer. The new request starts at the consumer's read
// position, not at the last byte received, because reconnect empties the ring. With reconnecting
// switched off the transfer ends with code 6 and the error text stays unchanged.
void HttpEngine::reconnectAfterFailure(bool* exit) {
    m_connection.close();
    if (m_reconnectEnabled)
        reconnect(readPosition(), true);
    else
        fail(6, QString(), exit);
}

// Body of the reader thread: a state machine that performs one step per turn. Commands are looked
// at between steps, so a step that notices a pending command simply returns and leaves the
// handling to this loop.
void HttpEngine::threadEntry() {
    // Writes to a peer that has gone must fail, not kill the process.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    // The mask applies to this thread alone. With SIGPIPE blocked, a write to a closed socket
    // returns EPIPE and is handled like other write errors.
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);

    bool exit = false;
    while (!exit) {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (m_command == StopCommand)
                break;
            if (m_command == ReconnectCommand) {
                // Must come before the next request: writeRequest gives up while the pipe is still
                // terminated.
                m_pipe.reset();
                m_connection.close();
                reconnect(m_reconnectTarget, true);
                m_reconnectTarget = 0;
                m_command = NoCommand;
                // Back to the top, so that a stop that came in the meantime is seen before a new
                // connection is begun.
                continue;
            }
        }
        switch (state()) {
        case StartingThread:
            onStartingThreadState(&exit);
            break;
        case Resolving:
        case Connecting:
            onConnectingState(&exit);
            break;
        case SendingRequest:
            onSendingRequestState(&exit);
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
    // Error is published last, after the connection is closed. An exit caused by a stop command,
    // with no error recorded, leaves the state as it was.
    if (m_errorCode != 0) {
        setState(Error);
        m_command = StopCommand;
    }
    m_changed.notify_all();
}

// Finds the addresses of the host: a literal address is taken as it is, then the host cache is
// asked, and the resolver last. On success the list is stored and the state moves on to
// Connecting.
void HttpEngine::onStartingThreadState(bool* exit) {
    QString host;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        host = m_url.host();
    }
    QList<QHostAddress> list;
    QHostAddress literal;
    // A literal IPv6 address passes here but is filtered out below. The list is then empty, and
    // onConnectingState ends with "no host to connect".
    if (literal.setAddress(host))
        list = {literal};
    else
        list = m_profile.hostCache->getHostAddress(host);
    if (list.isEmpty()) {
        std::unique_lock<std::mutex> lock(m_mutex);
        setState(Resolving);
        ThreadedResolver::ResolveStatus result = ThreadedResolver::ResolveStatus_InProgress;
        // Only a stop breaks off this wait. A reconnect command stays pending until the name is
        // resolved, and threadEntry picks it up afterwards.
        while (m_command != StopCommand) {
            list.clear();
            result = ThreadedResolver::instance()->resolve(host, &list);
            if (result != ThreadedResolver::ResolveStatus_InProgress)
                break;
            waitChanged(lock, kResolvePollMs);
        }
        list = ipv4Only(list);
        // A stop is not an error: no code is set, and threadEntry leaves its loop on the command.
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
    // A literal needs no lookup, so it is kept out of the cache.
    if (literal.isNull())
        m_profile.hostCache->addHostAddress(host, list);
    std::unique_lock<std::mutex> lock(m_mutex);
    m_addresses = list;
    m_port = urlPort(m_url);
    m_nextAddress = 0;
    setState(Connecting);
}

int HttpEngine::silentWaitsAllowed() const {
    // A connection still being made, or a request not answered yet, gets the answer wait; a body that brings nothing
    // is borne a little longer than the stall rule, which its reader follows.
    const qint64 limitMs = state() == Connected ? TransferPolicy::kClientSilenceMs : TransferPolicy::kAnswerWaitMs;
    // The division drops a remainder below one slice. A limit of 5000 ms, for example, gives 5:
    // four timeouts in a row are borne and the fifth fails.
    return int(limitMs / kSocketWaitMs);
}

void HttpEngine::failUnanswered(bool* exit) {
    // Asked again, a server that took the request and said nothing would most likely say nothing again: the
    // consumer learns at once, and decides.
    KLOG_AT(Log::Warning, m_profile.module)
        << m_url << "gave no answer in" << TransferPolicy::kAnswerWaitMs << "ms; not asked again";
    m_unanswered = true;
    fail(6, QStringLiteral("no answer in %1 ms").arg(TransferPolicy::kAnswerWaitMs), exit);
}

// Waits at most one slice for the socket. WaitNothing means "look at the command and come again":
// the slice ran out, or the pipe was terminated. WaitFailed means a broken wait or too many silent
// slices in a row.
int HttpEngine::waitSocket(SocketOperation operation) {
    const bool forWriting = operation == SocketOperation_Write;
    // Bytes the connection already holds do not make the descriptor readable again, so waiting for
    // it could time out with data at hand.
    if (!forWriting && m_connection.hasPending())
        return WaitReadable;
    const TerminationPipe::WaitResult r = forWriting ? m_pipe.waitWritable(m_connection.fd(), kSocketWaitMs)
                                                     : m_pipe.waitReadable(m_connection.fd(), kSocketWaitMs);
    switch (r) {
    case TerminationPipe::Timeout:
        // The counter runs over consecutive timeouts; readiness and termination both set it back
        // to 0. What counts as too many depends on the state at this moment.
        return ++m_timeouts < silentWaitsAllowed() ? WaitNothing : WaitFailed;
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

// Runs the TLS handshake on the connected socket, step by step, until it is done or fails. The
// caller treats the two failures differently: TlsUntrusted ends the transfer, TlsFailed goes on to
// the next address.
HttpEngine::TlsStart HttpEngine::initSSL() {
    if (!m_connection.startTls(m_url.host()))
        return TlsFailed;
    for (;;) {
        QString error;
        const HttpConnection::IoResult r = m_connection.handshakeStep(&error);
        if (r == HttpConnection::IoData)
            return TlsStarted;
        if (r == HttpConnection::IoError) {
            KLOG_AT(Log::Error, m_profile.module) << "SSL_connect error:" << error;
            return m_connection.certificateRejected() ? TlsUntrusted : TlsFailed;
        }
        // A handshake step may need to read or to write, whichever the protocol is at, so the wait
        // has to follow the direction the step asked for.
        const int w = waitSocket(r == HttpConnection::IoWouldBlockWrite ? SocketOperation_Write : SocketOperation_Read);
        if (w <= 0) {
            KLOG_AT(Log::Error, m_profile.module) << "SSL connect failed";
            return TlsFailed;
        }
    }
}

const char* HttpEngine::connectFailedText() const {
    return m_profile.sourceWording ? "connect to" : "connection to";
}

void HttpEngine::logWaitFailed(const char* deviceText) const {
    // Taken before anything is logged, since other calls may overwrite errno.
    const char* error = strerror(errno);
    if (m_profile.sourceWording)
        KLOG_AT(Log::Warning, m_profile.module)
            << "got socket error" << error << "before sending request. url:" << m_url << "Go to next host address ...";
    else
        KLOG_AT(Log::Info, m_profile.module) << deviceText << error << "for url" << m_url << "Closing socket...";
}

// Tries a single address per call. The early returns for a failed address leave the state at
// Connecting, so threadEntry calls again and the next address gets its turn. With two addresses
// that both refuse, the third call finds the list used up and fails with code 3.
void HttpEngine::onConnectingState(bool* exit) {
    QHostAddress address;
    quint16 port;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_nextAddress >= m_addresses.size()) {
            // Refused on every address, or not connected in the answer wait: asked again, a host where nothing
            // listens would refuse again; the consumer decides.
            if (m_profile.sourceWording)
                KLOG_AT(Log::Warning, m_profile.module) << "no host to connect. Aborting ...";
            else
                KLOG_AT(Log::Info, m_profile.module)
                    << "no more host (of" << m_addresses.size() << "total) to connect. Aborting ...";
            // None of the cached addresses worked, so they are dropped and a later attempt has to
            // look the name up afresh.
            m_profile.hostCache->removeHostAddress(m_url.host());
            fail(3, QStringLiteral("no host to connect"), exit);
            return;
        }
        // Advanced before the attempt, so that whichever way it fails, the same address is not
        // tried again in this round.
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
    // From here on the connection owns the descriptor, and closing the connection releases it.
    m_connection.adopt(fd);
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0)
        KLOG_AT(Log::Warning, m_profile.module)
            << "failed to get socket flags:" << strerror(errno) << "using blocking I/O";
    else if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        KLOG_AT(Log::Warning, m_profile.module)
            << "failed to set socket flags:" << strerror(errno) << "using blocking I/O";

    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    peer.sin_addr.s_addr = htonl(address.toIPv4Address());
    // On a non-blocking socket EINPROGRESS is the normal answer: the connection is still being
    // made, and the loop below waits for the outcome.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) < 0 && errno != EINPROGRESS) {
        // Saved first, because close() may change errno.
        const int error = errno;
        m_connection.close();
        if (error == ENETUNREACH) {
            KLOG_AT(Log::Debug, m_profile.module) << "Network is unreachable";
            return;
        }
        KLOG_AT(Log::Warning, m_profile.module) << connectFailedText() << address.toString()
                                                << "failed:" << strerror(error) << ". Skipping host address ...";
        return; // the next address, if any
    }
    for (;;) {
        const int w = waitSocket(SocketOperation_Write);
        if (w == WaitNothing) {
            // Either a slice passed or a command came in. With a command pending the half-made
            // connection is left to threadEntry, which closes it; otherwise the wait goes on with
            // the same address.
            std::unique_lock<std::mutex> lock(m_mutex);
            if (m_command != NoCommand) {
                KLOG_AT(Log::Debug, m_profile.module) << "connect wait interrupted";
                return;
            }
            continue;
        }
        // A socket also becomes writable when connecting has failed. SO_ERROR tells the two apart,
        // and 0 means connected.
        int error = 0;
        socklen_t length = sizeof error;
        if (w == WaitWritable && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0)
            break;
        if (w == WaitWritable)
            KLOG_AT(Log::Warning, m_profile.module) << connectFailedText() << address.toString()
                                                    << "failed:" << strerror(error) << ". Skipping host address ...";
        else
            logWaitFailed("Failed to wait for SocketOperation_Write with error:");
        m_connection.close();
        return; // the next address, if any
    }
    const TlsStart tls = m_tls ? initSSL() : TlsStarted;
    if (tls == TlsUntrusted) {
        // A certificate that does not verify is a refusal: another address or another try would be told the same.
        m_connection.close();
        std::unique_lock<std::mutex> lock(m_mutex);
        fail(kUntrustedCode, QStringLiteral("the server's certificate failed verification"), exit);
        return;
    }
    if (tls == TlsFailed) {
        KLOG_AT(Log::Error, m_profile.module) << "failed to initialize SSL context";
        m_connection.close();
        return; // the next address, if any
    }
    // A command may have arrived during connecting or the handshake. The state then stays at
    // Connecting and threadEntry deals with the command first.
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_command == NoCommand)
        setState(SendingRequest);
}

// Sends the whole request, however many writes it takes: if 120 of 300 bytes went out, the next
// write starts at 120 with 180 left. Returns false on an error, on too long a silence and also
// when the pipe was terminated, so the caller has to check the command before blaming the address.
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
        // Over TLS a write can have to wait for incoming data, hence the choice of direction.
        if (waitSocket(r == HttpConnection::IoWouldBlockWrite ? SocketOperation_Write : SocketOperation_Read) ==
                WaitFailed ||
            m_pipe.isTerminated())
            return false;
    }
    return true;
}

// Builds the GET under the lock from the current URL, offset and credentials, then writes it with
// the lock released, so that a slow peer does not block the consumer.
void HttpEngine::onSendingRequestState(bool*) {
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
        // An open-ended range: offset 1000 gives "bytes=1000-". From offset 0 the resource is
        // requested whole, without a range.
        if (m_startOffset > 0)
            request.setValue(QStringLiteral("Range"), QStringLiteral("bytes=%1-").arg(m_startOffset));
        request.setValue(QStringLiteral("Host"),
                         m_url.host(QUrl::FullyEncoded) + QLatin1Char(':') + QString::number(m_port));
        if (m_chunkedRequest)
            request.setValue(QStringLiteral("Transfer-Encoding"), QStringLiteral("chunked"));
        for (auto it = m_extraHeaders.constBegin(); it != m_extraHeaders.constEnd(); ++it)
            request.setValue(it.key(), it.value());
        if (!m_challenge.isEmpty()) {
            // The answer is computed for the same method and target as the request line, since a
            // digest covers both. The count is raised before use, so the first answer to a
            // challenge carries 1.
            const QByteArray answer =
                httpAuthorization(m_challenge, m_user, m_password, "GET", target.toLatin1(), ++m_nonceCount);
            if (!answer.isEmpty())
                request.setValue(QStringLiteral("Authorization"), QString::fromLatin1(answer));
        }
    }
    const bool written = writeRequest(request.toString().toLatin1());
    std::unique_lock<std::mutex> lock(m_mutex);
    // Tested before the write result: an interrupted write reports false too, yet says nothing
    // about the address.
    if (m_command != NoCommand)
        return;
    if (!written) {
        KLOG_AT(Log::Warning, m_profile.module) << "failed to write request to socket. Go to next host address";
        m_connection.close();
        // The address list is not restarted, so the next attempt goes to the following address and
        // ends with "no host to connect" after the last.
        reconnect(m_startOffset, false);
        return;
    }
    // Everything that belongs to one response is reset before the state changes, because
    // judgeHeader and takeBody build on these values. A content length of -1 stands for unknown.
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

// True when the peer closed before the announced end, for instance at position 400 of 1000, and
// the profile allows asking for the rest. Bytes still in the ring are not considered, so callers
// also test that it is empty before they reconnect.
bool HttpEngine::willResume() const {
    return m_peerClosed && m_profile.resumeAfterEarlyClose && lengthKnown() && readPosition() < m_endPosition;
}

bool HttpEngine::wholeResponseArrived() const {
    if (m_peerClosed)
        return true;
    // Read and buffered bytes count together: with the end at 1000, 600 read and 400 in the ring
    // mean that nothing more is to come.
    return lengthKnown() && readPosition() + ringReadable() >= m_endPosition;
}

// One step of receiving, for the header as well as the body: resume or idle if the body has ended,
// wait for the socket, wait for room in the ring, then read one burst. The mutex is released
// during the socket wait and held while the ring is filled.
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
    const int w = waitSocket(SocketOperation_Read);
    if (w == WaitFailed) {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Before the header is complete a failed wait ends the transfer. Once the body runs, the
        // same failure leads to a reconnect at the read position.
        if (state() == ReadingReplyHeader) {
            m_connection.close();
            failUnanswered(exit);
            return;
        }
        logWaitFailed("Failed to wait for SocketOperation_Read with error:");
        reconnectAfterFailure(exit);
        return;
    }
    if (w == WaitNothing)
        return;

    std::unique_lock<std::mutex> lock(m_mutex);
    // The time up to here counts as transfer time. The timer is restarted after the wait for room
    // below, so a slow consumer does not add to it.
    m_transferMs += m_transferTimer.restart();
    QElapsedTimer stall;
    stall.start();
    int free = ringRoom();
    const int wanted = roomToRead();
    while (free < wanted && m_command == NoCommand) {
        // Nothing takes header bytes out of the ring before judgeHeader has found the end, so
        // waiting would never bring room.
        if (state() == ReadingReplyHeader) {
            KLOG_AT(Log::Warning, m_profile.module) << "response header does not fit into" << m_ring->size() << "bytes";
            fail(4, QStringLiteral("not HTTP"), exit);
            return;
        }
        // The limit holds for a body of known length. For an endless stream the wait goes on until
        // there is room or a command.
        if (lengthKnown() && stall.elapsed() > kRingStallLimitMs) {
            KLOG_AT(Log::Debug, m_profile.module) << "Waited for" << stall.elapsed() << "( maximum is"
                                                  << kRingStallLimitMs << ") . Will reconnect socket now";
            reconnectAfterFailure(exit);
            return;
        }
        m_waitingForRoom = true;
        waitChanged(lock, kRingSpacePollMs);
        m_waitingForRoom = false;
        free = ringRoom();
    }
    if (m_command != NoCommand)
        return;

    m_transferTimer.restart();
    int got = 0;
    // Ends after the burst time, when the ring is full, when the socket has nothing more, or when
    // the body is over.
    while (m_transferTimer.elapsed() < kReadBurstMs && free > 0) {
        int freeNow = 0;
        unsigned char* head = m_ring->head(&freeNow);
        int n = 0;
        const HttpConnection::IoResult r = m_connection.read(head, free, &n);
        // Not an error: the socket is drained for now, and the next step waits for it again.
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
        // takeBody may set this again when the last chunk is decoded, so it is cleared before the
        // call and tested after it.
        m_peerClosed = false;
        if (state() == Connected) {
            takeBody(n, exit);
            if (*exit || m_peerClosed)
                break;
        } else {
            m_ring->advanceHead(n);
        }
        got += n;
        free = ringRoom();
        if (state() == ReadingReplyHeader)
            break; // judge the header before more body bytes pile up behind it
    }
    if (*exit)
        return;
    if (state() == ReadingReplyHeader) {
        // The judge is also called when the peer closed without sending more, since it is the one
        // that reports a header cut short.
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
        // Decoding removes the chunk framing, so n can be smaller than rawBytes. The head is moved
        // by n, and only after the failure check, so malformed bytes do not become readable.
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
    // Example: offset 1000 and two reads of 700 bytes. The first is dropped whole and leaves 300
    // to discard; of the second, 300 are dropped and 400 stay readable.
    if (m_discard > 0) {
        const qint64 drop = std::min<qint64>(m_discard, ringReadable());
        m_ring->advanceTail(int(drop));
        m_discard -= drop;
    }
}

// Decides what to do with the reply once its header is complete. Returning false without setting
// exit means that more bytes are needed. A complete header is removed from the ring and passed on
// by status; body bytes behind it stay for acceptBody.
bool HttpEngine::judgeHeader(bool* exit) {
    int readable = 0;
    const unsigned char* data = m_ring->tail(&readable);
    if (m_headerScan == 0 && !m_icy) {
        // Three bytes are enough to recognise "ICY", while "HTTP" needs a fourth. Fewer are an
        // error only if the peer has closed.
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
    // HttpResponseHeader accepts only a status line beginning with "HTTP/", so "ICY 200 OK" is
    // turned into "HTTP/1.1 200 OK".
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
    // If the challenge cannot be answered, the 401 falls through to the general error code 3
    // below.
    if (status == 401 && answerChallenge(header, exit))
        return true;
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

// Takes a 200 or 206 reply: works out the framing, the end position and what to skip, then enters
// Connected and hands over the body bytes that came along with the header.
bool HttpEngine::acceptBody(const HttpResponseHeader& header, bool* exit) {
    m_chunkedBody =
        header.value(QStringLiteral("transfer-encoding")).contains(QLatin1String("chunked"), Qt::CaseInsensitive);
    // With chunked framing the last chunk marks the end of the body, so a Content-Length is not
    // looked at.
    m_contentLength = m_chunkedBody ? -1 : parseContentLength(header, m_profile.module);
    const int status = header.statusCode();
    if (status == 206) {
        const qint64 start = contentRangeStart(header.value(QStringLiteral("content-range")));
        // Bytes from another offset would be delivered as if they belonged to the requested one. A
        // reply that does not state its start is accepted.
        if (start >= 0 && start != m_startOffset) {
            KLOG_AT(Log::Warning, m_profile.module)
                << "partial reply starts at" << start << "instead of" << m_startOffset;
            fail(3, QStringLiteral("wrong range"), exit);
            return false;
        }
    }
    if (!lengthKnown()) {
        if (m_profile.sourceWording)
            KLOG_AT(Log::Info, m_profile.module) << "looks it is infinite stream";
        else
            KLOG_AT(Log::Debug, m_profile.module) << "Looks it is infinite stream";
        m_endPosition = 0;
    } else if (status == 206) {
        // A 206 gives the length of the part: start 1000 and length 500 end at 1500. A 200 gives
        // the length of the whole, 1500, and the first 1000 bytes are discarded.
        m_endPosition = m_startOffset + m_contentLength;
    } else {
        m_endPosition = m_contentLength;
        // A server that ignored "Range" sends the resource from its first byte.
        m_discard = m_startOffset;
    }
    m_response = header;
    // An accepted body ends the chain of redirects and the credentials exchange, so a later
    // reconnect starts with fresh limits.
    m_redirects = 0;
    m_answeringRefusal = false;
    // Body bytes that came with the header are framed like the rest.
    int readable = 0;
    const unsigned char* tail = m_ring->tail(&readable);
    // Copied out because the ring is cleared next. The bytes were counted as readable while still
    // raw; putting them back through takeBody removes chunk framing and the part to be discarded.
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

// Prepares a second request with credentials and returns true, or returns false to let the 401
// stand as an error. m_credentialsRefused is set when there were no credentials or when they were
// turned down.
bool HttpEngine::answerChallenge(const HttpResponseHeader& header, bool*) {
    const QString challenge = header.value(QStringLiteral("www-authenticate"));
    if (m_user.isEmpty() && m_password.isEmpty()) {
        KLOG_AT(Log::Warning, m_profile.module) << "the server asks for credentials and none were given";
        m_credentialsRefused = true;
        return false;
    }
    // Set by the previous 401 and cleared when a body is accepted, so being set here means that an
    // answer has already been sent and refused.
    if (m_answeringRefusal) {
        KLOG_AT(Log::Warning, m_profile.module) << "the server refused the credentials given";
        m_credentialsRefused = true;
        return false;
    }
    // A trial run with a placeholder target and count: an empty result shows that the scheme
    // cannot be answered. The real answer is computed when the request is built.
    if (httpAuthorization(challenge, m_user, m_password, "GET", "/", 1).isEmpty()) {
        KLOG_AT(Log::Warning, m_profile.module)
            << "the server asks for credentials in a scheme not spoken here:" << challenge;
        return false;
    }
    // Asked again, on a new connection, with the answer.
    m_challenge = challenge;
    m_nonceCount = 0;
    m_answeringRefusal = true;
    m_connection.close();
    m_nextAddress = 0;
    setState(Connecting);
    return true;
}

// Switches to the address in Location and starts over from there. m_startOffset is not touched, so
// the new request asks for the same range.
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
    // Compared before m_url is overwritten. The same host keeps its resolved addresses and goes
    // straight to Connecting, even if port or scheme differ; another host has to be resolved
    // first.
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
