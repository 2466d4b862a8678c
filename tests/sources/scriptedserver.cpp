/*
 * A loopback HTTP peer built on plain sockets, with ready-made handlers that serve a computed byte
 * pattern. The constructor binds, then starts a thread that polls the listener together with a
 * wake pipe; each accepted socket has its header read and recorded before the handler writes the
 * reply through a Connection. The request list is shared with the test's thread under a mutex.
 * Destruction writes to the pipe and then waits for the threads, so a running handler has to
 * return before the server can go.
 */
#include "scriptedserver.h"

#include <QRegularExpression>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Kestrel {
namespace TestSupport {

// The kernel may take less than it is offered, so the rest is offered again from `done`.
// MSG_NOSIGNAL turns a vanished peer into an error return; without it SIGPIPE would end the whole
// test process.
bool ScriptedServer::Connection::send(const QByteArray& bytes) {
    int done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(m_fd, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += int(n);
        // Counted per accepted piece, so after a failed send the total still includes what went
        // out before the failure.
        m_sent += n;
    }
    return true;
}

void ScriptedServer::Connection::limitSendBuffer(int bytes) {
    ::setsockopt(m_fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

// Whatever the client still sends is read and dropped, since unread data would hide the end of the
// stream behind it. A receive error counts as closed too.
bool ScriptedServer::Connection::waitForPeerClose(int ms) {
    pollfd p{m_fd, POLLIN, 0};
    char buffer[4096];
    while (::poll(&p, 1, ms) > 0) {
        const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return true;
    }
    return false;
}

ScriptedServer::ScriptedServer(Handler handler, const char* address, Serving serving)
    : m_handler(std::move(handler))
    , m_address(address)
    , m_serving(serving) {
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The zeroed port lets the kernel choose a free one at bind; getsockname below reads the
    // choice back.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, address, &local.sin_addr);
    ::bind(m_listener, reinterpret_cast<sockaddr*>(&local), sizeof local);
    ::listen(m_listener, 16);
    socklen_t length = sizeof local;
    getsockname(m_listener, reinterpret_cast<sockaddr*>(&local), &length);
    m_port = ntohs(local.sin_port);
    if (::pipe2(m_wake, O_CLOEXEC) != 0)
        m_wake[0] = m_wake[1] = -1;
    // Started last, because serve() uses the listener and the pipe at once.
    m_thread = std::thread([this] { serve(); });
}

ScriptedServer::~ScriptedServer() {
    if (::write(m_wake[1], "x", 1) < 0) {
    }
    // The accepting thread is joined first: it alone adds to m_connections, so the loop below
    // walks a vector that no longer changes.
    m_thread.join();
    for (std::thread& connection : m_connections)
        connection.join();
    ::close(m_listener);
    ::close(m_wake[0]);
    ::close(m_wake[1]);
}

QByteArray ScriptedServer::url(const char* path) const {
    return "http://" + m_address + ':' + QByteArray::number(m_port) + path;
}

QList<QByteArray> ScriptedServer::requests() const {
    QMutexLocker lock(&m_mutex);
    return m_requests;
}

void ScriptedServer::serve() {
    for (int index = 0;; ++index) {
        pollfd p[2] = {{m_listener, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        // The wake byte is never read out, so the pipe stays readable and stops this loop as well
        // as every connection still waiting for its header.
        if (::poll(p, 2, -1) < 0 || (p[1].revents & POLLIN))
            return;
        const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        if (m_serving == Serving::AllAtOnce)
            m_connections.emplace_back([this, fd, index] { serveConnection(fd, index); });
        else
            serveConnection(fd, index);
    }
}

void ScriptedServer::serveConnection(int fd, int index) {
    QByteArray request;
    char buffer[4096];
    while (!request.contains("\r\n\r\n")) {
        pollfd c[2] = {{fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (::poll(c, 2, 10000) <= 0 || (c[1].revents & POLLIN))
            break;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        request.append(buffer, int(n));
    }
    {
        // Recorded before the handler runs, so a client that has seen a reply finds its request in
        // the list. An incomplete header is recorded too, but gets no handler.
        QMutexLocker lock(&m_mutex);
        m_requests.append(request);
    }
    Connection connection(fd);
    if (request.contains("\r\n\r\n"))
        m_handler(connection, request, index);
    ::close(fd);
}

// 251 is prime, so a read misplaced by a power of two shows: 4096 bytes off changes the remainder
// by 80. Offset 300 holds 49.
QByteArray patternBytes(qint64 from, int n) {
    QByteArray bytes(n, Qt::Uninitialized);
    for (int i = 0; i < n; ++i)
        bytes[i] = char((from + i) % 251);
    return bytes;
}

QByteArray requestPath(const QByteArray& request) {
    // For "GET /a/b HTTP/1.1" the start is 4 and the next space is at 8, which leaves four
    // characters.
    const int start = request.indexOf(' ') + 1;
    return request.mid(start, request.indexOf(' ', start) - start);
}

qint64 rangeStart(const QByteArray& request) {
    const QRegularExpression range(QStringLiteral("Range: bytes=(\\d+)-"));
    const auto match = range.match(QString::fromLatin1(request));
    return match.hasMatch() ? match.captured(1).toLongLong() : 0;
}

namespace {

void sendBody(ScriptedServer::Connection& c, const QByteArray& body, Serve mode) {
    if (mode != Serve::Trickling) {
        c.send(body);
        return;
    }
    // The 300000 bytes make 74 pieces, so a whole body takes at least 148 ms.
    constexpr int kPiece = 4096;
    for (int at = 0; at < body.size(); at += kPiece) {
        if (!c.send(body.mid(at, kPiece)))
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

} // namespace

ScriptedServer::Handler fileServer(Serve mode) {
    return [mode](ScriptedServer::Connection& c, const QByteArray& request, int) {
        const qint64 from = mode == Serve::Ranges || mode == Serve::Trickling ? rangeStart(request) : 0;
        // The body runs from the offset to the resource's end, whatever end the range names: from
        // 299000 it is 1000 bytes, declared as 299000-299999/300000.
        const QByteArray body = patternBytes(from, int(kPatternFileBytes - from));
        if (mode == Serve::Chunked) {
            c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
            for (int at = 0; at < body.size(); at += 7000) {
                const QByteArray piece = body.mid(at, 7000);
                // Sizes are in hex: a full piece of 7000 is 1b58, the last one of 6000 is 1770.
                // The extension here and the trailer after the last chunk make the client parse
                // both.
                if (!c.send(QByteArray::number(piece.size(), 16) + ";ext=1\r\n" + piece + "\r\n"))
                    return;
            }
            c.send("0\r\nTrailer: x\r\n\r\n");
        } else if (from > 0) {
            c.send("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + QByteArray::number(from) + "-" +
                   QByteArray::number(kPatternFileBytes - 1) + "/" + QByteArray::number(kPatternFileBytes) +
                   "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n");
            sendBody(c, body, mode);
        } else {
            c.send("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n");
            sendBody(c, body, mode);
        }
        // The connection stays open after the body, so the client has to find the end from the
        // length or the last chunk rather than from a close.
        c.waitForPeerClose(10000);
    };
}

int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Port 0 was bound, so the number exists only in the kernel until it is asked for, and it
    // comes in network byte order.
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(fd);
    return ntohs(a.sin_port);
}

} // namespace TestSupport
} // namespace Kestrel
