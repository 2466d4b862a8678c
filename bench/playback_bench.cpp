// One kind of source played with decoding, against mpv on the same source: the CPU of a few seconds of playback, the
// peak memory, and the CPU of a paused player (an idle one for multicast, where a pause starts the time-shift
// recording) over a few seconds. One kind per process, so that the peak memory is that kind's own.
//   build/bin/kestrel_playback_bench KIND [seconds played, default 5] [seconds idle, default 3]
// KIND is file, http, hls, dash, multicast, rtsp or recording. The media is 720p H.264 at 4 Mbit/s and AAC; servers
// run on loopback inside a private network (nginx, a multicast sender, an RTSP server). The last line holds the
// figures as key=value pairs for scripts/bench.
#include "benchclip.h"
#include "core/main.h"
#include "cputime.h"
#include "hls/nginxserver.h"
#include "kestrel/recorder.h"
#include "multicastsocket.h"
#include "platform/nexusplatform.h"
#include "player/playerimpl.h"
#include "privatebench.h"
#include "rtsp/rtspmediaserver.h"
#include "support/board.h"
#include "support/media.h"

#include <nexus_sim.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

using namespace Kestrel;

namespace {

constexpr int kClipSeconds = 20;
constexpr int kDatagram = 7 * 188;
constexpr quint16 kMulticastPort = 5000;

/// Runs the event loop for `ms` milliseconds; it sleeps while nothing happens, so its own cost stays out.
void runFor(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

/// Loops a transport stream onto 239.1.1.1 at its own rate (its size over its duration).
class MulticastSender {
public:
    MulticastSender(const QByteArray& ts, double seconds)
        : m_ts(ts.left(ts.size() / kDatagram * kDatagram))
        , m_perDatagram(std::chrono::nanoseconds(qint64(seconds * 1e9 * kDatagram / double(m_ts.size())))) {
        m_fd = Bench::openMulticastSender("239.1.1.1", kMulticastPort, &m_to);
        m_thread = std::thread([this] { run(); });
    }
    ~MulticastSender() {
        m_stop = true;
        m_thread.join();
        ::close(m_fd);
    }

private:
    void run() {
        const int datagrams = m_ts.size() / kDatagram;
        auto due = std::chrono::steady_clock::now();
        for (qint64 n = 0; !m_stop && datagrams > 0; ++n) {
            due += m_perDatagram;
            std::this_thread::sleep_until(due);
            sendto(m_fd, m_ts.constData() + (n % datagrams) * kDatagram, kDatagram, 0,
                   reinterpret_cast<const sockaddr*>(&m_to), sizeof m_to);
        }
    }

    const QByteArray m_ts;
    const std::chrono::nanoseconds m_perDatagram;
    std::atomic<bool> m_stop{false};
    int m_fd = -1;
    sockaddr_in m_to{};
    std::thread m_thread;
};

/// Records `source` through the recorder, as an application does, into `recording`.
bool record(const QString& source, const QString& recording) {
    Recorder::StartArguments args;
    args.sourceUrl = QUrl::fromLocalFile(source);
    args.outputFilename = recording;
    bool stopped = false;
    QObject::connect(Recorder::instance(), &Recorder::stopped, [&] { stopped = true; });
    const int id = Recorder::instance()->start(args);
    QElapsedTimer clock;
    clock.start();
    while (id > 0 && QFile(recording).size() < QFile(source).size() && clock.elapsed() < 30000)
        runFor(20);
    Recorder::instance()->stop(id);
    while (!stopped && clock.elapsed() < 35000)
        runFor(20);
    Recorder::destroyInstance();
    return id > 0 && stopped && QFile(recording).size() == QFile(source).size();
}

/// CPU seconds and peak resident memory of a running process, from /proc.
struct ProcessFigures {
    double cpu = -1;
    long peakKiB = -1;
};

ProcessFigures figuresOf(qint64 pid) {
    ProcessFigures f;
    const QByteArray stat = TestSupport::readFile(QStringLiteral("/proc/%1/stat").arg(pid));
    const int end = stat.lastIndexOf(')');
    if (end > 0) {
        const QList<QByteArray> fields = stat.mid(end + 2).split(' '); // from the state on: utime is the 12th
        if (fields.size() > 13)
            f.cpu = double(fields.at(11).toLongLong() + fields.at(12).toLongLong()) / double(sysconf(_SC_CLK_TCK));
    }
    for (const QByteArray& line : TestSupport::readFile(QStringLiteral("/proc/%1/status").arg(pid)).split('\n'))
        if (line.startsWith("VmHWM:"))
            f.peakKiB = line.mid(6).trimmed().split(' ').first().toLong();
    return f;
}

/// mpv on `url` with null outputs (it decodes, and shows nothing): from a second after its start, when it has
/// opened the source, the CPU of `ms` of playback (or of a pause, with `paused`), and its peak memory by then.
ProcessFigures peer(const QString& url, int ms, bool paused) {
    if (QStandardPaths::findExecutable("mpv").isEmpty())
        return {};
    QProcess mpv;
    mpv.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    mpv.setStandardOutputFile(QProcess::nullDevice());
    QStringList arguments{"--no-config", "--really-quiet", "--vo=null", "--ao=null"};
    if (paused)
        arguments << "--pause";
    mpv.start("mpv", arguments << url);
    if (!mpv.waitForStarted())
        return {};
    runFor(1000);
    const ProcessFigures start = figuresOf(mpv.processId());
    runFor(ms);
    ProcessFigures end = figuresOf(mpv.processId());
    mpv.kill();
    mpv.waitForFinished();
    end.cpu = start.cpu >= 0 && end.cpu >= 0 ? end.cpu - start.cpu : -1;
    return end;
}

long ownPeakKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

} // namespace

int main(int argc, char** argv) {
    if (!Bench::enterQuietPrivateNetwork())
        return 1;
    TestSupport::BoardRoot board;
    QCoreApplication app(argc, argv);
    const QString kind = argc > 1 ? QString::fromLatin1(argv[1]) : QStringLiteral("file");
    const int playMs = (argc > 2 ? std::atoi(argv[2]) : 5) * 1000;
    const int idleMs = (argc > 3 ? std::atoi(argv[3]) : 3) * 1000;

    QTemporaryDir dir;
    const QString mp4 = dir.filePath("clip.mp4");
    const QString ts = dir.filePath("clip.ts");
    const QStringList muxer = {"-b:v", "4M", "-g", "50"};
    if (!Bench::makeClip(mp4, kClipSeconds, muxer) ||
        !Bench::makeClip(ts, kClipSeconds, muxer + QStringList{"-f", "mpegts"})) {
        std::fprintf(stderr, "ffmpeg could not make the clips\n");
        return 1;
    }

    // The source of this kind, and the URL both players get.
    std::unique_ptr<TestSupport::Nginx> nginx;
    std::unique_ptr<MulticastSender> sender;
    std::unique_ptr<TestSupport::RtspMediaServer> rtsp;
    QUrl url;
    bool probe = false;
    // The library's own core (its signal watcher) comes first: the recorder that makes the recording would bring it
    // up, and it would count as the source's.
    Main::instance();
    // The threads of the servers made here serve both players: their CPU is the source's, not the player's.
    const QSet<QString> threadsBefore = Bench::ownThreads();
    if (kind == "file") {
        url = QUrl::fromLocalFile(mp4);
    } else if (kind == "http" || kind == "hls" || kind == "dash") {
        QString name = "clip.mp4";
        if (kind != "http") {
            name = kind == "hls" ? "index.m3u8" : "m.mpd";
            const QStringList adaptive = kind == "hls"
                                             ? QStringList{"-f", "hls", "-hls_time", "4", "-hls_playlist_type", "vod"}
                                             : QStringList{"-f", "dash", "-seg_duration", "4"};
            if (!Bench::makeClip(dir.filePath(name), kClipSeconds, muxer + adaptive))
                return 1;
            probe = true; // as an application asks for an adaptive stream
        }
        nginx = std::make_unique<TestSupport::Nginx>(dir.path());
        if (!nginx->ready)
            return 1;
        url = nginx->url(name);
    } else if (kind == "multicast") {
        sender = std::make_unique<MulticastSender>(TestSupport::readFile(ts), kClipSeconds);
        url = QUrl(QStringLiteral("udp://239.1.1.1:%1").arg(kMulticastPort));
    } else if (kind == "rtsp") {
        rtsp = std::make_unique<TestSupport::RtspMediaServer>(TestSupport::readFile(ts), kClipSeconds);
        url = QUrl(QString::fromLatin1(rtsp->url("/a.ts")));
    } else if (kind == "recording") {
        const QString recording = dir.filePath("recording.ts");
        if (!record(ts, recording)) {
            std::fprintf(stderr, "the recording failed\n");
            return 1;
        }
        url = QUrl::fromLocalFile(recording);
    } else {
        std::fprintf(stderr, "unknown kind %s\n", argv[1]);
        return 2;
    }

    const QSet<QString> sourceThreads = Bench::ownThreads() - threadsBefore;
    const auto playerCpuSeconds = [&sourceThreads] {
        return Bench::processCpuSeconds() - Bench::threadsCpuSeconds(sourceThreads);
    };
    if (!NexusPlatform::instance()->init(Gfx720))
        return 1;
    double playCpu = -1, idleCpu = -1;
    {
        PlayerImpl engine;
        std::atomic<bool> picture{false};
        QObject::connect(&engine, &PlayerImpl::firstPictureDisplayed, &engine, [&] { picture = true; });
        PlayerTypes::PlayArgs args;
        args.url = url;
        args.probe = probe;
        if (!engine.play(args))
            return 1;
        QElapsedTimer clock;
        clock.start();
        while (!picture && clock.elapsed() < 20000)
            runFor(10);
        if (!picture) {
            std::fprintf(stderr, "%s: no picture\n", qPrintable(kind));
            return 1;
        }
        const double playStart = playerCpuSeconds();
        runFor(playMs);
        playCpu = playerCpuSeconds() - playStart;
        if (kind == "multicast")
            engine.stop();
        else
            engine.pause();
        runFor(500); // the pause settles
        const double idleStart = playerCpuSeconds();
        runFor(idleMs);
        idleCpu = playerCpuSeconds() - idleStart;
        engine.stop();
    }
    const long peakKiB = ownPeakKiB();

    // mpv plays from the same servers once our player is done with them (the RTSP server serves one client).
    const ProcessFigures playing = peer(url.toString(), playMs, false);
    const ProcessFigures paused = peer(url.toString(), idleMs, true);

    std::printf("%s: %d s played: %.3f s CPU (mpv %.3f s); peak %ld KiB (mpv %ld KiB); %s %d s: %.1f ms CPU "
                "(mpv paused %.1f ms)\n",
                qPrintable(kind), playMs / 1000, playCpu, playing.cpu, peakKiB, playing.peakKiB,
                kind == "multicast" ? "idle" : "paused", idleMs / 1000, idleCpu * 1000, paused.cpu * 1000);
    std::printf("kind=%s play_cpu=%.3f peer_play_cpu=%.3f peak_kib=%ld peer_peak_kib=%ld idle_ms_per_s=%.2f "
                "peer_idle_ms_per_s=%.2f\n",
                qPrintable(kind), playCpu, playing.cpu, peakKiB, playing.peakKiB, idleCpu * 1000 / (idleMs / 1000.0),
                paused.cpu * 1000 / (idleMs / 1000.0));
    return 0;
}
