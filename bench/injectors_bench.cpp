// Transport stream from a file to the decoder pipelines, without decoding, against the container demultiplexer's
// own copy of the same file ("ffmpeg -c copy -f null") in the same run; with the allocations made per packet.
#include "allocationcount.h"
#include "benchclip.h"
#include "cputime.h"
#include "injectors/injectortsfile.h"
#include "platform/decoderpipeline.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <new>
#include <thread>

namespace {

using namespace Kestrel;
using Bench::childrenCpuSeconds;
using Bench::processCpuSeconds;

/// A decoder input that takes everything at once, as a decoder that never falls behind.
class DiscardingPipeline : public AbstractDecoderPipeline {
public:
    using AbstractDecoderPipeline::AbstractDecoderPipeline;
    void resetBuffer() override {}
    void flush() override {}
    // Reporting the full count tells the caller that the whole batch was taken, so no block is
    // left over to offer again; the data is never read and the abort flag is ignored.
    int injectDataBlocks(BinaryBlock*, int count, int, bool*) override { return count; }
    // The answers stay fixed at empty and not full whatever was injected, so buffer levels give no
    // cause to hold data back.
    bool isBufferEmpty(int) const override { return true; }
    bool isBufferFull(int) const override { return false; }
    int bufferUsage() const override { return 0; }
    void lock() const override {}
    void unlock() const override {}
};

// The clip is made on the first call and reused after that; the static directory keeps the file
// until the process exits.
const QString& clip() {
    static QTemporaryDir dir;
    static const QString path = [] {
        const QString file = dir.filePath("bench.ts");
        Bench::makeClip(file, 20, {"-f", "mpegts"});
        return file;
    }();
    return path;
}

/// The file through the transport stream injector into discarding pipelines, on the injecting thread.
void injectTransportStream(benchmark::State& state) {
    InjectorSoftware::setPipelineFactory(
        [](InjectorSoftware* owner,
           AbstractDecoderPipeline::DecoderPipelineType type) -> std::unique_ptr<AbstractDecoderPipeline> {
            return std::make_unique<DiscardingPipeline>(owner, type);
        });
    const QString path = clip();
    // A transport packet is 188 bytes, so a file of 1,880,000 bytes counts as 10,000 packets.
    const qint64 packets = QFileInfo(path).size() / 188;
    double ours = 0.0;
    long allocations = 0;
    for (auto _ : state) {
        InjectorTsFile injector(nullptr, InjectorTsFile::kDefaultBlockSize);
        // Atomic because the lambdas, connected without a receiver object, run on whichever thread
        // emits the signal while this one polls; no event loop is needed.
        std::atomic<bool> found{false};
        std::atomic<bool> ended{false};
        QObject::connect(&injector, &InjectorAbstract::aboutToStart, [&] { found = true; });
        QObject::connect(&injector, &InjectorAbstract::endOfMediaReached, [&] { ended = true; });
        const double cpuBefore = processCpuSeconds();
        const long allocationsBefore = allocationCount();
        injector.start(QUrl::fromLocalFile(path), 0.0, 0xFFFF, 0xFFFF);
        while (!found)
            std::this_thread::yield();
        injector.decodersReady();
        // Sleeping between checks keeps this thread's waiting out of the process CPU time being
        // measured.
        while (!ended)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        // Both totals are taken before stop(), so shutting the injector down is not counted.
        allocations += allocationCount() - allocationsBefore;
        ours += processCpuSeconds() - cpuBefore;
        injector.stop();
    }
    // The copy runs as often as the loop above did, so the two CPU totals compare directly: 0.3 s
    // against 0.6 s gives a share of 0.5. QProcess::execute waits for each child to finish, which
    // puts its time in the children's total before that is read.
    const double childrenBefore = childrenCpuSeconds();
    for (int i = 0; i < int(state.iterations()); ++i)
        QProcess::execute("ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostdin", "-i", path, "-map", "0", "-c",
                                     "copy", "-f", "null", "-"});
    const double theirs = childrenCpuSeconds() - childrenBefore;
    state.counters["cpu_share_of_copy"] = theirs > 0 ? ours / theirs : 0.0;
    state.counters["allocations_per_packet"] = double(allocations) / double(packets * state.iterations());
    state.SetBytesProcessed(state.iterations() * QFileInfo(path).size());
}
// The fixed count also sets the number of ffmpeg runs, three of each.
BENCHMARK(injectTransportStream)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
