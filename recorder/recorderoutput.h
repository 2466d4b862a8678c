#pragma once

#include "recorder/mpegtsindex.h"

#include <QObject>
#include <condition_variable>
#include <mutex>

#include <atomic>
#include <memory>
#include <pthread.h>
#include <vector>

namespace Kestrel {

class CircularBuffer;

/// How a recording source hands its bytes to the output: reserve free space at the head, fill it outside any lock,
/// commit it. Called by the source's receiving thread only.
class RecorderAbstractBuffer {
public:
    /// Commits `n` bytes written at the position `waitHead` returned.
    virtual void advanceHead(int n) = 0;
    /// Waits until `*size` bytes are free at the head, the output stops (null) or `*abort` turns true; returns the
    /// head with the contiguous free space written through `size` (possibly less than asked after an abort).
    virtual unsigned char* waitHead(int* size, const std::atomic<bool>* abort) = 0;
    /// The ring's capacity.
    virtual int bufferSize() const = 0;
    /// No more data comes: the output writes out what is buffered and ends.
    virtual void setEof() = 0;

protected:
    ~RecorderAbstractBuffer() = default;
};

/// A recording output as its task sees it. Limits and removal flags are set before `start()`.
class RecorderAbstractOutput : public QObject {
    Q_OBJECT
public:
    /// The codes of `error`.
    enum ErrorCode {
        OutputFailed = 0, ///< a file could not be opened or written
        NoFreeSpace = 1,  ///< the disk is full and nothing could be freed
    };

    explicit RecorderAbstractOutput(QObject* parent = nullptr);

    /// What the source fills.
    virtual RecorderAbstractBuffer* buffer() = 0;
    virtual bool start() = 0;
    virtual void stop() = 0;
    /// Whether the output writes, or may remove, the file at `path` (so it must not also be the input).
    virtual bool writesTo(const QString& path) const = 0;

    virtual void setSizeLimit(qint64 bytes);
    void setDurationLimit(double seconds);
    void setRemoveAtStart(bool remove);
    void setRemoveAtStop(bool remove);

    /// Whether `a` and `b` name one file: the same inode when both exist, else the same absolute path.
    static bool isSameFile(const QString& a, const QString& b);

signals:
    void started();
    void reachedSizeLimit();
    void reachedDurationLimit();
    void error(int errorCode);
    void stopped();

protected:
    qint64 sizeLimit = 0;       ///< bytes; 0 or less: none
    double durationLimit = 0.0; ///< seconds; 0 or less: none
    bool removeAtStart = false;
    bool removeAtStop = false;
};

/// The base of the file outputs: a 2 MiB ring between the source's receiving thread and a writing thread, the index
/// writer, and the time indexer that follows the stream's clock as the packets go to disk.
///
/// Threads: the owner calls start, stop and the setters; the receiving thread uses the buffer interface; the writing
/// thread runs `threadBody()` and alone touches the index writer and the indexer state while it runs.
class RecorderAbstractFileOutput : public RecorderAbstractOutput, public RecorderAbstractBuffer {
    Q_OBJECT
public:
    static constexpr int kRingBytes = 2097152;
    static constexpr int kPacketSize = 188;

    explicit RecorderAbstractFileOutput(QObject* parent = nullptr);
    ~RecorderAbstractFileOutput() override;

    RecorderAbstractBuffer* buffer() override { return this; }

    void advanceHead(int n) override;
    unsigned char* waitHead(int* size, const std::atomic<bool>* abort) override;
    int bufferSize() const override { return kRingBytes; }
    void setEof() override;

    /// Writing thread: examines the whole packets of `data`, follows the stream time and keeps an index entry for
    /// each PCR packet until `commitIndex`. Returns the byte count to write next (whole packets); where a limit ends
    /// the recording, the count ends with the packet that passes it.
    int index(const quint8* data, int size);
    /// Writing thread, once the bytes that `index` returned went to `fd`: `written` of them, from the file offset
    /// `regionStart`. A file that a failed write cut short loses its incomplete last packet, and the index gets the
    /// entries of the packets that are in the file, never one beyond. False after `error(NoFreeSpace)`.
    bool commitIndex(int fd, qint64 regionStart, int written);

    /// Stream time in seconds since the first PCR after `resetIndex()`.
    double currentStreamTime() const { return streamTime; }

    /// Whether a recording, of this process or another, is writing `path` now: a play of it waits for more data
    /// however long the source is silent, and ends only at the end the recording reaches.
    static bool isBeingWritten(const QString& path);

protected:
    /// Marks the file open on `fd` (at `path`) as being written until `fd` is closed, for isBeingWritten.
    static void markBeingWritten(int fd, const QString& path);
    /// The writing loop of the concrete output.
    virtual void* threadBody() = 0;
    /// Frees disk space after a write found none; true when space really is free now.
    virtual bool releaseDiskSpace();

    /// Forgets the clock: the stream time starts again at the next PCR.
    void resetIndex();
    bool startThread();
    void terminateThread();
    /// Whether the ring exists; an output never writes through an invalid one.
    bool isRingValid() const;

    /// Writing thread: waits under `mutex` until a whole packet is readable, a stop is requested or (when
    /// `honourEof`) the source has ended; returns the readable region.
    const unsigned char* waitTail(int* readable);
    /// Writing thread: consumes `n` bytes at the tail and wakes the source.
    void consume(int n);
    /// Writes all of `size` bytes to `fd`, retrying interrupted and short writes; false with errno set otherwise
    /// (0 for a write that took nothing).
    static bool writeAll(int fd, const unsigned char* data, int size, int* written);

    std::unique_ptr<CircularBuffer> ringBuffer;
    std::mutex mutex;                  ///< guards the ring's positions and counts, and every wait on `condition`
    std::condition_variable condition; ///< woken by every commit, consumption, end of stream and stop request
    pthread_t writerThread = 0;
    std::atomic<bool> stopRequested{false}; ///< set under `mutex`
    std::atomic<bool> eof{false};           ///< set under `mutex`; never cleared
    MpegTSIndexWriter indexWriter;

    // The time indexer; the writing thread's while it runs.
    qint64 totalBytes = 0;    ///< whole packets examined since construction
    qint64 fileOffset = 0;    ///< offset of the next packet in the file being written
    qint64 lastPcr = -1;      ///< 90 kHz PCR base last taken from the followed PID; -1 none
    double streamTime = 0.0;  ///< seconds: `streamTicks` converted, so no rounding adds up over hours
    qint64 streamTicks = 0;   ///< the accepted PCR steps, 90 kHz
    qint64 lastGoodDelta = 0; ///< 90 kHz; stands in for a backward step of the clock
    double fileStartTime = 0.0;
    bool hasFileStartTime = false;
    /// A limit ends the recording (one file) rather than bounding a window of segments: `index` stops at it.
    bool limitsEndRecording = false;

private:
    struct PendingEntry {
        qint64 offset; ///< of the PCR packet in the file
        double time;   ///< seconds
    };

    static void* thread_entry(void* object);
    /// Advances the clock by the PCR of a packet of `pid`; true when the stream time moved and an entry is due.
    bool takePcr(quint16 pid, qint64 pcr);
    void advanceStreamTime(qint64 ticks);
    /// Whether a limit that ends the recording has been passed with `bytes` in the file.
    bool limitPassed(qint64 bytes) const;

    // One program clock is followed; another PID takes over once it has run on for a second without it.
    int pcrPid = -1;
    int candidatePid = -1;
    qint64 candidateFirstPcr = -1;
    std::vector<PendingEntry> pendingEntries; ///< of the region being written
};

} // namespace Kestrel
