// Whole-file throughput of the three HTTP readers against the curl tool, all fetching from the same nginx on
// loopback in the same run. `build/bin/kestrel_sources_bench`; needs nginx and curl.
#include "sources/curlsource.h"
#include "sources/httpdevice.h"
#include "sources/httpsource.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr qint64 kFileBytes = 512LL << 20;
constexpr int kReadBytes = 65536;

// Binding to port 0 lets the kernel pick a free port, which getsockname() reads back; the socket
// is then closed so that nginx can bind the same number.
int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(fd);
    return ntohs(a.sin_port);
}

// One nginx for the whole run, serving a sparse file from a temporary directory.
class Server {
public:
    Server()
        : port(freePort()) {
        QFile file(dir.filePath("big.bin"));
        file.open(QIODevice::WriteOnly);
        // Growing the empty file sets its length without writing any data, and reads of it return
        // zeros.
        file.resize(kFileBytes);
        file.close();
        const QByteArray d = dir.path().toLatin1();
        QFile conf(dir.filePath("nginx.conf"));
        conf.open(QIODevice::WriteOnly);
        // With no daemon and no master, nginx stays the one child process that terminate()
        // reaches. Its temporary paths lie in the directory, away from the built-in locations.
        conf.write("daemon off; master_process off; pid " + d + "/nginx.pid; error_log " + d +
                   "/error.log;\nevents {}\nhttp { access_log off; client_body_temp_path " + d + "; proxy_temp_path " +
                   d + "; fastcgi_temp_path " + d + "; uwsgi_temp_path " + d + "; scgi_temp_path " + d +
                   ";\n server { listen 127.0.0.1:" + QByteArray::number(port) + "; root " + d + "; } }\n");
        conf.close();
        process.start("nginx", {"-c", conf.fileName(), "-p", dir.path()});
        process.waitForStarted();
        // A started process may not be listening yet, so the port is probed until it accepts a
        // connection.
        for (int i = 0; i < 100; ++i) {
            QTcpSocket probe;
            probe.connectToHost("127.0.0.1", quint16(port));
            if (probe.waitForConnected(100))
                break;
            QThread::msleep(20);
        }
    }
    ~Server() {
        // nginx gets up to three seconds to end here, before the members, and with them its
        // directory, are destroyed.
        process.terminate();
        process.waitForFinished(3000);
    }
    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/big.bin").arg(port)); }

    QTemporaryDir dir;
    int port;
    QProcess process;
};

Server& server() {
    static Server instance;
    return instance;
}

template <typename Body>
void timed(benchmark::State& state, Body body) {
    // The clock covers the whole body: start-up, connecting, reading and, as the body's locals die
    // before it returns, closing the reader. A byte count other than the file's gives an error in
    // place of a rate.
    for (auto _ : state) {
        QElapsedTimer clock;
        clock.start();
        const qint64 bytes = body();
        state.SetIterationTime(double(clock.nsecsElapsed()) / 1e9);
        if (bytes != kFileBytes)
            state.SkipWithError("short read");
    }
    state.SetBytesProcessed(state.iterations() * kFileBytes);
}

void curlTool(benchmark::State& state) {
    timed(state, [] {
        QProcess curl;
        // The content goes to /dev/null, so standard output holds just the size that -w prints,
        // 536870912 for a full download.
        curl.start("curl", {"-s", "-o", "/dev/null", "-w", "%{size_download}", server().url().toString()});
        curl.waitForFinished(-1);
        return curl.readAllStandardOutput().toLongLong();
    });
}
// Manual time makes the library use the durations set by timed(); the count is fixed at three full
// downloads.
BENCHMARK(curlTool)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// Reads a reader to its end; returns the bytes read.
template <typename Reader, typename Read>
qint64 drain(Reader& reader, Read read) {
    QByteArray buffer(kReadBytes, Qt::Uninitialized);
    qint64 total = 0;
    // A read of 0 means nothing has arrived yet and leads to a wait; a negative result or five
    // seconds without data ends the loop. A total left short by this is reported by timed().
    while (!reader.atEnd()) {
        const qint64 n = read(buffer.data(), buffer.size());
        if (n > 0)
            total += n;
        else if (n < 0 || !reader.waitForReadyRead(5000))
            break;
    }
    return total;
}

void httpDevice(benchmark::State& state) {
    timed(state, [] {
        Kestrel::HttpDevice device(1 << 20, server().url(), QString(), 0, false);
        device.open(QIODevice::ReadOnly);
        device.waitForConnected(5000);
        return drain(device, [&](char* data, qint64 size) { return device.read(data, size); });
    });
}
BENCHMARK(httpDevice)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void httpSource(benchmark::State& state) {
    timed(state, [] {
        Kestrel::HttpSource source(server().url(), nullptr);
        source.open();
        source.waitForConnected(5000);
        // Calls readData() directly, where httpDevice goes through read().
        return drain(source, [&](char* data, qint64 size) { return source.readData(data, size); });
    });
}
BENCHMARK(httpSource)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void curlSource(benchmark::State& state) {
    timed(state, [] {
        Kestrel::CurlSource source(server().url());
        source.open();
        source.waitForConnected(5000);
        return drain(source, [&](char* data, qint64 size) { return source.readData(data, size); });
    });
}
BENCHMARK(curlSource)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // Set before any benchmark runs, so the curl processes inherit it too and reach loopback
    // without a configured proxy.
    setenv("no_proxy", "*", 1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
