/*
 * Runs HttpDevice against real TLS servers to check whom it trusts and what it then delivers.
 * TlsServer wraps openssl s_server over a directory holding one pattern file, and Pki objects
 * supply the authorities and certificates. The trusted authority reaches the device through the
 * SSL_CERT_FILE environment variable, which is process-wide, so each test sets it before it
 * creates a device. The last test uses nginx instead, since it needs two certificates behind one
 * port.
 */
#include "sources/httpdevice.h"

#include "scriptedserver.h"
#include "support/media.h"
#include "support/privatenetwork.h"
#include "support/tls.h"
#include "support/wait.h"

#include <QDir>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace Kestrel;
using namespace Kestrel::TestSupport;

namespace {

// `openssl s_server` serving files from `root` on a free loopback port.
class TlsServer {
public:
    // The port is picked first and then passed to openssl on its command line. The constructor
    // returns once a probe connects or ten seconds have passed, so a test can normally connect at
    // once.
    TlsServer(const Pki& pki, const QString& root)
        : port(freePort()) {
        // With -WWW, s_server looks up request paths relative to its working directory, so
        // /media.ts is the file in root.
        process.setWorkingDirectory(root);
        process.start("openssl", {"s_server", "-quiet", "-accept", QString::number(port), "-cert",
                                  pki.path("server.pem"), "-key", pki.path("server.key"), "-WWW"});
        process.waitForStarted();
        // A started process is not yet a listening one. The probe retries until the port accepts,
        // since a device opened earlier would meet a refused connection.
        waitFor(
            [&] {
                QTcpSocket probe;
                probe.connectToHost("127.0.0.1", quint16(port));
                return probe.waitForConnected(100);
            },
            std::chrono::seconds(10));
    }
    ~TlsServer() {
        // kill followed by a wait reaps the child before the QProcess member is destroyed, so no
        // server outlives its test row.
        process.kill();
        process.waitForFinished();
    }
    QUrl url(const char* path) const {
        return QUrl(QStringLiteral("https://127.0.0.1:%1%2").arg(port).arg(QLatin1String(path)));
    }

    int port;
    QProcess process;
};

class HttpDeviceTlsTest : public testing::Test {
protected:
    void SetUp() override {
        if (!inPrivateNetwork())
            GTEST_SKIP() << "no private network";
        // An ASSERT here ends SetUp and marks the test failed, so no test body runs without its
        // directory.
        ASSERT_TRUE(root.isValid());
        QFile f(root.filePath("media.ts"));
        f.open(QIODevice::WriteOnly);
        // The QFile is destroyed when SetUp returns, which flushes and closes it before a server
        // reads the file.
        f.write(patternBytes(0, 50000));
    }
    QTemporaryDir root;
};

} // namespace

