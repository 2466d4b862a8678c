/*
 * Plays a transport stream to one RTSP client at a time over loopback, from a thread of its own.
 * serve() waits for wake-ups, connections and input, passes each complete request to
 * handleRequest(), and then lets stream() send what the clock says is due. The Connection belongs
 * to that thread alone, while the request log, the counters and the prepared faults are shared
 * with the test's thread under m_mutex. kill(), restart() and dropConnection() only set a flag and
 * write to a pipe, so their effect comes shortly after they return.
 */
#include "rtspmediaserver.h"

#include "rtspserver.h"

#include <QElapsedTimer>
#include <QList>

#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Kestrel {
namespace TestSupport {

namespace {

const int kPacket = 188;
// 1316 bytes. Forward amounts are rounded down to this unit, so datagrams stay full until the end
// of the asset.
const int kRun = 7 * kPacket;   // one datagram, one interleaved block
// Also the longest that serve() sleeps, so it bounds how late media or a quit can be noticed.
const int kTickMs = 5;          // pacing step
const int kBackwardRunMs = 250; // a backward run: this much of the asset, then the next one further back
// Forward play starts with this much of the asset at once, right behind the PLAY reply, as servers fill the
// client's buffer; then it goes on at the asset's pace.
const double kStartBurstSeconds = 0.5;

// The time stamp of the video PES that starts in the packet at `at` when the packet is marked for random access (a
// key frame, as multiplexers mark it); -1 otherwise.
qint64 keyFrameStamp(const QByteArray& ts, qint64 at) {
    const auto* p = reinterpret_cast<const quint8*>(ts.constData()) + at;
    // The size is tested first, so no byte past the end is read. Then come the sync byte, the
    // payload start flag, an adaptation field that isn't empty and its random access flag.
    if (at + kPacket > ts.size() || p[0] != 0x47 || !(p[1] & 0x40) || !(p[3] & 0x20) || p[4] == 0 || !(p[5] & 0x40))
        return -1;
    // The payload begins after the four header bytes, the length byte and the adaptation field: a
    // length of 7 puts it at 12.
    const int pes = 5 + p[4];
    // Nine PES header bytes and five time stamp bytes must fit in this packet. The stream number
    // must be a video one, and the flag for a time stamp must be set.
    if (pes + 14 > kPacket || p[pes] != 0 || p[pes + 1] != 0 || p[pes + 2] != 1 || (p[pes + 3] & 0xF0) != 0xE0 ||
        !(p[pes + 7] & 0x80))
        return -1;
    const quint8* t = p + pes + 9;
    // The 33 bits are spread over five bytes with marker bits between them, which the masks and
    // the last shift drop. The bytes 21 00 05 BF 21 give 65536 + 24448 + 16 = 90000, one second.
    return (qint64(t[0] & 0x0E) << 29) | (qint64(t[1]) << 22) | (qint64(t[2] & 0xFE) << 14) | (qint64(t[3]) << 7) |
           (t[4] >> 1);
}

// The key must be given in lower case, since only the name in the line is lowered. The first match
// wins, and without one the null result reads as the number 0.
QByteArray headerValue(const QByteArray& head, const QByteArray& key) {
    for (const QByteArray& line : head.split('\n')) {
        const int colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == key)
            return line.mid(colon + 1).trimmed();
    }
    return QByteArray();
}

} // namespace

// A default Connection means no client. Nothing here closes the descriptors by itself, so both
// have to be closed before the object is overwritten.
struct RtspMediaServer::Connection {
    int fd = -1;
    int number = 0;
    QByteArray input;
    bool tcp = false;
    int udp = -1;
    sockaddr_in peer{};
    bool playing = false;
    double scale = 1.0;
    double startPosition = 0.0; ///< the position at the start of the run
    QElapsedTimer clock;        ///< since the start of the run
    qint64 sentInRun = 0;       ///< forward: bytes of the run sent
    qint64 at = 0;              ///< forward: the next byte to send
    // Number of the first backward run not yet sent: after run 2 it is 3.
    qint64 backwardRuns = 0;
    qint64 holdMs = 0; ///< the run's media waits this long after the reply
};

