#pragma once

#include "../sources/scriptedserver.h"
#include "hls/hlsfile.h"
#include "hls/hlsplaylist.h"
#include "support/media.h"

#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QUrl>
#include <mutex>

#include <functional>

#include <openssl/evp.h>

namespace Kestrel {
namespace TestSupport {

/// One TS packet of `pid`; with `pts` >= 0 it starts a PES packet of `streamId` carrying that time stamp.
inline QByteArray tsPacket(quint16 pid, qint64 pts = -1, bool unitStart = true, quint8 streamId = 0xE0,
                           const QByteArray& payloadStart = QByteArray()) {
    QByteArray p(188, char(0xFF));
    p[0] = 0x47;
    p[1] = char((unitStart ? 0x40 : 0) | ((pid >> 8) & 0x1F));
    p[2] = char(pid & 0xFF);
    p[3] = 0x10;
    int at = 4;
    if (pts >= 0) {
        const char header[] = {0, 0, 1, char(streamId), 0, 0, char(0x80), char(0x80), 5};
        memcpy(p.data() + at, header, sizeof header);
        at += sizeof header;
        p[at++] = char(0x21 | ((pts >> 29) & 0x0E));
        p[at++] = char(pts >> 22);
        p[at++] = char(((pts >> 14) & 0xFE) | 1);
        p[at++] = char(pts >> 7);
        p[at++] = char(((pts << 1) & 0xFE) | 1);
    }
    memcpy(p.data() + at, payloadStart.constData(), size_t(payloadStart.size()));
    return p;
}

/// A chunk of `packets` packets of video PID 0x100, the first carrying `pts` and the last `pts + step`.
inline QByteArray tsChunk(qint64 pts, int packets = 20, qint64 step = 90000) {
    QByteArray chunk = tsPacket(0x100, pts);
    for (int i = 1; i + 1 < packets; ++i)
        chunk += tsPacket(0x100, -1, false);
    chunk += tsPacket(0x100, (pts + step) & ((qint64(1) << 33) - 1));
    return chunk;
}

/// `plain` encrypted with AES-128-CBC and PKCS#7 padding, as a segment packager writes it.
inline QByteArray aesEncrypt(const QByteArray& plain, const QByteArray& key, const QByteArray& iv) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.constData()),
                       reinterpret_cast<const unsigned char*>(iv.constData()));
    QByteArray out(plain.size() + 16, '\0');
    int n = 0, last = 0;
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                      reinterpret_cast<const unsigned char*>(plain.constData()), plain.size());
    EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &last);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(n + last);
    return out;
}

/// Reads everything `file` gives until it ends, or until nothing came for `quietMs`.
inline QByteArray readWhole(HlsFile& file, int quietMs = 3000) {
    QByteArray out;
    char buffer[65536];
    QElapsedTimer quiet;
    quiet.start();
    while (!file.atEnd() && quiet.elapsed() < quietMs) {
        const qint64 n = file.read(buffer, sizeof buffer);
        if (n > 0) {
            out.append(buffer, int(n));
            quiet.restart();
        } else if (!file.waitForReadyRead(50)) {
            QThread::msleep(5);
        }
    }
    return out;
}

/// ffmpeg's arguments for `seconds` of a small H.264 test picture written as HLS in segments of `segmentSeconds`,
/// in real time when `realTime` is set.
inline QStringList ffmpegHlsArgs(int seconds, int segmentSeconds, const QStringList& hlsOptions,
                                 const QString& playlist, bool realTime = false) {
    QStringList args{"-hide_banner", "-loglevel", "error", "-y"};
    if (realTime)
        args << "-re";
    args << "-f"
         << "lavfi"
         << "-i"
         << "testsrc=size=160x120:rate=25"
         << "-t" << QString::number(seconds) << "-c:v"
         << "libx264"
         << "-g"
         << "25"
         << "-f"
         << "hls"
         << "-hls_time" << QString::number(segmentSeconds);
    return args + hlsOptions + QStringList{playlist};
}

/// One chunk of a record made in code.
struct ChunkSpec {
    ChunkSpec(double d = 10, bool disc = false, QDateTime dt = QDateTime(), QByteArray name = QByteArray(),
              qint64 seq = -1)
        : duration(d)
        , discontinuity(disc)
        , dateTime(dt)
        , uri(name)
        , sequence(seq) {}
    double duration = 10;
    bool discontinuity = false;
    QDateTime dateTime;
    QByteArray uri;
    qint64 sequence = -1; ///< -1: the index
};

/// A media-playlist record with these chunks; the caller owns it.
inline HlsPlaylist* makeRecord(const QList<ChunkSpec>& specs, const QUrl& url = QUrl("file:///media/index.m3u8"),
                               bool live = false, const QDateTime& dateTime = QDateTime()) {
    auto* record = new HlsPlaylist;
    record->url = url;
    record->live = live;
    record->targetDuration = 10;
    record->programDateTime = dateTime;
    for (int i = 0; i < specs.size(); ++i) {
        auto* chunk = new HlsChunk;
        chunk->duration = specs[i].duration;
        chunk->discontinuity = specs[i].discontinuity;
        chunk->programDateTime = specs[i].dateTime;
        chunk->uri = specs[i].uri.isEmpty() ? "seg" + QByteArray::number(i) + ".ts" : specs[i].uri;
        chunk->mediaSequence = specs[i].sequence >= 0 ? specs[i].sequence : i;
        record->chunks.append(chunk);
    }
    return record;
}

/// An HTTP server on loopback with a table of resources that the test may change while it runs. A resource may
/// instead fail with a status, or stall: answer nothing until the client goes.
class PlaylistServer {
public:
    PlaylistServer()
        : m_server([this](ScriptedServer::Connection& c, const QByteArray& request, int) { answer(c, request); }) {}

    void set(const QByteArray& path, const QByteArray& body) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bodies[path] = body;
        m_status.remove(path);
    }
    void fail(const QByteArray& path, const QByteArray& status) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_status[path] = status;
    }
    void stall(const QByteArray& path) { fail(path, kStall); }
    QUrl url(const char* path) const { return QUrl(QString::fromLatin1(m_server.url(path))); }
    /// How many requests asked for `path`.
    int count(const QByteArray& path) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_counts.value(path);
    }

private:
    void answer(ScriptedServer::Connection& c, const QByteArray& request) {
        const QByteArray path = request.mid(4, request.indexOf(' ', 4) - 4);
        QByteArray body, status;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_counts[path];
            status = m_status.value(path);
            if (!m_bodies.contains(path) && status.isEmpty()) {
                c.send("HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
                return;
            }
            body = m_bodies.value(path);
        }
        if (status == kStall) {
            c.waitForPeerClose(20000);
            return;
        }
        if (!status.isEmpty()) {
            c.send("HTTP/1.1 " + status + " Error\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        c.send("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + QByteArray::number(body.size()) +
               "\r\n\r\n" + body);
    }

    static constexpr const char* kStall = "stall";
    std::mutex m_mutex;
    QMap<QByteArray, QByteArray> m_bodies;
    QMap<QByteArray, QByteArray> m_status;
    QMap<QByteArray, int> m_counts;
    ScriptedServer m_server;
};

} // namespace TestSupport
} // namespace Kestrel
