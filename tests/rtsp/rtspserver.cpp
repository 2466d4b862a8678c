/*
 * Runs a scripted RTSP server on one background thread, which polls the listening socket or the
 * accepted connection together with a wake pipe. Received bytes gather in a buffer until a whole
 * request stands there; it is recorded, handed to the script, and the script's answer is written
 * back. The test thread changes state under m_mutex first and then writes a byte to the pipe, so
 * that a blocked poll returns and finds the change. The free functions at the end build reply
 * texts and write them out whole.
 */
#include "rtspserver.h"

#include <QRegularExpression>
#include <mutex>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Kestrel {
namespace TestSupport {

namespace {

// Empties the wake pipe, so several wake-ups collapse into one. The descriptor must be
// non-blocking: the loop ends when read() finds nothing left and fails.
void drain(int fd) {
    char bytes[64];
    while (::read(fd, bytes, sizeof bytes) > 0) {
    }
}

// One complete request at the start of `buffer`: its length, or 0 while it is incomplete.
int requestLength(const QByteArray& buffer) {
    const int end = buffer.indexOf("\r\n\r\n");
    if (end < 0)
        return 0;
    // Matched against the head only, in any letter case, so a body that holds such a line can't
    // change the length.
    static const QRegularExpression lengthLine(QStringLiteral("(?im)^content-length:\\s*(\\d+)"));
    const auto match = lengthLine.match(QString::fromLatin1(buffer.left(end)));
    const int body = match.hasMatch() ? match.captured(1).toInt() : 0;
    // The 4 is the blank line's "\r\n\r\n". With the head ending at 40 and a body of 15 the
    // request takes 59 bytes; at 58 buffered bytes the result is still 0.
    const int total = end + 4 + body;
    return buffer.size() >= total ? total : 0;
}

} // namespace

RtspServer::RtspServer(Script script)
    : m_script(std::move(script)) {
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(m_listener, reinterpret_cast<sockaddr*>(&local), sizeof local);
    ::listen(m_listener, 4);
    socklen_t length = sizeof local;
    // The bind asked for port 0, so the kernel chose a free one; it has to be read back before
    // url() can name it.
    getsockname(m_listener, reinterpret_cast<sockaddr*>(&local), &length);
    m_port = ntohs(local.sin_port);
    // Non-blocking at both ends: drain() relies on it for reading, and a writer never waits on a
    // full pipe.
    if (::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0)
        m_wake[0] = m_wake[1] = -1;
    // Started last, because serve() uses the listener and the pipe at once.
    m_thread = std::thread([this] { serve(); });
}

RtspServer::~RtspServer() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The mapping keeps the descriptor recoverable and makes even 0 negative: 5 becomes -6,
        // and -(-6) - 1 gives 5 again for the close below.
        m_listener = -m_listener - 1; // tells the thread to end
    }
    if (::write(m_wake[1], "q", 1) < 0) {
    }
    // The thread still polls these descriptors, so they are closed only once it has ended. A
    // script call in progress is waited for.
    m_thread.join();
    ::close(-m_listener - 1);
    ::close(m_wake[0]);
    ::close(m_wake[1]);
}

QByteArray RtspServer::url(const char* path) const {
    return "rtsp://127.0.0.1:" + QByteArray::number(m_port) + path;
}

QList<QByteArray> RtspServer::requests() const {
    // A list of its own: the server thread keeps appending to ours.
    std::lock_guard<std::mutex> lock(m_mutex);
    QList<QByteArray> copy;
    copy.reserve(m_requests.size());
    for (const QByteArray& request : m_requests)
        copy.append(request);
    return copy;
}

QList<QByteArray> RtspServer::methods() const {
    QList<QByteArray> result;
    // requests() takes the mutex itself and returns a copy, so the lock must not be held here.
    for (const QByteArray& request : requests())
        result.append(request.left(request.indexOf(' ')));
    return result;
}

void RtspServer::push(const QByteArray& bytes) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Queued before the wake byte is written, so the thread that wakes finds the bytes.
        m_pushed.append(bytes);
    }
    if (::write(m_wake[1], "p", 1) < 0) {
    }
}

int RtspServer::connections() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connections;
}

void RtspServer::serve() {
    for (;;) {
        int listener;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            listener = m_listener;
        }
        if (listener < 0)
            return;
        // No timeout is needed: if the destructor runs after the listener was copied, its byte in
        // the pipe still ends this poll.
        pollfd fds[2] = {{listener, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) <= 0)
            continue;
        if (fds[1].revents) {
            drain(m_wake[0]);
            // Back to the top to read m_listener again, which is how the thread learns that it
            // should end.
            continue;
        }
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_connections;
        }
        // Returns when the connection is over or the server is ending; until then further clients
        // wait in the listen queue.
        serveConnection(fd);
        ::close(fd);
    }
}

