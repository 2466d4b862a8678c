/*
 * Carries recorded bytes from a receiving thread through a ring to a file, and follows the
 * stream's own clock on the way. The receiver reserves space with waitHead() and commits it with
 * advanceHead(). The writer's calls build on each other: waitTail() yields a region, index() says
 * how much of it to write, commitIndex() takes the count that reached the file, and consume()
 * frees the space. Both sides share one mutex and one condition. The stream time built from PCRs
 * dates the index entries and drives the duration limit.
 */
#include "recorder/recorderoutput.h"

#include "core/circularbuffer.h"
#include "core/log.h"

#include <QFile>
#include <QFileInfo>
#include <QtEndian>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Kestrel {

namespace {

constexpr quint8 kSyncByte = 0x47;
constexpr qint64 kPcrTicksPerSecond = 90000;
/// A clock step above this is a jump, not the pace of the stream: the time recorded goes on at the pace before it.
constexpr qint64 kLargestGoodDelta = kPcrTicksPerSecond;
/// How long another program's clock runs on, in its own ticks, before the followed one counts as fallen silent.
constexpr qint64 kPcrSilenceTicks = kPcrTicksPerSecond;

/// The whole file, for a lock of `type` on it.
struct flock wholeFile(short type) {
    // Start and length stay 0, which covers the file to its end however far it grows; open file
    // description locks also need the process field at 0.
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    return range;
}

} // namespace

bool RecorderAbstractFileOutput::isBeingWritten(const QString& path) {
    // The writer holds a write lock on the file while it writes: whichever process it is, and gone with it.
    const int file = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return false;
    struct flock held = wholeFile(F_RDLCK);
    // The query takes no lock: the type comes back as F_UNLCK when a read lock would be granted.
    // The lock belongs to the open file description, not the process, so a writer in this same
    // process is seen too, and closing this descriptor leaves its lock in place.
    const bool locked = ::fcntl(file, F_OFD_GETLK, &held) == 0 && held.l_type != F_UNLCK;
    ::close(file);
    return locked;
}

void RecorderAbstractFileOutput::markBeingWritten(int fd, const QString& path) {
    struct flock writing = wholeFile(F_WRLCK);
    if (::fcntl(fd, F_OFD_SETLK, &writing) != 0)
        KLOG(Warning, Recorder) << "cannot mark" << path << "as being written:" << strerror(errno);
}

RecorderAbstractOutput::RecorderAbstractOutput(QObject* parent)
    : QObject(parent) {}

bool RecorderAbstractOutput::isSameFile(const QString& a, const QString& b) {
    struct stat sa;
    struct stat sb;
    if (::stat(QFile::encodeName(a).constData(), &sa) == 0 && ::stat(QFile::encodeName(b).constData(), &sb) == 0)
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    return QFileInfo(a).absoluteFilePath() == QFileInfo(b).absoluteFilePath();
}

void RecorderAbstractOutput::setSizeLimit(qint64 bytes) {
    KLOG(Info, Recorder) << "recording size limit is" << bytes << "bytes";
    sizeLimit = bytes;
}

void RecorderAbstractOutput::setDurationLimit(double seconds) {
    KLOG(Info, Recorder) << "recording duration limit is" << seconds << "seconds";
    durationLimit = seconds;
}

void RecorderAbstractOutput::setRemoveAtStart(bool remove) {
    KLOG(Info, Recorder) << "old file will be removed before start";
    removeAtStart = remove;
}

void RecorderAbstractOutput::setRemoveAtStop(bool remove) {
    KLOG(Info, Recorder) << "recording file will be removed after stop";
    removeAtStop = remove;
}

RecorderAbstractFileOutput::RecorderAbstractFileOutput(QObject* parent)
    : RecorderAbstractOutput(parent)
    , ringBuffer(new CircularBuffer(kRingBytes)) {
    resetIndex();
}

// Defined here because the header only declares CircularBuffer. It does not join the writing
// thread, so terminateThread() must have run before.
RecorderAbstractFileOutput::~RecorderAbstractFileOutput() = default;

bool RecorderAbstractFileOutput::isRingValid() const {
    return ringBuffer->isValid() && ringBuffer->size() == kRingBytes;
}

void RecorderAbstractFileOutput::advanceHead(int n) {
    std::unique_lock<std::mutex> lock(mutex);
    ringBuffer->advanceHead(n);
    condition.notify_all();
}

