/*
 * Records a stream to a file and its time index beside it, on a thread of its own. start() opens
 * both files and launches the thread, which takes data from the ring, writes it, commits the index
 * entries for what was written and only then frees the space in the ring. A limit makes the thread
 * idle until it is asked to stop; a stop, the end of the stream or an error ends the loop. The
 * thread itself then closes both files and reports that it has stopped.
 */
#include "recorder/recorderfileoutput.h"

#include "core/log.h"

#include <QFile>

#include <mutex>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace Kestrel {

namespace {

const QLatin1String kIndexSuffix(".idx");

} // namespace

RecorderFileOutput::RecorderFileOutput(const QString& name, QObject* parent)
    : RecorderAbstractFileOutput(parent)
    , fileName(name) {
    limitsEndRecording = true;
}

RecorderFileOutput::~RecorderFileOutput() {
    stop();
    if (fd != -1) // the thread never ran
        ::close(fd);
    indexWriter.close();
}

bool RecorderFileOutput::writesTo(const QString& path) const {
    return isSameFile(path, fileName) || isSameFile(path, fileName + kIndexSuffix);
}

bool RecorderFileOutput::start() {
    if (fd != -1) {
        KLOG(Warning, Recorder) << "file already openned";
        return true;
    }
    if (!isRingValid()) {
        KLOG(Error, Recorder) << "recording buffer is not usable; not recording" << fileName;
        return false;
    }
    // Removed before opening, so the recording gets a new file; a reader that still has the old
    // one open keeps its contents instead of seeing them truncated.
    if (removeAtStart)
        removeFiles();
    fd = ::open(QFile::encodeName(fileName).constData(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        KLOG(Error, Recorder) << "failed to open file" << fileName << "for recording:" << strerror(errno);
        fd = -1;
        return false;
    }
    // Not fatal: the media file is recorded even when no index can be created.
    if (!indexWriter.open(fileName + kIndexSuffix))
        KLOG(Warning, Recorder) << "recording without index file";
    resetIndex();
    markBeingWritten(fd, fileName);
    if (!startThread()) {
        KLOG(Error, Recorder) << "failed to start thread for writing";
        ::close(fd);
        fd = -1;
        // Puts an end mark into the still empty index, so it does not look like one that is
        // growing.
        indexWriter.close();
        return false;
    }
    return true;
}

void RecorderFileOutput::stop() {
    terminateThread();
}

void RecorderFileOutput::removeFiles() {
    const QString indexPath = fileName + kIndexSuffix;
    KLOG(Info, Recorder) << "removing files:" << fileName << indexPath;
    if (!QFile::remove(fileName))
        KLOG(Warning, Recorder) << "failed to remove media" << fileName;
    if (!QFile::remove(indexPath))
        KLOG(Warning, Recorder) << "failed to remove index" << indexPath;
}

void* RecorderFileOutput::threadBody() {
    bool startedReported = false;
    bool indexing = true;
    bool limitReached = false;
    while (!stopRequested) {
        if (limitReached) {
            // Nothing more is written after a limit; the owner stops us.
            std::unique_lock<std::mutex> lock(mutex);
            // Waits in a loop because a condition variable may wake without a stop having been
            // requested.
            while (!stopRequested)
                condition.wait(lock);
            break;
        }
        int readable = 0;
        const unsigned char* tail = waitTail(&readable);
        if (stopRequested || readable == 0)
            break; // a stop drops what is buffered; at the end of the stream everything is written
        int chunk = readable;
        if (readable < kPacketSize)
            indexing = false; // the source has ended: the last, incomplete packet goes out unindexed
        const qint64 chunkStart = fileOffset;
        // Only whole packets are offered for indexing, and index() decides how many of those bytes
        // go out in this round; the rest stays in the ring for the next one.
        if (indexing)
            chunk = index(tail, readable - readable % kPacketSize);
        int written = 0;
        const bool complete = writeAll(fd, tail, chunk, &written);
        // Saved at once: the signal and the index commit that follow may change errno before it is
        // examined.
        const int reason = errno;
        if (written > 0 && !startedReported) {
            startedReported = true;
            emit started();
        }
        // The entries follow the bytes: whatever happened to the write, none points beyond the file.
        if (indexing && !commitIndex(fd, chunkStart, written))
            break;
        if (!complete) {
            if (reason == ENOSPC) {
                KLOG(Warning, Recorder) << "No free space left. Aborting recording ...";
                emit error(NoFreeSpace);
            } else {
                KLOG(Error, Recorder) << "failed to record to file:"
                                      << (reason ? strerror(reason) : "the write took no bytes");
                emit error(OutputFailed);
            }
            break;
        }
        if (stopRequested)
            break;
        consume(chunk);
        // Tested after the write, so the file ends past the limit rather than below it: a chunk
        // that crosses it is written whole. A limit of 0 means none, and when both limits are
        // passed in the same round only the size is reported.
        if (sizeLimit > 0 && fileOffset > sizeLimit) {
            KLOG(Notice, Recorder) << "reached file size limit at" << fileOffset << "bytes";
            emit reachedSizeLimit();
            limitReached = true;
        } else if (durationLimit > 0.0 && streamTime > durationLimit) {
            KLOG(Notice, Recorder) << "reached duration limit at" << streamTime << "seconds";
            emit reachedDurationLimit();
            limitReached = true;
        }
    }
    finish();
    return nullptr;
}

void RecorderFileOutput::finish() {
    // The mark goes in before stopped() is emitted, so whoever reacts to that signal does not find
    // an index still waiting for its end. close() adds the mark itself only if this call could
    // not.
    indexWriter.writeFinishMark();
    indexWriter.close();
    ::close(fd);
    fd = -1;
    if (removeAtStop)
        removeFiles();
    emit stopped();
}

} // namespace Kestrel
