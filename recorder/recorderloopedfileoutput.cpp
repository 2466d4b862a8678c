/*
 * Records the ring buffer's stream into a chain of numbered segment files and drops the oldest
 * ones as new ones are finished. start() opens segment 1 on the caller's thread and launches
 * threadBody(), which indexes whole packets, writes them, commits the index entries and only then
 * gives the ring space back. A full segment is closed and renamed, older ones are trimmed, and the
 * next file is opened at the top of the loop. The list of kept segments is also the reserve from
 * which space is freed on a full disk.
 */
#include "recorder/recorderloopedfileoutput.h"

#include "core/asynccleaner.h"
#include "core/log.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Kestrel {

namespace {

const QLatin1String kIndexSuffix(".idx");
/// Tail of the names that files on their way out get: no segment name ends in it.
const QLatin1String kRemovedSuffix(".removed");
// Failed writes in a row, with no byte written, after which recording is given up even if more
// segments could be freed.
constexpr int kNoSpaceAttempts = 3;

// lstat() does not follow links, so a dangling symbolic link counts as a taken name too.
bool exists(const QByteArray& path) {
    struct stat status;
    return ::lstat(path.constData(), &status) == 0;
}

/// Renames `from` to `to`; a failure is a Qt warning, and the file keeps its old name.
bool renameFile(const QString& from, const QString& to) {
    if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0)
        return true;
    qWarning("RecorderLoopedFileOutput: Finalize Segment \"%s\" or \"%s\" %s", qUtf8Printable(from), qUtf8Printable(to),
             strerror(errno));
    return false;
}

} // namespace

// The new name stays in the same directory, so the rename copies no data. One leading '~' is
// stripped so that it is not doubled: /rec/show.ts and /rec/~show.ts both become
// /rec/~show.ts.removed, or /rec/~show.ts.removed.1 while the first name is still taken.
void removeRecordingFiles(const QStringList& paths) {
    QStringList hidden;
    for (const QString& path : paths) {
        const QFileInfo info(path);
        QString name = info.fileName();
        if (name.startsWith(QLatin1Char('~')))
            name.remove(0, 1);
        const QString base = info.absolutePath() + QLatin1String("/~") + name + kRemovedSuffix;
        QString target = base;
        // rename() silently replaces an existing target, so a free name is looked for first.
        for (int n = 1; exists(QFile::encodeName(target)); ++n)
            target = base + QLatin1Char('.') + QString::number(n);
        // A missing file is passed over silently, because callers name the index file without
        // checking that it was ever created.
        if (::rename(QFile::encodeName(path).constData(), QFile::encodeName(target).constData()) != 0) {
            if (errno != ENOENT)
                KLOG(Warning, Recorder) << "failed to remove" << path << ":" << strerror(errno);
            continue;
        }
        hidden.append(target);
    }
    AsyncCleaner::instance()->remove(hidden);
}

RecorderLoopedFileOutput::RecorderLoopedFileOutput(const QString& fileName, QObject* parent)
    : RecorderAbstractFileOutput(parent)
    , names(fileName) {
    KLOG(Info, Recorder) << "first segmented file will be" << currentFilename(false);
    KLOG(Info, Recorder) << "max segment size" << maxSegmentSize << "bytes, "
                         << "max segment duration" << maxSegmentDuration << "seconds.";
}

// The thread has to end here, while this class's members and its threadBody() still exist.
RecorderLoopedFileOutput::~RecorderLoopedFileOutput() {
    stop();
}

void RecorderLoopedFileOutput::setSizeLimit(qint64 bytes) {
    RecorderAbstractOutput::setSizeLimit(bytes);
}

// Any segment number matches, not just the current one, since the recording moves through them
// all.
bool RecorderLoopedFileOutput::writesTo(const QString& path) const {
    const QFileInfo info(path);
    return names.match(info.fileName()).number > 0 && isSameFile(info.absolutePath(), names.directory());
}

// currentSegmentNumber must already be 1 here, because the in-progress path that is spared is
// built from it.
void RecorderLoopedFileOutput::removeEarlierRecording() {
    // Only this recording's own names: segment 1's in-progress files are truncated and reused instead.
    const QString firstSegment = currentFilename(true);
    QStringList paths;
    for (const QString& name : names.list(true)) {
        const QString path = names.directory() + QLatin1Char('/') + name;
        if (path != firstSegment && path != firstSegment + kIndexSuffix)
            paths.append(path);
    }
    removeRecordingFiles(paths);
}

