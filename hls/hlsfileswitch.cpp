// Seamless variant switches: the time stamps of every chunk read, the alignment of a target playlist on the one
// playing, and the PTS limits that stop the old playlist where the new one begins.
#include "hls/hlsfile.h"
#include "sources/curlsource.h"

#include "core/log.h"
#include "core/timestamp33.h"
#include "hls/hlsfile_p.h"
#include "injectors/injectorabstract.h"
#include "injectors/ts/pesheader.h"

#include <QElapsedTimer>

#include <cstring>
#include <limits>

namespace Kestrel {

namespace {

constexpr int kPacket = 188;
constexpr quint8 kSyncByte = 0x47;
constexpr quint16 kNullPid = 0x1FFF;
constexpr quint16 kNoPid = 0xFFFF;
constexpr qint64 kSteadyStepTicks = 10 * Timestamp33::kClockHz;
constexpr int kPesHeaderWithPts = 14; // start code to the end of the PTS field
constexpr int kLimitWaitMs = 5000;
constexpr qint64 kLimitPeekBytes = 1048576;
constexpr int kPeekStep = 65536;

bool isSps(quint8 nalHeader) {
    return (nalHeader & 0x1F) == 7;
}

} // namespace

void HlsFile::HlsFilePriv::analyzeData(const quint8* p, qint64 streamOffset) {
    int h = 4;
    if (p[3] & 0x20)
        h = 5 + p[4];
    if (h > kPacket) {
        KLOG(Info, Hls) << "broken ts packet! tsheader size" << h;
        return;
    }
    const quint16 pid = quint16((p[1] & 0x1F) << 8 | p[2]);
    if (pid == kNullPid)
        return;
    const quint8* payload = p + h;
    const int length = kPacket - h;
    // Only a packet that starts a unit and carries a payload can begin a PES header; a start code in a continuation
    // packet is elementary-stream data.
    const bool unitStart = (p[1] & 0x40) && (p[3] & 0x10);
    if (searchingIFrame) {
        const bool videoPes =
            unitStart && length >= 4 && payload[0] == 0 && payload[1] == 0 && payload[2] == 1 && payload[3] == 0xE0;
        if (!videoPes)
            return;
        bool found = false;
        for (int i = 1; i + 3 < length && !found; ++i)
            found = payload[i] == 0 && payload[i + 1] == 0 && payload[i + 2] == 1 && isSps(payload[i + 3]);
        if (!found)
            return;
        searchingIFrame = false;
        iFrameSkipBytes = streamOffset;
    }
    if (!unitStart || length < kPesHeaderWithPts || !Ts::pts_is_present(payload))
        return;
    const qint64 pts = Ts::readTimestamp(payload + 9);
    PidStats& stats = pidStats[pid];
    if (stats.firstPts == -1)
        stats.firstPts = pts;
    if (stats.maxPts != -1) {
        const qint64 step = Timestamp33::difference(pts, stats.maxPts);
        if (step > 0 && step < kSteadyStepTicks)
            stats.maxPts = pts;
    } else {
        stats.maxPts = pts;
    }
    stats.lastPts = pts;
    if (pid == ptsPid || ptsPid < 0)
        lastPts = stats.lastPts;
}

void HlsFile::HlsFilePriv::addTSData(const char* data, int size) {
    if (size < 0) {
        KLOG(Info, Hls) << "addTSData"
                        << "called with negative size (" << size << ")!";
        return;
    }
    if (size == 0)
        return;
    const auto* bytes = reinterpret_cast<const quint8*>(data);
    int pos = 0;
    if (tmpPacketLen > 0) {
        const void* sync = std::memchr(tmpPacket, kSyncByte, size_t(tmpPacketLen));
        if (!sync) {
            KLOG(Info, Hls) << "TS Sync byte not found in tmp Buffer!!" << tmpPacketLen;
            tmpPacketLen = 0;
        } else {
            const int i = int(static_cast<const quint8*>(sync) - tmpPacket);
            if (i > 0)
                KLOG(Info, Hls) << "tmpPacket starts not with TS_FRAME_SYNC_BYTE!! skipped" << i << "bytes";
            const int held = tmpPacketLen - i;
            std::memmove(tmpPacket, tmpPacket + i, size_t(held));
            if (held + size < kPacket) {
                std::memcpy(tmpPacket + held, bytes, size_t(size));
                tmpPacketLen = held + size;
                return;
            }
            pos = kPacket - held;
            std::memcpy(tmpPacket + held, bytes, size_t(pos));
            tmpPacketLen = 0;
            analyzeData(tmpPacket, bytesRead - held);
        }
    }
    while (pos < size) {
        const void* sync = std::memchr(bytes + pos, kSyncByte, size_t(size - pos));
        if (!sync)
            return;
        pos = int(static_cast<const quint8*>(sync) - bytes);
        if (size - pos < kPacket) {
            std::memcpy(tmpPacket, bytes + pos, size_t(size - pos));
            tmpPacketLen = size - pos;
            return;
        }
        analyzeData(bytes + pos, bytesRead + pos);
        pos += kPacket;
    }
}

bool HlsFile::HlsFilePriv::checkPidLimits() {
    const bool before = limitsReached;
    for (auto it = ptsLimits.constBegin(); it != ptsLimits.constEnd(); ++it) {
        const auto stats = pidStats.constFind(it.key());
        if (stats == pidStats.constEnd() || stats->maxPts < 0 || Timestamp33::isBefore(stats->maxPts, it.value())) {
            limitsReached = false;
            return false;
        }
        limitsReached = true;
    }
    if (!limitsReached)
        return false;
    downloadAllowed = false;
    return !before;
}

void HlsFile::noteLimitsReached() {
    std::lock_guard<std::mutex> lock(m_mutex);
    KLOG(Info, Hls) << "PTS limits reached in playlist" << d->chunkInfo(-1);
}

SwitchResult HlsFile::switchFromList(HlsFile* source) {
    if (!source)
        return SwitchFailed;
    if (source->startTime() == 0.0 || startTime() == 0.0) {
        const qint64 m = source->getMediaSequence() + 1;
        if (!hasMediaSequence(m))
            return SwitchFailed;
        const qint64 r = setMediaSequence(m);
        KLOG(Info, Hls) << "successfully switched from mseq" << m - 1 << "to mseq" << r;
        return SwitchOk;
    }
    const QPair<double, double> span = source->absolutePosition();
    const double p = source->posInChunk();
    double t = span.second;
    if (p >= 0.0)
        t = span.first + p;
    else if (source->currentChunkDiscontinuty() && !source->downloadAllowed())
        t = span.first;
    const bool trick = scaleType(source->scale()) == 1;
    const bool forward = source->scale() >= 0;
    double virtualPosition = t;
    if (trick) {
        virtualPosition =
            forward ? span.first + source->trickStartPosition() : span.first - source->trickStartPosition();
        t = virtualPosition;
    }
    if (!hasAbsPosition(t)) {
        // Only a live playlist that has not reached the time yet can be cured by a refresh.
        const bool ahead = t >= startTime();
        double lastDuration = 0.0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            lastDuration = d->count() ? d->playlist->chunks.last()->duration : 0.0;
        }
        return isLiveStream() && ahead && t - endTime() < lastDuration ? SwitchWait : SwitchFailed;
    }
    const double a = setAbsPosition(t, Following);
    QString from;
    {
        std::lock_guard<std::mutex> lock(source->m_mutex);
        from = source->d->chunkInfo(-1);
    }
    QString to;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        to = d->chunkInfo(-1);
    }
    KLOG(Info, Hls) << "switching from" << from << "UTC" << QString::number(t, 'f', 2) << "to" << to << "UTC"
                    << QString::number(a, 'f', 2) << "scale" << source->scale();
    if (a < t) {
        if (t - a >= currentDuration())
            return SwitchFailed;
        return isLiveStream() && atLastChunk() ? SwitchWait : SwitchFailed;
    }
    if (trick) {
        setScale(source->scale());
        setTrickStartPosition(a - virtualPosition);
    }
    return SwitchOk;
}