unsigned char* RecorderAbstractFileOutput::waitHead(int* size, const std::atomic<bool>* abort) {
    std::unique_lock<std::mutex> lock(mutex);
    const int wanted = *size;
    unsigned char* head = ringBuffer->head(size);
    while (*size < wanted && !stopRequested) {
        // Tested before each wait; whoever sets the flag must also wake the condition, as setEof()
        // does, or the thread sleeps on.
        if (abort && abort->load())
            break;
        condition.wait(lock);
        head = ringBuffer->head(size);
    }
    // After an abort the head is still returned, with `*size` perhaps below the request, so the
    // caller must check before filling it.
    return stopRequested ? nullptr : head;
}

void RecorderAbstractFileOutput::setEof() {
    std::unique_lock<std::mutex> lock(mutex);
    eof = true;
    condition.notify_all();
}

const unsigned char* RecorderAbstractFileOutput::waitTail(int* readable) {
    std::unique_lock<std::mutex> lock(mutex);
    const unsigned char* tail = ringBuffer->tail(readable);
    // A stop or the end of the stream ends the wait with less than a packet, perhaps 0 bytes, so
    // the caller must check `*readable`.
    while (*readable < kPacketSize && !stopRequested && !eof) {
        condition.wait(lock);
        tail = ringBuffer->tail(readable);
    }
    return tail;
}

void RecorderAbstractFileOutput::consume(int n) {
    std::unique_lock<std::mutex> lock(mutex);
    ringBuffer->advanceTail(n);
    condition.notify_all();
}

