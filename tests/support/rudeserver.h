#pragma once
// A loopback HTTP server that behaves as the rudest real ones do: the test sets its answer by path (any status, a
// body cut short, a stall), it may ask for Basic or Digest credentials on every request, and it counts what it saw.
// Its answers may come through a link whose rate follows a schedule, shared by all its connections.

#include "sources/scriptedserver.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QMap>
#include <QMutex>
#include <QUrl>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace Kestrel::TestSupport {

class RudeServer {
public:
    struct Reply {
        int status = 200;
        QByteArray body;
        QByteArray headers; ///< Extra header lines, each ending in "\r\n"
        int stallAt = -1;   ///< the body stops after this many bytes for `stallMs`, as a stalled server does
        int stallMs = 0;
        int cutAt = -1; ///< the connection closes after this many bytes of the body its length announced
        /// Answers "Range: bytes=N-" with 206 and the body from N; `stallAt` still counts from the body's start, so
        /// a transfer taken up again from there stalls at once.
        bool ranges = false;
        /// Reads the request and sends nothing, not even a status, until the client goes: a server that accepts
        /// and never answers.
        bool neverAnswers = false;
    };

    /// A `stallMs` that lasts until the client goes (or the server stops), as a server stalled for good does.
    static constexpr int kForGood = -1;

    enum class Auth { None, Basic, Digest };

    /// Listens on `address` (dotted IPv4) at a free port. Its connections are served at once, as a real server's
    /// are: served one after the other, a transfer that stalls, or a reply that waits for its client to close, would
    /// hold up a client's other transfers (a DASH track each).
    explicit RudeServer(const char* address = "127.0.0.1")
        : m_server(
              [this](ScriptedServer::Connection& c, const QByteArray& request, int) {
                  if (m_sendBuffer > 0)
                      c.limitSendBuffer(m_sendBuffer);
                  answer(c, request);
                  QMutexLocker lock(&m_mutex);
                  m_sent.append({rangeStart(request), c.sent()});
              },
              address, ScriptedServer::Serving::AllAtOnce) {}

    void set(const QByteArray& path, Reply reply) {
        QMutexLocker lock(&m_mutex);
        m_replies[path] = std::move(reply);
    }
    void set(const QByteArray& path, const QByteArray& body) { set(path, Reply{200, body, {}}); }
    /// Answers `path` with what `make` returns at each request (called in the thread of the request's connection).
    void set(const QByteArray& path, std::function<Reply()> make) {
        QMutexLocker lock(&m_mutex);
        m_makers[path] = std::move(make);
    }
    /// Serves every file of `directory` under `prefix` + "/" + its name.
    void serveFiles(const QString& directory, const QByteArray& prefix = {}) {
        for (const QString& name : QDir(directory).entryList(QDir::Files))
            set(prefix + "/" + name.toUtf8(), readAll(QDir(directory).filePath(name)));
    }

    /// Every request must carry these credentials in the `kind` scheme; any other gets 401 and a new challenge.
    void requireCredentials(Auth kind, const QByteArray& user, const QByteArray& password) {
        QMutexLocker lock(&m_mutex);
        m_auth = kind;
        m_user = user;
        m_password = password;
    }

    /// Every answer waits `ms` first, as a slow server does.
    void setDelay(int ms) { m_delayMs = ms; }

    /// Each connection holds at most `bytes` on the server's side, so that `sent` tells what the client took.
    void limitSendBuffer(int bytes) { m_sendBuffer = bytes; }

