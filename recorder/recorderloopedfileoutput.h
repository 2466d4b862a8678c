#pragma once

#include "recorder/recorderoutput.h"
#include "recorder/segmentnames.h"

#include <QList>
#include <QSharedPointer>

namespace Kestrel {

/// Writes a recording as numbered segment files (see SegmentNames), each with its own index, and keeps a window of
/// the newest finished segments: the recording's size and duration limits bound the window instead of ending the
/// recording. A segment is finished once it holds more than 128 MiB or 600 s of stream time; the oldest finished
/// segments are deleted in the background as the window moves on, and one is deleted at once when the disk is full.
///
/// Threads: the owner calls start, stop and the setters; the writing thread alone touches the segments, the open
/// file and the index between `startThread()` and the join.
class RecorderLoopedFileOutput : public RecorderAbstractFileOutput {
    Q_OBJECT
public:
    static constexpr qint64 kMaxSegmentBytes = 134217728;
    static constexpr double kMaxSegmentSeconds = 600.0;

    struct Segment {
        int number = 0;
        QString fileName; ///< where the media file is now: the in-progress name until it is finished
        bool hasStartTime = false;
        double startTime = 0.0; ///< stream time of its first index entry
        qint64 startOffset = 0; ///< `totalBytes` when it was opened
    };
    using SegmentPointer = QSharedPointer<Segment>;

    RecorderLoopedFileOutput(const QString& fileName, QObject* parent = nullptr);
    ~RecorderLoopedFileOutput() override;

    QString filenameForSegmentNumber(int number, bool inProgress) const { return names.path(number, inProgress); }
    QString currentFilename(bool inProgress) const {
        return filenameForSegmentNumber(currentSegmentNumber, inProgress);
    }

    void setSizeLimit(qint64 bytes) override;
    /// Clears away this name's earlier segments when asked to, opens segment 1, starts writing; `started()`.
    bool start() override;
    /// Ends the writing thread, closes what is open, removes every segment when asked to; `stopped()`.
    void stop() override;
    bool writesTo(const QString& path) const override;

protected:
    void* threadBody() override;
    /// Deletes the oldest kept segment at once, so that its space is free when this returns.
    bool releaseDiskSpace() override;

private:
    bool initCurrentSegment();
    /// Takes the oldest segment out of the window and hands its files to the background remover.
    void removeOldestSegment();
    void removeEarlierRecording();
    /// Writes `size` bytes of the ring to the segment, freeing space on a full disk; false when recording ends.
    /// `*done` tells how many reached the file.
    bool writeRegion(const unsigned char* data, int size, int* done);
    bool segmentIsFull() const;
    void finishSegment();
    void trimWindow();
    void closeFiles();

    SegmentNames names;
    int currentSegmentNumber = 1;
    qint64 maxSegmentSize = kMaxSegmentBytes;
    double maxSegmentDuration = kMaxSegmentSeconds;
    int fileDescriptor = -1;
    SegmentPointer currentSegment;
    QList<SegmentPointer> segments; ///< on disk and no longer written, oldest first
};

/// Moves each file to a hidden name that no recording ever opens and queues it for the background remover, so that
/// the name is free at once and no pending deletion can hit a file opened under it later.
void removeRecordingFiles(const QStringList& paths);

} // namespace Kestrel
