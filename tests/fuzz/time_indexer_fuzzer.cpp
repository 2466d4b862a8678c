// Feeds arbitrary bytes to a recording's time indexer in pieces (sized by the input's first byte) and checks that it
// takes whole packets only and that the stream time never runs backwards.
#include "recorder/recorderoutput.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace {

class Indexer : public Kestrel::RecorderAbstractFileOutput {
public:
    bool start() override { return true; }
    void stop() override {}
    bool writesTo(const QString&) const override { return false; }

protected:
    void* threadBody() override { return nullptr; }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::size_t piece = 1 + std::size_t(data[0]) * 8;
    Indexer indexer;
    double time = 0.0;
    for (std::size_t at = 1; at < size; at += piece) {
        const int n = int(std::min(piece, size - at));
        const int taken = indexer.index(data + at, n);
        if (taken < 0 || taken > n || taken % 188 != 0 || indexer.currentStreamTime() < time)
            __builtin_trap();
        time = indexer.currentStreamTime();
    }
    return 0;
}
