#include "network/injectornetwork_p.h"

#include "core/log.h"
#include "network/plcsocketdelegate.h"
#include "network/udpreaderthread.h"

#include <QThread>

#include <cstring>

namespace Kestrel {

namespace {

constexpr int kReadWaitMs = 5;

} // namespace

InjectorNetworkPrivate::InjectorNetworkPrivate(InjectorNetwork& injector)
    : InjectorTransportStreamPrivate(injector) {
    chunkPool.limit(InjectorNetwork::kPoolLimit);
}

InjectorNetworkPrivate::~InjectorNetworkPrivate() {
    delete readerThread;
    fanOut.clear();
    chunkQueue.clear();
    timeShiftQueue.clear();
}

void InjectorNetworkPrivate::skipIncomingData(bool skip) {
    if (skip == skipIncoming.load())
        return;
    KLOG(Info, Injector) << (skip ? "skipping" : "processing") << "incomming data";
    skipIncoming = skip;
    dataReceived = false;
}

InjectorNetwork::InjectorNetwork(InjectorNetworkPrivate& d, QObject* parent, bool pauseLive, const QString& tmpDir,
                                 quint64 sizeLimit)
    : InjectorTransportStream(d, parent) {
    d.pauseLive = pauseLive;
    d.tmpDir = tmpDir;
    d.sizeLimit = sizeLimit;
    addType(Type_Network);
}

InjectorNetwork::~InjectorNetwork() {
    InjectorNetworkPrivate& d = nd();
    d.fanOut.clear();
    d.chunkQueue.clear();
    d.timeShiftQueue.clear();
    d.currentChunk.reset();
    d.deliveredChunk.reset();
}

InjectorNetworkPrivate& InjectorNetwork::nd() const {
    return static_cast<InjectorNetworkPrivate&>(*d_ptr);
}

bool InjectorNetwork::startNetworkThread() {
    InjectorNetworkPrivate& d = nd();
    if (d.readerThread) {
        d.readerThread->stop();
        delete d.readerThread;
        d.readerThread = nullptr;
    }
    {
        std::unique_lock<std::mutex> lock(d.dataMutex);
        d.stopping = false;
    }
    if (d.pauseLive && !d.tmpDir.isEmpty()) {
        KLOG(Debug, Injector) << "Creating InjectorNetwork with enabled record feature. tmp dir" << d.tmpDir
                              << "size limit" << quint64(d.sizeLimit >> 20) << "Mbytes";
        d.worker.reset();
        d.workerFailed = false;
        d.worker.reset(PauseLiveMgr::Create<InjectorNetwork>(d.tmpDir, d.chunkPool, d.timeShiftQueue, d.chunkQueue,
                                                             true, qint64(d.sizeLimit), this,
                                                             &InjectorNetwork::onError));
        if (d.worker) {
            d.fanOut.insert(&d.timeShiftQueue);
        } else {
            KLOG(Error, Injector) << "Error enabling record feature. Path:" << d.tmpDir;
            d.pauseLive = false;
            d.fanOut.insert(&d.chunkQueue);
        }
    } else {
        d.fanOut.insert(&d.chunkQueue);
    }
    d.chunkQueue.active(true);
    d.timeShiftQueue.active(true);

    const QSharedPointer<PlcSocketDelegate> delegate = PlcSocketDelegate::getDelegate(d.plcDelegate);
    AbstractUdpReaderThread* thread = nullptr;
    if (d.plcDelegate != 0 && delegate && delegate->isSocketReady()) {
        KLOG(Info, Injector) << "starting PLC network thread ...";
        thread = new PlcUdpReaderThread(&d, this);
    } else {
        KLOG(Info, Injector) << "starting generic network thread ...";
        thread = new BasicUdpReaderThread(&d, this);
        thread->blkSize(d.receiveBlockSize);
    }
    d.readerThread = thread;
    thread->start(QThread::TimeCriticalPriority);
    return true;
}

bool InjectorNetwork::internalStop() {
    InjectorNetworkPrivate& d = nd();
    {
        std::unique_lock<std::mutex> lock(d.dataMutex);
        d.stopping = true;
        d.dataCondition.notify_all();
    }
    if (d.readerThread) {
        d.readerThread->stop();
        delete d.readerThread;
        d.readerThread = nullptr;
    }
    d.worker.reset(); // joins the worker and closes the file, which stays until the next buffer is prepared
    d.fanOut.clear();
    d.chunkQueue.clear();
    d.timeShiftQueue.clear();
    d.dataReceived = false;
    return true;
}

void InjectorNetwork::startStatSession() {}

bool InjectorNetwork::preprocessIncomingData(const quint8*, int) {
    InjectorNetworkPrivate& d = nd();
    if (!d.dataReceived.exchange(true))
        KLOG(Info, Injector) << "Injector has started receiving data";
    return true;
}

ChunkShrPtr InjectorNetwork::readData() {
    InjectorNetworkPrivate& d = nd();
    {
        std::unique_lock<std::mutex> lock(d.dataMutex);
        // Stop is tested before every wait: the waits end only when someone wakes the condition.
        // A command not yet acknowledged waits too, instead of returning at once into a busy loop.
        for (;;) {
            if (d.stopping)
                return ChunkShrPtr();
            // A paused time-shift play leaves what arrives on disk, where the buffer keeps it inside the window it
            // tells: the decoders would go on taking in all they hold, at a low bit rate a minute of pictures that
            // then lies behind the oldest buffered data. A positioning during the pause takes in its picture.
            const bool timeShiftHeld = hasWorkingWorker() && !d.feedWhilePaused;
            const bool paused = scaleIsZero(scale()) && (currentState() != Working || timeShiftHeld);
            if (!d.demuxPostponed && !paused && d.blockCounter == 0)
                break;
            d.dataCondition.wait(lock);
        }
    }
    ChunkEx item;
    if (!d.chunkQueue.dequeue(item, kReadWaitMs) || !item.chunk || item.chunk->length == 0) {
        QThread::yieldCurrentThread();
        return item.chunk;
    }
    return item.chunk;
}

int InjectorNetwork::readData(unsigned char** data) {
    InjectorNetworkPrivate& d = nd();
    ChunkShrPtr chunk = readData();
    if (!chunk || chunk->length == 0)
        return 0;
    d.deliveredChunk = std::move(chunk);
    *data = d.deliveredChunk->data;
    return int(d.deliveredChunk->length);
}

void InjectorNetwork::releaseData(int) {
    InjectorNetworkPrivate& d = nd();
    d.deliveredChunk.reset();
    std::unique_lock<std::mutex> lock(d.dataMutex);
    d.dataCondition.notify_all();
}

void InjectorNetwork::unblockInjection() {
    InjectorNetworkPrivate& d = nd();
    std::unique_lock<std::mutex> lock(d.dataMutex);
    if (d.blockCounter > 0)
        --d.blockCounter;
    d.dataCondition.notify_all();
}

void InjectorNetwork::commandHandled(int command) {
    unblockInjection();
    InjectorTransportStream::commandHandled(command);
}

int InjectorNetwork::bufferBytesAvailable() const {
    const qint64 waiting = nd().chunkQueue.sum([](const ChunkEx& item) { return item.chunk ? item.chunk->length : 0; });
    return int(qMin<qint64>(waiting, INT_MAX));
}

void InjectorNetwork::setSessionId(unsigned int id) {
    InjectorTransportStream::setSessionId(id);
    if (nd().plcDelegate != 0)
        PlcSocketDelegate::updateDelegateSession(nd().plcDelegate, id);
}

void InjectorNetwork::onError(ThreadWrRd* worker) {
    InjectorNetworkPrivate& d = nd();
    // The failure holds before it is told: whoever reads the line finds the time shift refused and the data live.
    worker->finish();
    d.workerFailed = true;
    d.fanOut.remove(&d.timeShiftQueue);
    d.timeShiftQueue.clear();
    d.fanOut.insert(&d.chunkQueue);
    KLOG(Error, Injector) << "ThreadWrRd, err: " << worker->error() << ", " << std::strerror(worker->error());
}

bool InjectorNetwork::hasWorkingWorker() const {
    return nd().worker && !nd().workerFailed;
}

void InjectorNetwork::changeScale(double scale, int blocks) {
    InjectorNetworkPrivate& d = nd();
    std::unique_lock<std::mutex> lock(d.dataMutex);
    d.scale = scale;
    d.blockCounter += blocks;
    d.feedWhilePaused = false;
    d.dataCondition.notify_all();
}

bool InjectorNetwork::updateSourceStream(double position, double scale) {
    InjectorNetworkPrivate& d = nd();
    if (!hasWorkingWorker())
        return false;
    KLOG(Debug, Injector) << "set pos to" << position << "at scale" << scale << "with PTS_PER_SECOND"
                          << int(TimeShift::kTicksPerSecond);
    {
        std::unique_lock<std::mutex> lock(d.dataMutex);
        ++d.blockCounter;
        d.feedWhilePaused = scaleIsZero(this->scale());
        d.dataCondition.notify_all();
    }
    // A 64-bit jump with a pending flag of its own: 0 is a jump to the live edge, not "no jump".
    d.worker->reader().offset(qint64(position * scale * double(TimeShift::kTicksPerSecond)));
    emit commandFinished(InjectorCommand_UpdateSource);
    return true;
}

bool InjectorNetwork::pause() {
    if (!hasWorkingWorker())
        return false;
    nd().worker->reader().watchOvertaking(); // the resume asks what this pause lost
    changeScale(0.0, 0);
    emit commandFinished(InjectorCommand_Pause);
    return true;
}

bool InjectorNetwork::resume() {
    // After a worker failure resume still lifts a pause: the stream plays live.
    InjectorNetworkPrivate& d = nd();
    if (!d.worker)
        return false;
    // A pause that outlasted the buffer lost the data after the pause point: the reader goes on with the oldest
    // entry left, as a positioning there does (an offset beyond the window positions at the oldest entry).
    const bool elsewhere = hasWorkingWorker() && scaleIsZero(scale()) && d.worker->reader().overtaken();
    d.resumedElsewhere = elsewhere;
    changeScale(1.0, 1);
    if (elsewhere) {
        KLOG(Info, Injector) << "the pause outlasted the time-shift buffer: play goes on with the oldest data left,"
                             << duration() << "s behind live";
        d.worker->reader().toOldest(d.worker->writer().oldestTime());
    }
    emit commandFinished(InjectorCommand_UpdateSource);
    return true;
}

bool InjectorNetwork::takeResumedElsewhere() {
    return nd().resumedElsewhere.exchange(false);
}

double InjectorNetwork::duration() const {
    if (nd().worker)
        return nd().worker->writer().duration();
    return InjectorTransportStream::duration();
}

double InjectorNetwork::position(const quint64& pts) const {
    if (nd().worker)
        return nd().worker->reader().position(pts);
    return offset();
}

double InjectorNetwork::playbackPosition(qint64 lastPts) const {
    if (nd().worker)
        return position(quint64(qMax<qint64>(lastPts, 0)));
    return InjectorTransportStream::playbackPosition(lastPts);
}

bool InjectorNetwork::requestSpeed(double speed) {
    if (scaleIsZero(speed))
        return pause();
    if (scaleType(speed) == 2)
        return resume();
    KLOG(Warning, Injector) << "no trick play on live streams; speed" << speed << "refused";
    return false;
}

bool InjectorNetwork::requestResume() {
    return resume();
}

bool InjectorNetwork::isRealTimeStream() const {
    return false;
}

bool InjectorNetwork::isPauseLive() const {
    return nd().pauseLive;
}

bool InjectorNetwork::durationDetected() const {
    return duration() > 0;
}

bool InjectorNetwork::canSetPosition() const {
    return nd().worker && !nd().workerFailed;
}

} // namespace Kestrel
