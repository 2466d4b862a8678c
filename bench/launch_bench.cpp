// The whole launch of kestrel-play, process start to its first picture, for a local TS file, TS over HTTP, HLS and
// DASH from nginx, against `ffmpeg -frames:v 1` and GStreamer on the same URL; and the launch cut into its phases
// from the library's own log, once with the stand-in board and once with a board of no files or tools, so that what
// the stand-in's shell programs cost is set apart (a box's own tools are no shell scripts on a PC).

#include "benchclip.h"
#include "hls/nginxserver.h"
#include "standinboard.h"
#include "support/board.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace Kestrel;

namespace {

// The phases of a launch, each ending at a line of the log; the last ends when the player, told to stop after its
// first picture, has exited, as the peers are measured.
struct Phase {
    const char* name;
    const char* endsAt; // a pattern of the log line that ends it; null for the first picture
};
const Phase kPhases[] = {
    {"process and library start", "core/info : creating core instance"},
    {"Kestrel::init", "PlayerImpl::play\\("},
    {"the probe", "player state Idle -> Starting"},
    {"first manifest and segment", "injector is about to start"},
    {"the decoders' start", "changing injector state: 1 -> 2"},
    {"the first picture and the exit", nullptr},
};
constexpr int kPhaseCount = int(sizeof kPhases / sizeof kPhases[0]);

double median(std::vector<double> values) {
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

/// Milliseconds since 1970 of a log line's "HH:MM:SS.mmm", taken as today's (the log's clock is the wall clock).
qint64 lineTime(const QString& line) {
    static const QRegularExpression stamp(QStringLiteral("^(\\d\\d):(\\d\\d):(\\d\\d)\\.(\\d\\d\\d) "));
    const QRegularExpressionMatch m = stamp.match(line);
    if (!m.hasMatch())
        return -1;
    const QTime time(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt(), m.captured(4).toInt());
    return QDateTime(QDate::currentDate(), time).toMSecsSinceEpoch();
}

/// One launch of kestrel-play on `url` under `board` (empty: a board of its own, the stand-in's): the end of each
/// phase in ms after the process was started; empty when it showed no picture.
std::vector<double> launch(const QString& play, const QString& url, const QString& board) {
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("KESTREL_BOARD_ROOT"));
    if (!board.isEmpty())
        environment.insert(QStringLiteral("KESTREL_BOARD_ROOT"), board);
    environment.insert(QStringLiteral("VEX_LOG_LEVEL"), QStringLiteral("6")); // info: the lines the phases end at
    process.setProcessEnvironment(environment);
    const qint64 started = QDateTime::currentMSecsSinceEpoch();
    process.start(play, {"--frames", "1", url});
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished();
        return {};
    }
    const qint64 exited = QDateTime::currentMSecsSinceEpoch();
    // The log and the player's own lines may go to either stream.
    const QString output =
        QString::fromLocal8Bit(process.readAllStandardOutput() + '\n' + process.readAllStandardError());
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0 ||
        !output.contains(QLatin1String("first picture")))
        return {};
    const QStringList log = output.split('\n');
    std::vector<double> ends;
    for (const Phase& phase : kPhases) {
        qint64 at = exited;
        if (phase.endsAt) {
            const QRegularExpression pattern(QString::fromLatin1(phase.endsAt));
            const auto line =
                std::find_if(log.begin(), log.end(), [&](const QString& l) { return pattern.match(l).hasMatch(); });
            at = line == log.end() ? -1 : lineTime(*line);
        }
        ends.push_back(at < 0 ? -1 : double(at - started));
    }
    return ends;
}

/// Process start to exit of a peer told to stop after its first picture, in ms; -1 when it failed.
double peerLaunch(const QString& program, const QStringList& arguments) {
    if (QStandardPaths::findExecutable(program).isEmpty())
        return -1;
    QElapsedTimer clock;
    clock.start();
    QProcess process;
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start(program, arguments);
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished();
        return -1;
    }
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0 ? double(clock.nsecsElapsed()) / 1e6
                                                                                   : -1;
}

double peerMedian(const QString& program, const QStringList& arguments, int runs) {
    std::vector<double> ms;
    for (int run = 0; run < runs; ++run) {
        const double m = peerLaunch(program, arguments);
        if (m >= 0)
            ms.push_back(m);
    }
    return median(ms);
}

} // namespace