RtspMediaServer::RtspMediaServer(const QByteArray& ts, double durationSeconds)
    : m_ts(ts)
    , m_duration(durationSeconds) {
    // Non-blocking, because serve() reads the pipe until it is empty. If there is no pipe, poll()
    // skips the negative descriptor and the loop still turns at each tick.
    if (::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0)
        m_wake[0] = m_wake[1] = -1;
    // Done before the thread starts, so the port is known and url() can be used as soon as the
    // constructor returns.
    listen();
    m_thread = std::thread([this] { serve(); });
}

RtspMediaServer::~RtspMediaServer() {
    m_quit = true;
    if (::write(m_wake[1], "q", 1) < 0) {
    }
    // The thread uses the listener and the pipe until it ends, so they are closed only after the
    // join.
    m_thread.join();
    if (m_listener >= 0)
        ::close(m_listener);
    ::close(m_wake[0]);
    ::close(m_wake[1]);
}

void RtspMediaServer::listen() {
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    // Lets the same port be bound again after a kill, while old connections on it may still be
    // winding down.
    setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    local.sin_port = htons(quint16(m_port));
    ::bind(m_listener, reinterpret_cast<sockaddr*>(&local), sizeof local);
    ::listen(m_listener, 4);
    socklen_t length = sizeof local;
    getsockname(m_listener, reinterpret_cast<sockaddr*>(&local), &length);
    // Kept for the next call: when the port was 0 the system has picked one, and a restart has to
    // come back on it for earlier addresses to stay usable.
    m_port = ntohs(local.sin_port);
}

QByteArray RtspMediaServer::url(const char* path) const {
    return "rtsp://127.0.0.1:" + QByteArray::number(m_port) + path;
}

// Hands out a snapshot, so a test can walk through it while the server goes on appending.
QList<RtspMediaServer::Request> RtspMediaServer::requests() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    QList<Request> copy;
    for (const Request& r : m_requests)
        copy.append(r);
    return copy;
}

QList<RtspMediaServer::Request> RtspMediaServer::requests(const QByteArray& method) const {
    QList<Request> chosen;
    // requests() takes the mutex itself, so it must not be held here: std::mutex can't be locked
    // twice by one thread.
    for (const Request& r : requests()) {
        if (r.method == method)
            chosen.append(r);
    }
    return chosen;
}

QList<QByteArray> RtspMediaServer::methods() const {
    QList<QByteArray> names;
    for (const Request& r : requests())
        names.append(r.method);
    return names;
}

// The lock lasts to the end of the function, so a returned value is copied before it is released.
// The argument may hold several statements, but a comma outside parentheses would split it.
#define KESTREL_LOCKED(expr)                                                                                           \
    std::lock_guard<std::mutex> lock(m_mutex);                                                                         \
    expr

int RtspMediaServer::connections() const {
    KESTREL_LOCKED(return m_connections;)
}
int RtspMediaServer::overlaps() const {
    KESTREL_LOCKED(return m_overlaps;)
}
qint64 RtspMediaServer::bytesSent() const {
    KESTREL_LOCKED(return m_bytesSent;)
}
double RtspMediaServer::position() const {
    KESTREL_LOCKED(return m_position;)
}
// A null method name sets the delay for methods that have none of their own.
void RtspMediaServer::setReplyDelay(const QByteArray& method, int ms) {
    KESTREL_LOCKED(m_delays[method] = ms;)
}
void RtspMediaServer::setSessionTimeout(int seconds) {
    KESTREL_LOCKED(m_sessionTimeout = seconds;)
}
// Holds for every later request with this method. A code of 0 yields a reply whose status line
// can't be parsed.
void RtspMediaServer::failMethod(const QByteArray& method, int code) {
    KESTREL_LOCKED(m_failures[method] = code;)
}
void RtspMediaServer::redirect(const QByteArray& path, const QByteArray& target) {
    KESTREL_LOCKED(m_redirects[path] = target;)
}
// The bytes go out as they are, in place of the usual answer, so the request changes nothing in
// the connection: a PLAY answered this way starts no media.
void RtspMediaServer::answerOnceWith(const QByteArray& method, const QByteArray& bytes) {
    KESTREL_LOCKED(m_onceAnswers[method] = bytes;)
}
// Requests are still read and logged, but neither replies nor media go out.
void RtspMediaServer::goSilent(bool silent) {
    KESTREL_LOCKED(m_silent = silent;)
}
void RtspMediaServer::breakAt(const QByteArray& method, int times) {
    KESTREL_LOCKED(m_breaks[method] = times;)
}
// The headers go into the reply unchanged, so each needs its own line break. An empty body brings
// back the generated description.
void RtspMediaServer::setDescription(const QByteArray& headers, const QByteArray& body) {
    KESTREL_LOCKED(m_describeHeaders = headers; m_describeBody = body;)
}
#undef KESTREL_LOCKED

