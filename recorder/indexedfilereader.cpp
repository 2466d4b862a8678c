#include "recorder/indexedfilereader.h"

#include "core/log.h"
#include "core/timestamp33.h"
#include "injectors/ts/keyframes.h"
#include "injectors/tsspan.h"
#include "kestrel/settings.h"
#include "kestrel/timing.h"
#include "recorder/injectorindexedfile_p.h"
#include "recorder/recorderfileoutput.h"

#include <QDir>

#include <cerrno>
#include <cmath>
#include <cstring>

namespace Kestrel {

namespace {

constexpr int kPacketSize = 188;
constexpr unsigned char kSyncByte = 0x47;
/// The largest block handed to the injecting thread: 43 whole packets.
constexpr int kMaxBlockBytes = 8192;
/// The pause between looks at a file that may still grow.
constexpr int kGrowPollMs = 10;
constexpr int kFullBufferWaitMs = 1000;
/// Until the decoders run, an empty ring is looked at again this often, so that stored data is replayed.
constexpr int kStartingIdleMs = 100;
constexpr int kReadFailures = 3;
const QLatin1String kEndWaitKey("injector.indexed.eof_max_wait_msec");

/// Equal within a relative 1e-12.
bool fuzzyEqual(double a, double b) {
    return std::fabs(a - b) * 1e12 <= qMin(std::fabs(a), std::fabs(b));
}

bool isPaused(double scale) {
    return fuzzyEqual(scale + 1.0, 1.0);
}

int freeBytes(InjectorIndexedFilePrivate& d) {
    std::lock_guard<std::mutex> lock(d.bufferMutex);
    int free = 0;
    d.buffer->head(&free);
    return free;
}

/// Closes `file`, leaving no part of a packet behind it in the ring: the bytes of the next file would complete it
/// into a packet that belongs to neither. Files begin on a packet boundary.
void leaveFile(InjectorIndexedFilePrivate& d) {
    const int partial = d.file.isOpen() ? int(d.file.pos() % kPacketSize) : 0;
    if (partial > 0) {
        std::lock_guard<std::mutex> lock(d.bufferMutex);
        int readable = 0;
        d.buffer->tail(&readable);
        const int retract = qMin(partial, readable - d.staleBytes); // stale bytes go anyway
        if (retract > 0)
            d.buffer->advanceHead(-retract);
    }
    d.file.close();
}

} // namespace

IndexedFileReader::IndexedFileReader(InjectorIndexedFile& injector)
    : q(injector)
    , d(injector.fd())
    , readFailuresLeft(kReadFailures)
    , endWaitLimitMs(Settings::instance()->value(kEndWaitKey).toInt())
    , refillThreshold(d.buffer->size() / 2) {}

void IndexedFileReader::run() {
    KLOG(Debug, Injector) << "File reading thread" << static_cast<const void*>(&q) << " has been started";
    while (!d.stopRequested)
        cycle();
    KLOG(Debug, Injector) << "File reading thread has been stopped";
}

void IndexedFileReader::cycle() {
    refreshNewestIndex();
    processCommand();
    if (d.stopRequested)
        return;
    if (endReached) {
        // Only a command brings the thread back; a directory change is taken in so it cannot keep it awake.
        std::unique_lock<std::mutex> lock(d.controlMutex);
        d.controlCondition.wait(lock,
                                [&] { return d.stopRequested || d.segmentsDirty || d.commandType != CommandNone; });
        const bool rescan = d.segmentsDirty && !d.stopRequested && d.commandType == CommandNone;
        lock.unlock();
        if (rescan)
            updateSegmentsList(d);
        return;
    }
    if (!d.file.isOpen())
        openNextSegment();
    else
        fillBuffer();
}

void IndexedFileReader::refreshNewestIndex() {
    if (d.segments.isEmpty())
        return;
    d.segments.last()->refreshIndex(d.segmented);
    noteIndexedDuration(d);
}

void IndexedFileReader::noteIndexedDuration(InjectorIndexedFilePrivate& d) {
    // The newest segment with entries ends the recording's one time line: the newest of all may just have been
    // opened by the recorder, or left empty by a recording that ended right after it.
    for (auto it = d.segments.end(); it != d.segments.begin();) {
        --it;
        if (!(*it)->index.isEmpty()) {
            if (d.endAfterIndex < 0.0 && !d.segmented && (*it)->index.isFinalized())
                d.endAfterIndex = endAfterLastClockReference(**it);
            d.indexedDuration = (*it)->index.duration() + qMax(0.0, d.endAfterIndex.load());
            return;
        }
    }
}

double IndexedFileReader::endAfterLastClockReference(const Segment& segment) {
    // The index counts from the first clock reference to the last; the play, from the first picture (the first
    // sound without pictures) to the end of the last frame.
    QFile file(segment.path);
    return file.open(QIODevice::ReadOnly) ? playedBeyondClockReferences(file) : 0.0;
}

void IndexedFileReader::rest(int ms) {
    std::unique_lock<std::mutex> lock(d.controlMutex);
    d.controlCondition.wait_for(lock, std::chrono::milliseconds(ms),
                                [&] { return d.stopRequested || d.commandType != CommandNone; });
}

void IndexedFileReader::processCommand() {
    std::unique_lock<std::mutex> lock(d.controlMutex);
    const int type = d.commandType;
    const bool internal = d.commandInternal;
    d.commandType = CommandNone;
    d.commandInternal = false;
    if (type == CommandNone)
        return;
    if (type == CommandPause) {
        const qint64 now = vex_clockGetTimeEx();
        d.setPosition(d.positionAt(now), now);
        d.scale = 0.0;
        d.controlCondition.notify_all();
        lock.unlock();
        emitCommandStatus(InjectorCommand_Pause, true, internal);
        return;
    }
    endReached = false;
    d.endPending = false;
    sawEndOnce = false;
    lastReadGotData = true;
    endTimer.invalidate();
    const double requested = d.commandPosition;
    const qint64 now = vex_clockGetTimeEx();
    // Resuming a pause where it stands goes on with what is buffered.
    const bool reposition = !isPaused(d.scale) || !fuzzyEqual(d.positionAt(now), requested);
    bool ok = true;
    if (reposition) {
        {
            std::lock_guard<std::mutex> bufferLock(d.bufferMutex);
            d.buffer->tail(&d.staleBytes);
            d.timestampsStale = true;
        }
        updateSegmentsList(d);
        ok = seekTime(requested);
        // A landing in normal play is followed on its pictures; a step of reverse play keeps the clock. The step
        // shows the key frame at or before its target, but the clock goes on from the target: taken up from the
        // landing, every step would lose the way back to that key frame, and a rewind run that much faster.
        d.positionFromPictures = ok && scaleType(d.commandScale) == 2;
        if (ok && internal)
            d.setPosition(requested, vex_clockGetTimeEx());
    }
    if (!reposition || !ok) {
        const qint64 at = vex_clockGetTimeEx();
        d.setPosition(d.positionAt(at), at);
    }
    d.scale = d.commandScale;
    d.controlCondition.notify_all();
    lock.unlock();

    if (!ok)
        KLOG(Error, Injector) << "failed to seek time offset" << requested;
    const bool silent = internal && q.currentState() != InjectorAbstract::Working;
    if (ok && !silent)
        q.clearLoopStarted(); // before the report: the player's startLoop() answers it
    emitCommandStatus(InjectorCommand_UpdateSource, ok, silent);
    if (!ok || silent)
        return;
    // The player restarts its decoders and then the injecting loop; a stop ends the wait too.
    std::unique_lock<std::mutex> stateLock(d.stateMutex);
    d.stateCondition.wait(stateLock, [&] { return d.loopStarted || d.stopFlag || d.stopRequested; });
}

void IndexedFileReader::emitCommandStatus(int command, bool success, bool silent) {
    if (silent)
        return;
    if (success)
        emit q.commandFinished(command);
    else
        emit q.commandFailed(command);
}

bool IndexedFileReader::seekTime(double time) {
    if (d.segments.isEmpty()) {
        KLOG(Warning, Injector) << "failed to find suitable segment for time offset" << time;
        return false;
    }
    // The segment covering `time`: the last whose first entry is not after it. Segments without entries yet
    // (an index just created, or not there at all) are passed over.
    auto chosen = d.segments.end();
    for (auto it = d.segments.begin(); it != d.segments.end(); ++it) {
        Segment& segment = **it;
        segment.refreshIndex(d.segmented);
        if (segment.index.isEmpty())
            continue;
        if (segment.index.indexBegin().value().time > time) {
            if (chosen == d.segments.end())
                chosen = it;
            break;
        }
        chosen = it;
    }
    if (chosen == d.segments.end())
        chosen = d.segments.begin();
    double landed = time;
    qint64 byteOffset = (*chosen)->index.byteOffsetFromTimeOffset(&landed);
    if (!(chosen == d.currentSegment && d.file.isOpen() && d.file.seek(byteOffset))) {
        d.currentSegment = d.segments.end();
        d.file.close();
        for (auto candidate = chosen;;) {
            d.file.setFileName((*candidate)->path);
            if (d.file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
                if (d.file.seek(byteOffset)) {
                    d.currentSegment = candidate;
                    break;
                }
                d.file.close();
            }
            if (++candidate == d.segments.end())
                return false;
            byteOffset = (*candidate)->index.byteOffsetFromTimeOffset(&landed);
        }
    }
    startAtKeyFrame(time, &landed);
    d.resumeFrom = 0;
    d.offset = landed;
    d.setPosition(landed, vex_clockGetTimeEx());
    return true;
}

void IndexedFileReader::startAtKeyFrame(double time, double* landed) {
    const MpegTSIndexReader& index = (*d.currentSegment)->index;
    const qint64 entry = d.file.pos();
    qint64 limit = index.byteOffsetAfter(time);
    if (limit < 0)
        limit = d.file.size();
    Ts::KeyFrameSearch search;
    search.read = [this](std::int64_t offset, std::int64_t bytes) {
        return d.file.seek(offset) ? d.file.read(bytes) : QByteArray();
    };
    // The data from the entry on will do when a key frame starts before the first clock reference after `time`;
    // otherwise the play begins with the last one before the entry, looked for ever farther back.
    search.floor = entry;
    search.near = entry;
    search.end = limit;
    if (search.run().key.at < 0) {
        search.floor = 0;
        search.end = entry;
        const qint64 start = search.run().key.at;
        if (start >= 0) {
            *landed = index.timeAtOrBeforeByte(start);
            KLOG(Info, Injector) << "a start at" << time << "s begins with the key frame at byte" << start << "near"
                                 << *landed << "s";
            d.file.seek(start);
            return;
        }
    }
    d.file.seek(entry); // also where no key frame is marked: the clock reference at or before the time is all there is
}

void IndexedFileReader::openNextSegment() {
    updateSegmentsList(d);
    auto candidate = d.segments.end();
    if (d.currentSegment != d.segments.end())
        candidate = std::next(d.currentSegment);
    else if (d.resumeFrom > 0)
        candidate = d.segments.lowerBound(d.resumeFrom); // the current segment was deleted: the lowest after it
    else
        candidate = d.segments.begin(); // after a failed seek: from the start
    for (; candidate != d.segments.end(); ++candidate) {
        d.file.setFileName((*candidate)->path);
        d.currentSegment = candidate;
        if (d.file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
            d.resumeFrom = 0;
            sawEndOnce = false;
            lastReadGotData = true;
            endTimer.invalidate();
            return;
        }
        KLOG(Error, Injector) << "failed to open segment" << (*candidate)->number << "file" << (*candidate)->path
                              << ". Moving to next segment ...";
    }
    KLOG(Error, Injector) << "failed to find next segment";
    if (d.segments.isEmpty() && !d.segmentsDirty) {
        KLOG(Error, Injector) << "Reached EOF: no segments on disk";
        reportEnd();
        return;
    }
    // Nothing to open now; when nothing turns up, this is the end of the media.
    if (!endTimer.isValid())
        endTimer.start();
    if (endTimer.elapsed() >= endWaitLimitMs) {
        endTimer.invalidate();
        if (d.looped && restartFromBeginning())
            return;
        reportEnd();
        return;
    }
    rest(kGrowPollMs);
}

void IndexedFileReader::fillBuffer() {
    int free = 0;
    unsigned char* head = nullptr;
    {
        std::lock_guard<std::mutex> lock(d.bufferMutex);
        head = d.buffer->head(&free);
    }
    if (free < refillThreshold) {
        std::unique_lock<std::mutex> lock(d.controlMutex);
        if (d.stopRequested || d.commandType != CommandNone)
            return;
        if (d.segmentsDirty) {
            updateSegmentsList(d);
            return;
        }
        d.controlCondition.wait_for(lock, std::chrono::milliseconds(kFullBufferWaitMs), [&] {
            return d.stopRequested || d.commandType != CommandNone || d.segmentsDirty ||
                   freeBytes(d) >= refillThreshold;
        });
        return;
    }
    const qint64 n = d.file.read(reinterpret_cast<char*>(head), free);
    if (n > 0) {
        d.dataCameAgain(vex_clockGetTimeEx());
        {
            std::lock_guard<std::mutex> lock(d.bufferMutex);
            d.buffer->advanceHead(int(n));
        }
        d.wakeControl();
        endTimer.invalidate();
        lastReadGotData = true;
        sawEndOnce = false;
        readFailuresLeft = kReadFailures;
        return;
    }
    endOfData(n);
}

void IndexedFileReader::endOfData(qint64 result) {
    if (lastReadGotData) {
        endTimer.invalidate();
    } else {
        if (!endTimer.isValid())
            endTimer.start(); // from the second empty read in a row
        if (endTimerExpired())
            return;
    }
    if (result < 0) {
        const QString error = d.file.errorString();
        KLOG(Warning, Injector) << "failed to read from file:" << error;
        if (--readFailuresLeft == 0) {
            KLOG(Error, Injector) << "failed to read from file:" << error;
            d.file.close();
            readFailuresLeft = kReadFailures;
        }
        lastReadGotData = false;
        rest(kGrowPollMs);
        return;
    }
    updateSegmentsList(d);
    lastReadGotData = false;
    readFailuresLeft = kReadFailures;
    if (d.currentSegment == d.segments.end()) {
        rest(kGrowPollMs);
        return;
    }
    if (d.segmented) {
        if (std::next(d.currentSegment) == d.segments.end()) {
            d.waitForDataAt((*d.currentSegment)->index.timeAtOrBeforeByte(d.file.pos()));
            rest(kGrowPollMs); // the recorder may still be writing this segment
        } else if (!sawEndOnce) {
            sawEndOnce = true; // a successor exists: one more read takes what was appended meanwhile
        } else {
            sawEndOnce = false;
            leaveFile(d); // the next cycle opens the successor
        }
        return;
    }
    Segment& recording = **d.currentSegment;
    recording.refreshIndex(false);
    if (!recording.index.isFinalized() || d.file.pos() < recording.index.lastIndexedByteOffset()) {
        if (!recording.index.isFinalized())
            d.waitForDataAt(recording.index.timeAtOrBeforeByte(d.file.pos()));
        rest(kGrowPollMs); // still being written, or written out
        return;
    }
    if (!sawEndOnce) {
        sawEndOnce = true; // the end mark is there: one more read takes what was appended before it
        return;
    }
    sawEndOnce = false;
    reachEnd();
}

bool IndexedFileReader::endTimerExpired() {
    if (endTimer.elapsed() < endWaitLimitMs)
        return false;
    KLOG(Notice, Injector) << "no data more than" << endWaitLimitMs / 1000.0 << "seconds";
    endTimer.invalidate();
    if (d.looped) {
        reachEnd();
        return true;
    }
    // The file read is a single recording's or a looped recording's newest segment, which its writer marks.
    if (RecorderAbstractFileOutput::isBeingWritten(d.file.fileName())) {
        KLOG(Notice, Injector) << "the recording is still being written: waiting for more";
        rest(kGrowPollMs);
        return true;
    }
    bool loopStarted = false;
    {
        std::lock_guard<std::mutex> lock(d.stateMutex);
        loopStarted = d.loopStarted;
    }
    if (d.segmented || loopStarted) {
        KLOG(Notice, Injector) << "reached end of file, and no more data expected";
        reportEnd();
    } else {
        rest(kGrowPollMs); // the decoders are not running yet: the end can wait for them
    }
    return true;
}

void IndexedFileReader::reachEnd() {
    if (d.looped) {
        KLOG(Notice, Injector) << "reached end of file, restarting read from the beginning ...";
        if (restartFromBeginning())
            return;
    }
    KLOG(Notice, Injector) << "reached end of file, and no more data expected";
    reportEnd();
}

bool IndexedFileReader::restartFromBeginning() {
    updateSegmentsList(d);
    if (d.segments.isEmpty())
        return false;
    // A looped recording starts again at its first segment, and the position with it.
    const auto first = d.segments.begin();
    if (d.currentSegment != first || !d.file.isOpen()) {
        d.file.close();
        d.file.setFileName((*first)->path);
        if (!d.file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
            return false;
        d.currentSegment = first;
    }
    if (!d.file.seek(0))
        return false;
    const auto start = (*first)->index.indexBegin();
    const double startTime = start != (*first)->index.indexEnd() ? start.value().time : 0.0;
    d.setPosition(startTime, vex_clockGetTimeEx());
    d.positionFromPictures = false;
    lastReadGotData = true;
    sawEndOnce = false;
    return true;
}

void IndexedFileReader::reportEnd() {
    endReached = true;
    d.file.close();
    // Reported by the injecting thread after the last packet, so that nothing buffered is cut off.
    d.endPending = true;
    d.wakeControl();
}

int IndexedFileReader::updateSegmentsList(InjectorIndexedFilePrivate& d) {
    if (!d.segmented || !d.segmentsDirty)
        return 0;
    d.segmentsDirty = false; // a change during the scan makes another scan
    QList<int> vanished = d.segments.keys();
    int added = 0;
    for (const QString& name : d.names.list(false)) {
        const int number = d.names.match(name).number;
        const QString path = d.names.directory() + QLatin1Char('/') + name;
        auto known = d.segments.find(number);
        if (known == d.segments.end()) {
            auto segment = QSharedPointer<Segment>::create();
            segment->number = number;
            segment->path = path;
            segment->refreshIndex(true);
            d.segments.insert(number, segment);
            ++added;
        } else {
            (*known)->path = path; // follows the "~" dropped when the segment is finished
            (*known)->refreshIndex(true);
        }
        vanished.removeAll(number);
    }
    for (int number : vanished) {
        auto it = d.segments.find(number);
        if (it == d.currentSegment) {
            leaveFile(d);
            d.currentSegment = d.segments.end();
            d.resumeFrom = number + 1;
        }
        d.segments.erase(it);
    }
    return added;
}

int IndexedFileReader::readData(InjectorIndexedFile& injector, unsigned char** data) {
    InjectorIndexedFilePrivate& d = injector.fd();
    *data = nullptr;
    {
        std::unique_lock<std::mutex> lock(d.controlMutex);
        d.controlCondition.wait(lock, [&] { return d.stopRequested || !isPaused(d.scale); });
        if (d.stopRequested)
            return 0;
    }
    // Once the streams are known the rest waits for the decoders. What is handed out before they run is kept for
    // them, up to a bound that drops the oldest: read on unchecked, a recording would push its own first pictures
    // out of that store while the decoders start.
    if (injector.streamsFound() && injector.currentState() != InjectorAbstract::Working && !injector.waitForLoopStart())
        return 0;
    // Looked at before the ring: the reading thread tells the end after its last bytes are in, so an end seen now
    // has nothing left behind the ring's look, while one told after it may.
    const bool endTold = d.endPending;
    unsigned char* p = nullptr;
    int readable = 0;
    bool dropped = false;
    bool landed = false;
    {
        std::lock_guard<std::mutex> lock(d.bufferMutex);
        p = d.buffer->tail(&readable);
        landed = std::exchange(d.timestampsStale, false);
        int skip = std::exchange(d.staleBytes, 0);
        while (skip < readable && p[skip] != kSyncByte)
            ++skip;
        if (skip > 0) {
            d.buffer->advanceTail(skip);
            p += skip;
            readable -= skip;
            dropped = true;
        }
    }
    // What came before the landing may be gone from the ring and still sit in the demultiplexer, a packet or a
    // picture short of its end (a start reads a short recording whole before the decoders run): the landing's bytes
    // begin with a new demultiplexer and a new time line, whose first picture is the landing's.
    if (landed)
        injector.flushToNewTimeline();
    if (dropped)
        d.wakeControl();
    const int limit = qMin(readable, kMaxBlockBytes);
    int packets = 0;
    while ((packets + 1) * kPacketSize <= limit && p[packets * kPacketSize] == kSyncByte)
        ++packets;
    if (packets > 0) {
        *data = p;
        return packets * kPacketSize;
    }
    // Everything is handed out: once the decoders run (and what came before them was replayed), the last PES
    // packets go to them and then the end is reported.
    const bool decoding = injector.currentState() == InjectorAbstract::Working || !injector.streamsFound();
    if (decoding && endTold && d.endPending.exchange(false)) {
        injector.flushDemuxer();
        emit injector.endOfMediaReached(injector.sessionId(), true);
        return 0;
    }
    // Nothing whole to hand out: wait for the reading thread (or a seek, or a stop), never missing its wake-up.
    std::unique_lock<std::mutex> lock(d.controlMutex);
    const auto changed = [&] {
        std::lock_guard<std::mutex> bufferLock(d.bufferMutex);
        int now = 0;
        d.buffer->tail(&now);
        return d.stopRequested || d.endPending || d.staleBytes > 0 || now != readable || isPaused(d.scale);
    };
    if (injector.currentState() == InjectorAbstract::Working)
        d.controlCondition.wait(lock, changed);
    else
        d.controlCondition.wait_for(lock, std::chrono::milliseconds(kStartingIdleMs), changed);
    return 0;
}

void IndexedFileReader::releaseData(InjectorIndexedFile& injector, int size) {
    InjectorIndexedFilePrivate& d = injector.fd();
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(d.bufferMutex);
        if (d.staleBytes > 0) {
            size = qMax(size, d.staleBytes); // the block was read before the seek too
            d.staleBytes = 0;
            injector.flushBuffers();
        }
        d.buffer->advanceTail(size);
        int readable = 0;
        d.buffer->tail(&readable);
        wake = readable < d.buffer->size() / 2;
    }
    if (wake)
        d.wakeControl();
}

} // namespace Kestrel
