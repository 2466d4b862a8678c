// Feeds arbitrary bytes to the transport-stream demultiplexer in pieces chosen by the input itself.
#include "injectors/ts/streamtypes.h"
#include "injectors/ts/tsdemuxer.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

class Everything : public Kestrel::Ts::TsDemuxer::Handler {
public:
    void onPmt(const Kestrel::Ts::Pmt& pmt, std::uint16_t) override {
        for (const Kestrel::Ts::ElementaryStream& es : pmt.streams) {
            Kestrel::Ts::codecForStream(es);
            demuxer->setPidMode(es.pid, Kestrel::Ts::TsDemuxer::DeliverPesAndPackets);
        }
    }
    void onPes(const Kestrel::Ts::PesPacket& pes) override {
        // Touch every byte so that a bad length shows up under the address sanitizer.
        for (std::size_t i = 0; i < pes.size; ++i)
            sum += pes.data[i];
    }
    Kestrel::Ts::TsDemuxer* demuxer = nullptr;
    unsigned sum = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2)
        return 0;
    const std::size_t piece = 1 + (std::size_t(data[0]) << 8 | data[1]) % 4096;
    std::vector<std::uint8_t> bytes(data + 2, data + size);
    Everything handler;
    Kestrel::Ts::TsDemuxer demuxer(handler);
    handler.demuxer = &demuxer;
    demuxer.setMaxPesSize(64 * 1024);
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        const std::size_t n = std::min(piece, bytes.size() - at);
        demuxer.push(bytes.data() + at, n);
        if ((at / piece) % 97 == 96)
            demuxer.reset();
    }
    demuxer.flushPes();
    return 0;
}