void RtspMediaServer::kill(bool andRestart) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The flags are set before the byte is written, so the thread finds them when the pipe
        // wakes it.
        m_killed = true;
        m_restart = andRestart;
    }
    if (::write(m_wake[1], "k", 1) < 0) {
    }
}

// Does nothing to a server that is still listening.
void RtspMediaServer::restart() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_restart = true;
    }
    if (::write(m_wake[1], "r", 1) < 0) {
    }
}

void RtspMediaServer::dropConnection() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_drop = true;
    }
    if (::write(m_wake[1], "d", 1) < 0) {
    }
}

void RtspMediaServer::serve() {
    Connection c;
    const auto closeConnection = [&]() {
        if (c.fd >= 0)
            ::close(c.fd);
        if (c.udp >= 0)
            ::close(c.udp);
        c = Connection();
    };
    while (!m_quit) {
        // poll() passes over negative descriptors, so a closed listener or an absent client needs
        // no special case.
        pollfd fds[3] = {{m_wake[0], POLLIN, 0}, {m_listener, POLLIN, 0}, {c.fd, POLLIN, 0}};
        ::poll(fds, 3, kTickMs);
        if (fds[0].revents) {
            char bytes[16];
            while (::read(m_wake[0], bytes, sizeof bytes) > 0) {
            }
            std::lock_guard<std::mutex> lock(m_mutex);
            // Kill comes before restart, so a kill that asks for a restart closes the listener and
            // opens it again in one pass.
            if (m_killed) {
                m_killed = false;
                closeConnection();
                ::close(m_listener);
                m_listener = -1;
            }
            if (m_restart) {
                m_restart = false;
                if (m_listener < 0)
                    listen();
            }
            if (m_drop) {
                m_drop = false;
                closeConnection();
            }
            // The poll results may belong to descriptors closed just now, so they are dropped and
            // polled afresh.
            continue;
        }
        if (m_listener >= 0 && (fds[1].revents & POLLIN)) {
            const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0) {
                // One at a time: a new connection replaces the old one, as a restarted client's does.
                closeConnection();
                c.fd = fd;
                std::lock_guard<std::mutex> lock(m_mutex);
                c.number = ++m_connections;
            }
        }
        if (c.fd >= 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
            char chunk[4096];
            const ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
            if (n <= 0) {
                closeConnection();
                continue;
            }
            c.input.append(chunk, int(n));
            // One read can bring several requests or only part of one. Complete ones are handled
            // in order, and the rest stays in the input until more arrives.
            for (;;) {
                const int end = c.input.indexOf("\r\n\r\n");
                if (end < 0)
                    break;
                const int body = headerValue(c.input.left(end), "content-length").toInt();
                if (c.input.size() < end + 4 + body)
                    break;
                const QByteArray text = c.input.left(end + 4 + body);
                c.input.remove(0, end + 4 + body);
                handleRequest(c, text);
                // A teardown or a prepared break has closed the connection and emptied its input.
                if (c.fd < 0)
                    break;
            }
        }
        if (c.fd >= 0)
            stream(c);
    }
    closeConnection();
}