QHash<quint16, qint64> HlsFile::setPidLimits(HlsFile* newFile, quint16 videoPid, quint16 audioPid) {
    QHash<quint16, qint64> limits;
    if (!newFile || (videoPid == kNoPid && audioPid == kNoPid))
        return limits;
    startIdleTimer();
    QElapsedTimer clock;
    clock.start();
    if (m_switchIFrameMode)
        newFile->setSearchingIFrame(true);
    auto found = [&] {
        return (videoPid == kNoPid || newFile->d->pidStats.contains(videoPid)) &&
               (audioPid == kNoPid || newFile->d->pidStats.contains(audioPid));
    };
    // Read ahead in the new file (the bytes stay in its buffer) until its first time stamps are known.
    while (!found() && clock.elapsed() < kLimitWaitMs && !isAbortRequired() && !newFile->atEnd()) {
        const qint64 held = newFile->QIODevice::bytesAvailable();
        if (held >= kLimitPeekBytes)
            break;
        const qint64 before = held;
        newFile->peek(qMin(kLimitPeekBytes, held + kPeekStep));
        if (newFile->QIODevice::bytesAvailable() == before)
            newFile->waitForReadyRead(int(qBound<qint64>(1, kLimitWaitMs - clock.elapsed(), 500)));
    }
    newFile->d->searchingIFrame = false;
    const qint64 skip = newFile->bytesToSkipBeforeIFrame();
    if (skip > 0)
        newFile->read(skip);
    newFile->startIdleTimer();

    const auto& fresh = newFile->d->pidStats;
    const bool hasVideo = videoPid != kNoPid && fresh.contains(videoPid);
    if (hasVideo)
        limits.insert(videoPid, fresh.value(videoPid).firstPts);
    else if (videoPid != kNoPid)
        KLOG(Info, Hls) << "No video PID" << videoPid << "found in new stream!!";
    if (audioPid != kNoPid) {
        if (fresh.contains(audioPid)) {
            limits.insert(audioPid, fresh.value(audioPid).firstPts);
        } else if (hasVideo) {
            KLOG(Info, Hls) << "No audio PID" << audioPid << "found in new stream!! Using video timestamp";
            limits.insert(audioPid, fresh.value(videoPid).firstPts);
        } else {
            KLOG(Info, Hls) << "No audio PID" << audioPid << "found in new stream!!";
        }
    }
    auto report = [&](quint16 pid, const char* kind) {
        if (pid == kNoPid)
            return;
        if (!d->pidStats.contains(pid)) {
            KLOG(Info, Hls) << (QString("No ") + kind + " PID") << pid << "found in currently downloading stream!!";
            return;
        }
        const qint64 limit = limits.value(pid, -1);
        KLOG(Info, Hls) << "fetching" << double(limit - d->pidStats.value(pid).maxPts) / 90000.0
                        << (QString("s. of ") + kind + " PID") << pid << "for bandwidth" << bandwidth() / 1024
                        << "kbit/s until PTS" << limit;
    };
    report(videoPid, "video");
    report(audioPid, "audio");
    d->ptsLimits = limits;
    stopIdleTimer();
    return limits;
}

