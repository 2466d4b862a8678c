// The three HTTP readers against nginx on a sparse file above 4 GiB: every offset survives 64-bit arithmetic.
#include "sources/curlsource.h"
#include "sources/httpdevice.h"
#include "sources/httpsource.h"

#include "scriptedserver.h"
#include "support/privatenetwork.h"
#include "support/wait.h"

#include <QFile>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <functional>

using namespace Kestrel;
using namespace Kestrel::TestSupport;

namespace {

constexpr qint64 kFileBytes = 5LL << 30;
constexpr int kIslandBytes = 4096;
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
        port = 20000 + int(QCoreApplication::applicationPid() % 20000);
        QFile conf(dir.filePath("nginx.conf"));
        conf.open(QIODevice::WriteOnly);
        const QByteArray d = dir.path().toLatin1();
        conf.write("daemon off; master_process off; pid " + d + "/nginx.pid; error_log " + d +
                   "/error.log;\nevents {}\nhttp { access_log " + d + "/access.log; client_body_temp_path " + d +
                   "; proxy_temp_path " + d + "; fastcgi_temp_path " + d + "; uwsgi_temp_path " + d +
                   "; scgi_temp_path " + d + ";\n server { listen 127.0.0.2:" + QByteArray::number(port) + "; root " +
                   d + "; } }\n");
        conf.close();
        process.start("nginx", {"-c", conf.fileName(), "-p", dir.path()});
        process.waitForStarted();
        ready = waitFor([&] {
            QTcpSocket probe;
            probe.connectToHost("127.0.0.2", quint16(port));
            return probe.waitForConnected(100);
        });
    }
    ~Nginx() {
        process.terminate();
        if (!process.waitForFinished(3000))
            process.kill();
    }
    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.2:%1/big.ts").arg(port)); }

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
        QByteArray out;
        while (out.size() < n && source.waitForReadyRead(5000))
            out += source.read(n - out.size());
        return out;
    });
}

TEST_F(LargeFileTest, CurlSourceSeeksAcrossFourGigabytes) {
    CurlSource source(nginx.url());
    ASSERT_TRUE(source.open());
    ASSERT_TRUE(source.waitForConnected(5000));
    EXPECT_EQ(source.size(), kFileBytes);
    checkIslands([&](qint64 at, int n) {
        EXPECT_TRUE(source.seek(at));
        QByteArray out;
        while (out.size() < n && source.waitForReadyRead(5000))
            out += source.read(n - out.size());
        return out;
    });
}
