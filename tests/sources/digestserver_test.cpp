// CurlSource against a real digest-protected server: lighttpd runs a small CGI program that reports what it saw.
#include "sources/curlsource.h"

#include "scriptedserver.h"
#include "support/privatenetwork.h"
#include "support/wait.h"

#include <QAuthenticator>
#include <QCryptographicHash>
#include <QFile>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <vector>

using namespace Kestrel;
using namespace Kestrel::TestSupport;

namespace {

// The report: what the server received. A ranged request gets a 206 whose body starts at the offset asked for.
const char kReportScript[] = R"(body=$(head -c "${CONTENT_LENGTH:-0}")
report="method=$REQUEST_METHOD user=$REMOTE_USER body=$body cookie=$HTTP_COOKIE range=$HTTP_RANGE session=$HTTP_X_NORVALE_SESSION_ID"
if [ -n "$HTTP_RANGE" ]; then
    from=${HTTP_RANGE#bytes=}
    from=${from%-*}
    printf 'Status: 206 Partial Content\r\nContent-Range: bytes %d-%d/%d\r\n' "$from" $((from + ${#report} - 1)) $((from + ${#report}))
fi
printf 'Content-Type: text/plain\r\nContent-Length: %d\r\n\r\n%s' ${#report} "$report"
)";

// Runs one lighttpd for the lifetime of the object, with its script, user file, configuration and
// log in a temporary directory. The directory is declared before the process and so is destroyed
// after it: the server is gone before its files are removed. The constructor does not fail the
// test itself; it leaves the outcome in `ready`, which the fixture checks.
class Lighttpd {
public:
    Lighttpd()
        : port(freePort()) {
        const QByteArray d = dir.path().toLatin1();
        QDir(dir.path()).mkpath("www");
        QFile script(dir.filePath("www/report.sh"));
        script.open(QIODevice::WriteOnly);
        script.write(kReportScript);
        script.close();
        // htdigest: user:realm:MD5(user:realm:password)
        QFile users(dir.filePath("users"));
        users.open(QIODevice::WriteOnly);
        // The realm "box" is part of the hash and must equal the realm in auth.require below. A
        // digest client hashes the realm the server announces, so a mismatch would refuse even the
        // right password.
        users.write("viewer:box:" + QCryptographicHash::hash("viewer:box:secret", QCryptographicHash::Md5).toHex() +
                    "\n");
        users.close();
        QFile conf(dir.filePath("lighttpd.conf"));
        conf.open(QIODevice::WriteOnly);
        // The rule for "/" covers every path, so the script cannot be reached without digest
        // credentials. cgi.assign runs it through /bin/sh, which is why the file needs no execute
        // permission.
        conf.write("server.document-root = \"" + d + "/www\"\nserver.bind = \"127.0.0.1\"\nserver.port = " +
                   QByteArray::number(port) + "\nserver.errorlog = \"" + d + "/error.log\"\nserver.modules = (" +
                   "\"mod_auth\", \"mod_authn_file\", \"mod_cgi\")\nauth.backend = \"htdigest\"\n" +
                   "auth.backend.htdigest.userfile = \"" + d + "/users\"\nauth.require = (\"/\" => (\"method\" => " +
                   "\"digest\", \"realm\" => \"box\", \"require\" => \"valid-user\"))\ncgi.assign = (\".sh\" => " +
                   "\"/bin/sh\")\n");
        conf.close();
        // -D keeps lighttpd in the foreground. Without it the server would detach, and terminate()
        // would no longer reach it.
        process.start("lighttpd", {"-D", "-f", conf.fileName()});
        // waitForStarted() only says that the process exists. The probe repeats until the port
        // accepts a connection, so that the first request of a test is not refused.
        ready = process.waitForStarted() && waitFor([&] {
                    QTcpSocket probe;
                    probe.connectToHost("127.0.0.1", quint16(port));
                    return probe.waitForConnected(100);
                });
    }
    ~Lighttpd() {
        process.terminate();
        // A server that ignores the polite request gets three seconds before it is killed.
        if (!process.waitForFinished(3000))
            process.kill();
    }
    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/report.sh").arg(port)); }

    QTemporaryDir dir;
    int port;
    QProcess process;
    bool ready = false;
};

// Stops at the end of the data or after five seconds without any, so a stalled transfer gives a
// short report and a failed comparison instead of a hang.
QByteArray readAll(CurlSource& source) {
    QByteArray out;
    while (!source.atEnd() && source.waitForReadyRead(5000))
        out += source.read(32768);
    return out;
}

// Each test gets a fresh fixture, and so a lighttpd of its own. The server is a member, hence
// already started when SetUp() runs; a fatal failure there keeps the test body from running.
class DigestServerTest : public testing::Test {
protected:
    void SetUp() override {
        if (!inPrivateNetwork())
            GTEST_SKIP() << "no private network";
        setenv("no_proxy", "*", 1);
        ASSERT_TRUE(server.ready) << "lighttpd did not start";
    }
    // Answers every request for credentials with `password`, counting them.
    void answerWith(CurlSource& source, const QString& password) {
        // The password is captured by value because the handler runs long after this call has
        // returned. `this` is captured for the counter, which is fine while sources are locals of
        // a test body and go before the fixture.
        QObject::connect(&source, &CurlSource::authRequested, [this, password](CurlSource* s) {
            ++asked;
            QAuthenticator auth;
            auth.setUser("viewer");
            auth.setPassword(password);
            s->setAuthData(&auth);
        });
        source.setCredentialsAsked(true);
    }
    Lighttpd server;
    int asked = 0;
};

} // namespace

// libcurl sends no "Range" with a POST, so the range goes with a GET of its own.
TEST_F(DigestServerTest, OneQuestionThenTheRequestAsMade) {
    // An empty `post` means a plain GET and a `from` of -1 means no range. `seen` lists pieces
    // that must occur somewhere in the server's report.
    struct Row {
        const char* name;
        QByteArray post;
        qint64 from;
        std::vector<const char*> seen;
    };
    const Row rows[] = {
        {"post",
         "challenge-bytes",
         -1,
         {"method=POST", "user=viewer", "body=challenge-bytes", "cookie=udrm-token=abc", "session=7"}},
        {"range", QByteArray(), 100, {"method=GET", "user=viewer", "range=bytes=100-", "session=7"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The counter belongs to the fixture and would otherwise carry over from the row before.
        asked = 0;
        CurlSource source;
        source.setUrl(server.url(), row.from, -1);
        if (!row.post.isEmpty())
            source.setPostRequest(row.post);
        source.setCookie({"udrm-token=abc"});
        source.setSessionId(7);
        answerWith(source, "secret");
        ASSERT_TRUE(source.open());
        ASSERT_TRUE(source.waitForConnected(5000));
        const QByteArray report = readAll(source);
        // Digest needs one refused request to obtain the nonce, so one question is the minimum.
        // The report comes from the request that was let in, and shows that the body, cookie,
        // session and range were sent again with the credentials.
        EXPECT_EQ(asked, 1);
        for (const char* seen : row.seen)
            EXPECT_TRUE(report.contains(seen)) << seen << " in " << report.constData();
    }
}

TEST_F(DigestServerTest, WrongCredentialsDeliverNothing) {
    CurlSource source(server.url());
    answerWith(source, "guess");
    ASSERT_TRUE(source.open());
    EXPECT_FALSE(source.waitForConnected(5000));
    // How often the source asks before giving up is left open. What matters is that it asked, and
    // that the body of the refusal does not reach the reader as data.
    EXPECT_GE(asked, 1);
    EXPECT_TRUE(source.read(1000).isEmpty());
}