void HlsFile::resetPtsLimits() {
    d->ptsLimits.clear();
    d->limitsReached = false;
}

bool HlsFile::ptsLimitsReached() const {
    return d->limitsReached;
}

qint64 HlsFile::lastPts(int pid) {
    d->ptsPid = pid;
    return d->lastPts > 0 ? d->lastPts : -1;
}

double HlsFile::posInChunk() const {
    if (d->pidStats.isEmpty())
        return -1.0;
    double longest = 0.0;
    for (const PidStats& stats : d->pidStats)
        longest = qMax(longest, double(Timestamp33::difference(stats.maxPts, stats.firstPts)) / 90000.0);
    return qMin(longest, double(targetDuration()));
}

void HlsFile::setSearchingIFrame(bool on) {
    d->searchingIFrame = on;
    if (on)
        d->iFrameSkipBytes = 0;
}

int HlsFile::bytesToSkipBeforeIFrame() const {
    return int(qMin<qint64>(d->iFrameSkipBytes, std::numeric_limits<int>::max()));
}

void HlsFile::disableTsParse() {
    d->tsParseDisabled = true;
}

bool HlsFile::currentChunkDiscontinuty() const {
    return d->chunkDiscontinuity;
}

bool HlsFile::stoppedAtDiscontinuty() const {
    return d->chunkDiscontinuity && !d->downloadAllowed;
}

int HlsFile::chunkDiscontinutyTime() {
    std::lock_guard<std::mutex> lock(m_mutex);
    const HlsChunk* chunk = d->current();
    if (!chunk || !chunk->discontinuity || chunk->programDateTime.isNull() || d->playlist->programDateTime.isNull())
        return 0;
    qint64 sum = 0;
    for (int i = d->currentChunk - 1; i >= 0; --i) {
        const HlsChunk& earlier = *d->playlist->chunks.at(i);
        sum = qint64(double(sum) + earlier.duration * 1000.0);
        if (d->isAnchor(earlier)) {
            sum += d->playlist->programDateTime.msecsTo(earlier.programDateTime);
            break;
        }
    }
    return int(d->playlist->programDateTime.msecsTo(chunk->programDateTime) - sum);
}

} // namespace Kestrel