void RtspMediaServer::handleRequest(Connection& c, const QByteArray& text) {
    const int lineEnd = text.indexOf("\r\n");
    const QList<QByteArray> words = text.left(lineEnd).split(' ');
    Request request;
    request.method = words.value(0);
    const QByteArray uri = words.value(1);
    const int pathAt = uri.indexOf('/', uri.indexOf("//") + 2);
    request.path = pathAt < 0 ? QByteArray("/") : uri.mid(pathAt);
    request.connection = c.number;
    for (const QByteArray& line : text.mid(lineEnd + 2).split('\n')) {
        const int colon = line.indexOf(':');
        if (colon > 0)
            request.headers.insert(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
    }
    int delay = 0;
    bool breakHere = false;
    bool silent = false;
    QByteArray once;
    {
        // Everything needed is copied out in this block, so the sleep and the sending below don't
        // hold up the test's thread, and answer() can take the lock itself.
        std::lock_guard<std::mutex> lock(m_mutex);
        // Logged first, so tests also see requests that get no answer.
        m_requests.append(request);
        delay = m_delays.value(request.method, m_delays.value(QByteArray(), 0));
        silent = m_silent;
        if (m_breaks.value(request.method) > 0) {
            --m_breaks[request.method];
            breakHere = true;
        }
        // An answer prepared for this method goes before one prepared for any method, and taking
        // it uses it up.
        for (const QByteArray& key : {request.method, QByteArray()}) {
            if (m_onceAnswers.contains(key)) {
                once = m_onceAnswers.take(key);
                break;
            }
        }
    }
    if (breakHere) {
        ::close(c.fd);
        if (c.udp >= 0)
            ::close(c.udp);
        c = Connection();
        return;
    }
    if (silent)
        return;
    // This sleeps in the serving thread, so media pauses for the delay as well.
    if (delay > 0)
        ::usleep(useconds_t(delay) * 1000);
    // Whatever came before this answer was sent was sent without waiting for it.
    char next = 0;
    if (!c.input.isEmpty() || ::recv(c.fd, &next, 1, MSG_PEEK | MSG_DONTWAIT) > 0) {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_overlaps;
    }
    const QByteArray cseq = request.headers.value("cseq");
    bool close = false;
    // Read before answer() moves c.at to the new start. It is -1 when no UDP play is being
    // replaced.
    const qint64 oldPlayAt = c.playing && c.udp >= 0 && request.method == "PLAY" ? c.at : -1;
    const QByteArray bytes = once.isNull() ? answer(c, request, cseq, &close) : once;
    sendAll(c.fd, bytes.constData(), bytes.size());
    if (oldPlayAt >= 0 && m_oldPlayTrail)
        trailOldPlay(c, oldPlayAt);
    // Closed only now, so the reply to a TEARDOWN still goes out.
    if (close) {
        ::close(c.fd);
        if (c.udp >= 0)
            ::close(c.udp);
        c = Connection();
    }
}

QByteArray RtspMediaServer::answer(Connection& c, const Request& request, const QByteArray& cseq, bool* close) {
    const auto reply = [&](int code, const QByteArray& headers, const QByteArray& body = QByteArray()) {
        QByteArray text = "RTSP/1.0 " + QByteArray::number(code) + (code < 300 ? " OK" : " Failed") + "\r\n";
        text += "CSeq: " + cseq + "\r\n" + headers;
        if (!body.isEmpty())
            text += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
        return text + "\r\n" + body;
    };
    const QByteArray session = "Session: 4711\r\n";
    std::lock_guard<std::mutex> lock(m_mutex);
    // The default of -1 keeps "no failure set" apart from the code 0.
    if (m_failures.value(request.method, -1) == 0)
        return "RTSP/1.0 2x0 OK\r\nCSeq: " + cseq + "\r\n\r\n";
    // Returns before any state changes, so a refused PLAY or PAUSE leaves the stream as it was.
    if (m_failures.contains(request.method))
        return reply(m_failures.value(request.method), session);
    if (request.method == "OPTIONS")
        return reply(200, "Public: OPTIONS, DESCRIBE, SETUP, PLAY, PAUSE, TEARDOWN, GET_PARAMETER\r\n");
    if (request.method == "DESCRIBE") {
        if (m_redirects.contains(request.path))
            return reply(300, "Location: " + m_redirects.value(request.path) + "\r\n");
        const QByteArray body = m_describeBody.isEmpty()
                                    ? "v=0\r\na=range:npt=0-" + QByteArray::number(m_duration, 'f', 3) + "\r\n"
                                    : m_describeBody;
        return reply(200, "Content-Type: application/sdp\r\n" + m_describeHeaders, body);
    }
    if (request.method == "SETUP") {
        const QByteArray transport = request.headers.value("transport");
        c.tcp = transport.contains("TCP");
        const int portAt = transport.indexOf("client_port=");
        // 12 is the length of "client_port=". The text up to the next semicolon must be a plain
        // number: "client_port=5000;x" gives 5000, and anything unreadable gives 0.
        const int port = portAt < 0 ? 0 : transport.mid(portAt + 12).split(';').value(0).toInt();
        if (!c.tcp) {
            if (c.udp < 0)
                c.udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            c.peer = sockaddr_in{};
            c.peer.sin_family = AF_INET;
            c.peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            c.peer.sin_port = htons(quint16(port));
        }
        return reply(200, "Session: 4711;timeout=" + QByteArray::number(m_sessionTimeout) +
                              "\r\nTransport: " + transport + "\r\n");
    }
    if (request.method == "PLAY") {
        if (request.headers.contains("range")) {
            // Cuts off "npt=" and takes what stands before the dash: "npt=12.5-" gives 12.5.
            const QByteArray npt = request.headers.value("range").mid(4).split('-').value(0);
            c.startPosition = qBound(0.0, npt.toDouble(), m_duration);
            // Rounded down to a packet start, which the key frame search relies on. With 188000
            // bytes for 10 s, 2.505 s falls on byte 47094 and becomes 47000.
            c.at = qint64(double(m_ts.size()) * c.startPosition / m_duration) / kPacket * kPacket;
            if (!m_midGroup)
                startAtKeyFrame(c);
        } else if (c.scale > 0) {
            // Without a position the stream goes on after the last of it sent, as a paused server's does; at
            // another speed it starts again with a key frame.
            c.startPosition = qMin(m_duration, double(c.at) * m_duration / double(m_ts.size()));
            const double scale = request.headers.value("scale").toDouble();
            if (scale != 0.0 && scale != c.scale)
                startAtKeyFrame(c);
        } else {
            // Backward play doesn't move c.at, so the place to go on from comes from the position
            // reached.
            c.startPosition = m_position;
            c.at = qint64(double(m_ts.size()) * c.startPosition / m_duration) / kPacket * kPacket;
        }
        const double scale = request.headers.value("scale").toDouble();
        // A request without a Scale header reads as 0 and means normal speed.
        c.scale = scale == 0.0 ? 1.0 : scale;
        // The media follows the reply at once, as servers send it: the client asks nothing more first.
        c.playing = true;
        c.clock.start();
        // Taken and cleared in one step, so the hold delays this play only.
        c.holdMs = m_mediaHold.exchange(0);
        c.sentInRun = 0;
        c.backwardRuns = 0;
        m_position = c.startPosition;
        // Names the start after any move to a key frame, which can lie before the position asked
        // for.
        return reply(200, session + "Range: npt=" + QByteArray::number(c.startPosition, 'f', 3) +
                              "-\r\nScale: " + QByteArray::number(c.scale) + "\r\n");
    }
    if (request.method == "PAUSE") {
        c.playing = false;
        return reply(200, session);
    }
    if (request.method == "GET_PARAMETER")
        return reply(200, session + "Content-Type: text/parameters\r\n",
                     "position: " + QByteArray::number(m_position, 'f', 3) + "\r\n");
    if (request.method == "TEARDOWN") {
        c.playing = false;
        *close = true;
        return reply(200, session);
    }
    return reply(501, QByteArray());
}

void RtspMediaServer::trailOldPlay(const Connection& c, qint64 from) const {
    // On through the datagram after the one where the key frame starts: its picture goes on there.
    qint64 end = m_ts.size();
    for (qint64 at = from; at < m_ts.size(); at += kPacket) {
        if (keyFrameStamp(m_ts, at) >= 0) {
            // With the key frame at byte 1880 of the trail, 1880 / 1316 + 2 = 3 datagrams go out:
            // the one holding its start is the second, and one more follows.
            end = qMin<qint64>(end, from + ((at - from) / kRun + 2) * kRun);
            break;
        }
    }
    for (qint64 at = from; at + kRun <= end; at += kRun) {
        ::sendto(c.udp, m_ts.constData() + at, size_t(kRun), 0, reinterpret_cast<const sockaddr*>(&c.peer),
                 sizeof c.peer);
    }
}

void RtspMediaServer::startAtKeyFrame(Connection& c) const {
    // A video server starts a play with a picture that can be shown, the key frame at or before the position, and
    // says where in the reply's range.
    qint64 first = -1;
    // The first key frame's stamp is the zero point of the asset, since stamps need not start at
    // 0. If there is none, the start stays as it was.
    for (qint64 at = 0; at < m_ts.size() && first < 0; at += kPacket)
        first = keyFrameStamp(m_ts, at);
    for (qint64 at = c.at; at >= 0 && first >= 0; at -= kPacket) {
        const qint64 pts = keyFrameStamp(m_ts, at);
        if (pts >= 0) {
            c.at = at;
            // Stamps run at 90000 a second: with 90000 as the first, a stamp of 270000 is position
            // 2.0.
            c.startPosition = qBound(0.0, double(pts - first) / 90000.0, m_duration);
            return;
        }
    }
}

void RtspMediaServer::stream(Connection& c) {
    {
        // Released before anything is sent, because send takes the same mutex for its count.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_silent || !c.playing)
            return;
    }
    if (c.holdMs > 0) {
        // The clock has run since the reply, so this measures the hold from there.
        if (c.clock.elapsed() < c.holdMs)
            return;
        c.holdMs = 0;
        c.clock.start(); // the run starts at its pace from here
    }
    const double elapsed = double(c.clock.elapsed()) / 1000.0;
    const double bytesPerSecond = double(m_ts.size()) / m_duration;
    const auto send = [&](qint64 from, qint64 count) {
        for (qint64 at = from; at < from + count && at < m_ts.size(); at += kRun) {
            const int size = int(qMin<qint64>(kRun, m_ts.size() - at)) / kPacket * kPacket;
            if (size <= 0)
                break;
            const char* data = m_ts.constData() + at;
            if (c.tcp) {
                // The interleaved frame is a dollar sign, channel 0 and a big-endian length: 1316
                // goes out as 05 24. The explicit size of 2 keeps the zero byte.
                QByteArray block("$\0", 2);
                block.append(char(size >> 8)).append(char(size & 0xFF)).append(data, size);
                sendAll(c.fd, block.constData(), block.size());
            } else if (c.udp >= 0) {
                ::sendto(c.udp, data, size_t(size), 0, reinterpret_cast<const sockaddr*>(&c.peer), sizeof c.peer);
            }
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bytesSent += size;
        }
    };
    double position;
    if (c.scale > 0) {
        // This is the total due since the start of the run, so a late tick is made up by the next
        // one. At 131600 bytes a second and normal speed, 65800 bytes (50 datagrams) are due at
        // once and 131600 after half a second.
        const qint64 due = qint64((elapsed * c.scale + kStartBurstSeconds) * bytesPerSecond) / kRun * kRun;
        const qint64 count = qMin<qint64>(due - c.sentInRun, m_ts.size() - c.at);
        if (count > 0) {
            send(c.at, count);
            c.at += count;
            c.sentInRun += count;
        }
        // Follows the clock and not the bytes, so the burst doesn't count as played until the
        // whole asset has been sent.
        position = qMin(m_duration, c.startPosition + elapsed * c.scale);
        if (c.at >= m_ts.size())
            position = m_duration;
    } else {
        // Backwards: a short run of the asset every so often, each further back, until the start.
        position = qMax(0.0, c.startPosition + elapsed * c.scale);
        // At 600 ms this is run 2. Runs missed by a late tick are skipped, not made up, since
        // their place in the asset has passed.
        const qint64 run = qint64(elapsed * 1000.0) / kBackwardRunMs;
        if (run >= c.backwardRuns && position > 0.0) {
            c.backwardRuns = run + 1;
            const qint64 from = qint64(double(m_ts.size()) * position / m_duration) / kPacket * kPacket;
            // The extra datagram makes sure that a low rate still sends something: 32900 bytes for
            // 250 ms are 25 datagrams, and 26 go out.
            send(from, qint64(bytesPerSecond * kBackwardRunMs / 1000.0) / kRun * kRun + kRun);
        }
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_position = position;
}

} // namespace TestSupport
} // namespace Kestrel
