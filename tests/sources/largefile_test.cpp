// The three HTTP readers against nginx on a sparse file above 4 GiB: every offset survives 64-bit arithmetic.
#include "sources/curlsource.h"
#include "sources/httpdevice.h"
#include "sources/httpsource.h"

#include "scriptedserver.h"
#include "support/privatenetwork.h"
#include "support/wait.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace Kestrel;
using namespace Kestrel::TestSupport;

namespace {

constexpr qint64 kFileBytes = 5LL << 30;
constexpr int kIslandBytes = 4096;
constexpr int kWholeStep = 1 << 20;
// Larger than every reader's buffer, so that each one is refilled many times; under the thread checker, which makes
// every byte compared many times slower, a smaller body keeps the three readers within the test's time.
#if defined(__SANITIZE_THREAD__)
constexpr qint64 kWholeBytes = 16LL * kWholeStep;
#else
constexpr qint64 kWholeBytes = 48LL * kWholeStep;
#endif
// Where the file holds pattern bytes; the rest is a hole of zeros.
const qint64 kIslands[] = {0, (1LL << 32) - 1000, (1LL << 32) + 12345, kFileBytes - kIslandBytes};

QByteArray expected(qint64 at, int n) {
    n = int(std::min<qint64>(n, kFileBytes - at));
    QByteArray bytes(n, '\0');
    for (qint64 island : kIslands) {
        const qint64 from = std::max(at, island);
        const qint64 to = std::min(at + n, island + kIslandBytes);
        for (qint64 i = from; i < to; ++i)
            bytes[int(i - at)] = char(i % 251);
    }
    return bytes;
}

class Nginx {
public:
    Nginx() {
        QFile file(dir.filePath("big.ts"));
        file.open(QIODevice::WriteOnly);
        file.resize(kFileBytes);
        for (qint64 island : kIslands) {
            file.seek(island);
            file.write(patternBytes(island, kIslandBytes));
        }
        file.close();
        // The same small resource where ranges are refused and where the reply is chunked.
        for (const char* folder : {"norange", "chunked"}) {
            QDir(dir.path()).mkpath(folder);
            QFile small(dir.filePath(QString::fromLatin1(folder) + "/small.ts"));
            small.open(QIODevice::WriteOnly);
            small.write(patternBytes(0, kPatternFileBytes));
        }
        // A resource larger than every reader's buffers, so that a restart of the server cuts its body.
        QFile whole(dir.filePath("whole.ts"));
        whole.open(QIODevice::WriteOnly);
        for (qint64 at = 0; at < kWholeBytes; at += kWholeStep)
            whole.write(patternBytes(at, kWholeStep));
        whole.close();
        port = 20000 + int(QCoreApplication::applicationPid() % 20000);
        QFile conf(dir.filePath("nginx.conf"));
        conf.open(QIODevice::WriteOnly);
        const QByteArray d = dir.path().toLatin1();
        conf.write("daemon off; master_process off; pid " + d + "/nginx.pid; error_log " + d +
                   "/error.log;\nevents {}\nhttp { access_log " + d + "/access.log; client_body_temp_path " + d +
                   "; proxy_temp_path " + d + "; fastcgi_temp_path " + d + "; uwsgi_temp_path " + d +
                   "; scgi_temp_path " + d + ";\n server { listen 127.0.0.2:" + QByteArray::number(port) + "; root " +
                   d +
                   ";\n  location /norange/ { max_ranges 0; }\n"
                   // Server-side includes drop the length, so HTTP/1.1 gets the body in chunks.
                   "  location /chunked/ { ssi on; ssi_types *; }\n } }\n");
        conf.close();
        ready = start();
    }
    ~Nginx() { stop(); }
    bool start() {
        process.start("nginx", {"-c", dir.filePath("nginx.conf"), "-p", dir.path()});
        process.waitForStarted();
        return waitFor([&] {
            QTcpSocket probe;
            probe.connectToHost("127.0.0.2", quint16(port));
            return probe.waitForConnected(100);
        });
    }
    void stop() {
        process.terminate();
        if (!process.waitForFinished(3000))
            process.kill();
    }
    QUrl url(const char* path = "/big.ts") const {
        return QUrl(QStringLiteral("http://127.0.0.2:%1%2").arg(port).arg(QLatin1String(path)));
    }