void RtspServer::serveConnection(int fd) {
    // Lives as long as the connection, so half a request left by one client never runs into the
    // next client's.
    QByteArray buffer;
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) <= 0)
            continue;
        if (fds[1].revents) {
            // Drained before the queue is taken. The other way round, a push between the two steps
            // would lose its wake-up and its bytes would lie unsent; this way the worst case is
            // one round with an empty queue.
            drain(m_wake[0]);
            QList<QByteArray> pushed;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_listener < 0)
                    return;
                // Taken by swap so that the sending below runs without the lock and a slow client
                // doesn't block the test thread.
                pushed.swap(m_pushed);
            }
            for (const QByteArray& bytes : pushed)
                sendAll(fd, bytes.constData(), bytes.size());
        }
        if (!fds[0].revents)
            continue;
        char chunk[4096];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return;
        buffer.append(chunk, int(n));
        // One read may bring several requests or part of one: each complete one is answered in
        // order, and a remainder stays for the next read.
        while (const int length = requestLength(buffer)) {
            const QByteArray request = buffer.left(length);
            buffer.remove(0, length);
            int index;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                // The size before appending, so the first request gets index 0 and the count runs
                // on over later connections.
                index = m_requests.size();
                m_requests.append(request);
            }
            // Called on the server thread without the lock, so a script may itself use requests()
            // or push(); its own request is already in the list.
            const Answer answer = m_script(request, index);
            if (answer.dripMs < 0) {
                sendAll(fd, answer.bytes.constData(), answer.bytes.size());
            } else {
                // Makes the client see a reply in fragments. 200 bytes at a dripMs of 5 take at
                // least a second, during which pushed bytes wait.
                for (int i = 0; i < answer.bytes.size(); ++i) {
                    sendAll(fd, answer.bytes.constData() + i, 1);
                    ::usleep(useconds_t(answer.dripMs) * 1000);
                }
            }
            if (answer.close)
                return;
        }
    }
}

// send() may take only part of the data, so the loop goes on from the bytes already done.
bool sendAll(int fd, const char* data, int size) {
    int done = 0;
    while (done < size) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would
        // end the test process.
        const ssize_t n = ::send(fd, data + done, size_t(size - done), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A full non-blocking socket: wait up to 50 ms for room, then try again, however often
            // that takes.
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 50);
            continue;
        }
        if (n <= 0)
            return false;
        done += int(n);
    }
    return true;
}

QByteArray reply(const QByteArray& request, int code, const QByteArray& headers, const QByteArray& body) {
    static const QRegularExpression cseqLine(QStringLiteral("(?m)^CSeq: (\\d+)"));
    // Without a matching line, spelled exactly "CSeq: " and a number, the reply carries no CSeq at
    // all.
    const auto match = cseqLine.match(QString::fromLatin1(request));
    QByteArray text = "RTSP/1.0 " + QByteArray::number(code) + (code < 300 ? " OK" : " Failed") + "\r\n";
    if (match.hasMatch())
        text += "CSeq: " + match.captured(1).toLatin1() + "\r\n";
    text += headers;
    // An empty body gets no length line, and the reply ends at the blank line. "position: 7.5\r\n"
    // is announced as 15.
    if (!body.isEmpty())
        text += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    return text + "\r\n" + body;
}

RtspServer::Answer happyAnswer(const QByteArray& request) {
    if (request.startsWith("OPTIONS"))
        return {reply(request, 200, "Public: OPTIONS, DESCRIBE, SETUP, PLAY, PAUSE, TEARDOWN, GET_PARAMETER\r\n")};
    if (request.startsWith("DESCRIBE"))
        return {reply(request, 200, "Content-Type: application/sdp\r\n", "v=0\r\na=range:npt=0-60\r\n")};
    if (request.startsWith("SETUP"))
        return {reply(request, 200, "Session: s1;timeout=60\r\nTransport: RAW/RAW/UDP;unicast;client_port=5000\r\n")};
    if (request.startsWith("GET_PARAMETER"))
        return {reply(request, 200, "Session: s1\r\nTransport: RAW/RAW/UDP;unicast;client_port=5000\r\n",
                      "position: 7.5\r\n")};
    // Anything not matched above ends here, PLAY, PAUSE and TEARDOWN as well as unknown methods.
    return {reply(request, 200, "Session: s1\r\nTransport: RAW/RAW/UDP;unicast;client_port=5000\r\n")};
}

} // namespace TestSupport
} // namespace Kestrel