    /// One step of a link's schedule: from `fromMs` after the schedule started, `bitsPerSecond`.
    struct Rate {
        int fromMs;
        qint64 bitsPerSecond;
    };
    /// From now on every answer goes through one link that all connections share, at the rate that `schedule`
    /// (steps in order of time, the first from 0) gives at each moment, as a link that a router throttles does.
    void setRateSchedule(QList<Rate> schedule) {
        QMutexLocker lock(&m_linkMutex);
        m_schedule = std::move(schedule);
        m_scheduleStart = std::chrono::steady_clock::now();
        m_linkFreeAt = m_scheduleStart;
    }
    /// Milliseconds since the schedule started.
    qint64 scheduleMs() const {
        QMutexLocker lock(&m_linkMutex);
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_scheduleStart)
            .count();
    }

    /// The paths with their queries, in the order asked.
    QList<QByteArray> targets() const {
        QMutexLocker lock(&m_mutex);
        return m_targets;
    }

    /// Requests for `path`, answered or refused.
    int hits(const QByteArray& path) const {
        QMutexLocker lock(&m_mutex);
        return m_hits.value(path);
    }
    /// Requests for `path` that carried the right credentials.
    int authorizedHits(const QByteArray& path) const {
        QMutexLocker lock(&m_mutex);
        return m_authorized.value(path);
    }
    /// All requests, and the 401 answers among them.
    int requestCount() const {
        QMutexLocker lock(&m_mutex);
        return m_targets.size();
    }
    int refusals() const { return m_refusals; }

    /// One answer given: the first byte its request asked for ("Range: bytes=N-", else 0) and the bytes the client
    /// took before it was done or gone, header included.
    struct Sent {
        qint64 from;
        qint64 bytes;
    };
    /// The answers given, in the order they ended.
    QList<Sent> sent() const {
        QMutexLocker lock(&m_mutex);
        return m_sent;
    }

    QUrl url(const char* path) const { return QUrl(QString::fromLatin1(m_server.url(path))); }

