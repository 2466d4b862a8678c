#pragma once

#include "hlsplaylist_fixtures.h"
#include "support/media.h"
#include "support/serverprocess.h"
#include "support/wait.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QUrl>

namespace Kestrel {
namespace TestSupport {

/// nginx serving `root` on 127.0.0.2 with an access log of time, request, status, bytes and duration; `location` is put
/// in the server block as it stands (say, a rate limit).
struct Nginx {
    explicit Nginx(const QString& root, const QByteArray& location = {}) {
        port = 20000 + int(QCoreApplication::applicationPid() % 20000);
        const QByteArray d = dir.path().toLatin1();
        writeFile(
            dir.filePath("nginx.conf"),
            "daemon off; master_process off; pid " + d + "/nginx.pid; error_log " + d +
                "/error.log;\nevents {}\nhttp { log_format t '$msec $request $status $body_bytes_sent $request_time';\n"
                " access_log " +
                d + "/access.log t; client_body_temp_path " + d + "; proxy_temp_path " + d + "; fastcgi_temp_path " +
                d + "; uwsgi_temp_path " + d + "; scgi_temp_path " + d + ";\n server { listen 127.0.0.2:" +
                QByteArray::number(port) + "; root " + root.toLatin1() + "; " + location + " } }\n");
        ready = server.start(QStringLiteral("nginx"), {"-c", dir.filePath("nginx.conf"), "-p", dir.path()},
                             QStringLiteral("127.0.0.2"), port);
    }
    QUrl url(const QString& path) const { return QUrl(QStringLiteral("http://127.0.0.2:%1/%2").arg(port).arg(path)); }
    QList<QStringList> log() const {
        QList<QStringList> lines;
        for (const QByteArray& line : readFile(dir.filePath("access.log")).split('\n')) {
            if (!line.isEmpty())
                lines << QString::fromLatin1(line).split(' ');
        }
        return lines; // end in s since 1970, method, path, protocol, status, bytes, seconds taken
    }
    QTemporaryDir dir;
    ServerProcess server;
    int port = 0;
    bool ready = false;
};

} // namespace TestSupport
} // namespace Kestrel
