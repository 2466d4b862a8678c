#pragma once

#include "hlsplaylist_fixtures.h"
#include "support/media.h"
#include "support/serverprocess.h"
#include "support/wait.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QUrl>

#include <memory>

namespace Kestrel {
namespace TestSupport {

/// nginx serving `root` on `host` (127.0.0.2 unless asked) with an access log of time, request, status, bytes and
/// duration; `location` is put in the server block as it stands (say, a rate limit).
struct Nginx {
    explicit Nginx(const QString& root, const QByteArray& location = {},
                   const QString& host = QStringLiteral("127.0.0.2"))
        : host(host) {
        port = 20000 + int(QCoreApplication::applicationPid() % 20000);
        const QByteArray d = dir.path().toLatin1();
        writeFile(
            dir.filePath("nginx.conf"),
            "daemon off; master_process off; pid " + d + "/nginx.pid; error_log " + d +
                "/error.log;\nevents {}\nhttp { log_format t '$msec $request $status $body_bytes_sent $request_time';\n"
                " access_log " +
                d + "/access.log t; client_body_temp_path " + d + "; proxy_temp_path " + d + "; fastcgi_temp_path " +
                d + "; uwsgi_temp_path " + d + "; scgi_temp_path " + d + ";\n server { listen " + host.toLatin1() +
                ":" + QByteArray::number(port) + "; root " + root.toLatin1() + "; " + location + " } }\n");
        ready = server.start(QStringLiteral("nginx"), {"-c", dir.filePath("nginx.conf"), "-p", dir.path()}, host, port);
    }
    QUrl url(const QString& path) const {
        return QUrl(QStringLiteral("http://%1:%2/%3").arg(host).arg(port).arg(path));
    }
    QList<QStringList> log() const {
        QList<QStringList> lines;
        for (const QByteArray& line : readFile(dir.filePath("access.log")).split('\n')) {
            if (!line.isEmpty())
                lines << QString::fromLatin1(line).split(' ');
        }
        return lines; // end in s since 1970, method, path, protocol, status, bytes, seconds taken
    }
    QString host;
    QTemporaryDir dir;
    ServerProcess server;
    int port = 0;
    bool ready = false;
};

/// How a clip is offered over HTTP: the file whole, or cut by ffmpeg into HLS or DASH segments with every stream.
enum class Served { Whole, Hls, Dash };

/// A clip on nginx, and what a play asks for: the file, the HLS list (asked for with a probe) or the MPD (by "dash").
struct ServedClip {
    std::unique_ptr<Nginx> nginx;
    QUrl url;
    bool probe = false;
};

/// Offers `media` from the folder `web` as `how`: whole under `name` (whose ending tells what it is), or in segments of
/// `segmentSeconds`. No server where ffmpeg or nginx failed.
inline ServedClip serveClip(const QString& media, Served how, const QString& web, QString name,
                            int segmentSeconds = 1) {
    ServedClip clip;
    QDir().mkpath(web);
    const QString seconds = QString::number(segmentSeconds);
    const QStringList copied = ffmpegQuiet() + QStringList{"-i", media, "-map", "0", "-c", "copy"};
    bool made = false;
    switch (how) {
    case Served::Whole:
        made = QFile::copy(media, web + "/" + name);
        break;
    case Served::Hls:
        name = QStringLiteral("index.m3u8");
        made = !runTool("ffmpeg", copied + QStringList{"-f", "hls", "-hls_time", seconds, "-hls_playlist_type", "vod",
                                                       web + "/" + name})
                    .isNull();
        break;
    case Served::Dash:
        name = QStringLiteral("m.mpd");
        made =
            !runTool("ffmpeg", copied + QStringList{"-f", "dash", "-seg_duration", seconds, web + "/" + name}).isNull();
        break;
    }
    if (!made)
        return clip;
    clip.nginx = std::make_unique<Nginx>(web);
    if (!clip.nginx->ready) {
        clip.nginx.reset();
        return clip;
    }
    clip.url = clip.nginx->url(name);
    if (how == Served::Dash)
        clip.url.setScheme(QStringLiteral("dash"));
    clip.probe = how == Served::Hls;
    return clip;
}

} // namespace TestSupport
} // namespace Kestrel
