#pragma once

#include "core/circularbuffer.h"
#include "injectors/injectortransportstream_p.h"
#include "recorder/injectorindexedfile.h"
#include "recorder/mpegtsindex.h"
#include "recorder/segmentnames.h"

#include <QFile>
#include <QFileSystemWatcher>
#include <QMap>
#include <QSharedPointer>

#include <condition_variable>
#include <mutex>
#include <pthread.h>

namespace Kestrel {

/// One recorded file known to the indexed-file injector: the single recording (number 0) or a numbered segment.
struct Segment {
    int number = 0;
    QString path; ///< follows the file's renames, scan by scan
    MpegTSIndexReader index;

    /// Reads what the writer appended, opening the index again when it could not be read yet.
    void refreshIndex(bool isSegment);
};
using SegmentMap = QMap<int, QSharedPointer<Segment>>;

/// Commands queued for the reading thread.
enum IndexedFileCommand : int {
    CommandNone = 0,
    CommandSeek = 1, ///< position and scale
    CommandPause = 2,
};

/// Lock order: controlMutex, then bufferMutex; positionMutex is taken alone; the injector's state mutex only after
/// controlMutex has been released.
class InjectorIndexedFilePrivate : public InjectorTransportStreamPrivate {
public:
    static constexpr int kRingBytes = 1048576;

    using InjectorTransportStreamPrivate::InjectorTransportStreamPrivate;

    // Mode and segments: the reading thread's while it runs; internalStart and internalStop's otherwise.
    SegmentNames names;
    bool segmented = false;
    SegmentMap segments;
    SegmentMap::iterator currentSegment; ///< whose file is open in `file`; segments.end() for none
    int resumeFrom = 0;                  ///< the current segment was deleted: go on with the lowest from this number
    QFile file;
    std::atomic<double> indexedDuration{0.0}; ///< the newest segment's index duration, for the queries
    /// Seconds from the last clock reference indexed to the end of the last frame, once the recording is complete
    /// (-1 before); written where noteIndexedDuration runs.
    std::atomic<double> endAfterIndex{-1.0};

    QFileSystemWatcher* watcher = nullptr; ///< application thread
    std::unique_ptr<CircularBuffer> buffer;

    std::mutex bufferMutex; ///< guards the ring's positions and staleBytes
    int staleBytes = 0;     ///< read before the last seek; dropped before new data is handed out
    /// A seek landed since data was last handed out: the injecting thread forgets the time stamps of before first
    /// (guarded by bufferMutex, with staleBytes).
    bool timestampsStale = false;
    /// The position is the picture's since the landing of the last seek; a loop back to the start counts on the
    /// clock alone.
    std::atomic<bool> positionFromPictures{false};

    pthread_t producerThread = 0;
    std::mutex controlMutex; ///< guards the command record, segmentsDirty and the waits on controlCondition
    std::condition_variable controlCondition;
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> segmentsDirty{false};
    int commandType = CommandNone;
    bool commandInternal = false;
    double commandPosition = 0.0;
    double commandScale = 0.0;

    mutable std::mutex positionMutex; ///< guards positionBase and positionTime
    double positionBase = 0.0;        ///< seconds, at positionTime
    qint64 positionTime = 0;          ///< vex_clockGetTimeEx, microseconds
    std::atomic<bool> looped{false};
    /// The reading thread found the end: the injecting thread reports it once it has handed out everything.
    std::atomic<bool> endPending{false};

    /// Wakes every waiter of controlCondition; call with neither lock held.
    void wakeControl() {
        std::lock_guard<std::mutex> lock(controlMutex);
        controlCondition.notify_all();
    }
    double positionAt(qint64 now) const;
    void setPosition(double base, qint64 now);
};

} // namespace Kestrel
