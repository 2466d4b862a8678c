/*
 * Turns PES packets of private stream 1 into subtitle packets: the header checks locate the
 * payload, the PTS becomes milliseconds, and the payload is copied into an FFmpeg packet held by a
 * shared pointer, so the result outlives the caller's buffer.
 */
#include "injectors/subtitlepacket.h"

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace Kestrel {

namespace {

constexpr int kPesHeaderMinimum = 9;
constexpr std::uint8_t kPrivateStream1 = 0xBD;
constexpr int kDvbSubtitlePrefix = 2;
constexpr qint64 kPtsTicksPerMs = 90;

} // namespace

QSharedPointer<AVPacket> sharedAVPacket(AVPacket* packet) {
    if (!packet)
        return {};
    return QSharedPointer<AVPacket>(packet, [](AVPacket* p) { av_packet_free(&p); });
}

QSharedPointer<AVPacket> makeSubtitleAVPacket(const std::uint8_t* data, int size) {
    AVPacket* av = av_packet_alloc();
    // av_packet_free accepts a pointer to null, so one branch serves each failure here.
    if (!av || size < 0 || av_new_packet(av, size) < 0) {
        av_packet_free(&av);
        return {};
    }
    if (size > 0)
        std::memcpy(av->data, data, std::size_t(size));
    return sharedAVPacket(av);
}

bool subtitlePacketFromPes(const std::uint8_t* data, int size, bool dvb, quint32 durationMs, SubtitlePacket* packet) {
    if (!data || size < kPesHeaderMinimum || data[0] != 0 || data[1] != 0 || data[2] != 1 || data[3] != kPrivateStream1)
        return false;
    const int declared = data[4] << 8 | data[5];
    const int end = declared == 0 ? size : declared + 6; // 0: the packet runs to the end of the block
    if (end > size)
        return false;
    // Byte 8 counts the optional header bytes: with 5 for a PTS the payload starts at 14, or at 16
    // for DVB.
    int payload = kPesHeaderMinimum + data[8];
    if (dvb)
        payload += kDvbSubtitlePrefix;
    // Equality passes and yields an empty packet.
    if (payload > end)
        return false;
    qint64 pts = 0;
    if ((data[7] & 0x80) && kPesHeaderMinimum + 5 <= end) {
        // Marker bits are dropped: bytes 21 00 05 BF 21 (hex) give 65536 + 24448 + 16 = 90000
        // ticks, so 1000 ms.
        pts = qint64(data[9] & 0x0E) << 29 | qint64(data[10]) << 22 | qint64(data[11] >> 1) << 15 |
              qint64(data[12]) << 7 | qint64(data[13] >> 1);
    }
    QSharedPointer<AVPacket> av = makeSubtitleAVPacket(data + payload, end - payload);
    if (!av)
        return false;
    av->pts = pts / kPtsTicksPerMs;
    packet->packet = av;
    packet->time = quint32(pts / kPtsTicksPerMs);
    packet->duration = durationMs;
    packet->keep = false;
    return true;
}

} // namespace Kestrel