    // The header nginx gives a plain HTTP/1.1 request with "Range: bytes=10-".
    QByteArray rawHeader(const char* path) const {
        QTcpSocket socket;
        socket.connectToHost("127.0.0.2", quint16(port));
        socket.waitForConnected(5000);
        socket.write(QByteArray("GET ") + path + " HTTP/1.1\r\nHost: x\r\nRange: bytes=10-\r\n\r\n");
        QByteArray reply;
        while (!reply.contains("\r\n\r\n") && socket.waitForReadyRead(5000))
            reply += socket.readAll();
        return reply.left(reply.indexOf("\r\n\r\n"));
    }

    QTemporaryDir dir;
    int port = 0;
    QProcess process;
    bool ready = false;
};

// Reads `n` bytes at `at` with the reader's own seek, read and wait.
using ReadAt = std::function<QByteArray(qint64 at, int n)>;

void checkIslands(const ReadAt& readAt) {
    for (qint64 island : kIslands) {
        for (qint64 at : {island, island + 100, island + kIslandBytes - 10}) {
            SCOPED_TRACE(at);
            EXPECT_EQ(readAt(at, 512), expected(at, 512));
        }
    }
}

class LargeFileTest : public testing::Test {
protected:
    void SetUp() override {
        if (!inPrivateNetwork())
            GTEST_SKIP() << "no private network";
        setenv("no_proxy", "*", 1);
        ASSERT_TRUE(nginx.ready) << "nginx did not start";
    }
    Nginx nginx;
};

template <typename Reader>
QByteArray collect(Reader& reader, int n) {
    QByteArray out;
    char buffer[4096];
    while (out.size() < n) {
        const qint64 got = reader.read(buffer, std::min<qint64>(sizeof buffer, n - out.size()));
        if (got > 0)
            out.append(buffer, int(got));
        else if (got < 0 || !reader.waitForReadyRead(5000))
            break;
    }
    return out;
}

template <typename Source>
QByteArray readSource(Source& source, int n) {
    QByteArray out;
    while (out.size() < n && source.waitForReadyRead(5000))
        out += source.read(n - out.size());
    return out;
}

} // namespace

TEST_F(LargeFileTest, HttpDeviceSeeksAcrossFourGigabytes) {
    for (bool buffered : {false, true}) {
        SCOPED_TRACE(buffered ? "buffered" : "plain");
        HttpDevice device(nginx.url());
        if (buffered) {
            ASSERT_TRUE(device.enableSpecificSeek(1 << 20));
        }
        ASSERT_TRUE(device.open(QIODevice::ReadOnly));
        ASSERT_TRUE(device.waitForConnected(5000));
        EXPECT_EQ(device.size(), kFileBytes);
        checkIslands([&](qint64 at, int n) {
            EXPECT_TRUE(device.seek(at));
            return collect(device, n);
        });
    }
}

TEST_F(LargeFileTest, HttpSourceSeeksAcrossFourGigabytes) {
    HttpSource source(nginx.url(), nullptr);
    ASSERT_TRUE(source.open());
    ASSERT_TRUE(source.waitForConnected(5000));
    EXPECT_EQ(source.size(), kFileBytes);
    checkIslands([&](qint64 at, int n) {
        EXPECT_TRUE(source.seek(at));
        return readSource(source, n);
    });
}

TEST_F(LargeFileTest, CurlSourceSeeksAcrossFourGigabytes) {
    CurlSource source(nginx.url());
    ASSERT_TRUE(source.open());
    ASSERT_TRUE(source.waitForConnected(5000));
    EXPECT_EQ(source.size(), kFileBytes);
    checkIslands([&](qint64 at, int n) {
        EXPECT_TRUE(source.seek(at));
        return readSource(source, n);
    });
}