int main(int argc, char** argv) {
    TestSupport::BoardRoot testBoard; // for what this process itself touches; the players get boards of their own
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(3, std::atoi(argv[1])) : 9;
    QTemporaryDir media;
    const QStringList muxer = {"-b:v", "4M", "-g", "50"};
    if (!Bench::makeClip(media.filePath("clip.ts"), 10, muxer + QStringList{"-f", "mpegts"}) ||
        !Bench::makeClip(media.filePath("index.m3u8"), 10,
                         muxer + QStringList{"-f", "hls", "-hls_time", "4", "-hls_playlist_type", "vod"}) ||
        !Bench::makeClip(media.filePath("m.mpd"), 10, muxer + QStringList{"-f", "dash", "-seg_duration", "4"})) {
        std::fprintf(stderr, "ffmpeg could not make the clips\n");
        return 1;
    }
    TestSupport::Nginx nginx(media.path());
    if (!nginx.ready)
        return 1;
    TestSupport::BoardRoot timedBoard; // the stand-in again, its programs timed
    const QString play = QCoreApplication::applicationDirPath() + QStringLiteral("/kestrel-play");

    struct Source {
        const char* name;
        QString url;
    };
    const Source sources[] = {
        {"file", media.filePath("clip.ts")},
        {"http", nginx.url("clip.ts").toString()},
        {"hls", nginx.url("index.m3u8").toString()},
        {"dash", nginx.url("m.mpd").toString()},
    };
    std::printf("kestrel-play --frames 1 against ffmpeg -frames:v 1 and GStreamer, process start to exit after the "
                "first picture, median of %d (ms):\n",
                runs);
    for (const Source& source : sources) {
        std::vector<std::vector<double>> ends(kPhaseCount);
        std::vector<double> whole;
        for (int run = 0; run < runs; ++run) {
            const std::vector<double> e = launch(play, source.url, QString());
            if (e.empty())
                continue;
            for (int i = 0; i < kPhaseCount; ++i)
                ends[size_t(i)].push_back(e[size_t(i)]);
            whole.push_back(e.back());
        }
        std::printf("%s: launch %.0f; phases:", source.name, median(whole));
        double before = 0;
        for (int i = 0; i < kPhaseCount; ++i) {
            const double end = median(ends[size_t(i)]);
            std::printf(" %s %.0f%s", kPhases[i].name, end < 0 ? -1 : end - before, i + 1 < kPhaseCount ? "," : "\n");
            if (end >= 0)
                before = end;
        }
        // What of that the stand-in board's shell programs took, from launches of their own (the timing adds to
        // each run).
        std::vector<double> toolMs;
        int toolRuns = 0;
        for (int run = 0; run < runs; ++run) {
            timedBoard.restore();
            if (!Bench::timeTools(timedBoard) || launch(play, source.url, timedBoard.path()).empty())
                continue;
            const auto [count, ms] = Bench::toolTime(timedBoard);
            toolRuns = count;
            toolMs.push_back(ms);
        }
        const double tools = median(toolMs);
        std::printf("%s: stand-in board programs %d runs, %.0f ms; launch without them %.0f\n", source.name, toolRuns,
                    tools, tools < 0 ? -1 : median(whole) - tools);
        const double ffmpeg = peerMedian(QStringLiteral("ffmpeg"),
                                         {"-v", "error", "-i", source.url, "-frames:v", "1", "-f", "null", "-"}, runs);
        const QString uri = source.url.startsWith('/') ? QStringLiteral("file://") + source.url : source.url;
        const double gstreamer = peerMedian(
            QStringLiteral("gst-launch-1.0"),
            {"-q", "uridecodebin", "uri=" + uri, "caps=video/x-raw", "!", "fakesink", "num-buffers=1"}, runs);
        const double best = ffmpeg < 0 ? gstreamer : gstreamer < 0 ? ffmpeg : std::min(ffmpeg, gstreamer);
        std::printf("%s: ffmpeg %.0f, GStreamer %.0f, best peer %.0f\n", source.name, ffmpeg, gstreamer, best);
    }
    return 0;
}
