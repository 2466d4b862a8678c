// The soak run: the player switches among every kind of source, with seeks, pauses and stops at random moments,
// while the servers stall, die and come back. It checks that nothing crashes or hangs, that every stop reaches Idle
// within a second, and that memory, threads and descriptors stay flat.
//   kestrel_soak [switches, default 1000] [seed] [log file, default soak.log]
// Runs in a private network on a private board root, as the tests do; the report goes to standard output, the
// library's log (and anything else written to standard output or error) to the log file.
#include "hls/nginxserver.h"
#include "kestrel/kestrel.h"
#include "kestrel/player.h"
#include "kestrel/recorder.h"
#include "rtsp/rtspmediaserver.h"
#include "soakservers.h"
#include "support/board.h"
#include "support/media.h"
#include "support/privatenetwork.h"
#include "support/wait.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <random>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace Kestrel;
using namespace Kestrel::PlayerTypes;
using namespace Kestrel::TestSupport;
using namespace std::chrono_literals;

namespace {

/// Where the run's report goes: standard output as the program started; the library's log goes to a file.
FILE* report = stdout;

constexpr double kClipSeconds = 12.0;
constexpr int kStopBoundMs = 1000;
constexpr int kHangBoundSeconds = 30;
constexpr const char* kGroup = "239.255.10.1";
constexpr int kGroupPort = 5004;

enum Kind { File, Http, Hls, Dash, Multicast, Rtsp, Recording, KindCount };
const char* const kKindNames[KindCount] = {"file", "http", "hls", "dash", "multicast", "rtsp", "recording"};

/// What the process holds after a switch.
struct Figures {
    long rssKb = 0;
    int threads = 0;
    int descriptors = 0;
    QStringList openFiles; ///< what the descriptors are, to tell the player's from the soak's own servers'
};

int entries(const char* directory) {
    return int(QDir(QString::fromLatin1(directory)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size());
}

Figures figures() {
    Figures f;
    for (const QByteArray& line : readFile(QStringLiteral("/proc/self/status")).split('\n')) {
        if (line.startsWith("VmRSS:"))
            f.rssKb = line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    f.threads = entries("/proc/self/task");
    const QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QFileInfo& fd : fds.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System))
        f.openFiles << fd.symLinkTarget();
    f.descriptors = int(f.openFiles.size());
    return f;
}

/// Aborts the run when the main thread makes no progress for too long, saying what it was doing: a hang.
class Watchdog {
public:
    Watchdog()
        : m_thread([this] {
            while (!m_quit) {
                std::this_thread::sleep_for(200ms);
                if (std::chrono::steady_clock::now() - m_last.load() > std::chrono::seconds(kHangBoundSeconds)) {
                    std::fprintf(report, "HANG: no progress for %d s in switch %d at \"%s\"\n", kHangBoundSeconds,
                                 m_switch.load(), m_step.load());
                    std::fflush(report);
                    std::abort();
                }
            }
        }) {}
    ~Watchdog() {
        m_quit = true;
        m_thread.join();
    }
    void progress(int switchNumber, const char* step) {
        m_switch = switchNumber;
        m_step = step;
        m_last = std::chrono::steady_clock::now();
    }

private:
    std::atomic<bool> m_quit{false};
    std::atomic<std::chrono::steady_clock::time_point> m_last{std::chrono::steady_clock::now()};
    std::atomic<int> m_switch{0};
    std::atomic<const char*> m_step{"start"};
    std::thread m_thread;
};

/// The media and the servers that carry them.
struct Sources {
    QTemporaryDir dir;
    QString clip;
    QString recording;
    std::unique_ptr<Nginx> nginx;
    std::unique_ptr<StallingProxy> proxy;
    std::unique_ptr<RtspMediaServer> rtsp;
    std::unique_ptr<MulticastLoop> multicast;

