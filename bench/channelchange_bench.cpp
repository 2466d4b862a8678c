// Channel change on a multicast group: an 8 Mbit/s H.264 channel loops on 239.1.1.1:5000 inside a private network,
// and the player starts on it again and again. Each change is measured from the first key frame sent after a PAT and
// a PMT that followed the play request, to `firstPictureDisplayed`. Then the whole launch, process start to first
// picture, of kestrel-play against mpv and GStreamer on the same channel.
// `build/bin/kestrel_channelchange_bench [changes]` (30 by default).
#include "multicastsocket.h"
#include "privatebench.h"
#include "standinboard.h"
#include "support/board.h"
#include "support/media.h"

#include <kestrel/kestrel.h>
#include <kestrel/player.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

using namespace Kestrel;

namespace {

constexpr int kDatagram = 7 * 188;
constexpr long kBitsPerSecond = 8L * 1000 * 1000;
constexpr quint16 kPort = 5000;
constexpr std::size_t kHistory = 1 << 16; // datagrams whose send time is kept: 86 s at 8 Mbit/s

qint64 nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

/// What each datagram of one lap of the file carries.
struct Lap {
    QByteArray bytes;
    std::vector<bool> pat, pmt, key;
    /// For a datagram where a key frame starts, how many datagrams on the next picture starts: only then is the key
    /// frame known to be whole.
    std::vector<int> keyLength;
};

Lap describe(const QString& path) {
    Lap lap;
    lap.bytes = TestSupport::readFile(path);
    lap.bytes.truncate(lap.bytes.size() / kDatagram * kDatagram);
    const int datagrams = lap.bytes.size() / kDatagram;
    lap.pat.assign(datagrams, false);
    lap.pmt.assign(datagrams, false);
    lap.key.assign(datagrams, false);
    lap.keyLength.assign(datagrams, 0);
    const auto* p = reinterpret_cast<const unsigned char*>(lap.bytes.constData());
    for (int at = 0; at + 188 <= lap.bytes.size(); at += 188) {
        const int pid = (p[at + 1] & 0x1F) << 8 | p[at + 2];
        lap.pat[at / kDatagram] = lap.pat[at / kDatagram] || pid == 0;
        lap.pmt[at / kDatagram] = lap.pmt[at / kDatagram] || pid == 0x1000; // the muxer's PMT PID
    }
    // Key frames where the container says they start.
    const QByteArray listing = TestSupport::runTool("ffprobe", {"-v", "error", "-select_streams", "v", "-show_entries",
                                                                "packet=pos,flags", "-of", "csv=p=0", path});
    qint64 keyAt = -1;
    for (const QByteArray& line : listing.split('\n')) {
        const QList<QByteArray> fields = line.split(',');
        if (fields.size() < 2)
            continue;
        const qint64 pos = fields.at(0).toLongLong();
        if (pos < 0 || pos / kDatagram >= datagrams)
            continue;
        if (keyAt >= 0)
            lap.keyLength[std::size_t(keyAt)] = int(pos / kDatagram - keyAt);
        keyAt = -1;
        if (fields.at(1).startsWith('K')) {
            keyAt = pos / kDatagram;
            lap.key[std::size_t(keyAt)] = true;
        }
    }
    return lap;
}

/// Loops the lap onto the group at the channel's rate and keeps each datagram's send time.
class Sender {
public:
    explicit Sender(const Lap& lap)
        : m_lap(lap)
        , m_times(kHistory, 0) {
        m_fd = Bench::openMulticastSender("239.1.1.1", kPort, &m_to);
        m_thread = std::thread([this] { run(); });
    }
    ~Sender() {
        m_stop = true;
        m_thread.join();
        ::close(m_fd);
    }
    /// Datagrams sent so far.
    qint64 sent() const { return m_sent.load(); }
    qint64 timeOf(qint64 n) const { return m_times[std::size_t(n) % kHistory]; }
    /// From datagram `n` on, the first datagram of the first key frame that follows a PAT and a PMT; -1 when none yet.
    qint64 keyFrameAfter(qint64 n) const {
        const qint64 datagrams = qint64(m_lap.pat.size());
        int stage = 0;
        for (; n < sent(); ++n) {
            const std::size_t i = std::size_t(n % datagrams);
            if (stage == 0 && m_lap.pat[i])
                stage = 1;
            if (stage == 1 && m_lap.pmt[i])
                stage = 2;
            if (stage == 2 && m_lap.key[i])
                return n;
        }
        return -1;
    }
    /// The send time of the datagram on which the next picture starts after the key frame at `n`; 0 when not yet.
    qint64 keyFrameWholeAt(qint64 n) const {
        const qint64 next = n + m_lap.keyLength[std::size_t(n % qint64(m_lap.pat.size()))];
        return next < sent() ? timeOf(next) : 0;
    }
    /// The first datagram sent at or after `time`.
    qint64 firstSentAfter(qint64 time) const {
        qint64 n = std::max<qint64>(0, sent() - qint64(kHistory) + 1);
        while (n < sent() && timeOf(n) < time)
            ++n;
        return n;
    }

private:
    void run() {
        const qint64 datagrams = qint64(m_lap.pat.size());
        const double perDatagramNs = kDatagram * 8 * 1e9 / double(kBitsPerSecond);
        const qint64 start = nowNs();
        for (qint64 n = 0; !m_stop; ++n) {
            const qint64 due = start + qint64(double(n) * perDatagramNs);
            while (nowNs() < due)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            m_times[std::size_t(n) % kHistory] = nowNs();
            sendto(m_fd, m_lap.bytes.constData() + (n % datagrams) * kDatagram, kDatagram, 0,
                   reinterpret_cast<const sockaddr*>(&m_to), sizeof m_to);
            m_sent.store(n + 1);
        }
    }

