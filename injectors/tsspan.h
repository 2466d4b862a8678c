#pragma once

#include "injectors/ts/pesheader.h"
#include "injectors/ts/tspacket.h"

#include <QByteArray>
#include <QList>

#include <cstdint>
#include <vector>

class QFile;

namespace Kestrel {

/// What the time stamps of a transport-stream file tell of its time line, read from its head and tail (and, where
/// its clock jumps, from windows spread over it): the file player's duration and start points, and the end of a
/// recording beyond its index, come from here.

/// The stream whose time a file's positions follow, in the programme that a play of it chooses: the first whose
/// pictures come, or without one the first whose sound comes.
struct TimedStream {
    int pid = -1;    ///< the stream's PID; -1 when no programme map was found: the first picture stream's stamps
    int pcrPid = -1; ///< where its programme's clock references come; -1 for none known
    bool video = false;
    QList<int> programPids; ///< the programme's picture and sound PIDs; empty: every PID counts
    /// In a stream of several programmes, the one chosen, which a play of the file is held to; 0 otherwise.
    quint16 programNumber = 0;
};

/// The stream that positions follow in `bytes` (a file's head).
TimedStream timedStreamIn(const QByteArray& bytes);

/// What a play from the head `bytes` chooses of several programmes, as far as the head tells.
struct ProgramChoice {
    /// The head tells: its PAT lists one programme (nothing to choose), or a programme's pictures came.
    bool decided = false;
    quint16 programNumber = 0; ///< the programme whose pictures came first; 0 when there is nothing to choose
};
ProgramChoice programChoiceIn(const QByteArray& bytes);

/// The time stamps that bound a file's duration, found in its head or its tail; -1 for none.
struct TimestampBounds {
    qint64 first = -1;      ///< the first PES time stamp
    qint64 firstVideo = -1; ///< the first of a video PES
    qint64 latest = -1;     ///< the latest of all, on the wrapping clock (not the last in the file's order)
};

/// The first and last time stamps of `bytes` (a file's head or tail), of the PIDs of `pids` (all when empty).
TimestampBounds timestampsIn(const QByteArray& bytes, const QList<int>& pids = {});

/// The first and the last clock reference in `bytes`, in 90 kHz ticks, of `pid` (any when -1); -1 for none.
struct ClockReferences {
    qint64 first = -1;
    qint64 last = -1;
};
ClockReferences clockReferencesIn(const QByteArray& bytes, int pid = -1);

/// Where the media in `bytes` (a file's tail) ends: the latest end of a stream's frames, on the wrapping clock, each
/// stream's end being its latest time stamp and the time that packet plays. A picture lasts the least step between
/// the stream's stamps; a sound packet, whose stamp is that of the first of its frames, as long as its bytes last at
/// the rate of the stream's packets before it. -1 for no stamp. With `near` (a clock reference, 90 kHz), only the
/// stamps on its clock count: those within two seconds of it; with `pids`, only those streams'.
qint64 latestEnd(const QByteArray& bytes, qint64 near = -1, const QList<int>& pids = {});

/// Where a file's clock starts again after a jump: the offset of the first packet stamped on the new clock, its
/// stamp, and the ticks played from the file's start before it.
struct ClockSegment {
    qint64 at = 0;
    qint64 firstPts = -1;
    qint64 playedBefore = 0;
};

/// A transport-stream file's time line.
struct FileTimeline {
    double duration = 0.0; ///< seconds played, each jump of the clock left out; 0 when the stamps do not tell
    qint64 first = -1;     ///< the first time stamp of the programme played, -1 for none
    qint64 origin = -1;    ///< where positions count from: the first picture's stamp, or the first sound's
    std::vector<ClockSegment> segments; ///< where the clock starts again within the file, in the file's order
    TimedStream stream;
};

/// Reads the time line of `file` (open for reading); its read position goes back to the start.
FileTimeline timelineOf(QFile& file);

/// For a recording whose index counts from its first clock reference to its last: how much longer, in seconds, it
/// plays from its first picture (its first sound without pictures) to the end of its last frame; 0 when its stamps
/// do not tell, at most a second.
double playedBeyondClockReferences(QFile& file);

/// Calls `take(packet, header, offset)` for each packet in `bytes` whose header parses, in the file's order, with
/// its offset in `bytes`.
template <typename Take>
void forEachPacket(const QByteArray& bytes, Take take) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.constData());
    const std::uint8_t* end = data + bytes.size();
    for (const std::uint8_t* p = Ts::ts_find_next_packet(data, end); p + Ts::kPacketSize <= end;
         p = Ts::ts_find_next_packet(p + Ts::kPacketSize, end)) {
        Ts::PacketHeader header;
        if (Ts::parsePacketHeader(p, header))
            take(p, header, qint64(p - data));
    }
}

/// Whether the packet `p` with `header` starts a PES that carries a time stamp; its header goes to `pes`.
inline bool startsStampedPes(const std::uint8_t* p, const Ts::PacketHeader& header, Ts::PesHeader& pes) {
    return header.payloadUnitStart && header.hasPayload &&
           Ts::parsePesHeader(p + header.payloadOffset, header.payloadSize(), pes) && pes.pts >= 0;
}

/// Calls `take(pid, pes, offset)` for each PES start in `bytes` that carries a time stamp, in the file's order, with
/// the offset of its packet in `bytes`.
template <typename Take>
void forEachStampedPes(const QByteArray& bytes, Take take) {
    forEachPacket(bytes, [&](const std::uint8_t* p, const Ts::PacketHeader& header, qint64 offset) {
        Ts::PesHeader pes;
        if (startsStampedPes(p, header, pes))
            take(int(header.pid), pes, offset);
    });
}

} // namespace Kestrel