    /// Makes the media and starts the servers; false, after saying what failed, when that cannot be done.
    bool make() {
        clip =
            makeMedia(QStringLiteral("soak-clip.ts"),
                      {"-f", "lavfi", "-i", QStringLiteral("testsrc=size=160x90:rate=25:duration=%1").arg(kClipSeconds),
                       "-f", "lavfi", "-i", QStringLiteral("sine=duration=%1").arg(kClipSeconds), "-c:v", "libx264",
                       "-preset", "ultrafast", "-g", "25", "-c:a", "aac", "-f", "mpegts"});
        if (clip.isEmpty())
            return failed("the clip");
        const QString web = dir.filePath(QStringLiteral("web"));
        QDir().mkpath(web + "/hls");
        QDir().mkpath(web + "/dash");
        QFile::copy(clip, web + "/clip.ts");
        const bool segmented =
            !runTool("ffmpeg", {"-v", "error", "-nostdin", "-i", clip, "-c", "copy", "-f", "hls", "-hls_time", "2",
                                "-hls_playlist_type", "vod", web + "/hls/index.m3u8"})
                 .isNull() &&
            // The DASH muxer takes no transport-stream codec tags: encode again.
            !runTool("ffmpeg", {"-v", "error", "-nostdin", "-i", clip, "-c:v", "libx264", "-preset", "ultrafast", "-g",
                                "25", "-c:a", "aac", "-f", "dash", "-seg_duration", "2", web + "/dash/m.mpd"})
                 .isNull();
        if (!segmented)
            return failed("the HLS and DASH presentations");
        startNginx();
        proxy.reset(new StallingProxy(nginx->port));
        rtsp.reset(new RtspMediaServer(readFile(clip), kClipSeconds));
        multicast.reset(new MulticastLoop(readFile(clip), kClipSeconds, kGroup, kGroupPort));
        if (!nginx->ready)
            return failed("nginx");
        return record() || failed("the recording");
    }

    static bool failed(const char* what) {
        std::fprintf(report, "could not make %s\n", what);
        return false;
    }

    void startNginx() { nginx.reset(new Nginx(dir.filePath(QStringLiteral("web")))); }
    void killNginx() {
        if (nginx)
            nginx->server.process.kill();
        nginx.reset();
    }

    /// Records the clip through the recorder, as an application does; the recording plays with its index.
    bool record() {
        recording = dir.filePath(QStringLiteral("recording.ts"));
        Recorder::StartArguments args;
        args.sourceUrl = QUrl::fromLocalFile(clip);
        args.outputFilename = recording;
        bool stopped = false;
        QObject::connect(Recorder::instance(), &Recorder::stopped, [&] { stopped = true; });
        const int id = Recorder::instance()->start(args);
        const bool complete = id > 0 && waitFor([&] { return QFile(recording).size() == QFile(clip).size(); }, 30s);
        Recorder::instance()->stop(id);
        const bool ended = waitFor([&] { return stopped; });
        Recorder::destroyInstance();
        return complete && ended;
    }

    /// Where `kind` is played from; HTTP, HLS and DASH go through the proxy, which may be stalled.
    PlayArgs request(Kind kind) const {
        PlayArgs args;
        const QString viaProxy = QStringLiteral("http://127.0.0.3:%1/").arg(proxy->port());
        switch (kind) {
        case File:
            args.url = QUrl::fromLocalFile(clip);
            break;
        case Http:
            args.url = QUrl(viaProxy + "clip.ts");
            break;
        case Hls:
            args.url = QUrl(viaProxy + "hls/index.m3u8");
            args.probe = true;
            break;
        case Dash:
            args.url = QUrl(viaProxy + "dash/m.mpd");
            break;
        case Multicast:
            args.url = QUrl(QStringLiteral("igmp://%1:%2").arg(QLatin1String(kGroup)).arg(kGroupPort));
            break;
        case Rtsp:
            args.url = QUrl(QString::fromLatin1(rtsp->url("/clip.ts")));
            break;
        case Recording:
            args.url = QUrl::fromLocalFile(recording);
            break;
        case KindCount:
            break;
        }
        return args;
    }
};

struct KindCounts {
    int plays = 0;
    int refused = 0;
    int pictures = 0;
    int errors = 0;
};

void printFigures(const char* label, const std::vector<Figures>& all, std::size_t from, std::size_t to) {
    long rssMin = 0, rssMax = 0;
    int threadsMin = 0, threadsMax = 0, fdsMin = 0, fdsMax = 0;
    for (std::size_t i = from; i < to; ++i) {
        const Figures& f = all[i];
        const bool first = i == from;
        rssMin = first ? f.rssKb : std::min(rssMin, f.rssKb);
        rssMax = first ? f.rssKb : std::max(rssMax, f.rssKb);
        threadsMin = first ? f.threads : std::min(threadsMin, f.threads);
        threadsMax = first ? f.threads : std::max(threadsMax, f.threads);
        fdsMin = first ? f.descriptors : std::min(fdsMin, f.descriptors);
        fdsMax = first ? f.descriptors : std::max(fdsMax, f.descriptors);
    }
    std::fprintf(report, "%s (figures %zu-%zu): RSS %ld-%ld kB, threads %d-%d, descriptors %d-%d\n", label, from + 1,
                 to, rssMin, rssMax, threadsMin, threadsMax, fdsMin, fdsMax);
}

} // namespace

