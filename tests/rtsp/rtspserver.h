#pragma once

#include <QByteArray>
#include <QList>
#include <mutex>

#include <functional>
#include <thread>

namespace Kestrel {
namespace TestSupport {

/// An RTSP server on loopback for tests, written apart from the client: it reads each request (head and announced
/// body), records it and writes back what the script answers. One connection at a time, served in its own thread.
class RtspServer {
public:
    struct Answer {
        QByteArray bytes;   ///< written as they stand: replies, interleaved blocks, garbage
        bool close = false; ///< close the connection after writing
        int dripMs = -1;    ///< at 0 or above, written one byte at a time with this pause between them
    };
    /// Answers request number `index` (counted over all connections).
    using Script = std::function<Answer(const QByteArray& request, int index)>;

    explicit RtspServer(Script script);
    ~RtspServer();

    int port() const { return m_port; }
    /// "rtsp://127.0.0.1:port" followed by `path`.
    QByteArray url(const char* path) const;
    /// The requests received so far, head and body, exactly as they came.
    QList<QByteArray> requests() const;
    /// The requests' first words.
    QList<QByteArray> methods() const;
    /// Writes `bytes` on the current connection at once, unasked.
    void push(const QByteArray& bytes);
    /// How many connections have been accepted.
    int connections() const;

private:
    void serve();
    void serveConnection(int fd);

    Script m_script;
    int m_listener = -1;
    int m_port = 0;
    int m_wake[2] = {-1, -1};
    mutable std::mutex m_mutex;
    QList<QByteArray> m_requests;
    QList<QByteArray> m_pushed;
    int m_connections = 0;
    std::thread m_thread;
};

/// Writes all of `data` to a socket, blocking or not; false when the connection is gone.
bool sendAll(int fd, const char* data, int size);

/// A reply with status `code`, the request's CSeq echoed, `headers` (each "Key: value\r\n") and `body`.
QByteArray reply(const QByteArray& request, int code, const QByteArray& headers = QByteArray(),
                 const QByteArray& body = QByteArray());

/// The usual happy server: OPTIONS lists DESCRIBE, DESCRIBE gives an SDP of 60 s, SETUP gives session "s1",
/// PLAY, PAUSE and TEARDOWN succeed, GET_PARAMETER answers "position: 7.5".
RtspServer::Answer happyAnswer(const QByteArray& request);

} // namespace TestSupport
} // namespace Kestrel
