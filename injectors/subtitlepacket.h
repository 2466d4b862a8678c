#pragma once

#include <QMap>
#include <QSharedPointer>
#include <QtGlobal>

#include <cstdint>

struct AVPacket;

namespace Kestrel {

/// One subtitle packet kept undecoded for the subtitle decoder: when it starts and how long it lasts, in
/// milliseconds, and its bytes in an FFmpeg packet that owns them. Copies share the packet.
struct SubtitlePacket {
    quint32 time = 0;     ///< start; for a transport stream the PES time stamp in milliseconds
    quint32 duration = 0; ///< 0 when the stream does not say (transport streams)
    QSharedPointer<AVPacket> packet;
    bool keep = false; ///< from a subtitle file: stays in the store when fetched, so a jump back finds it again
};

/// The packets of one subtitle track by start time in milliseconds.
using SubtitlePackets = QMap<quint64, SubtitlePacket>;

/// Shares `packet`, which it then owns; null for null.
QSharedPointer<AVPacket> sharedAVPacket(AVPacket* packet);

/// An FFmpeg packet with a copy of `size` bytes, padded as the decoders want it; null when out of memory.
QSharedPointer<AVPacket> makeSubtitleAVPacket(const std::uint8_t* data, int size);

/// The packet of one PES packet of private stream 1 (as subtitle streams are carried): the payload, less the two
/// leading bytes of DVB subtitles, and the start from its PTS. A PES length of 0 means the rest of the block. False
/// for a block that is not such a packet or whose header overruns it.
bool subtitlePacketFromPes(const std::uint8_t* data, int size, bool dvb, quint32 durationMs, SubtitlePacket* packet);

} // namespace Kestrel
