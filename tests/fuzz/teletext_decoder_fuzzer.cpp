// Feeds arbitrary PES packets to the teletext decoder, through to drawn pages.
#include "teletext/decoder.h"
#include "teletext/teletextdevice.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

class Pages : public Kestrel::ITeletextCache {
public:
    void cachePage(unsigned char, unsigned char, unsigned long long, QSharedPointer<Kestrel::TeletextPage>) override {
        ++count;
    }
    long long lastPTS() const override { return -1; }
    int count = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Pages pages;
    Kestrel::PresentationDevice device(&pages);
    Decoder decoder(&device);
    decoder.setLanguage(size > 0 && (data[0] & 1) ? "rus" : "deu");
    decoder.enableSearchPage(size > 1 && (data[1] & 1));
    decoder.setPageNumber(1, 0x00);
    // The input is a run of packets, each after a byte giving its length (times 8, plus 1); each is handed over
    // in an exactly sized buffer.
    std::size_t at = 2;
    while (at + 1 < size) {
        const std::size_t length = std::min<std::size_t>(std::size_t(data[at]) * 8 + 1, size - at - 1);
        ++at;
        std::vector<unsigned char> packet(data + at, data + at + length);
        if (packet.size() > 3)
            packet[3] = 0xBD; // give most packets the right stream, so that the decoder looks further
        decoder.addPESPacket(packet.data(), packet.size());
        at += length;
    }
    return 0;
}