// The first segment is opened before the thread exists, so a failed open reaches the caller as
// false. A second call while the thread runs changes nothing and emits no signal.
bool RecorderLoopedFileOutput::start() {
    if (writerThread != 0) {
        KLOG(Warning, Recorder) << "segmented recording already started";
        return true;
    }
    if (!isRingValid()) {
        KLOG(Error, Recorder) << "recording buffer is not usable; not recording" << currentFilename(false);
        return false;
    }
    currentSegmentNumber = 1;
    if (removeAtStart)
        removeEarlierRecording();
    resetIndex();
    if (!initCurrentSegment()) {
        KLOG(Error, Recorder) << "failed to open first segment files";
        return false;
    }
    if (!startThread()) {
        KLOG(Error, Recorder) << "failed to start thread for writing";
        return false;
    }
    emit started();
    return true;
}

// Opens the files for currentSegmentNumber and resets the per-file state. Only the media file is
// essential: without an index the segment is still recorded.
bool RecorderLoopedFileOutput::initCurrentSegment() {
    currentSegment = SegmentPointer::create();
    const QString inProgress = currentFilename(true);
    const QString finished = currentFilename(false);
    // A finished segment of an earlier recording under this number is reused under the in-progress name.
    if (exists(QFile::encodeName(finished)))
        renameFile(finished, inProgress);
    if (exists(QFile::encodeName(finished + kIndexSuffix)))
        renameFile(finished + kIndexSuffix, inProgress + kIndexSuffix);
    currentSegment->fileName = inProgress;
    // The start is kept as a position in the whole recording, while fileOffset restarts at 0 for
    // each file; trimWindow() measures the window from it.
    currentSegment->startOffset = totalBytes;
    currentSegment->number = currentSegmentNumber;
    fileOffset = 0;
    hasFileStartTime = false;
    // O_TRUNC drops the old content of a file that was just renamed to this name or left over
    // under it.
    fileDescriptor = ::open(QFile::encodeName(inProgress).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fileDescriptor < 0) {
        KLOG(Error, Recorder) << "Recording failed. Failed to open" << inProgress << "with error:" << strerror(errno);
        fileDescriptor = -1;
        return false;
    }
    if (!indexWriter.open(inProgress + kIndexSuffix))
        KLOG(Warning, Recorder) << "Failed to open segment index file" << inProgress + kIndexSuffix
                                << ". Index for current segment will be unavailable.";
    markBeingWritten(fileDescriptor, inProgress);
    return true;
}

void* RecorderLoopedFileOutput::threadBody() {
    KLOG(Debug, Recorder) << "segment write thread started";
    while (!stopRequested) {
        // After a finished segment no file is open. The next one is opened only past the loop
        // condition, so a stop seen there creates no further file.
        if (fileDescriptor == -1 && !initCurrentSegment()) {
            emit error(OutputFailed);
            break;
        }
        int readable = 0;
        const unsigned char* tail = waitTail(&readable);
        if (stopRequested)
            break; // what is still in the ring is not written
        int written = 0;
        if (readable < kPacketSize) {
            // The source has ended: its last, incomplete packet goes out unindexed, and the recording is complete.
            if (readable > 0 && writeRegion(tail, readable, &written))
                consume(readable);
            KLOG(Info, Recorder) << "end of the recorded stream: all data written";
            emit stopped();
            break;
        }
        // Kept from before indexing and writing, as commitIndex() needs the offset where this
        // region begins.
        const qint64 regionStart = fileOffset;
        // Only whole packets go on; the rest waits in the ring for more data. With 188-byte
        // packets, 1000 readable bytes give 940 to write and leave 60.
        const int n = index(tail, readable - readable % kPacketSize);
        const bool complete = writeRegion(tail, n, &written);
        // The entries follow the bytes: whatever happened to the write, none points beyond the file.
        if (!commitIndex(fileDescriptor, regionStart, written) || !complete || stopRequested)
            break;
        consume(n);
        // Trimming comes before the append, so the segment just finished is not removed in this
        // round, however small the limits are. Its start time is copied only now, as it is unknown
        // when the file is opened.
        if (segmentIsFull()) {
            finishSegment();
            trimWindow();
            currentSegment->hasStartTime = hasFileStartTime;
            currentSegment->startTime = fileStartTime;
            segments.append(currentSegment);
            ++currentSegmentNumber;
            currentSegment.reset();
        }
    }
    closeFiles();
    return nullptr;
}

// Each pass continues after the bytes already written, so a partial write is never repeated.
// `*done` stays correct on every return, which commitIndex() relies on.
bool RecorderLoopedFileOutput::writeRegion(const unsigned char* data, int size, int* done) {
    int attempts = kNoSpaceAttempts;
    *done = 0;
    while (*done < size) {
        int written = 0;
        const bool complete = writeAll(fileDescriptor, data + *done, size - *done, &written);
        *done += written;
        if (complete)
            return true;
        // Saved at once, since the calls that follow may overwrite errno.
        const int reason = errno;
        // Progress restarts the count, so only failures without any written byte add up to the
        // limit.
        if (written > 0)
            attempts = kNoSpaceAttempts;
        // EIO is handled like a full disk: a segment is freed and the write tried again. Other
        // errors end the recording.
        if (reason != ENOSPC && reason != EIO) {
            KLOG(Error, Recorder) << "failed to record to file:"
                                  << (reason ? strerror(reason) : "the write took no bytes");
            emit error(OutputFailed);
            return false;
        }
        if (!releaseDiskSpace()) {
            KLOG(Error, Recorder) << "Can't find free space. Aborting recording ...";
            emit error(NoFreeSpace);
            return false;
        }
        if (--attempts == 0) {
            KLOG(Error, Recorder) << "Failed 3 times to write after no free space error. Aborting recording ...";
            emit error(NoFreeSpace);
            return false;
        }
        if (stopRequested)
            return false;
    }
    return true;
}

