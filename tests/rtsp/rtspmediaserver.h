#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>

#include <atomic>
#include <mutex>
#include <thread>

namespace Kestrel {
namespace TestSupport {

/// A video-on-demand RTSP server on loopback for tests, written apart from the client: it serves one transport
/// stream file at its own pace (its size over its duration per second, times the scale), over UDP to the client's
/// port or interleaved on the connection, starting right after its PLAY reply as servers do, and answers OPTIONS,
/// DESCRIBE, SETUP, PLAY, PAUSE, GET_PARAMETER and TEARDOWN. A position is a share of the file, where a play starts at
/// the key frame at or before it, as its reply's range says; a PLAY without one goes on after the last byte sent (a
/// resume after PAUSE); a negative scale steps backwards in short runs until the start. It can be told to misbehave:
/// late or missing replies, 404, redirects, broken connections, a kill and a restart.
///
/// One connection at a time, served in its own thread; every public operation may be called from the test thread.
class RtspMediaServer {
public:
    struct Request {
        QByteArray method;
        QByteArray path;
        QMap<QByteArray, QByteArray> headers; ///< keys in lower case
        int connection = 0;                   ///< 1 for the first connection accepted
    };

    RtspMediaServer(const QByteArray& ts, double durationSeconds);
    ~RtspMediaServer();

    int port() const { return m_port; }
    /// "rtsp://127.0.0.1:port" followed by `path`.
    QByteArray url(const char* path = "/a.ts") const;

    QList<Request> requests() const;
    /// The requests of one method, in order.
    QList<Request> requests(const QByteArray& method) const;
    QList<QByteArray> methods() const;
    int connections() const;
    /// How often a request came while the answer to the one before was still owed.
    int overlaps() const;
    /// Bytes of media sent since the start.
    qint64 bytesSent() const;
    /// The server's own position now, in seconds.
    double position() const;

    // Misbehaviour.
    /// Every answer of `method` (empty: of all) is written this late.
    void setReplyDelay(const QByteArray& method, int ms);
    /// The "timeout" of the SETUP reply's "Session" line, in seconds.
    void setSessionTimeout(int seconds);
    /// Requests of `method` for any path are answered with `code` (404, 500, ...); 0 answers a status line that
    /// is no reply.
    void failMethod(const QByteArray& method, int code);
    /// DESCRIBE of `path` is answered 300 with "Location" `target`.
    void redirect(const QByteArray& path, const QByteArray& target);
    /// `method` (empty: any) is answered with `bytes` as they stand, once.
    void answerOnceWith(const QByteArray& method, const QByteArray& bytes);
    /// A positioned play starts at the byte the position's share of the file gives, inside a group of pictures, and
    /// its reply's range is the position asked for, as many servers do.
    void startMidGroup(bool midGroup) { m_midGroup = midGroup; }
    /// A play over UDP that a PLAY replaces goes on right after the reply, through its next key frame, as from a
    /// server whose media goes out apart from its answers.
    void trailOldPlay(bool trail) { m_oldPlayTrail = trail; }
    /// The next PLAY is answered at once and its media goes out `ms` later, from where its reply says, as from a
    /// busy server.
    void holdMediaAfterPlay(int ms) { m_mediaHold = ms; }
    /// Answers nothing from now on and stops the media, keeping the connection.
    void goSilent(bool silent);
    /// Closes the connection at the next request of `method`, without answering it; `times` times.
    void breakAt(const QByteArray& method, int times = 1);
    /// Extra header lines of the DESCRIBE reply, and its body (empty: an SDP of the file's duration).
    void setDescription(const QByteArray& headers, const QByteArray& body);
    /// Closes the connection and the listening socket: the server is gone until restart(). With `andRestart` it
    /// listens again on the same port at once, as a server that was killed and started again.
    void kill(bool andRestart = false);
    /// Listens again on the same port.
    void restart();
    /// Closes the current connection at once, as a broken network would.
    void dropConnection();

private:
    struct Connection;
    void serve();
    void handleRequest(Connection& c, const QByteArray& text);
    QByteArray answer(Connection& c, const Request& request, const QByteArray& cseq, bool* close);
    void stream(Connection& c);
    /// Moves the start of a positioned play back to the key frame at or before it (none in the asset: as it is).
    void startAtKeyFrame(Connection& c) const;
    /// Sends the play that stood at `from` on through its next key frame (and the rest of that datagram).
    void trailOldPlay(const Connection& c, qint64 from) const;
    void listen();

    const QByteArray m_ts;
    const double m_duration;
    int m_listener = -1;
    int m_port = 0;
    int m_wake[2] = {-1, -1};
    std::atomic<bool> m_quit{false};
    std::atomic<bool> m_midGroup{false};
    std::atomic<bool> m_oldPlayTrail{false};
    std::atomic<int> m_mediaHold{0};
    mutable std::mutex m_mutex; // guards everything below
    QList<Request> m_requests;
    QMap<QByteArray, int> m_delays;
    QMap<QByteArray, int> m_failures;
    QMap<QByteArray, QByteArray> m_redirects;
    QMap<QByteArray, QByteArray> m_onceAnswers;
    QMap<QByteArray, int> m_breaks;
    QByteArray m_describeHeaders;
    QByteArray m_describeBody;
    int m_sessionTimeout = 60;
    bool m_silent = false;
    bool m_killed = false;
    bool m_restart = false;
    bool m_drop = false;
    int m_connections = 0;
    int m_overlaps = 0;
    qint64 m_bytesSent = 0;
    double m_position = 0.0;
    std::thread m_thread;
};

} // namespace TestSupport
} // namespace Kestrel