// Where nginx answers a range with the whole resource, each reader still gives the bytes at its position. A chunked
// reply has no length, so a seek beyond the buffered bytes is refused and reading goes on where it was.
TEST_F(LargeFileTest, ReadersKeepTheirPositionWithoutRanges) {
    constexpr int kFirst = 1000;
    // Past the end of the chunked body, where no ring can have it.
    const struct {
        const char* path;
        qint64 at;
        bool seekable;
    } kCases[] = {{"/norange/small.ts", 123457, true}, {"/chunked/small.ts", kPatternFileBytes + 1000, false}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.path);
        const qint64 at = c.at;
        const qint64 next = c.seekable ? at : kFirst;

        HttpDevice device(nginx.url(c.path));
        ASSERT_TRUE(device.open(QIODevice::ReadOnly));
        ASSERT_TRUE(device.waitForConnected(5000));
        EXPECT_EQ(collect(device, kFirst), patternBytes(0, kFirst));
        EXPECT_EQ(device.seek(at), c.seekable);
        EXPECT_EQ(collect(device, 5000), patternBytes(next, 5000));

        HttpSource http(nginx.url(c.path), nullptr);
        ASSERT_TRUE(http.open());
        ASSERT_TRUE(http.waitForConnected(5000));
        EXPECT_EQ(readSource(http, kFirst), patternBytes(0, kFirst));
        EXPECT_EQ(http.seek(at), c.seekable);
        EXPECT_EQ(readSource(http, 5000), patternBytes(next, 5000));

        CurlSource curl(nginx.url(c.path));
        ASSERT_TRUE(curl.open());
        ASSERT_TRUE(curl.waitForConnected(5000));
        EXPECT_EQ(readSource(curl, kFirst), patternBytes(0, kFirst));
        EXPECT_EQ(curl.seek(at), c.seekable);
        EXPECT_EQ(readSource(curl, 5000), patternBytes(next, 5000));
    }
    // The fixture really serves what the test is about.
    EXPECT_TRUE(nginx.rawHeader("/chunked/small.ts").contains("Transfer-Encoding: chunked"));
    EXPECT_TRUE(nginx.rawHeader("/norange/small.ts").startsWith("HTTP/1.1 200"));
}

// nginx stops in the middle of a body and comes back: each reader takes the transfer up again where it was cut, and
// the bytes it gives are the resource's, none lost or doubled. The two sources reconnect by themselves; a device's
// body simply ends early, and its consumer opens a new one at the position it reached.
TEST_F(LargeFileTest, ReadersResumeWhenTheServerRestartsMidBody) {
    const QUrl url = nginx.url("/whole.ts");
    const auto check = [&](const std::function<QByteArray(int)>& read) {
        ASSERT_EQ(read(kWholeStep), patternBytes(0, kWholeStep));
        nginx.stop();
        ASSERT_TRUE(nginx.start());
        for (qint64 at = kWholeStep; at < kWholeBytes; at += kWholeStep) {
            const QByteArray got = read(kWholeStep);
            ASSERT_EQ(got.size(), kWholeStep) << "at " << at;
            ASSERT_TRUE(got == patternBytes(at, kWholeStep)) << "at " << at;
        }
    };
    {
        SCOPED_TRACE("HttpDevice");
        qint64 position = 0;
        int opened = 0;
        std::unique_ptr<HttpDevice> device;
        check([&](int n) {
            QByteArray out;
            while (out.size() < n && opened < 4) {
                if (!device) {
                    device.reset(new HttpDevice(url, QString(), position));
                    ++opened;
                    if (!device->open(QIODevice::ReadOnly) || !device->waitForConnected(5000))
                        break;
                }
                const int wanted = n - out.size();
                const QByteArray got = collect(*device, wanted);
                position += got.size();
                out += got;
                if (got.size() < wanted)
                    device.reset(); // the body ended early
            }
            return out;
        });
        EXPECT_EQ(opened, 2);
    }
    {
        SCOPED_TRACE("HttpSource");
        HttpSource source(url, nullptr);
        ASSERT_TRUE(source.open());
        ASSERT_TRUE(source.waitForConnected(5000));
        check([&](int n) { return readSource(source, n); });
    }
    {
        SCOPED_TRACE("CurlSource");
        CurlSource source(url);
        ASSERT_TRUE(source.open());
        ASSERT_TRUE(source.waitForConnected(5000));
        check([&](int n) { return readSource(source, n); });
    }
}