    const Lap& m_lap;
    std::vector<qint64> m_times;
    std::atomic<qint64> m_sent{0};
    std::atomic<bool> m_stop{false};
    int m_fd = -1;
    sockaddr_in m_to{};
    std::thread m_thread;
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

void report(const char* what, const std::vector<double>& ms) {
    if (ms.empty()) {
        std::printf("%-34s no picture\n", what);
        return;
    }
    std::printf("%-34s median %6.1f ms, min %6.1f, max %6.1f (%zu runs)\n", what, median(ms),
                *std::min_element(ms.begin(), ms.end()), *std::max_element(ms.begin(), ms.end()), ms.size());
}

/// Process start to exit of a player told to stop after its first picture; with `timedBoard`, under that board, its
/// programs timed, the milliseconds they took in `toolMs`.
std::vector<double> launches(const QString& program, const QStringList& arguments, int runs,
                             TestSupport::BoardRoot* timedBoard = nullptr, std::vector<double>* toolMs = nullptr) {
    std::vector<double> ms;
    if (QStandardPaths::findExecutable(program).isEmpty() && !QFile::exists(program))
        return ms;
    for (int run = 0; run < runs; ++run) {
        QElapsedTimer clock;
        clock.start();
        if (timedBoard) {
            timedBoard->restore();
            if (!Bench::timeTools(*timedBoard))
                return ms;
        }
        QProcess process;
        // A board of the player's own: its exit takes its board down.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("KESTREL_BOARD_ROOT"));
        if (timedBoard)
            environment.insert(QStringLiteral("KESTREL_BOARD_ROOT"), timedBoard->path());
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.setStandardOutputFile(QProcess::nullDevice());
        process.start(program, arguments);
        if (!process.waitForFinished(10000)) {
            process.kill();
            process.waitForFinished();
            continue;
        }
        if (process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0) {
            ms.push_back(double(clock.nsecsElapsed()) / 1e6);
            if (toolMs)
                toolMs->push_back(Bench::toolTime(*timedBoard).second);
        }
    }
    return ms;
}

} // namespace

int main(int argc, char** argv) {
    if (!Bench::enterQuietPrivateNetwork())
        return 1;
    TestSupport::BoardRoot board;
    QCoreApplication app(argc, argv);
    const int changes = argc > 1 ? std::max(5, std::atoi(argv[1])) : 30;

    // 20 s at 8 Mbit/s, a key frame every second, muxed at a constant rate.
    const QString path = TestSupport::makeMedia(
        "channelchange-8M.ts", {"-f",       "lavfi",   "-i",       "testsrc2=size=1280x720:rate=25:duration=20",
                                "-f",       "lavfi",   "-i",       "sine=frequency=440:duration=20",
                                "-c:v",     "libx264", "-preset",  "veryfast",
                                "-b:v",     "7M",      "-maxrate", "7M",
                                "-bufsize", "3.5M",    "-g",       "25",
                                "-c:a",     "aac",     "-b:a",     "128k",
                                "-muxrate", "8M",      "-f",       "mpegts"});
    if (path.isEmpty())
        return 1;
    const Lap lap = describe(path);
    Sender sender(lap);
    const QUrl url(QStringLiteral("udp://239.1.1.1:%1").arg(kPort));

    if (!Kestrel::init(Gfx720))
        return 1;
    Player* player = Player::instance();
    std::atomic<qint64> pictureAt{0};
    QObject::connect(
        player, &Player::firstPictureDisplayed, player, [&] { pictureAt = nowNs(); }, Qt::DirectConnection);
    std::vector<double> keyToPicture, wholeKeyToPicture, requestToPicture;
    for (int change = 0; change < changes; ++change) {
        pictureAt = 0;
        const qint64 requested = nowNs();
        PlayerTypes::PlayArgs args;
        args.url = url;
        player->play(args);
        QElapsedTimer clock;
        clock.start();
        while (pictureAt.load() == 0 && clock.elapsed() < 5000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (pictureAt.load() != 0) {
            const qint64 key = sender.keyFrameAfter(sender.firstSentAfter(requested));
            const qint64 sentAt = key >= 0 ? sender.timeOf(key) : 0;
            const qint64 wholeAt = key >= 0 ? sender.keyFrameWholeAt(key) : 0;
            if (sentAt != 0 && sentAt < pictureAt.load())
                keyToPicture.push_back(double(pictureAt.load() - sentAt) / 1e6);
            if (wholeAt != 0 && wholeAt < pictureAt.load())
                wholeKeyToPicture.push_back(double(pictureAt.load() - wholeAt) / 1e6);
            requestToPicture.push_back(double(pictureAt.load() - requested) / 1e6);
        }
        player->stop();
        // Land the next request anywhere in the group of pictures.
        const int pause = 100 + (change * 379) % 900;
        for (QElapsedTimer idle; !idle.isValid() || idle.elapsed() < pause;) {
            if (!idle.isValid())
                idle.start();
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
    }
    Player::destroyInstance();

    std::printf("8 Mbit/s H.264 channel, 1280x720, a key frame every second:\n");
    report("key frame sent -> first picture", keyToPicture);
    report("key frame whole -> first picture", wholeKeyToPicture);
    report("play request -> first picture", requestToPicture);
    const QString play = QCoreApplication::applicationDirPath() + QStringLiteral("/kestrel-play");
    const int runs = std::max(5, changes / 3);
    report("kestrel-play, launch -> 1 picture", launches(play, {"--frames", "1", url.toString()}, runs));
    {
        // What the stand-in board's programs took of it, from launches of their own (the timing adds to each run).
        TestSupport::BoardRoot timedBoard;
        std::vector<double> toolMs;
        launches(play, {"--frames", "1", url.toString()}, runs, &timedBoard, &toolMs);
        report("kestrel-play, stand-in board programs", toolMs);
    }
    report("mpv, launch -> 1 picture",
           launches("mpv",
                    {"--no-config", "--really-quiet", "--vo=null", "--ao=null", "--frames=1", "udp://239.1.1.1:5000"},
                    runs));
    report("GStreamer, launch -> 1 picture",
           launches("gst-launch-1.0",
                    {"-q", "udpsrc", "address=239.1.1.1", "port=5000", "!", "tsdemux", "!", "h264parse", "!",
                     "avdec_h264", "!", "fakesink", "num-buffers=1"},
                    runs));
    return 0;
}
