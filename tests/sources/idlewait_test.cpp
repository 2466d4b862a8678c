// A reader waiting on a stalled server sleeps: the wait costs the process next to no CPU time.
#include "sources/curlsource.h"
#include "sources/httpdevice.h"
#include "sources/httpsource.h"

#include "scriptedserver.h"
#include "support/privatenetwork.h"

#include <QElapsedTimer>
#include <gtest/gtest.h>

#include <ctime>
#include <functional>

using namespace Kestrel;
using namespace Kestrel::TestSupport;

namespace {

constexpr int kFirstBytes = 1000;
constexpr int kWaitMs = 1000;
constexpr int kWaitSliceMs = 200;
// A busy loop burns the whole second; a sleeping wait costs a few milliseconds.
constexpr qint64 kCpuBoundNs = 250'000'000;

// Announces a large body, sends its first bytes and then says nothing until the client leaves.
ScriptedServer::Handler stallingServer() {
    return [](ScriptedServer::Connection& c, const QByteArray&, int) {
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + patternBytes(0, kFirstBytes));
        c.waitForPeerClose(20000);
    };
}

qint64 processCpuNs() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return qint64(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// One turn of the consumer loop: a wait, and a read when it says there is something.
using Step = std::function<QByteArray()>;
using Measure = std::function<void(const Step& step)>;

// Reads the first bytes with the reader's own calls, then hands the consumer's wait-and-read loop to `measure`.
struct Reader {
    const char* name;
    std::function<void(const QUrl& url, const Measure& measure)> run;
};

template <typename Source>
void runSource(Source& source, const std::function<QByteArray(int)>& read, const Measure& measure) {
    ASSERT_TRUE(source.waitForConnected(5000));
    QByteArray got;
    while (got.size() < kFirstBytes && source.waitForReadyRead(5000))
        got += read(kFirstBytes - got.size());
    ASSERT_EQ(got, patternBytes(0, kFirstBytes));
    measure([&] { return source.waitForReadyRead(kWaitSliceMs) ? read(4096) : QByteArray(); });
}

const Reader kReaders[] = {
    {"HttpDevice",
     [](const QUrl& url, const Measure& measure) {
         HttpDevice device(url);
         ASSERT_TRUE(device.open(QIODevice::ReadOnly));
         runSource(
             device, [&](int n) { return device.read(n); }, measure);
     }},
    {"HttpSource",
     [](const QUrl& url, const Measure& measure) {
         HttpSource source(url, nullptr);
         ASSERT_TRUE(source.open());
         runSource(
             source, [&](int n) { return source.read(n); }, measure);
     }},
    {"CurlSource",
     [](const QUrl& url, const Measure& measure) {
         CurlSource source(url);
         ASSERT_TRUE(source.open());
         runSource(
             source, [&](int n) { return source.read(n); }, measure);
     }},
};

} // namespace

TEST(IdleWaitTest, AWaitingReaderUsesNoCpu) {
    if (!inPrivateNetwork())
        GTEST_SKIP() << "no private network";
    setenv("no_proxy", "*", 1);
    for (const Reader& reader : kReaders) {
        SCOPED_TRACE(reader.name);
        ScriptedServer server(stallingServer());
        reader.run(QUrl(server.url("/stall")), [](const Step& step) {
            const qint64 before = processCpuNs();
            QElapsedTimer clock;
            clock.start();
            QByteArray got;
            while (clock.elapsed() < kWaitMs)
                got += step();
            EXPECT_TRUE(got.isEmpty());
            EXPECT_LT(processCpuNs() - before, kCpuBoundNs);
        });
    }
}
