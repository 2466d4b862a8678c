// What recording costs and how much it takes: a file recorded with its index against cp copying it, and four
// 20 Mbit/s multicast groups recorded at once, every datagram counted. `build/bin/kestrel_recorder_bench [seconds]`.
// It borrows the tests' board root and private network.
#include "bench/cputime.h"
#include "bench/privatebench.h"
#include "kestrel/recorder.h"
#include "support/board.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QUdpSocket>
#include <QtEndian>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

using namespace Kestrel;

namespace {

constexpr int kPacket = 188;
constexpr qint64 kFileBytes = qint64(256) << 20;
constexpr int kGroups = 4;
constexpr double kGroupBitsPerSecond = 20e6;
// Seven packets make 1316 bytes, which fits a 1500-byte Ethernet frame together with the IP and
// UDP headers.
constexpr int kDatagram = 7 * kPacket;
constexpr quint16 kPort = 5500;

/// `bytes` of transport stream with a PCR every 200 packets, 40 ms apart: a 7.5 Mbit/s channel.
QByteArray transportStream(qint64 bytes) {
    QByteArray stream(int(bytes / kPacket * kPacket), char(0x55));
    for (int i = 0; i * kPacket < stream.size(); ++i) {
        auto* p = reinterpret_cast<uchar*>(stream.data()) + i * kPacket;
        p[0] = 0x47;
        p[1] = 0x01;
        p[2] = 0x00;
        p[3] = 0x10;
        if (i % 200 == 0) {
            // Both an adaptation field and payload follow; the field's 7 bytes are the flags, with
            // just the PCR flag set, and the six PCR bytes.
            p[3] = 0x30;
            p[4] = 7;
            p[5] = 0x10;
            // The PCR base has 33 bits and counts at 90 kHz, so 40 ms are 3600 ticks. These four
            // bytes hold its upper 32 bits, hence the halving: packet 400 stores 3600 for a base
            // of 7200, or 80 ms. The lowest bit, at the top of p[10], stays 0.
            qToBigEndian<quint32>(quint32(i / 200 * 3600 / 2), p + 6);
            p[10] = 0x7E;
        }
    }
    return stream;
}

/// Runs the event loop until `done` or `seconds` pass.
template <typename Done>
bool runUntil(Done done, int seconds) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > seconds * 1000)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

Recorder::StartArguments request(const QUrl& url, const QString& output) {
    Recorder::StartArguments args;
    args.sourceUrl = url;
    args.outputFilename = output;
    return args;
}

void fileAgainstCp(const QTemporaryDir& dir) {
    const QString source = dir.filePath("source.ts");
    {
        QFile file(source);
        file.open(QIODevice::WriteOnly);
        file.write(transportStream(kFileBytes));
    }
    const double cpBefore = Bench::childrenCpuSeconds();
    QProcess::execute("cp", {source, dir.filePath("copy.ts")});
    const double cp = Bench::childrenCpuSeconds() - cpBefore;

    const QString recording = dir.filePath("recording.ts");
    const double before = Bench::processCpuSeconds();
    const int id = Recorder::instance()->start(request(QUrl::fromLocalFile(source), recording));
    // A refused start skips the wait. The target is rounded down to whole packets as the source
    // was, to 268435424 bytes; the plain 256 MiB lies 32 bytes past the source's end.
    const bool complete =
        id > 0 && runUntil([&] { return QFile(recording).size() >= kFileBytes / kPacket * kPacket; }, 120);
    Recorder::instance()->stop(id);
    // Read after stop(), so the work done in that call and the polling above count as recording.
    const double recorded = Bench::processCpuSeconds() - before;
    std::printf("256 MiB file: cp %.3f s CPU, recording with its index %.3f s CPU (%.2f times)%s\n", cp, recorded,
                cp > 0 ? recorded / cp : 0.0, complete ? "" : " - INCOMPLETE");
}

void fourGroups(const QTemporaryDir& dir, int seconds) {
    int ids[kGroups];
    // Recordings start ahead of the sender, since a datagram sent before its recording runs would
    // show up as lost.
    for (int g = 0; g < kGroups; ++g) {
        const QUrl url(QStringLiteral("udp://239.2.0.%1:%2").arg(g + 1).arg(kPort));
        ids[g] = Recorder::instance()->start(request(url, dir.filePath(QStringLiteral("group%1.ts").arg(g))));
    }
    const QByteArray stream = transportStream(qint64(kGroupBitsPerSecond / 8 * seconds));
    std::atomic<qint64> sent[kGroups] = {};
    std::thread sender([&] {
        QUdpSocket socket;
        QElapsedTimer clock;
        clock.start();
        const double datagramsPerMs = kGroupBitsPerSecond / 8 / kDatagram / 1000;
        qint64 at = 0;
        while (at + kDatagram <= stream.size()) {
            // Keeps each group at its rate, in steps of a millisecond.
            const qint64 due = qint64(double(clock.nsecsElapsed()) / 1e6 * datagramsPerMs) * kDatagram;
            // The target comes from the time since the start, not from the last step, so a late
            // wake-up is made up by a burst. After 10 ms, 18.997 datagrams round down to 18, and
            // `due` is 23688 bytes.
            for (; at < due && at + kDatagram <= stream.size(); at += kDatagram) {
                for (int g = 0; g < kGroups; ++g) {
                    const QByteArray datagram = QByteArray::fromRawData(stream.constData() + at, kDatagram);
                    // Bytes count as sent only when the whole datagram was accepted, so a failed
                    // send is not reported as a loss.
                    if (socket.writeDatagram(datagram, QHostAddress(QStringLiteral("239.2.0.%1").arg(g + 1)), kPort) ==
                        kDatagram)
                        sent[g] += kDatagram;
                }
            }
            QThread::usleep(500);
        }
    });
    // The condition never holds: this keeps the main thread's event loop running for the full time
    // while the sender works.
    runUntil([] { return false; }, seconds);
    sender.join();
    // With the sender joined, the totals are final. The files get up to five seconds to catch up;
    // a lost datagram leaves one short and uses up the whole wait.
    runUntil(
        [&] {
            for (int g = 0; g < kGroups; ++g) {
                if (QFile(dir.filePath(QStringLiteral("group%1.ts").arg(g))).size() < sent[g])
                    return false;
            }
            return true;
        },
        5);
    for (int g = 0; g < kGroups; ++g) {
        Recorder::instance()->stop(ids[g]);
        const qint64 got = QFile(dir.filePath(QStringLiteral("group%1.ts").arg(g))).size();
        std::printf("group %d at 20 Mbit/s for %d s: sent %lld bytes, recorded %lld, lost %lld\n", g + 1, seconds,
                    (long long)sent[g].load(), (long long)got, (long long)(sent[g] - got));
    }
}

} // namespace

int main(int argc, char** argv) {
    if (!Bench::enterQuietPrivateNetwork())
        return 1;
    TestSupport::BoardRoot board;
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    QTemporaryDir dir;
    fileAgainstCp(dir);
    fourGroups(dir, seconds);
    // The recorder goes while the application object and the temporary directory still exist.
    Recorder::destroyInstance();
    return 0;
}