TEST_F(HttpDeviceTlsTest, VerifiesTheServerBeforeAnyByte) {
    Pki good("127.0.0.1");
    Pki wrongName("other.example");
    Pki unknown("127.0.0.1");
    Pki expired("127.0.0.1", -1);
    struct Row {
        const char* name;
        // The rows hold references, so the Pki objects must be declared before the table and
        // outlive it.
        const Pki& serverPki;
        const Pki& trusted;
        bool connects;
    };
    // Each refused row has one thing wrong. The wrong name and the expired certificate are checked
    // against their own authority, so the chain itself holds; the unknown authority has the right
    // address but was issued by a different Pki from the trusted one.
    const Row rows[] = {
        {"trusted", good, good, true},
        {"certificate for another name", wrongName, wrongName, false},
        {"unknown authority", unknown, good, false},
        {"expired certificate", expired, expired, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // OpenSSL reads this variable for its default trust file. It is set anew for each row,
        // before the device exists, or a row would be judged by its predecessor's authority.
        qputenv("SSL_CERT_FILE", row.trusted.path("ca.pem").toLocal8Bit());
        TlsServer server(row.serverPki, root.path());
        HttpDevice device(server.url("/media.ts"));
        ASSERT_TRUE(device.open(QIODevice::ReadOnly));
        // A refusal also has to show within the wait; the shorter limit keeps the failing rows
        // quick.
        EXPECT_EQ(device.waitForConnected(row.connects ? 5000 : 1500), row.connects);
        if (row.connects) {
            QByteArray out;
            // The loop ends at the end of the body or after three silent seconds. A stalled
            // transfer therefore shows up as a short result in the comparison below and not as a
            // hang.
            while (!device.atEnd() && device.waitForReadyRead(3000))
                out += device.readAll();
            EXPECT_EQ(out, patternBytes(0, 50000));
        } else {
            // No byte from a server that failed verification may become readable.
            EXPECT_EQ(device.bytesAvailable(), 0);
            // A refusal at once, not tried again address after address.
            EXPECT_EQ(device.state(), HttpDevice::State_Error);
        }
        device.close();
    }
}

TEST_F(HttpDeviceTlsTest, RedirectFromHttpToHttpsSwitchesTls) {
    Pki pki("127.0.0.1");
    qputenv("SSL_CERT_FILE", pki.path("ca.pem").toLocal8Bit());
    TlsServer tls(pki, root.path());
    // The handler captures this by reference, so it is declared before the server that uses it.
    const QByteArray location = tls.url("/media.ts").toEncoded();
    ScriptedServer plain([&](ScriptedServer::Connection& c, const QByteArray&, int) {
        // The redirect changes scheme and port together, so the device must drop the plain
        // connection and start a TLS one. The trust file set above applies to that second
        // connection.
        c.send("HTTP/1.1 302 Found\r\nLocation: " + location + "\r\n\r\n");
    });
    HttpDevice device(QUrl(plain.url("/start")));
    ASSERT_TRUE(device.open(QIODevice::ReadOnly));
    ASSERT_TRUE(device.waitForConnected(5000));
    QByteArray out;
    while (!device.atEnd() && device.waitForReadyRead(3000))
        out += device.readAll();
    EXPECT_EQ(out, patternBytes(0, 50000));
}

// One nginx, two TLS hosts: the device names the host it wants (SNI) and gets that host's certificate and content;
// without the name the server would present the other certificate, which does not verify.
TEST_F(HttpDeviceTlsTest, ServerNameChoosesTheCertificate) {
    Pki byName("localhost");
    Pki byAddress("127.0.0.1");
    QTemporaryDir dir;
    const QString d = dir.path();
    // Both certificates from one authority, so that only the choice of certificate decides.
    runTool("openssl", {"x509", "-req", "-in", byAddress.path("server.csr"), "-CA", byName.path("ca.pem"), "-CAkey",
                        byName.path("ca.key"), "-CAcreateserial", "-days", "2", "-extfile", byAddress.path("ext.cnf"),
                        "-out", d + "/address.pem"});
    for (const char* site : {"name", "address"}) {
        QDir(d).mkpath(site);
        QFile f(d + "/" + site + "/media.ts");
        f.open(QIODevice::WriteOnly);
        // The content names its site, so the body shows which server block answered. The file is
        // flushed when f goes out of scope at the end of the iteration.
        f.write(QByteArray("served by ") + site);
    }
    const int port = freePort();
    QFile conf(d + "/nginx.conf");
    conf.open(QIODevice::WriteOnly);
    const QByteArray p = QByteArray::number(port);
    const QByteArray b = d.toLatin1();
    // With daemon off, nginx stays the process that QProcess started, so terminate reaches it. The
    // pid file, error log and temp paths all point into the temporary directory, so the test needs
    // no system directories.
    conf.write("daemon off; master_process off; pid " + b + "/nginx.pid; error_log " + b +
               "/error.log;\nevents {}\nhttp { access_log off; client_body_temp_path " + b + "; proxy_temp_path " + b +
               "; fastcgi_temp_path " + b + "; uwsgi_temp_path " + b + "; scgi_temp_path " + b +
               ";\n server { listen 127.0.0.1:" + p + " ssl default_server; server_name _; root " + b +
               "/address; ssl_certificate " + b + "/address.pem; ssl_certificate_key " +
               byAddress.path("server.key").toLatin1() + "; }\n server { listen 127.0.0.1:" + p +
               " ssl; server_name localhost; root " + b + "/name; ssl_certificate " +
               byName.path("server.pem").toLatin1() + "; ssl_certificate_key " + byName.path("server.key").toLatin1() +
               "; }\n}\n");
    // The configuration must be on disk before nginx starts and reads it.
    conf.close();
    QProcess nginx;
    nginx.start("nginx", {"-c", conf.fileName(), "-p", d});
    ASSERT_TRUE(waitFor([&] {
        QTcpSocket probe;
        probe.connectToHost("127.0.0.1", quint16(port));
        return probe.waitForConnected(100);
    }));
    // One authority signed both certificates, so a single trust file serves both hosts.
    qputenv("SSL_CERT_FILE", byName.path("ca.pem").toLocal8Bit());
    for (const char* host : {"localhost", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        HttpDevice device(QUrl(QStringLiteral("https://%1:%2/media.ts").arg(QLatin1String(host)).arg(port)));
        ASSERT_TRUE(device.open(QIODevice::ReadOnly));
        ASSERT_TRUE(device.waitForConnected(5000));
        QByteArray out;
        while (!device.atEnd() && device.waitForReadyRead(3000))
            out += device.readAll();
        // The first letter tells the hosts apart: 'l' for localhost expects "served by name", '1'
        // expects "served by address".
        EXPECT_EQ(out, QByteArray("served by ") + (host[0] == 'l' ? "name" : "address"));
    }
    nginx.terminate();
    nginx.waitForFinished(3000);
}
