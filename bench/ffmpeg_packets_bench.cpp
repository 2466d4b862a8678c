// An MP4 file turned into PES packets as playback does (demultiplexing, the H.264 start-code filter, PES and codec
// headers), without decoding, against the container demultiplexer's own copy through the same filter
// ("ffmpeg -c copy -bsf:v h264_mp4toannexb -f null") in the same run. Prints the CPU seconds of each (the median of
// five runs), the same per second of media, and the context switches and page faults of the playback path and of
// ffmpeg.
//   build/bin/kestrel_ffmpeg_packets_bench [seconds, default 60] [an MP4 of that length to measure instead of a new
//   one]
#include "benchclip.h"
#include "cputime.h"
#include "ffmpeg/filter.h"
#include "ffmpeg/mediastream.h"
#include "ffmpeg/packetizer.h"
#include "injectors/injectorabstract.h"
#include "platform/nexusplatform.h"
#include "player/playerimpl.h"
#include "support/board.h"

#include <nexus_sim.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <memory>
#include <vector>

namespace {

using namespace Kestrel;
using Bench::childrenCpuSeconds;
using Bench::KernelCounts;
using Bench::processCpuSeconds;

constexpr int kRuns = 5;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

/// Every packet of the file through filter and packetizer; the bytes written.
long long packetize(const QString& path) {
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, QFile::encodeName(path).constData(), nullptr, nullptr) < 0)
        return -1;
    avformat_find_stream_info(format, nullptr);
    std::vector<std::unique_ptr<MediaStream>> streams;
    for (unsigned i = 0; i < format->nb_streams; ++i)
        streams.emplace_back(new MediaStream(format, format->streams[i]));
    std::vector<std::uint8_t> buffer(1 << 20);
    AVPacket* packet = av_packet_alloc();
    long long total = 0;
    while (av_read_frame(format, packet) >= 0) {
        MediaStream& stream = *streams[std::size_t(packet->stream_index)];
        if (!stream.filter() || stream.filter()->apply(packet) == 0) {
            const int length = stream.packetizer()->pack(buffer.data(), int(buffer.size()), packet);
            total += length > 0 ? length : 0;
        }
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    avformat_close_input(&format);
    return total;
}

} // namespace

/// The file through the whole playback path (FFmpeg injector, pipelines, playpumps) to its end, with the software
/// decoders consuming without decoding; false when the injector does not hand the whole file over. As no decoder
/// starts while they consume without decoding, the play then ends in Error after the player's wait for one: that
/// wait is a cost of the same size for any length of media.
bool playWithoutDecoding(const QString& path) {
    NexusSim_SetConsumeWithoutDecoding(true);
    NexusSim_SetPresentImmediately(true);
    PlayerImpl engine;
    bool ended = false;
    QEventLoop loop; // waits without spinning: the loop's own cost stays out of the figure
    QObject::connect(&engine, &PlayerImpl::event, &loop, [&](PlayerTypes::Event e, int) {
        ended = ended || e == PlayerTypes::Event_EndOfMedia || e == PlayerTypes::Event_Error;
        if (ended)
            loop.quit();
    });
    PlayerTypes::PlayArgs args;
    args.url = QUrl::fromLocalFile(path);
    if (!engine.play(args))
        return false;
    std::atomic<bool> handedOver{false}; // told on the injecting thread
    QObject::connect(engine.injector(), &InjectorAbstract::endOfMediaReached,
                     [&handedOver](unsigned int, bool reached) {
                         if (reached)
                             handedOver = true;
                     });
    QTimer::singleShot(120000, &loop, &QEventLoop::quit);
    loop.exec();
    engine.stop();
    return ended && handedOver;
}

int main(int argc, char** argv) {
    TestSupport::BoardRoot board;
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    QTemporaryDir dir;
    // A clip named second is measured as it is: made once, it can be measured again and again (or profiled alone).
    const bool given = argc > 2 && QFile::exists(QString::fromLocal8Bit(argv[2]));
    const QString clip = given ? QString::fromLocal8Bit(argv[2]) : dir.filePath("bench.mp4");
    if (!given && !Bench::makeClip(clip, seconds)) {
        std::fprintf(stderr, "ffmpeg could not make the clip\n");
        return 1;
    }

    // Each figure is the median of a few runs: a tenth of a second of CPU is all a run takes, and one run's figure
    // is as much the machine's as the code's.
    std::vector<double> owns, copies, plays;
    long long bytes = 0;
    for (int run = 0; run < kRuns; ++run) {
        const double ownStart = processCpuSeconds();
        bytes = packetize(clip);
        owns.push_back(processCpuSeconds() - ownStart);
    }

    KernelCounts copyCounts;
    for (int run = 0; run < kRuns; ++run) {
        const double copyStart = childrenCpuSeconds();
        const KernelCounts copyCountsStart = KernelCounts::of(RUSAGE_CHILDREN);
        QProcess::execute("ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostdin", "-i", clip, "-c", "copy",
                                     "-bsf:v", "h264_mp4toannexb", "-f", "null", "-"});
        copies.push_back(childrenCpuSeconds() - copyStart);
        copyCounts = KernelCounts::of(RUSAGE_CHILDREN) - copyCountsStart;
    }

    if (!NexusPlatform::instance()->init(Gfx720))
        return 1;
    bool played = true;
    double playWall = 0.0;
    KernelCounts playCounts;
    for (int run = 0; run < kRuns; ++run) {
        const double playStart = processCpuSeconds();
        QElapsedTimer playClock;
        playClock.start();
        const KernelCounts playCountsStart = KernelCounts::of(RUSAGE_SELF);
        played = playWithoutDecoding(clip) && played;
        plays.push_back(processCpuSeconds() - playStart);
        playWall = playClock.nsecsElapsed() / 1e9;
        playCounts = KernelCounts::of(RUSAGE_SELF) - playCountsStart;
    }
    const double own = median(owns);
    const double copy = median(copies);
    const double play = median(plays);

    std::printf("%d s of 720p H.264 and AAC from MP4: %lld PES bytes; medians of %d runs\n", seconds, bytes, kRuns);
    std::printf("  PES packets:                       %.3f s CPU\n", own);
    std::printf(
        "  whole playback path, not decoded:  %.3f s CPU%s (the software playpumps' own work included) in %.2f s; "
        "%ld context switches, %ld page faults\n",
        play, played ? "" : ", did not end", playWall, playCounts.switches, playCounts.faults);
    std::printf("  ffmpeg -c copy -bsf:v h264_mp4toannexb: %.3f s CPU; %ld context switches, %ld page faults\n", copy,
                copyCounts.switches, copyCounts.faults);
    std::printf("  per second of media: playback path %.2f ms CPU, ffmpeg -c copy %.2f ms CPU\n",
                play * 1000.0 / seconds, copy * 1000.0 / seconds);
    return 0;
}
