#pragma once
// Certificates made with the openssl tool, and nginx serving a folder over TLS with them.

#include "support/media.h"
#include "support/serverprocess.h"

#include <QCoreApplication>
#include <QFile>
#include <QHostAddress>
#include <QTemporaryDir>
#include <QUrl>

namespace Kestrel {
namespace TestSupport {

/// A certification authority and a server certificate for `name` that it signed; a certificate of -1 days expired
/// the day before it was issued.
class Pki {
public:
    explicit Pki(const QString& name, int days = 2) {
        const QString d = dir.path();
        auto tool = [&](const QStringList& args) { runTool("openssl", args); };
        tool({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Test CA", "-keyout",
              d + "/ca.key", "-out", d + "/ca.pem"});
        tool({"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + name, "-keyout", d + "/server.key", "-out",
              d + "/server.csr"});
        writeFile(d + "/ext.cnf", QByteArrayLiteral("subjectAltName=") +
                                      (QHostAddress(name).isNull() ? "DNS:" : "IP:") + name.toLatin1() + "\n");
        tool({"x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
              "-CAcreateserial", "-days", QString::number(days), "-extfile", d + "/ext.cnf", "-out",
              d + "/server.pem"});
    }
    QString path(const char* file) const { return dir.filePath(file); }

    QTemporaryDir dir;
};

/// nginx serving `root` over TLS on 127.0.0.2 with the server certificate of `pki`; its error log records each
/// handshake a client broke off.
struct TlsNginx {
    TlsNginx(const Pki& pki, const QString& root) {
        port = 20000 + int((QCoreApplication::applicationPid() + 7919) % 20000);
        const QByteArray d = dir.path().toLatin1();
        writeFile(dir.filePath("nginx.conf"),
                  "daemon off; master_process off; pid " + d + "/nginx.pid; error_log " + d +
                      "/error.log info;\nevents {}\nhttp { access_log " + d + "/access.log; client_body_temp_path " +
                      d + "; proxy_temp_path " + d + "; fastcgi_temp_path " + d + "; uwsgi_temp_path " + d +
                      "; scgi_temp_path " + d + ";\n server { listen 127.0.0.2:" + QByteArray::number(port) +
                      " ssl; root " + root.toLatin1() + "; ssl_certificate " + pki.path("server.pem").toLatin1() +
                      "; ssl_certificate_key " + pki.path("server.key").toLatin1() + "; } }\n");
        ready = server.start(QStringLiteral("nginx"), {"-c", dir.filePath("nginx.conf"), "-p", dir.path()},
                             QStringLiteral("127.0.0.2"), port);
    }
    QUrl url(const QString& path) const { return QUrl(QStringLiteral("https://127.0.0.2:%1/%2").arg(port).arg(path)); }
    /// Handshakes that the client ended because it did not trust the certificate.
    int refusedHandshakes() const { return readFile(dir.filePath("error.log")).count("SSL_do_handshake() failed"); }
    /// Requests that were answered.
    int requests() const { return readFile(dir.filePath("access.log")).count('\n'); }

    QTemporaryDir dir;
    ServerProcess server;
    int port = 0;
    bool ready = false;
};

} // namespace TestSupport
} // namespace Kestrel
