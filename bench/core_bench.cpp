// The byte ring against plain memcpy, and the cost of a log record that its level filters out.
#include "core/circularbuffer.h"
#include "core/log.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr int kRingSize = 1 << 20;

// Writes a piece into the ring and reads it out again, wrapping freely: what a data path does per piece.
void ringThroughput(benchmark::State& state) {
    const int piece = int(state.range(0));
    Kestrel::CircularBuffer ring(kRingSize);
    std::vector<unsigned char> in(std::size_t(piece), 0x5a), out(static_cast<std::size_t>(piece));
    // An odd offset keeps the pieces crossing the end of the ring.
    ring.advanceHead(kRingSize / 2 + 7);
    ring.advanceTail(kRingSize / 2 + 7);
    for (auto _ : state) {
        ring.appendToHead(in.data(), piece);
        int available = 0;
        const unsigned char* tail = ring.tail(&available);
        std::memcpy(out.data(), tail, std::size_t(piece));
        ring.advanceTail(piece);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * piece);
}
BENCHMARK(ringThroughput)->Arg(1316)->Arg(65536)->Arg(262144);

// The same two copies between flat buffers: the floor the ring is measured against.
void memcpyThroughput(benchmark::State& state) {
    const int piece = int(state.range(0));
    std::vector<unsigned char> in(std::size_t(piece), 0x5a), out(static_cast<std::size_t>(piece));
    std::vector<unsigned char> middle(kRingSize, 0);
    std::size_t at = 0;
    for (auto _ : state) {
        if (at + std::size_t(piece) > middle.size())
            at = 0;
        std::memcpy(middle.data() + at, in.data(), std::size_t(piece));
        std::memcpy(out.data(), middle.data() + at, std::size_t(piece));
        at += std::size_t(piece);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * piece);
}
BENCHMARK(memcpyThroughput)->Arg(1316)->Arg(65536)->Arg(262144);

int g_formatted = 0;

struct Expensive {};
Kestrel::LogMessage operator<<(Kestrel::LogMessage message, Expensive) {
    ++g_formatted;
    message << QString(256, QLatin1Char('x'));
    return message;
}

// A record above its module's level: the macro tests the level first, so nothing is formatted.
void filteredLogRecord(benchmark::State& state) {
    g_formatted = 0;
    for (auto _ : state)
        KLOG(VerboseDebug, Player) << "packet" << 42 << Expensive{};
    state.counters["formatted"] = g_formatted;
    if (g_formatted != 0)
        state.SkipWithError("a filtered-out record was formatted");
}
BENCHMARK(filteredLogRecord);

} // namespace

int main(int argc, char** argv) {
    setenv("VEX_LOG_LEVEL", "6", 1); // read once, when the first record is made
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
