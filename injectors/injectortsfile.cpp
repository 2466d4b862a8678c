#include "injectors/injectortsfile.h"

#include "core/log.h"
#include "injectors/injectortransportstream_p.h"
#include "injectors/ts/pesheader.h"
#include "injectors/ts/tspacket.h"

#include <QFile>

namespace Kestrel {

namespace {

constexpr int kEndOfFileIdleMs = 100;
constexpr int kPacketsToRecognise = 3;
constexpr qint64 kRecogniseBytes = 64 * 1024;
/// How much of the file's head and tail is searched for time stamps to tell its duration.
constexpr qint64 kDurationProbeBytes = 1024 * 1024;

/// The first and the last PES time stamp in `bytes`, -1 for none.
QPair<qint64, qint64> timestampsIn(const QByteArray& bytes) {
    qint64 first = -1;
    qint64 last = -1;
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.constData());
    const std::uint8_t* end = data + bytes.size();
    for (const std::uint8_t* p = Ts::ts_find_next_packet(data, end); p + Ts::kPacketSize <= end;
         p = Ts::ts_find_next_packet(p + Ts::kPacketSize, end)) {
        Ts::PacketHeader header;
        if (!Ts::parsePacketHeader(p, header) || !header.payloadUnitStart || !header.hasPayload)
            continue;
        Ts::PesHeader pes;
        if (Ts::parsePesHeader(p + header.payloadOffset, header.payloadSize(), pes) && pes.pts >= 0) {
            if (first < 0)
                first = pes.pts;
            last = pes.pts;
        }
    }
    return qMakePair(first, last);
}

/// The file's duration in seconds from the time stamps at its head and tail; 0 when they do not tell.
double durationOf(QFile& file) {
    const qint64 size = file.size();
    const QByteArray head = file.read(kDurationProbeBytes);
    file.seek(qMax<qint64>(0, size - kDurationProbeBytes));
    const QByteArray tail = file.read(kDurationProbeBytes);
    file.seek(0);
    const qint64 first = timestampsIn(head).first;
    const qint64 last = timestampsIn(tail).second;
    if (first < 0 || last < 0)
        return 0.0;
    return double((last - first) & (Ts::kTimestampModulo - 1)) / Ts::kTimestampTicksPerSecond;
}

} // namespace

class InjectorTsFilePrivate : public InjectorTransportStreamPrivate {
public:
    using InjectorTransportStreamPrivate::InjectorTransportStreamPrivate;

    QFile file;                       ///< read on the injecting thread only, once started
    std::vector<unsigned char> block; ///< the bytes handed out by readData
    bool endOfFile = false;
    std::atomic<double> seekTo{-1.0}; ///< a position asked for by the player, -1 none; taken by the injecting thread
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
    // Sync bytes a packet apart, allowing some junk before the first.
    const QByteArray head = file.read(kRecogniseBytes);
    const auto* data = reinterpret_cast<const std::uint8_t*>(head.constData());
    const std::uint8_t* end = data + head.size();
    const std::uint8_t* first = Ts::ts_find_next_packet(data, end);
    if (end - first < std::ptrdiff_t(Ts::kPacketSize * kPacketsToRecognise))
        return false;
    for (int i = 0; i < kPacketsToRecognise; ++i) {
        if (first[i * Ts::kPacketSize] != Ts::TS_FRAME_SYNC_BYTE)
            return false;
    }
    return true;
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
    fd().seekTo = qMin(position, duration());
    wakeInjection();
    return true;
}

bool InjectorTsFile::canSetPosition() const {
    return durationDetected();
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
    const qint64 target = byteAt(position);
    KLOG(Info, Injector) << "positioning to" << position << "s at byte" << target;
    flushBuffers();
    d.file.seek(target);
    d.endOfFile = false;
    d.offset = position;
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
    d.duration = durationOf(d.file);
    if (offset > 0.0 && durationDetected()) {
        d.offset = qMin(offset, duration());
        d.file.seek(byteAt(d.offset));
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
    const double seekTo = d.seekTo.exchange(-1.0);
    if (seekTo >= 0.0 && streamsFound())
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