bool RecorderAbstractFileOutput::writeAll(int fd, const unsigned char* data, int size, int* written) {
    *written = 0;
    // A short write continues where it ended. On failure `*written` still holds what reached the
    // file, which commitIndex() needs.
    while (*written < size) {
        const ssize_t n = ::write(fd, data + *written, std::size_t(size - *written));
        if (n > 0 && *written + n < size)
            KLOG(Warning, Recorder) << "failed to record" << (size - *written - int(n)) << "of" << (size - *written)
                                    << "bytes to file";
        if (n > 0) {
            *written += int(n);
        } else if (n == 0) {
            errno = 0; // nothing taken and no reason given: the caller cannot go on with this file
            return false;
        } else if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

bool RecorderAbstractFileOutput::releaseDiskSpace() {
    return false;
}

void RecorderAbstractFileOutput::resetIndex() {
    lastPcr = -1;
    streamTime = 0.0;
    streamTicks = 0;
    lastGoodDelta = 0;
    pcrPid = -1;
    candidatePid = -1;
    candidateFirstPcr = -1;
}

bool RecorderAbstractFileOutput::takePcr(quint16 pid, qint64 pcr) {
    if (pcrPid < 0)
        pcrPid = pid;
    if (pid != pcrPid) {
        // One rival PID is timed at once, and anew if its clock steps back. From a first PCR of
        // 1000000, a PCR of 1090000 is exactly 90000 ticks on and still refused; 1093600 takes
        // over and adds 93600 ticks, 1.04 s.
        if (candidatePid < 0 || (candidatePid == pid && pcr < candidateFirstPcr)) {
            candidatePid = pid;
            candidateFirstPcr = pcr;
        }
        if (pid != candidatePid || pcr - candidateFirstPcr <= kPcrSilenceTicks)
            return false;
        // The followed clock has fallen silent: this program's clock carries the stream time on.
        KLOG(Notice, Recorder) << "PCR PID" << pcrPid << "has fallen silent; following PID" << pid;
        const qint64 run = pcr - candidateFirstPcr;
        pcrPid = pid;
        candidatePid = -1;
        const bool hadClock = lastPcr != -1;
        lastPcr = pcr;
        if (hadClock)
            advanceStreamTime(run);
        return hadClock;
    }
    // The followed clock has spoken, so a rival must start its second again.
    candidatePid = -1;
    if (lastPcr == -1) {
        lastPcr = pcr; // the first PCR only starts the clock
        return false;
    }
    qint64 delta = pcr - lastPcr;
    if (delta < 0 || delta > kLargestGoodDelta)
        delta = lastGoodDelta; // the 33-bit clock wrapped, or jumped back or on (an encoder restart)
    advanceStreamTime(delta);
    if (delta <= kLargestGoodDelta)
        lastGoodDelta = delta;
    // Taken even after a jump, so the next step is measured on the new clock.
    lastPcr = pcr;
    return true;
}

void RecorderAbstractFileOutput::advanceStreamTime(qint64 ticks) {
    streamTicks += ticks;
    streamTime = double(streamTicks) / kPcrTicksPerSecond;
}

// Strictly above, and asked once the packet is counted: a limit of 1000 bytes lets five packets
// (940) pass and ends with the sixth, at 1128.
bool RecorderAbstractFileOutput::limitPassed(qint64 bytes) const {
    return limitsEndRecording &&
           ((sizeLimit > 0 && bytes > sizeLimit) || (durationLimit > 0.0 && streamTime > durationLimit));
}

// `data` must start on a packet boundary, and a partial packet at its end is left for a later
// call. fileOffset moves on before the bytes are written, so a caller that needs the region's
// start must keep it beforehand.
int RecorderAbstractFileOutput::index(const quint8* data, int size) {
    pendingEntries.clear();
    int examined = 0;
    while (size - examined >= kPacketSize) {
        const quint8* p = data + examined;
        const qint64 offset = fileOffset + examined;
        examined += kPacketSize;
        const bool hasPcr = p[0] == kSyncByte && (p[3] & 0x20) && p[4] != 0 && (p[5] & 0x10);
        if (hasPcr) {
            const quint16 pid = quint16(((p[1] & 0x1F) << 8) | p[2]);
            // The base has 33 bits, the lowest in the top bit of p[10]: bytes 00 00 00 01 80 give
            // (1 << 1) | 1 = 3.
            const qint64 pcr = (qint64(qFromBigEndian<quint32>(p + 6)) << 1) | (p[10] >> 7);
            if (takePcr(pid, pcr)) {
                if (!hasFileStartTime) {
                    fileStartTime = streamTime;
                    hasFileStartTime = true;
                }
                // Without an index for this file the time still counts towards the limits.
                if (indexWriter.isOpen())
                    pendingEntries.push_back({offset, streamTime});
            }
        }
        if (limitPassed(fileOffset + examined))
            break; // the packet that passes the limit is the recording's last
    }
    fileOffset += examined;
    totalBytes += examined;
    return examined;
}

bool RecorderAbstractFileOutput::commitIndex(int fd, qint64 regionStart, int written) {
    // With a region at 1880 and 500 bytes written, 124 belong to a torn packet and the end is
    // 2256: an entry at 2068 stays, one at 2256 is dropped.
    const qint64 end = regionStart + written - written % kPacketSize;
    if (written % kPacketSize != 0 && ::ftruncate(fd, end) != 0)
        KLOG(Warning, Recorder) << "failed to cut the recording back to its last whole packet:" << strerror(errno);
    for (const PendingEntry& entry : pendingEntries) {
        if (entry.offset + kPacketSize > end)
            break; // that packet never reached the file
        const MpegTSIndexWriter::Error result = indexWriter.write(entry.offset, entry.time);
        if (result != MpegTSIndexWriter::NoSpaceLeft && result != MpegTSIndexWriter::IoError)
            continue;
        KLOG(Error, Recorder) << "No space left to write index. Trying to release some free space ...";
        if (!releaseDiskSpace()) {
            KLOG(Error, Recorder) << "Can't find free space. Aborting recording ...";
            pendingEntries.clear();
            emit error(NoFreeSpace);
            return false;
        }
    }
    pendingEntries.clear();
    return true;
}

void* RecorderAbstractFileOutput::thread_entry(void* object) {
    return static_cast<RecorderAbstractFileOutput*>(object)->threadBody();
}

bool RecorderAbstractFileOutput::startThread() {
    stopRequested = false;
    const int result = pthread_create(&writerThread, nullptr, &RecorderAbstractFileOutput::thread_entry, this);
    if (result != 0) {
        // The handle is undefined after a failed create, and terminateThread() takes 0 for no
        // thread.
        writerThread = 0;
        KLOG(Error, Recorder) << "failed to create writing thread";
        return false;
    }
    return true;
}

void RecorderAbstractFileOutput::terminateThread() {
    if (writerThread == 0)
        return;
    KLOG(Debug, Recorder) << "stopping writing thread ...";
    {
        // Under the mutex, a thread between its test and its wait cannot miss the wake-up. The
        // lock must be gone before the join, because the thread needs it to leave its wait.
        std::unique_lock<std::mutex> lock(mutex);
        stopRequested = true;
        condition.notify_all();
    }
    const int result = pthread_join(writerThread, nullptr);
    if (result != 0)
        KLOG(Error, Recorder) << "pthread_join() failed:" << strerror(result);
    writerThread = 0;
    KLOG(Info, Recorder) << "writing thread has been stopped";
}

} // namespace Kestrel