int main(int argc, char** argv) {
    const char* logPath = argc > 3 ? argv[3] : "soak.log";
    const int log = ::open(logPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log < 0) {
        std::perror(logPath);
        return 2;
    }
    report = fdopen(::dup(STDOUT_FILENO), "w");
    ::dup2(log, STDOUT_FILENO);
    ::dup2(log, STDERR_FILENO);
    ::close(log);
    if (!enterPrivateNetwork())
        return 2;
    TestSupport::BoardRoot board;
    QCoreApplication app(argc, argv);
    const int switches = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
    const unsigned seed = argc > 2 ? unsigned(std::strtoul(argv[2], nullptr, 10)) : std::random_device{}();
    std::mt19937 random(seed);
    const auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(random) < p; };
    const auto between = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    setenv("no_proxy", "*", 1);

    if (!Kestrel::init(Gfx720)) {
        std::fprintf(report, "the library did not start\n");
        return 2;
    }
    Sources sources;
    if (!sources.make()) {
        std::fprintf(report, "the media or the servers could not be made\n");
        return 2;
    }
    std::fprintf(report, "soak: %d switches, seed %u\n", switches, seed);
    std::fflush(report);

    Player* player = Player::instance();
    bool picture = false;
    bool error = false;
    QObject::connect(player, &Player::firstPictureDisplayed, [&] { picture = true; });
    QObject::connect(player, &Player::event, [&](Event e, int) { error = error || e == Event_Error; });

    Watchdog watchdog;
    KindCounts counts[KindCount];
    std::vector<Figures> all;
    std::vector<qint64> stops;
    int slowStops = 0;
    int nginxDownFor = 0;
    int stallFor = 0;
    for (int n = 1; n <= switches; ++n) {
        // The servers' misfortunes: each lasts a few switches.
        watchdog.progress(n, "servers");
        if (nginxDownFor > 0 && --nginxDownFor == 0) {
            sources.startNginx();
        } else if (nginxDownFor == 0 && chance(0.03)) {
            sources.killNginx();
            nginxDownFor = between(1, 4);
        }
        if (stallFor > 0 && --stallFor == 0) {
            sources.proxy->setStalled(false);
        } else if (stallFor == 0 && chance(0.05)) {
            sources.proxy->setStalled(true);
            stallFor = between(1, 3);
        }
        if (chance(0.02))
            sources.rtsp->kill(/*andRestart=*/true);

        const Kind kind = Kind(between(0, KindCount - 1));
        picture = false;
        error = false;
        watchdog.progress(n, kKindNames[kind]);
        ++counts[kind].plays;
        if (!player->play(sources.request(kind)))
            ++counts[kind].refused;

        // A while of playing, with seeks and pauses at random moments.
        const int actions = between(0, 3);
        for (int a = 0; a < actions; ++a) {
            watchdog.progress(n, "playing");
            waitFor([] { return false; }, std::chrono::milliseconds(between(50, 900)));
            watchdog.progress(n, "action");
            switch (between(0, 3)) {
            case 0:
                player->setPosition(std::uniform_real_distribution<double>(0, kClipSeconds)(random));
                break;
            case 1:
                player->pause();
                break;
            case 2:
                player->resume();
                break;
            default:
                break;
            }
        }
        watchdog.progress(n, "playing");
        waitFor([] { return false; }, std::chrono::milliseconds(between(0, 600)));
        counts[kind].pictures += picture ? 1 : 0;
        counts[kind].errors += error ? 1 : 0;

        watchdog.progress(n, "stop");
        QElapsedTimer clock;
        clock.start();
        player->stop();
        waitFor([&] { return player->state() == Idle; }, 5s);
        const qint64 stopMs = clock.elapsed();
        stops.push_back(stopMs);
        if (stopMs > kStopBoundMs || player->state() != Idle) {
            ++slowStops;
            std::fprintf(report, "switch %d (%s): stop took %lld ms, state %d\n", n, kKindNames[kind], stopMs,
                         int(player->state()));
        }
        // The servers share the process: figures are taken only while all of them are up and the proxy holds
        // no connection, so that what they hold does not count.
        watchdog.progress(n, "figures");
        if (nginxDownFor == 0 && stallFor == 0 &&
            waitFor([&] { return sources.proxy->connections() == 0; }, std::chrono::milliseconds(1000)))
            all.push_back(figures());
        if (n % 100 == 0) {
            std::fprintf(report, "%d switches\n", n);
            std::fflush(report);
        }
    }
    watchdog.progress(switches, "report");

    std::fprintf(report, "\nkind        plays refused pictures errors\n");
    for (int k = 0; k < KindCount; ++k)
        std::fprintf(report, "%-10s %6d %7d %8d %6d\n", kKindNames[k], counts[k].plays, counts[k].refused,
                     counts[k].pictures, counts[k].errors);
    std::sort(stops.begin(), stops.end());
    std::fprintf(report, "\nstop to Idle: median %lld ms, slowest %lld ms, %d over %d ms\n", stops[stops.size() / 2],
                 stops.back(), slowStops, kStopBoundMs);
    std::fprintf(report, "figures taken after %zu of %d switches\n", all.size(), switches);
    if (all.empty())
        all.push_back(figures());
    const std::size_t hundred = std::min<std::size_t>(100, all.size());
    printFigures("first hundred", all, 0, hundred);
    printFigures("last hundred", all, all.size() - hundred, all.size());

    // Flat: the fewest threads and descriptors of the last hundred are within what the first hundred held, and the
    // least memory little above it. A leak raises that floor; a descriptor still being closed as the figure is
    // taken only a peak. A short run has no steady state to compare.
    bool flat = true;
    if (all.size() >= 2 * hundred && hundred == 100) {
        const auto range = [&](std::size_t from, auto field) {
            long low = field(all[from]), high = low;
            for (std::size_t i = from; i < from + hundred; ++i) {
                low = std::min(low, long(field(all[i])));
                high = std::max(high, long(field(all[i])));
            }
            return std::make_pair(low, high);
        };
        const std::size_t last = all.size() - hundred;
        const auto threads = [](const Figures& f) { return long(f.threads); };
        const auto descriptors = [](const Figures& f) { return long(f.descriptors); };
        const auto rss = [](const Figures& f) { return f.rssKb; };
        flat = range(last, threads).first <= range(0, threads).second &&
               range(last, descriptors).first <= range(0, descriptors).second &&
               range(last, rss).first <= range(0, rss).second + 16 * 1024;
    }
    if (!flat) {
        // What the fullest of the last hundred holds beyond the first figure (a descriptor replaced by another of
        // the same kind, a server's after its restart, shows here too).
        const auto fullest =
            std::max_element(all.end() - std::ptrdiff_t(hundred), all.end(),
                             [](const Figures& a, const Figures& b) { return a.descriptors < b.descriptors; });
        QStringList extra = fullest->openFiles;
        for (const QString& file : all.front().openFiles)
            extra.removeOne(file);
        std::fprintf(report, "descriptors beyond the first figure's: %s\n",
                     qPrintable(extra.join(QStringLiteral(", "))));
    }
    player->stop();
    Kestrel::cleanup();
    const bool passed = slowStops == 0 && flat;
    std::fprintf(report, "%s\n", passed ? "soak passed" : flat ? "soak FAILED: slow stops" : "soak FAILED: growth");
    return passed ? 0 : 1;
}
