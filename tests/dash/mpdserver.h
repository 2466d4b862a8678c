#pragma once
// A loopback HTTP server whose answers the test sets by path, counting requests per path.

#include "tests/sources/scriptedserver.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QMap>
#include <QMutex>
#include <QUrl>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace Kestrel::TestSupport {

class MpdServer {
public:
    struct Reply {
        int status = 200;
        QByteArray body;
        QByteArray headers; ///< Extra header lines, each ending in "\r\n"
        int stallAt = -1;   ///< the body stops after this many bytes for `stallMs`, as a stalled server does
        int stallMs = 0;
    };

    MpdServer()
        : m_server([this](ScriptedServer::Connection& c, const QByteArray& request, int) { answer(c, request); }) {}

    void set(const QByteArray& path, Reply reply) {
        QMutexLocker lock(&m_mutex);
        m_replies[path] = std::move(reply);
    }
    void set(const QByteArray& path, const QByteArray& body) { set(path, Reply{200, body, {}}); }
    /// Answers `path` with what `make` returns at each request (called in the server's thread).
    void set(const QByteArray& path, std::function<Reply()> make) {
        QMutexLocker lock(&m_mutex);
        m_makers[path] = std::move(make);
    }
    /// Serves every file of `directory` under `prefix` + "/" + its name.
    void serveFiles(const QString& directory, const QByteArray& prefix = {}) {
        for (const QString& name : QDir(directory).entryList(QDir::Files))
            set(prefix + "/" + name.toUtf8(), readAll(QDir(directory).filePath(name)));
    }

    /// Every answer waits `ms` first, as a slow server does.
    void setDelay(int ms) { m_delayMs = ms; }

    /// The paths with their queries, in the order asked.
    QList<QByteArray> targets() const {
        QMutexLocker lock(&m_mutex);
        return m_targets;
    }

    int hits(const QByteArray& path) const {
        QMutexLocker lock(&m_mutex);
        return m_hits.value(path);
    }

    QUrl url(const char* path) const { return QUrl(QString::fromLatin1(m_server.url(path))); }

private:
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
            if (m_makers.contains(path))
                reply = m_makers.value(path)();
            else if (m_replies.contains(path))
                reply = m_replies.value(path);
        }
        if (m_delayMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(int(m_delayMs)));
        QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) +
                          " X\r\nContent-Length: " + QByteArray::number(reply.body.size()) +
                          "\r\nConnection: close\r\n" + reply.headers + "\r\n";
        const int first = reply.stallAt >= 0 ? qMin(reply.stallAt, int(reply.body.size())) : int(reply.body.size());
        c.send(head + reply.body.left(first));
        if (first < reply.body.size()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(reply.stallMs));
            c.send(reply.body.mid(first));
        }
        c.waitForPeerClose(2000);
    }

    static QByteArray readAll(const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    mutable QMutex m_mutex;
    QMap<QByteArray, Reply> m_replies;
    QMap<QByteArray, std::function<Reply()>> m_makers;
    QMap<QByteArray, int> m_hits;
    QList<QByteArray> m_targets;
    std::atomic<int> m_delayMs{0};
    ScriptedServer m_server; // last: its thread stops before the maps go
};

} // namespace Kestrel::TestSupport