// Both limits must be exceeded, not just reached: exactly 134217728 bytes do not fill a segment.
// Without a start time the duration counts as 0 and only the size can.
bool RecorderLoopedFileOutput::segmentIsFull() const {
    const double duration = hasFileStartTime ? streamTime - fileStartTime : 0.0;
    bool full = false;
    if (maxSegmentSize > 0 && fileOffset > maxSegmentSize) {
        KLOG(Info, Recorder) << "reached segmente" << currentSegmentNumber << "file size limit at" << fileOffset
                             << "bytes (duration" << duration << "seconds)";
        full = true;
    }
    if (maxSegmentDuration > 0.0 && hasFileStartTime && duration > maxSegmentDuration) {
        KLOG(Info, Recorder) << "reached segment" << currentSegmentNumber << "duration limit at" << duration
                             << "seconds (size" << fileOffset << "bytes)";
        full = true;
    }
    return full;
}

// Must run before currentSegmentNumber moves on, because both names are built from it.
void RecorderLoopedFileOutput::finishSegment() {
    ::close(fileDescriptor);
    fileDescriptor = -1;
    indexWriter.writeFinishMark();
    const QString inProgress = currentFilename(true);
    const QString finished = currentFilename(false);
    // The segment is remembered under the name it really has, so that it can be deleted later.
    if (renameFile(inProgress, finished))
        currentSegment->fileName = finished;
    renameFile(inProgress + kIndexSuffix, finished + kIndexSuffix);
}

// Runs when a segment is finished; a limit of 0 is no limit. With a duration limit of 1800 s at
// stream time 2500, a segment begun at 600 is 1900 s old and goes, while one begun at 1200 stays.
// A segment without a start time cannot be dated and goes too.
void RecorderLoopedFileOutput::trimWindow() {
    if (durationLimit > 0.0) {
        while (!segments.isEmpty()) {
            const SegmentPointer& oldest = segments.first();
            if (oldest->hasStartTime && streamTime - oldest->startTime <= durationLimit)
                break;
            removeOldestSegment();
        }
    }
    if (sizeLimit > 0) {
        // The span runs from the oldest segment's start to the newest byte. With a 300 MiB limit
        // and three segments of 128 MiB, 384 is too much; dropping the first leaves 256.
        while (!segments.isEmpty() && totalBytes - segments.first()->startOffset > sizeLimit)
            removeOldestSegment();
    }
}

void RecorderLoopedFileOutput::removeOldestSegment() {
    if (segments.isEmpty())
        return;
    const SegmentPointer oldest = segments.takeFirst();
    removeRecordingFiles({oldest->fileName, oldest->fileName + kIndexSuffix});
}

// The segment being written is not in the list and so is never deleted here. One that cannot be
// unlinked leaves the window anyway and the next is tried; false means none is left.
bool RecorderLoopedFileOutput::releaseDiskSpace() {
    // The space must really be free before the write is tried again: unlinked here, not left to the remover.
    while (!segments.isEmpty()) {
        KLOG(Notice, Recorder) << "Removing oldest segment to release disk space";
        const SegmentPointer oldest = segments.takeFirst();
        ::unlink(QFile::encodeName(oldest->fileName + kIndexSuffix).constData());
        if (::unlink(QFile::encodeName(oldest->fileName).constData()) == 0)
            return true;
        KLOG(Warning, Recorder) << "failed to remove" << oldest->fileName << ":" << strerror(errno);
    }
    return false;
}

// Runs at the end of the thread and again in stop(); the reset descriptor and pointer keep the
// second call from closing or listing anything twice.
void RecorderLoopedFileOutput::closeFiles() {
    if (fileDescriptor != -1) {
        ::close(fileDescriptor);
        fileDescriptor = -1;
    }
    indexWriter.close();
    if (currentSegment) {
        segments.append(currentSegment); // the last segment keeps its in-progress name
        currentSegment.reset();
    }
}

// The thread must have ended before the files and the list are touched, as neither is locked.
// closeFiles() lists the last segment, so removal at stop covers it as well.
void RecorderLoopedFileOutput::stop() {
    terminateThread();
    closeFiles();
    if (removeAtStop) {
        while (!segments.isEmpty())
            removeOldestSegment();
    }
    emit stopped();
}

} // namespace Kestrel
