#pragma once

#include "kestrel/trackinfo.h"

#include <QMap>
#include <QSharedPointer>
#include <QString>

#include <cstdint>

struct AVPacket;

namespace Kestrel {

/// One subtitle cue kept undecoded for the subtitle decoder: when it starts and how long it lasts, in
/// milliseconds, and its bytes in an FFmpeg packet that owns them.
struct SubtitlePacket {
    quint32 startMs = 0;
    int durationMs = 0;
    QSharedPointer<AVPacket> packet;
    bool external = false; ///< read from a subtitle file, not from the media's own streams
};

/// The cues of a subtitle track by start time in milliseconds (one per millisecond: a later one replaces).
using SubtitlePackets = QMap<quint64, SubtitlePacket>;

/// Reads a whole local text subtitle file ("file:" only, subtitle formats only) into `packets` and describes its
/// stream in `track`. False, with a warning, when the file does not open, has no subtitle stream or holds bitmaps;
/// then `packets` and `track` are left as they were.
bool parseSubtitleFile(const QString& path, SubtitlePackets& packets, TrackInfo& track);

/// The cue of one PES packet of private stream 1 (as the media's subtitle streams are packetised): the payload,
/// less the two leading bytes of DVB subtitles, and the start from its PTS. A PES length of 0 means the rest of the
/// block. False for a block that is not such a packet or whose header overruns it.
bool subtitlePacketFromPes(const std::uint8_t* data, int size, bool dvb, int durationMs, SubtitlePacket* packet);

} // namespace Kestrel
