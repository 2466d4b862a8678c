/*
 * Plays an indexed recording, a single file or a directory of segments, with two threads joined by
 * a ring buffer: the reading thread runs an IndexedFileReader, the injecting thread takes blocks
 * through readData() and hands them back through releaseData(). Seeks, scale changes and pauses do
 * not touch the file; queueCommand() leaves one command under controlMutex for the reading thread.
 * internalStart() prepares the index or segment list and posts the start position as the first
 * command before either thread runs. internalStop() ends both threads before it clears the
 * segments. The position is computed from a base, a clock time and the scale.
 */
#include "recorder/injectorindexedfile.h"

#include "core/log.h"
#include "core/timestamp33.h"
#include "kestrel/streamstatistics.h"
#include "kestrel/timing.h"
#include "recorder/indexedfilereader.h"
#include "recorder/injectorindexedfile_p.h"

#include <QFileInfo>

#include <cstring>

namespace Kestrel {

namespace {

// Appended to the whole file name, extension included: "movie.ts" has its index in "movie.ts.idx".
const QLatin1String kIndexSuffix(".idx");
constexpr double kMicroseconds = 1000000.0;

} // namespace

void Segment::refreshIndex(bool isSegment) {
    // The first segment of a looped recording begins the recording as a single file does: its start is reachable,
    // with the stream's tables and first pictures before the first clock reference.
    const bool startReachable = !isSegment || number == 1;
    // The second argument is true just for segments whose number is not 1; a single file passes
    // false, as internalStart() does. A failed open skips the update, and a later call tries again
    // if shouldRetryOpen() still allows it.
    if (index.shouldRetryOpen() && !index.open(path + kIndexSuffix, !startReachable))
        return;
    index.updateIndex();
}

// Base 10 s at scale 2, asked 3,000,000 µs after positionTime, gives 16 s; with dataEndTime at 14
// it gives 14. A negative scale stops at 0. The method takes positionMutex, which is not
// recursive, so a caller must not hold it.
double InjectorIndexedFilePrivate::positionAt(qint64 now) const {
    std::lock_guard<std::mutex> lock(positionMutex);
    const double onTheClock = qMax(0.0, positionBase + scale * double(now - positionTime) / kMicroseconds);
    const double end = dataEndTime;
    return end >= 0.0 ? qMin(onTheClock, end) : onTheClock;
}

// While dataEndTime held the position, the clock ran on. If the position stood at 14 while the
// clock had reached 20, lifting the limit alone would jump to 20, so the count starts again from
// 14 at `now`.
void InjectorIndexedFilePrivate::dataCameAgain(qint64 now) {
    if (dataEndTime < 0.0)
        return;
    // Read before the lock below, because positionAt() locks the same mutex.
    const double stood = positionAt(now);
    std::lock_guard<std::mutex> lock(positionMutex);
    positionBase = stood;
    positionTime = now;
    dataEndTime = -1.0;
}

// The three values change under one lock, so positionAt() cannot pair a new base with an old time.
// The end limit goes too, or it would hold a position beyond it down.
void InjectorIndexedFilePrivate::setPosition(double base, qint64 now) {
    std::lock_guard<std::mutex> lock(positionMutex);
    positionBase = base;
    positionTime = now;
    dataEndTime = -1.0;
}

InjectorIndexedFile::InjectorIndexedFile(QObject* parent)
    : InjectorTransportStream(*new InjectorIndexedFilePrivate(*this), parent) {
    setObjectName(QStringLiteral("indexed file injector"));
    InjectorIndexedFilePrivate& d = fd();
    d.streamSource = StreamSource_File;
    d.currentSegment = d.segments.end();
    d.positionTime = vex_clockGetTimeEx();
    d.buffer.reset(new CircularBuffer(InjectorIndexedFilePrivate::kRingBytes));
    d.watcher = new QFileSystemWatcher(this);
    connect(d.watcher, &QFileSystemWatcher::directoryChanged, this, &InjectorIndexedFile::onDirChanged);
}

InjectorIndexedFile::~InjectorIndexedFile() {
    // Must come before the watcher is deleted, since stopping removes the watched directory from
    // it.
    internalStop();
    delete fd().watcher;
    fd().watcher = nullptr;
}

// The cast holds because the constructor hands the base class an InjectorIndexedFilePrivate.
InjectorIndexedFilePrivate& InjectorIndexedFile::fd() const {
    return static_cast<InjectorIndexedFilePrivate&>(*d_ptr);
}

bool InjectorIndexedFile::isIndexedFile(const QString& path) {
    if (QFileInfo::exists(path + kIndexSuffix))
        return true;
    const SegmentNames names(path);
    for (const QString& name : names.list(true)) {
        if (names.match(name).isIndex)
            return true;
    }
    return false;
}

void InjectorIndexedFile::setLooped(bool looped) {
    fd().looped = looped;
}

bool InjectorIndexedFile::internalStart(const QUrl& url, double offset, quint16 audioPid, quint16 subtitlesPid) {
    InjectorIndexedFilePrivate& d = fd();
    setState(Initializing);
    d.scale = 1.0;
    d.offset = 0.0;
    d.duration = 0.0;
    d.indexedDuration = 0.0;
    d.url = url;
    if (!url.isValid()) {
        KLOG(Error, Injector) << "failed to start playing file: invalid url" << url;
        internalStop();
        return false;
    }
    if (url.scheme().toLower() != QLatin1String("file")) {
        KLOG(Error, Injector) << "failed to start playing file: invalid url scheme";
        internalStop();
        return false;
    }
    if (!d.buffer->isValid()) {
        KLOG(Error, Injector) << "failed to start playing file: no read-ahead buffer";
        internalStop();
        return false;
    }
    const QString path = url.path(QUrl::FullyDecoded);
    d.resumeFrom = 0;
    // An index beside the named file selects single-file mode; otherwise the path is treated as
    // the name of a segmented recording.
    if (QFileInfo::exists(path + kIndexSuffix)) {
        d.segmented = false;
        auto segment = QSharedPointer<Segment>::create();
        segment->number = 0;
        segment->path = path;
        // A failed open is logged but does not end the start.
        if (!segment->index.open(path + kIndexSuffix, false))
            KLOG(Error, Injector) << "failed to open index file. Seeking is not available.";
        segment->index.updateIndex();
        d.segments.clear();
        d.currentSegment = d.segments.insert(0, segment);
        d.indexedDuration = segment->index.duration();
    } else {
        d.segmented = true;
        d.currentSegment = d.segments.end();
        d.names = SegmentNames(path);
        // The list is read only when marked as changed, so the mark must be set before the call
        // for the first listing to happen.
        d.segmentsDirty = true;
        IndexedFileReader::updateSegmentsList(d);
        if (d.segments.isEmpty()) {
            KLOG(Error, Injector) << "Missing segments files";
            return false;
        }
        IndexedFileReader::noteIndexedDuration(d);
        d.watcher->addPath(d.names.directory());
    }
    // The reading thread does not run yet: its first command is the start position.
    d.commandPosition = offset;
    d.commandScale = 1.0;
    d.commandType = CommandSeek;
    // Marks the start seek as not requested by the player; a player request that replaces it in
    // queueCommand() clears the mark.
    d.commandInternal = true;
    setPids(0xFFFF, audioPid, subtitlesPid);
    // The injecting thread is started only if the reading thread was. If the second start fails,
    // internalStop() joins the first.
    if (!startProducerThread() || !startThread()) {
        internalStop();
        return false;
    }
    return true;
}

bool InjectorIndexedFile::internalStop() {
    InjectorIndexedFilePrivate& d = fd();
    KLOG(Debug, Injector) << "stopping indexed file injector";
    // Both threads end before the file is closed and the segments are cleared, because the reading
    // thread works on them.
    terminateProducerThread();
    terminateThread();
    if (d.segmented && d.watcher && !d.names.directory().isEmpty())
        d.watcher->removePath(d.names.directory());
    d.file.close();
    d.segments.clear();
    // Clearing the map invalidates the iterator; end() stands for no current segment.
    d.currentSegment = d.segments.end();
    d.url = QUrl();
    setPids(0xFFFF, 0xFFFF, 0xFFFF);
    setState(Idle);
    return true;
}

bool InjectorIndexedFile::startProducerThread() {
    InjectorIndexedFilePrivate& d = fd();
    // Cleared before the thread is created, or the request left by an earlier stop would end the
    // new thread at once.
    d.stopRequested = false;
    KLOG(Debug, Injector) << "Starting file reading thread ...";
    if (pthread_create(&d.producerThread, nullptr, &InjectorIndexedFile::producerThreadBody, this) != 0) {
        // After a failed create the handle's content is undefined; 0 tells
        // terminateProducerThread() that there is nothing to join.
        d.producerThread = 0;
        KLOG(Error, Injector) << "failed to create reading thread";
        return false;
    }
    return true;
}

void InjectorIndexedFile::terminateProducerThread() {
    InjectorIndexedFilePrivate& d = fd();
    if (d.producerThread == 0)
        return;
    KLOG(Debug, Injector) << "stopping file reading thread ...";
    {
        std::lock_guard<std::mutex> lock(d.controlMutex);
        // Set under the mutex, so a thread that has just checked the flag and is about to wait
        // cannot miss the wake-up.
        d.stopRequested = true;
        d.controlCondition.notify_all();
    }
    {
        // The reading thread may wait for the player to restart the injecting loop after a seek.
        std::lock_guard<std::mutex> lock(d.stateMutex);
        d.stateCondition.notify_all();
    }
    // Both mutexes are released by now; holding one here would deadlock with a reading thread that
    // needs it to finish.
    const int result = pthread_join(d.producerThread, nullptr);
    if (result != 0)
        KLOG(Warning, Injector) << "pthread_join() failed:" << strerror(result);
    d.producerThread = 0;
}

void* InjectorIndexedFile::producerThreadBody(void* injector) {
    IndexedFileReader reader(*static_cast<InjectorIndexedFile*>(injector));
    reader.run();
    return nullptr;
}

// Only marks the list as outdated and wakes the reading thread. Further changes before the mark is
// cleared are not logged again.
void InjectorIndexedFile::onDirChanged(const QString& path) {
    InjectorIndexedFilePrivate& d = fd();
    std::lock_guard<std::mutex> lock(d.controlMutex);
    if (!d.segmentsDirty)
        KLOG(Info, Injector) << "Contents of directory" << path << "have been changed";
    d.segmentsDirty = true;
    d.controlCondition.notify_all();
}

double InjectorIndexedFile::position() const {
    const double at = fd().positionAt(vex_clockGetTimeEx());
    // The play of a complete recording ends with its last frame: the position counted on the clock stops there.
    return fd().endAfterIndex >= 0.0 ? qMin(at, duration()) : at;
}

double InjectorIndexedFile::playbackPosition(qint64 lastPts) const {
    // The clock runs from the landing, the picture of the landing comes a little later: the picture tells the time.
    const InjectorIndexedFilePrivate& d = fd();
    const qint64 first = firstVideoPts();
    // The clock is used when the pictures cannot tell the time: a timestamp is still negative, or
    // the last one lies before the first.
    if (!d.positionFromPictures || scaleType(d.scale) == 1 || lastPts < 0 || first < 0 ||
        Timestamp33::difference(lastPts, first) < 0)
        return position();
    const double at = InjectorTransportStream::playbackPosition(lastPts);
    return d.endAfterIndex >= 0.0 ? qMin(at, duration()) : at;
}

double InjectorIndexedFile::duration() const {
    InjectorIndexedFilePrivate& d = fd();
    // The newest segment's index ends the recording's one time line; the value never goes down.
    const double indexed = d.indexedDuration;
    double stored = d.duration;
    // A failed exchange reloads `stored`. With 100 stored and 120 indexed, another thread writing
    // 130 makes the exchange fail, and the loop ends as 120 is not above 130.
    while (indexed > stored && !d.duration.compare_exchange_weak(stored, indexed)) {
    }
    // After a successful exchange `stored` still has the old value, so the maximum is needed to
    // return the new one.
    return qMax(stored, indexed);
}

bool InjectorIndexedFile::durationDetected() const {
    // Looks at the stored value alone; an indexed duration counts once duration() has taken it
    // over.
    return fd().duration > 0.0;
}

bool InjectorIndexedFile::playsSpeed(double) const {
    return true;
}

QSet<int> InjectorIndexedFile::supportedSpeeds() const {
    return {2, 4, 8};
}

int InjectorIndexedFile::inputBufferUsage() const {
    InjectorIndexedFilePrivate& d = fd();
    // Held over both ring queries and staleBytes, so the three numbers belong together.
    std::lock_guard<std::mutex> lock(d.bufferMutex);
    int free = 0;
    int readable = 0;
    d.buffer->head(&free);
    d.buffer->tail(&readable);
    const int used = readable - d.staleBytes;
    if (used + free <= 0)
        return 0; // every buffered byte is stale and none is free
    // Stale bytes count neither as used nor as capacity: 6000 readable, 2000 stale and 2000 free
    // give 4000 * 100 / 6000 = 66. The 64-bit product avoids overflow once more than about 21 MB
    // are used.
    return int(qint64(used) * 100 / (used + free));
}

bool InjectorIndexedFile::acquireStreamStatistics(StreamStatistics* statistics) const {
    if (!InjectorTransportStream::acquireStreamStatistics(statistics))
        return false;
    statistics->inputBufferUsage = inputBufferUsage();
    return true;
}

bool InjectorIndexedFile::commandPending() const {
    InjectorIndexedFilePrivate& d = fd();
    std::lock_guard<std::mutex> lock(d.controlMutex);
    return d.commandType != CommandNone;
}

// There is one command slot. A request of the same type merges into the waiting one, a different
// type is refused: a pause returns false while a seek waits. True means queued, not carried out.
bool InjectorIndexedFile::queueCommand(int type, const double* position, const double* scale, bool internal) {
    InjectorIndexedFilePrivate& d = fd();
    {
        std::lock_guard<std::mutex> lock(d.controlMutex);
        const bool accepted = d.commandType == CommandNone || d.commandType == type;
        if (!accepted) {
            KLOG(Info, Injector) << "a command waits for the one before it to be carried out";
            return false;
        }
        const bool pending = d.commandType == type;
        if (type == CommandPause) {
            d.commandInternal = false;
        } else if (internal) {
            // A reverse-display step: keeps a pending request's scale and reporting.
            if (!pending) {
                d.commandInternal = true;
                d.commandScale = scale ? *scale : d.scale.load();
            }
        } else {
            // A player request that meets a waiting internal seek turns it into a player command;
            // without a scale of its own it keeps the waiting one.
            d.commandInternal = false;
            if (scale)
                d.commandScale = *scale;
        }
        // Without a position, a waiting seek keeps its target: a seek to 50 followed by a change
        // to scale 4 goes to 50 at scale 4. A new seek starts from the current position.
        // position() takes positionMutex while controlMutex is held, so no code may lock them in
        // the opposite order.
        if (position)
            d.commandPosition = *position;
        else if (type == CommandSeek && !pending)
            d.commandPosition = this->position();
        d.commandType = type;
        d.controlCondition.notify_all();
    }
    return true;
}

bool InjectorIndexedFile::updateSourceStream(double offset, double scale) {
    KLOG(Info, Injector) << "play offset"
                         << "offset" << offset << "scale" << scale;
    return queueCommand(CommandSeek, &offset, &scale, false);
}

bool InjectorIndexedFile::updateSourceStreamScale(double scale) {
    // No position is passed, so play goes on from where it is, or from the target of a seek still
    // waiting.
    return queueCommand(CommandSeek, nullptr, &scale, false);
}

bool InjectorIndexedFile::seekSourceStream(double offset) {
    // Queued as internal without a scale, so the current or already requested scale stays.
    return queueCommand(CommandSeek, &offset, nullptr, true);
}

bool InjectorIndexedFile::pause() {
    return queueCommand(CommandPause, nullptr, nullptr, false);
}

int InjectorIndexedFile::readData(unsigned char** data) {
    return IndexedFileReader::readData(*this, data);
}

void InjectorIndexedFile::releaseData(int size) {
    IndexedFileReader::releaseData(*this, size);
}

} // namespace Kestrel
