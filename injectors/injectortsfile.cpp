#include "injectors/injectortsfile.h"

#include "core/log.h"
#include "core/timestamp33.h"
#include "injectors/injectortransportstream_p.h"
#include "injectors/ts/keyframes.h"
#include "injectors/ts/pesheader.h"
#include "injectors/ts/tspacket.h"
#include "injectors/tsspan.h"

#include <QFile>

#include <vector>

extern "C" {
#include <libavcodec/packet.h>
}

namespace Kestrel {

namespace {

constexpr int kEndOfFileIdleMs = 100;
constexpr qint64 kRecogniseBytes = 64 * 1024;

} // namespace

class InjectorTsFilePrivate : public InjectorTransportStreamPrivate {
public:
    using InjectorTransportStreamPrivate::InjectorTransportStreamPrivate;

    QFile file;                       ///< read on the injecting thread only, once started
    std::vector<unsigned char> block; ///< the bytes handed out by readData
    bool endOfFile = false;
    qint64 firstPts = -1;               ///< the first time stamp of the file, -1 when it has none
    qint64 originPts = -1;              ///< where positions count from: the first picture's time stamp
    std::vector<ClockSegment> segments; ///< where the clock starts again within the file, in the file's order
    int timedPid = -1;                  ///< the stream positions follow, of the programme played; -1 any
    std::mutex seekMutex;               ///< taken before a pipeline's: a seek flushes the pipelines under it
    double seekTo = -1.0;               ///< guarded by seekMutex: a position asked for by the player, -1 none
};

InjectorTsFile::InjectorTsFile(QObject* parent, int blockSize)
    : InjectorTransportStream(*new InjectorTsFilePrivate(*this), parent) {
    setObjectName(QStringLiteral("transport stream file injector"));
    fd().block.resize(std::size_t(qMax(1, blockSize)));
}

InjectorTsFile::~InjectorTsFile() {
    stop();
}

InjectorTsFilePrivate& InjectorTsFile::fd() const {
    return static_cast<InjectorTsFilePrivate&>(*d_ptr);
}

bool InjectorTsFile::isTransportStreamFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray head = file.read(kRecogniseBytes);
    return Ts::looksLikeTransportStream(reinterpret_cast<const std::uint8_t*>(head.constData()),
                                        std::size_t(head.size()));
}

bool InjectorTsFile::isStreamed() const {
    return false;
}

bool InjectorTsFile::durationDetected() const {
    return duration() > 0.0;
}

bool InjectorTsFile::pause() {
    fd().scale = 0.0;
    emit commandFinished(InjectorCommand_Pause);
    return true;
}

bool InjectorTsFile::updateSourceStreamScale(double scale) {
    if (scaleIsZero(scale))
        return pause();
    if (scaleType(scale) != 2) {
        KLOG(Warning, Injector) << "no trick play on transport stream files; speed" << scale << "refused";
        return false;
    }
    fd().scale = 1.0;
    emit commandFinished(InjectorCommand_UpdateSource);
    return true;
}

bool InjectorTsFile::updateSourceStream(double position, double scale) {
    if (scaleType(scale) == 1) {
        KLOG(Warning, Injector) << "no trick play on transport stream files; speed" << scale << "refused";
        return false;
    }
    if (!durationDetected() || position < 0.0) {
        KLOG(Warning, Injector) << "cannot position to" << position << "s: the file's duration is not known";
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(fd().seekMutex);
        fd().seekTo = qMin(position, duration());
        interruptInjection(); // the old place's data waiting for the decoders goes, and the wait for room ends
    }
    wakeInjection();
    return true;
}

bool InjectorTsFile::canSetPosition() const {
    return durationDetected();
}

QPair<qint64, double> InjectorTsFile::startPointFor(double position) {
    InjectorTsFilePrivate& d = fd();
    if (d.originPts < 0)
        return {byteAt(position), position};
    // The stretch of the file on one clock that holds the position: the time played, not the stamps, decides.
    const qint64 ticks = qint64(position * Ts::kTimestampTicksPerSecond);
    const qint64 size = d.file.size();
    const qint64 total = qint64(duration() * Ts::kTimestampTicksPerSecond);
    ClockSegment segment{0, d.originPts, 0};
    std::size_t next = 0; // the stretch after the one that holds the position
    while (next < d.segments.size() && d.segments[next].playedBefore <= ticks)
        segment = d.segments[next++];
    const qint64 segmentEnd = next < d.segments.size() ? d.segments[next].at : size;
    const qint64 segmentPlayed =
        (next < d.segments.size() ? d.segments[next].playedBefore : total) - segment.playedBefore;
    const qint64 into = qMax<qint64>(0, ticks - segment.playedBefore);
    // The bit rate is taken as even within the stretch: the byte at the same share of it, on a packet boundary.
    const double share = segmentPlayed > 0 ? qMin(1.0, double(into) / double(segmentPlayed)) : 0.0;
    const qint64 estimate =
        (segment.at + qint64(double(segmentEnd - segment.at) * share)) / Ts::kPacketSize * Ts::kPacketSize;
    const qint64 resume = d.file.pos();
    Ts::KeyFrameSearch search;
    search.read = [&d](std::int64_t offset, std::int64_t bytes) {
        return d.file.seek(offset) ? d.file.read(bytes) : QByteArray();
    };
    search.floor = segment.at;
    search.near = estimate;
    // The window goes a little past the estimate: the key frame at or before the time may lie just after it.
    search.end = qMin(segmentEnd, estimate + Ts::KeyFrameSearch::kFirstWindowBytes);
    search.atOrBeforePts = Timestamp33::mask(segment.firstPts + into);
    search.pid = d.timedPid;
    const Ts::KeyFrameSearch::Result found = search.run();
    d.file.seek(resume);
    QPair<qint64, double> start{qMax(segment.at, estimate), position};
    if (found.key.at >= 0) {
        const qint64 played = segment.playedBefore + Timestamp33::mask(found.key.pts - segment.firstPts);
        start = {found.key.at, double(played) / Ts::kTimestampTicksPerSecond};
    } else if (found.reachedFloor && found.marked) {
        // The stretch's first key frame comes after the position: it starts there.
        start = {segment.at, double(segment.playedBefore) / Ts::kTimestampTicksPerSecond};
    }
    KLOG(Info, Injector) << "a start at" << position << "s begins with the key frame at" << start.second << "s, byte"
                         << start.first;
    return start;
}

