// Feeds arbitrary bytes to the RTSP connection reader in two pieces, with a receiver for interleaved media.
#include "rtsp/rtspbinarydatadelegate.h"
#include "rtsp/rtspclient.h"

#include <QBuffer>

#include <cstddef>
#include <cstdint>

namespace {

class Receiver : public RTSPBinaryDataDelegate {
public:
    // Adds up what the read really returned, which may be less than count when the device holds
    // fewer bytes.
    bool processRtspBinaryData(QIODevice* device, int count) override {
        if (count < 0)
            __builtin_trap();
        received += device->read(count).size();
        return true;
    }
    // Traps on a chunk length that is not a multiple of 188; a length of 0 passes.
    bool onStartChunkRead(int length) override { return length % 188 == 0 ? true : (__builtin_trap(), false); }

    qint64 received = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<int>(size));
    // The split may fall anywhere from 0 to the full size: three bytes starting with 7 give 7 % 4
    // = 3, so the second piece is empty.
    const int half = bytes.isEmpty() ? 0 : static_cast<unsigned char>(bytes.at(0)) % (bytes.size() + 1);
    QBuffer input;
    input.open(QIODevice::ReadOnly);
    Receiver receiver;
    Kestrel::RtspClient client;
    client.setBinaryDelegate(&receiver);
    client.debug_setInputDevice(&input);
    input.buffer().append(bytes.left(half));
    client.onSocketReadyRead();
    // Appending to the underlying array leaves the read position alone, so the client goes on
    // where it stopped.
    input.buffer().append(bytes.mid(half));
    client.onSocketReadyRead();
    if (receiver.received > bytes.size())
        __builtin_trap();
    return 0;
}
