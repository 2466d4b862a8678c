#pragma once

#include <QByteArray>
#include <QList>
#include <QMutex>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace Kestrel {
namespace TestSupport {

/// A TCP peer on loopback that answers each connection with a script: it reads the request header, records it and
/// hands the connection to the handler. Connections are served one after the other in the server's thread, or, as
/// a real web server does, each in a thread of its own while the others go on.
class ScriptedServer {
public:
    enum class Serving { OneAfterAnother, AllAtOnce };

    class Connection {
    public:
        explicit Connection(int fd)
            : m_fd(fd) {}
        /// Writes all of `bytes`; false once the peer has gone.
        bool send(const QByteArray& bytes);
        /// Waits until the client closes or `ms` pass; true when it closed.
        bool waitForPeerClose(int ms);
        /// The bytes the client's side took so far, header included.
        qint64 sent() const { return m_sent; }
        /// Holds at most `bytes` on this side of the connection, so that what `sent` counts is what the client's
        /// side could take rather than a buffer of the server's own.
        void limitSendBuffer(int bytes);

    private:
        int m_fd;
        qint64 m_sent = 0;
    };
    using Handler = std::function<void(Connection&, const QByteArray& request, int index)>;

    /// Listens on `address` (dotted IPv4) at a free port. With `AllAtOnce` the handler runs in several threads at
    /// once.
    explicit ScriptedServer(Handler handler, const char* address = "127.0.0.1",
                            Serving serving = Serving::OneAfterAnother);
    ~ScriptedServer();

    int port() const { return m_port; }
    /// "http://address:port" followed by `path`.
    QByteArray url(const char* path) const;
    /// The request headers received so far.
    QList<QByteArray> requests() const;

private:
    void serve();
    void serveConnection(int fd, int index);

    Handler m_handler;
    QByteArray m_address;
    int m_listener = -1;
    int m_port = 0;
    int m_wake[2] = {-1, -1};
    mutable QMutex m_mutex;
    QList<QByteArray> m_requests;
    Serving m_serving;
    std::vector<std::thread> m_connections; // AllAtOnce: one per connection, joined when the server goes
    std::thread m_thread;
};

/// `n` bytes of a resource whose byte at offset i is i % 251, so that any offset error shows.
QByteArray patternBytes(qint64 from, int n);

/// The length of the resource that `fileServer` serves.
constexpr int kPatternFileBytes = 300000;

/// The byte offset a request asks for with "Range: bytes=N-", or 0.
qint64 rangeStart(const QByteArray& request);

/// The path of a request's first line ("GET /a/b HTTP/1.1" gives "/a/b").
QByteArray requestPath(const QByteArray& request);

/// A loopback TCP port that was free a moment ago, for servers started as separate programs.
int freePort();

enum class Serve {
    Ranges,       ///< 206 replies to ranges
    IgnoreRanges, ///< always 200 from the first byte
    Chunked,      ///< 200 with a chunked body, ranges ignored
    Trickling,    ///< as Ranges, the body in pieces of a few kilobytes a few milliseconds apart
};

/// A handler serving the pattern resource as `mode` says.
ScriptedServer::Handler fileServer(Serve mode);

} // namespace TestSupport
} // namespace Kestrel