private:
    static QByteArray md5(const QByteArray& text) {
        return QCryptographicHash::hash(text, QCryptographicHash::Md5).toHex();
    }

    // The value of one `name=value` or `name="value"` item of an Authorization line.
    static QByteArray authItem(const QByteArray& line, const QByteArray& name) {
        int at = 0;
        while ((at = line.indexOf(name + '=', at)) >= 0) {
            if (at == 0 || line[at - 1] == ' ' || line[at - 1] == ',')
                break;
            at += name.size();
        }
        if (at < 0)
            return {};
        at += name.size() + 1;
        if (at < line.size() && line[at] == '"')
            return line.mid(at + 1, line.indexOf('"', at + 1) - at - 1);
        int end = line.indexOf(',', at);
        return line.mid(at, end < 0 ? -1 : end - at).trimmed();
    }

    static QByteArray header(const QByteArray& request, const QByteArray& name) {
        for (const QByteArray& line : request.split('\n')) {
            if (line.toLower().startsWith(name.toLower() + ':'))
                return line.mid(name.size() + 1).trimmed();
        }
        return {};
    }

    // Whether the request carries the credentials asked for (caller holds the mutex).
    bool authorized(const QByteArray& request, const QByteArray& method) const {
        const QByteArray line = header(request, "Authorization");
        if (m_auth == Auth::Basic)
            return line == "Basic " + (m_user + ':' + m_password).toBase64();
        if (!line.startsWith("Digest "))
            return false;
        const QByteArray ha1 = md5(m_user + ':' + kRealm + ':' + m_password);
        const QByteArray ha2 = md5(method + ':' + authItem(line, "uri"));
        const QByteArray expected = md5(ha1 + ':' + authItem(line, "nonce") + ':' + authItem(line, "nc") + ':' +
                                        authItem(line, "cnonce") + ':' + authItem(line, "qop") + ':' + ha2);
        return authItem(line, "username") == m_user && authItem(line, "nonce") == kNonce &&
               authItem(line, "response") == expected;
    }

    QByteArray challenge() const {
        if (m_auth == Auth::Basic)
            return "WWW-Authenticate: Basic realm=\"" + kRealm + "\"\r\n";
        return "WWW-Authenticate: Digest realm=\"" + kRealm + "\", qop=\"auth\", nonce=\"" + kNonce +
               "\", algorithm=MD5\r\n";
    }

    void answer(ScriptedServer::Connection& c, const QByteArray& request) {
        const QByteArray line = request.left(request.indexOf("\r\n"));
        const QList<QByteArray> words = line.split(' ');
        const QByteArray target = words.size() >= 2 ? words[1] : QByteArray();
        const QByteArray path = target.contains('?') ? target.left(target.indexOf('?')) : target;
        Reply reply{404, "missing", {}};
        {
            QMutexLocker lock(&m_mutex);
            ++m_hits[path];
            m_targets.append(target);
            if (m_auth != Auth::None && !authorized(request, words.value(0))) {
                ++m_refusals;
                reply = Reply{401, "credentials needed", challenge()};
            } else {
                if (m_auth != Auth::None)
                    ++m_authorized[path];
                if (m_makers.contains(path))
                    reply = m_makers.value(path)();
                else if (m_replies.contains(path))
                    reply = m_replies.value(path);
            }
        }
        if (reply.neverAnswers) {
            c.waitForPeerClose(kForGoodMs);
            return;
        }
        if (m_delayMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(int(m_delayMs)));
        const qint64 from = reply.ranges && reply.status == 200 ? rangeStart(request) : 0;
        if (from > 0 && from < reply.body.size()) {
            reply.headers += "Content-Range: bytes " + QByteArray::number(from) + "-" +
                             QByteArray::number(reply.body.size() - 1) + "/" + QByteArray::number(reply.body.size()) +
                             "\r\n";
            reply.status = 206;
        }
        if (reply.ranges)
            reply.headers += "Accept-Ranges: bytes\r\n";
        const QByteArray whole = reply.status == 206 ? reply.body.mid(int(from)) : reply.body;
        const int offset = reply.status == 206 ? int(from) : 0;
        QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) +
                          " X\r\nContent-Length: " + QByteArray::number(whole.size()) + "\r\nConnection: close\r\n" +
                          reply.headers + "\r\n";
        const QByteArray body = reply.cutAt >= 0 ? whole.left(reply.cutAt) : whole;
        const int first = reply.stallAt >= 0 ? qBound(0, reply.stallAt - offset, int(body.size())) : int(body.size());
        // A client that has gone (a probe that read the header and left) has no stall to wait through.
        if (!sendThroughLink(c, head + body.left(first)))
            return;
        if (first < body.size()) {
            if (reply.stallMs == kForGood) {
                c.waitForPeerClose(kForGoodMs);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(reply.stallMs));
            sendThroughLink(c, body.mid(first));
        }
        if (reply.cutAt < 0)
            c.waitForPeerClose(2000);
    }

    // Sends `bytes` at once, or through the link of the schedule: in pieces, each taking its turn on the link for as
    // long as the rate of the moment it starts says. False once the peer has gone.
    bool sendThroughLink(ScriptedServer::Connection& c, const QByteArray& bytes) {
        using Clock = std::chrono::steady_clock;
        constexpr int kPiece = 4096;
        for (int at = 0; at < bytes.size(); at += kPiece) {
            Clock::time_point sent;
            {
                QMutexLocker lock(&m_linkMutex);
                if (m_schedule.isEmpty())
                    return c.send(bytes.mid(at));
                const Clock::time_point start = std::max(Clock::now(), m_linkFreeAt);
                const qint64 ms =
                    std::chrono::duration_cast<std::chrono::milliseconds>(start - m_scheduleStart).count();
                qint64 rate = m_schedule.first().bitsPerSecond;
                for (const Rate& step : m_schedule) {
                    if (step.fromMs <= ms)
                        rate = step.bitsPerSecond;
                }
                const qint64 piece = std::min<qint64>(kPiece, bytes.size() - at);
                m_linkFreeAt = start + std::chrono::nanoseconds(piece * 8 * 1000000000 / std::max<qint64>(1, rate));
                sent = m_linkFreeAt;
            }
            std::this_thread::sleep_until(sent);
            if (!c.send(bytes.mid(at, kPiece)))
                return false;
        }
        return true;
    }

    // The first byte a request's "Range: bytes=N-" asks for, or 0.
    static qint64 rangeStart(const QByteArray& request) {
        const QByteArray range = header(request, "Range");
        return range.startsWith("bytes=") ? range.mid(6, range.indexOf('-') - 6).toLongLong() : 0;
    }

    static QByteArray readAll(const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    inline static const QByteArray kRealm = "box";
    inline static const QByteArray kNonce = "5f2b9d0c";
    // Longer than any test: a stall for good ends when the client goes.
    static constexpr int kForGoodMs = 120000;

    mutable QMutex m_mutex;
    QMap<QByteArray, Reply> m_replies;
    QMap<QByteArray, std::function<Reply()>> m_makers;
    QMap<QByteArray, int> m_hits;
    QMap<QByteArray, int> m_authorized;
    QList<QByteArray> m_targets;
    QList<Sent> m_sent;
    Auth m_auth = Auth::None;
    QByteArray m_user;
    QByteArray m_password;
    std::atomic<int> m_refusals{0};
    std::atomic<int> m_delayMs{0};
    std::atomic<int> m_sendBuffer{0};
    mutable QMutex m_linkMutex; ///< guards the schedule and the link's time
    QList<Rate> m_schedule;
    std::chrono::steady_clock::time_point m_scheduleStart;
    std::chrono::steady_clock::time_point m_linkFreeAt; ///< when the link has sent what it was given
    ScriptedServer m_server;                            // last: its thread stops before the maps go
};

} // namespace Kestrel::TestSupport
