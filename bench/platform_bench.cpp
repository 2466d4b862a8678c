// The decoder pipeline's copy into the playpump ring against plain memcpy, with the allocations it makes per call.
#include "allocationcount.h"
#include "platform/nexusdecoderpipeline.h"

#include <nexus_sim.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace {

constexpr std::size_t kFifo = 4 << 20;
constexpr std::size_t kBlock = 1316; // seven transport packets, as the network injectors hand them over
constexpr int kBlocksPerCall = 48;

} // namespace

namespace {

// Blocks into a playpump that nothing drains; the ring is emptied (untimed) when it fills.
void injectDataBlocks(benchmark::State& state) {
    NEXUS_Platform_Init(nullptr);
    NEXUS_PlaypumpOpenSettings open;
    NEXUS_Playpump_GetDefaultOpenSettings(&open);
    open.fifoSize = kFifo;
    NEXUS_PlaypumpHandle playpump = NEXUS_Playpump_Open(0, &open);
    Kestrel::PlatformDecoderPipeline pipeline(nullptr, Kestrel::AbstractDecoderPipeline::Video);
    pipeline.setPlaypump(playpump);
    std::vector<unsigned char> data(kBlock * kBlocksPerCall, 0x47);
    std::vector<Kestrel::BinaryBlock> blocks(kBlocksPerCall);
    bool abort = false;
    std::size_t used = 0;
    long allocations = 0;
    for (auto _ : state) {
        if (used + data.size() > kFifo) {
            state.PauseTiming();
            NEXUS_Playpump_Flush(playpump);
            used = 0;
            state.ResumeTiming();
        }
        for (int i = 0; i < kBlocksPerCall; ++i)
            blocks[std::size_t(i)] = {data.data() + std::size_t(i) * kBlock, quint32(kBlock)};
        const long before = allocationCount();
        benchmark::DoNotOptimize(pipeline.injectDataBlocks(blocks.data(), kBlocksPerCall, 1000, &abort));
        allocations += allocationCount() - before;
        used += data.size();
    }
    state.SetBytesProcessed(state.iterations() * long(data.size()));
    state.counters["allocs/call"] = benchmark::Counter(double(allocations) / double(state.iterations()));
    pipeline.setPlaypump(nullptr);
    NEXUS_Playpump_Close(playpump);
    NEXUS_Platform_Uninit();
}
BENCHMARK(injectDataBlocks);

// The same bytes copied block by block into one flat buffer: the floor.
void memcpyBlocks(benchmark::State& state) {
    std::vector<unsigned char> data(kBlock * kBlocksPerCall, 0x47), ring(kFifo);
    std::size_t used = 0;
    for (auto _ : state) {
        if (used + data.size() > kFifo)
            used = 0;
        for (int i = 0; i < kBlocksPerCall; ++i)
            std::memcpy(ring.data() + used + std::size_t(i) * kBlock, data.data() + std::size_t(i) * kBlock, kBlock);
        used += data.size();
        benchmark::DoNotOptimize(ring.data());
    }
    state.SetBytesProcessed(state.iterations() * long(data.size()));
}
BENCHMARK(memcpyBlocks);

} // namespace
