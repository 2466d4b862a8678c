#include "injectors/tsspan.h"

#include "core/log.h"
#include "core/timestamp33.h"
#include "injectors/clockjump.h"
#include "injectors/ts/tsdemuxer.h"
#include "injectors/tstracks.h"

#include <QFile>

#include <map>
#include <vector>

namespace Kestrel {

namespace {

/// A PES packet's length counts the bytes after its own field, which ends this far into the packet.
constexpr qint64 kPesLengthFieldEnd = 6;
constexpr qint64 kPcrTicksPerPtsTick = Ts::kPcrTicksPerSecond / Ts::kTimestampTicksPerSecond;

/// How much of the file's head and tail is searched for time stamps to tell its duration.
constexpr qint64 kProbeBytes = 1024 * 1024;
/// How many windows of that size a file is read in to tell whether its clock jumps, spread over it: a file of no
/// more is read whole.
constexpr int kJumpProbeWindows = 16;

bool counts(const QList<int>& pids, int pid) {
    return pids.isEmpty() || pids.contains(pid);
}

struct HeadAndTail {
    QByteArray head;
    QByteArray tail;
};

/// The first and the last `kProbeBytes` of `file`; its read position goes back to the start.
HeadAndTail headAndTailOf(QFile& file) {
    HeadAndTail ends;
    file.seek(0);
    ends.head = file.read(kProbeBytes);
    if (file.seek(qMax<qint64>(0, file.size() - kProbeBytes)))
        ends.tail = file.read(kProbeBytes);
    file.seek(0);
    return ends;
}

/// What a stream's time stamps in a run of bytes tell: where they begin and end, and the ticks played between,
/// each jump of the clock (an encoder restart) left out.
struct PlayedSpan {
    qint64 first = -1;
    qint64 latest = -1;
    qint64 played = 0;
    qint64 firstAt = -1;                  ///< the offset of the first stamped packet
    std::vector<ClockSegment> afterJumps; ///< where the clock starts again, played ticks counted from `first`
};

/// The span of `timed`'s stamps in `bytes`, its clock judged as the player judges it: against its programme's clock
/// references, so that a sparse stream's gaps are played time.
PlayedSpan playedIn(const QByteArray& bytes, const TimedStream& timed) {
    PlayedSpan span;
    int pid = timed.pid;
    qint64 segmentStart = -1;
    ClockJumpWatch watch;
    forEachPacket(bytes, [&](const std::uint8_t* p, const Ts::PacketHeader& header, qint64 at) {
        if (header.pcr >= 0 && int(header.pid) == timed.pcrPid)
            watch.reference(header.pcr / kPcrTicksPerPtsTick, at);
        Ts::PesHeader pes;
        if (!startsStampedPes(p, header, pes))
            return;
        if (pid >= 0 ? int(header.pid) != pid : (timed.video && !Ts::isVideoStreamId(pes.streamId)))
            return;
        const ClockJumpWatch::Verdict verdict = watch.check(ClockJumpWatch::Video, pes.pts, at);
        if (span.first < 0) {
            pid = int(header.pid);
            span.first = segmentStart = span.latest = pes.pts;
            span.firstAt = at;
        } else if (verdict == ClockJumpWatch::Jumped) {
            watch.restartAt(ClockJumpWatch::Video, pes.pts, at);
            span.played += Timestamp33::mask(span.latest - segmentStart);
            span.afterJumps.push_back({at, pes.pts, span.played});
            segmentStart = span.latest = pes.pts;
        } else if (Timestamp33::difference(pes.pts, span.latest) > 0) {
            span.latest = pes.pts;
        }
    });
    if (segmentStart >= 0)
        span.played += Timestamp33::mask(span.latest - segmentStart);
    return span;
}

/// The ticks a file plays when its clock jumps within it, -1 when it keeps one clock (the span from head to tail
/// then tells); the clock's segments after the first go to `segments`. The whole of a small file is read; a larger
/// one in windows spread over it, and between two windows the clock runs on unless it moved back or further than
/// twice what the bytes between carry at the rate read (a new segment then starts at the later window's first stamp).
qint64 playedAcrossJumps(QFile& file, const TimedStream& timed, std::vector<ClockSegment>* segments) {
    const qint64 size = file.size();
    const int windows = size <= kJumpProbeWindows * kProbeBytes ? 1 : kJumpProbeWindows;
    const qint64 windowBytes = windows == 1 ? size : kProbeBytes;
    std::vector<PlayedSpan> spans;
    std::vector<qint64> offsets;
    qint64 withinWindows = 0, readBytes = 0;
    for (int w = 0; w < windows; ++w) {
        const qint64 at = windows == 1 ? 0 : (size - windowBytes) * w / (windows - 1);
        file.seek(at);
        PlayedSpan span = playedIn(file.read(windowBytes), timed);
        if (span.first < 0)
            continue;
        withinWindows += span.played;
        readBytes += windowBytes;
        spans.push_back(std::move(span));
        offsets.push_back(at);
    }
    file.seek(0);
    const double ticksPerByte = readBytes > 0 ? double(withinWindows) / double(readBytes) : 0.0;
    std::vector<ClockSegment> found;
    qint64 played = 0;
    for (std::size_t i = 0; i < spans.size(); ++i) {
        if (i > 0) {
            const qint64 gap = Timestamp33::difference(spans[i].first, spans[i - 1].latest);
            const qint64 carried = qint64(ticksPerByte * double(offsets[i] - offsets[i - 1] - windowBytes));
            if (gap < 0 || gap > 2 * carried + ClockJumpWatch::kJumpTicks) {
                played += qMax<qint64>(0, carried);
                found.push_back({offsets[i] + spans[i].firstAt, spans[i].first, played});
            } else {
                played += gap;
            }
        }
        for (const ClockSegment& jump : spans[i].afterJumps)
            found.push_back({offsets[i] + jump.at, jump.firstPts, played + jump.playedBefore});
        played += spans[i].played;
    }
    if (found.empty())
        return -1;
    *segments = std::move(found);
    return played;
}

/// As a play chooses among programmes: the first whose pictures come once its map has come, or failing any, the
/// first programme of sound alone whose sound does.
struct ProgramChooser : Ts::TsDemuxer::Handler {
    QMap<int, Ts::Pmt> programOfVideo, programOfAudio;
    Ts::Pmt chosen;
    bool found = false, soundOnly = false;
    void onPmt(const Ts::Pmt& pmt, std::uint16_t) override {
        const ProgramTracks tracks = tracksOfProgram(pmt);
        for (const TrackInfo& track : tracks.video)
            programOfVideo.insert(track.pid, pmt);
        for (const TrackInfo& track : tracks.audio) {
            if (tracks.video.isEmpty())
                programOfAudio.insert(track.pid, pmt);
        }
    }
    bool preprocessPacket(std::uint8_t*, const Ts::PacketHeader& header) override {
        if (found || !header.hasPayload)
            return true;
        if (programOfVideo.contains(header.pid)) {
            chosen = programOfVideo.value(header.pid);
            found = true;
        } else if (!soundOnly && programOfAudio.contains(header.pid)) {
            chosen = programOfAudio.value(header.pid);
            soundOnly = true;
        }
        return true;
    }
};

} // namespace

ProgramChoice programChoiceIn(const QByteArray& bytes) {
    ProgramChooser chooser;
    Ts::TsDemuxer demuxer(chooser);
    QByteArray copy = bytes; // the demultiplexer may write into what it is given
    demuxer.push(reinterpret_cast<std::uint8_t*>(copy.data()), std::size_t(copy.size()));
    ProgramChoice choice;
    if (!demuxer.hasPat())
        return choice;
    if (demuxer.pat().programs.size() <= 1) {
        choice.decided = true; // nothing to choose among
        return choice;
    }
    if (chooser.found) {
        choice.decided = true;
        choice.programNumber = chooser.chosen.programNumber;
    }
    return choice;
}

TimedStream timedStreamIn(const QByteArray& bytes) {
    TimedStream timed;
    ProgramChooser chooser;
    Ts::TsDemuxer demuxer(chooser);
    QByteArray copy = bytes; // the demultiplexer may write into what it is given
    demuxer.push(reinterpret_cast<std::uint8_t*>(copy.data()), std::size_t(copy.size()));
    if (!chooser.found && !chooser.soundOnly)
        return timed;
    const Ts::Pmt& chosen = chooser.chosen;
    const ProgramTracks tracks = tracksOfProgram(chosen);
    timed.video = !tracks.video.isEmpty();
    timed.pid = timed.video ? tracks.video.firstKey() : tracks.audio.firstKey();
    timed.pcrPid = chosen.pcrPid;
    for (const TrackInfo& track : tracks.video)
        timed.programPids.append(track.pid);
    for (const TrackInfo& track : tracks.audio)
        timed.programPids.append(track.pid);
    if (demuxer.pmts().size() > 1) {
        timed.programNumber = chosen.programNumber;
        KLOG(Debug, Injector) << "the time line follows programme" << chosen.programNumber << "on pid" << timed.pid
                              << "with its clock references on pid" << timed.pcrPid;
    }
    return timed;
}

TimestampBounds timestampsIn(const QByteArray& bytes, const QList<int>& pids) {
    TimestampBounds bounds;
    forEachStampedPes(bytes, [&](int pid, const Ts::PesHeader& pes, qint64) {
        if (!counts(pids, pid))
            return;
        if (bounds.first < 0)
            bounds.first = pes.pts;
        if (bounds.firstVideo < 0 && Ts::isVideoStreamId(pes.streamId))
            bounds.firstVideo = pes.pts;
        // Pictures come in decoding order, and sound a little ahead of or behind them: the last stamp read is not
        // the end.
        if (bounds.latest < 0 || Timestamp33::isBefore(bounds.latest, pes.pts))
            bounds.latest = pes.pts;
    });
    return bounds;
}

ClockReferences clockReferencesIn(const QByteArray& bytes, int pid) {
    ClockReferences references;
    forEachPacket(bytes, [&](const std::uint8_t*, const Ts::PacketHeader& header, qint64) {
        if (header.pcr < 0 || (pid >= 0 && int(header.pid) != pid))
            return;
        const qint64 base = qint64(header.pcr / kPcrTicksPerPtsTick);
        if (references.first < 0)
            references.first = base;
        references.last = base;
    });
    return references;
}

qint64 latestEnd(const QByteArray& bytes, qint64 near, const QList<int>& pids) {
    struct Stream {
        std::vector<qint64> stamps;
        qint64 latest = -1;
        qint64 bytesBefore = 0; ///< payload bytes of the stamped packets before the last
        qint64 lastBytes = 0;   ///< the last one's, 0 when its length is not told
        bool video = false;
    };
    std::map<int, Stream> streams;
    forEachStampedPes(bytes, [&](int pid, const Ts::PesHeader& pes, qint64) {
        if (!counts(pids, pid) ||
            (near >= 0 && qAbs(Timestamp33::difference(pes.pts, near)) > ClockJumpWatch::kNearTicks))
            return;
        Stream& stream = streams[pid];
        stream.video = Ts::isVideoStreamId(pes.streamId);
        stream.bytesBefore += stream.lastBytes;
        const qint64 told = qint64(pes.packetLength) + kPesLengthFieldEnd - qint64(pes.headerSize);
        stream.lastBytes = pes.packetLength > 0 ? qMax<qint64>(0, told) : 0;
        stream.stamps.push_back(pes.pts);
        if (stream.latest < 0 || Timestamp33::isBefore(stream.latest, pes.pts))
            stream.latest = pes.pts;
    });
    qint64 end = -1;
    for (const auto& entry : streams) {
        const Stream& stream = entry.second;
        qint64 lasts = 0;
        if (stream.video) {
            for (qint64 stamp : stream.stamps) {
                const qint64 step = Timestamp33::difference(stream.latest, stamp);
                if (step > 0 && (lasts == 0 || step < lasts))
                    lasts = step; // the last picture and the one before it on screen, whatever the decoding order
            }
        } else if (stream.stamps.size() >= 2 && stream.bytesBefore > 0 && stream.lastBytes > 0 &&
                   stream.stamps.back() == stream.latest) {
            const qint64 before = Timestamp33::difference(stream.stamps.back(), stream.stamps.front());
            // Stamps across a jump of the clock tell no rate.
            if (before > 0 && before <= ClockJumpWatch::kJumpTicks * qint64(stream.stamps.size()))
                lasts = qint64(double(before) * double(stream.lastBytes) / double(stream.bytesBefore));
        }
        const qint64 streamEnd = Timestamp33::mask(stream.latest + qMin<qint64>(lasts, ClockJumpWatch::kJumpTicks));
        if (end < 0 || Timestamp33::isBefore(end, streamEnd))
            end = streamEnd;
    }
    return end;
}

FileTimeline timelineOf(QFile& file) {
    FileTimeline timeline;
    const HeadAndTail ends = headAndTailOf(file);
    timeline.stream = timedStreamIn(ends.head);
    const QList<int>& pids = timeline.stream.programPids;
    const TimestampBounds start = timestampsIn(ends.head, pids);
    timeline.first = start.first;
    timeline.origin = start.firstVideo >= 0 ? start.firstVideo : start.first;
    const qint64 last = latestEnd(ends.tail, -1, pids);
    if (timeline.origin < 0 || last < 0)
        return timeline;
    const qint64 span = Timestamp33::mask(last - timeline.origin);
    TimedStream timed = timeline.stream;
    timed.video = timed.video || start.firstVideo >= 0;
    qint64 played = playedAcrossJumps(file, timed, &timeline.segments);
    if (played < 0) {
        timeline.duration = double(span) / Ts::kTimestampTicksPerSecond;
        return timeline;
    }
    played += Timestamp33::difference(last, timestampsIn(ends.tail, pids).latest); // the last frame's own time
    KLOG(Info, Injector) << "the clock jumps within the file: it plays" << double(played) / Ts::kTimestampTicksPerSecond
                         << "s, where its first and last time stamps are" << double(span) / Ts::kTimestampTicksPerSecond
                         << "s apart";
    timeline.duration = double(played) / Ts::kTimestampTicksPerSecond;
    return timeline;
}

double playedBeyondClockReferences(QFile& file) {
    const HeadAndTail ends = headAndTailOf(file);
    const TimedStream timed = timedStreamIn(ends.head);
    const TimestampBounds start = timestampsIn(ends.head, timed.programPids);
    const qint64 origin = start.firstVideo >= 0 ? start.firstVideo : start.first;
    const qint64 firstReference = clockReferencesIn(ends.head, timed.pcrPid).first;
    const qint64 lastReference = clockReferencesIn(ends.tail, timed.pcrPid).last;
    // Not a stamp from before a jump of the clock.
    const qint64 end = latestEnd(ends.tail, lastReference, timed.programPids);
    if (origin < 0 || firstReference < 0 || lastReference < 0 || end < 0)
        return 0.0;
    const qint64 ticks = Timestamp33::difference(end, lastReference) - Timestamp33::difference(origin, firstReference);
    return qBound<qint64>(0, ticks, ClockJumpWatch::kJumpTicks) / double(Ts::kTimestampTicksPerSecond);
}

} // namespace Kestrel