bool InjectorTsFile::addSubtitleFile(const TrackInfo& track, const SubtitlePackets& cues) {
    // The store counts a transport stream's subtitles by their time stamps: the file's cues move to the stream's.
    const qint64 startMs = qMax<qint64>(0, fd().firstPts) / (Ts::kTimestampTicksPerSecond / 1000);
    SubtitlePackets moved;
    for (SubtitlePacket cue : cues) {
        cue.time = quint32(cue.time + startMs);
        if (cue.packet)
            cue.packet->pts = cue.time;
        moved.insert(cue.time, cue);
    }
    return addSubtitleTrack(track, moved);
}

qint64 InjectorTsFile::byteAt(double position) const {
    // The bit rate is taken as even: the byte at the same share of the file, on a packet boundary. The
    // demultiplexer finds the next whole packet and the decoders the next picture they can start from.
    const qint64 size = fd().file.size();
    const qint64 target = qint64(double(size) * (position / duration())) / Ts::kPacketSize * Ts::kPacketSize;
    return qBound<qint64>(0, target, size);
}

void InjectorTsFile::seekInFile(double position) {
    InjectorTsFilePrivate& d = fd();
    const QPair<qint64, double> start = startPointFor(position);
    KLOG(Info, Injector) << "positioning to" << position << "s at byte" << start.first;
    flushBuffers();
    d.file.seek(start.first);
    d.endOfFile = false;
    d.offset = start.second;
    resetTimestamps();
    clearLoopStarted();
    emit commandFinished(InjectorCommand_UpdateSource);
    waitForLoopStart(); // the player flushes and restarts its decoders first
}

bool InjectorTsFile::internalStart(const QUrl& url, double offset, quint16 audioPid, quint16 subtitlesPid) {
    InjectorTsFilePrivate& d = fd();
    d.url = url;
    d.offset = 0.0;
    d.scale = 1.0;
    d.streamSource = StreamSource_File;
    d.endOfFile = false;
    setPids(0xFFFF, audioPid, subtitlesPid);
    setState(Initializing);
    d.file.setFileName(url.toLocalFile());
    if (!d.file.open(QIODevice::ReadOnly)) {
        KLOG(Error, Injector) << "cannot open" << url << ":" << d.file.errorString();
        d.lastError = 2;
        setState(Idle);
        return false;
    }
    FileTimeline timeline = timelineOf(d.file);
    d.duration = timeline.duration;
    d.firstPts = timeline.first;
    d.originPts = timeline.origin;
    d.segments = std::move(timeline.segments);
    d.timedPid = timeline.stream.pid;
    // The time line is the chosen programme's: a start or seek in the middle reads the others' packets first.
    holdToProgram(timeline.stream.programNumber);
    if (offset > 0.0 && durationDetected()) {
        const QPair<qint64, double> start = startPointFor(qMin(offset, duration()));
        d.offset = start.second;
        d.file.seek(start.first);
    } else if (offset > 0.0) {
        KLOG(Warning, Injector) << "the file's duration is not known: starting at its beginning, not at" << offset;
    }
    if (!startThread()) {
        d.file.close();
        setState(Idle);
        return false;
    }
    return true;
}

bool InjectorTsFile::internalStop() {
    InjectorTsFilePrivate& d = fd();
    terminateThread();
    d.file.close();
    d.url = QUrl();
    setPids(0xFFFF, 0xFFFF, 0xFFFF);
    setState(Idle);
    return true;
}

bool InjectorTsFile::processData(unsigned char* data, unsigned int size) {
    processTransportStream(data, size);
    return true;
}

int InjectorTsFile::readData(unsigned char** data) {
    InjectorTsFilePrivate& d = fd();
    double seekTo = -1.0;
    if (streamsFound()) {
        std::lock_guard<std::mutex> lock(d.seekMutex);
        std::swap(seekTo, d.seekTo);
        if (seekTo >= 0.0)
            resumeInjection();
    }
    if (seekTo >= 0.0)
        seekInFile(seekTo);
    // Once the streams are known the rest waits for the decoders: nothing is read that would have to be stored.
    if (streamsFound() && currentState() != Working && !waitForLoopStart())
        return 0;
    if (d.endOfFile) {
        idleWait(kEndOfFileIdleMs);
        return 0;
    }
    const qint64 size = d.file.read(reinterpret_cast<char*>(d.block.data()), qint64(d.block.size()));
    if (size > 0) {
        *data = d.block.data();
        return int(size);
    }
    if (size < 0)
        KLOG(Error, Injector) << "read error on" << d.url << ":" << d.file.errorString();
    d.endOfFile = true;
    flushDemuxer();
    if (!streamsFound()) {
        reportNoProgram(d.url);
    } else if (nothingDescrambled()) {
        reportUndescrambled();
    } else {
        emit endOfMediaReached(sessionId(), true);
    }
    return 0;
}

} // namespace Kestrel
