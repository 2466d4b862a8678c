#include "sources/injectorhttp.h"

#include "core/circularbuffer.h"
#include "core/log.h"
#include "injectors/injectorhost.h"
#include "injectors/injectortransportstream_p.h"
#include "platform/decoderpipeline.h"
#include "sources/httpdevice.h"
#include "sources/transferpolicy.h"

#include <QElapsedTimer>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>

namespace Kestrel {

namespace {

constexpr int kPacketBytes = 188;
constexpr int kMaxHandOverBytes = 8192;
constexpr int kHandOverPackets = 43;
constexpr int kReadWaitMs = 100;
/// A connection not made and answered in the answer wait is given up. A second more: the client's own wait starts
/// with its request, and it tells why.
constexpr qint64 kConnectLimitMs = TransferPolicy::kAnswerWaitMs + 1000;
constexpr int kConnectSliceMs = 100;
constexpr int kDataWaitMs = 100;
constexpr unsigned char kSyncByte = 0x47;
constexpr int kHttpInjectorType = 32;
// After a body that ended, how long the pictures on screen may stand still before the end is reported anyway.
constexpr qint64 kPlayOutStillMs = 5000;
// How long the pictures on screen stand still, the decoders' inputs empty, before the body counts as shown.
constexpr qint64 kShownStillMs = 400;

} // namespace

class InjectorHttpPrivate : public InjectorTransportStreamPrivate {
public:
    using InjectorTransportStreamPrivate::InjectorTransportStreamPrivate;

    std::mutex mutex;
    std::condition_variable changed;      // data written, data released, or stop
    std::shared_ptr<HttpDevice> device;   // guarded by mutex
    std::unique_ptr<CircularBuffer> ring; // head and tail guarded by mutex
    std::thread reader;
    std::atomic<bool> stop{false};
    std::atomic<bool> bodyEnded{false};   ///< the response ended normally; what it brought is still being played out
    std::atomic<bool> bodyWhole{false};   ///< and it had a length, all of which came: the end of the media
    std::atomic<bool> bodyStalled{false}; ///< or it had a length and stalled for good: what came is all it gives

    // Injecting thread: the play-out of a body that ended.
    bool endReported = false;
    bool endFlushed = false;
    qint64 shownPts = -1;
    QElapsedTimer sinceShownMoved;
};

InjectorHttp::InjectorHttp(QObject* parent)
    : InjectorTransportStream(*new InjectorHttpPrivate(*this), parent) {
    setObjectName(QStringLiteral("http injector"));
    addType(kHttpInjectorType);
}

InjectorHttp::~InjectorHttp() {
    stop();
}

InjectorHttpPrivate& InjectorHttp::hd() const {
    return static_cast<InjectorHttpPrivate&>(*d_ptr);
}

bool InjectorHttp::isRealTimeStream() const {
    return true;
}

bool InjectorHttp::pause() {
    KLOG(Warning, Injector) << "InjectorHttp::pause does not implemented";
    emit commandFailed(InjectorCommand_Pause);
    return false;
}

bool InjectorHttp::updateSourceStream(double, double) {
    KLOG(Warning, Injector) << "InjectorHttp::updateSourceStream does not implemented";
    emit commandFailed(InjectorCommand_UpdateSource);
    return false;
}

bool InjectorHttp::checkStartSettings(const QUrl& url, double offset) {
    if (offset != 0.0)
        KLOG(Warning, Injector) << "Start offset is not zero Injector does not support seeking";
    if (!url.isValid()) {
        KLOG(Error, Injector) << "Malformed URI:" << url;
        return false;
    }
    if (url.scheme().toLower() != QLatin1String("http")) {
        KLOG(Error, Injector) << "Invalid url scheme:" << url.scheme().toLower();
        return false;
    }
    return true;
}

bool InjectorHttp::internalStart(const QUrl& url, double offset, quint16 audioPid, quint16 subtitlesPid) {
    InjectorHttpPrivate& d = hd();
    if (!checkStartSettings(url, offset)) {
        KLOG(Error, Injector) << "Invalid start settings";
        stop();
        return false;
    }
    d.url = url;
    setState(Initializing);
    setPids(0xFFFF, audioPid, subtitlesPid);
    d.streamSource = StreamSource_Multicast;
    {
        std::unique_lock<std::mutex> lock(d.mutex);
        // The smallest ring there is (the device's own ring is the larger buffer in front of it), asked for as such
        // rather than below it, which the ring raises with a warning at every start.
        d.ring.reset(new CircularBuffer(CircularBuffer::minBufferSize()));
        if (!d.ring->isValid()) {
            KLOG(Error, Injector) << "no ring for the http stream";
            d.ring.reset();
            setState(Idle);
            return false;
        }
    }
    d.stop = false;
    d.bodyEnded = false;
    d.bodyWhole = false;
    d.bodyStalled = false;
    d.endReported = false;
    d.endFlushed = false;
    d.shownPts = -1;
    try {
        d.reader = std::thread([this] { readingLoop(); });
    } catch (const std::system_error& e) {
        KLOG(Error, Injector) << "failed to create the reading thread:" << e.what();
        setState(Idle);
        return false;
    }
    if (!startThread()) {
        terminateReadingThread();
        setState(Idle);
        return false;
    }
    return true;
}

bool InjectorHttp::initializeHttpConnection(const QUrl& url, qint64 offset) {
    InjectorHttpPrivate& d = hd();
    auto device = std::make_shared<HttpDevice>(url, QString(), offset, false);
    std::shared_ptr<HttpDevice> old;
    {
        std::unique_lock<std::mutex> lock(d.mutex);
        old = std::move(d.device);
        d.device = device;
    }
    if (old)
        old->close(); // its user is this thread
    if (!device->open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        KLOG(Error, Injector) << "Failed to open http connection";
        return false;
    }
    // Short waits, so that a stop during the connection ends it at once.
    QElapsedTimer clock;
    clock.start();
    while (!device->waitForConnected(kConnectSliceMs)) {
        if (d.stop)
            return false;
        if (device->state() == HttpDevice::State_Error) {
            KLOG(Error, Injector) << "the connection to" << url << "failed";
            return false;
        }
        if (clock.elapsed() >= kConnectLimitMs) {
            KLOG(Error, Injector) << url << "was not connected and answered in" << kConnectLimitMs << "ms";
            return false;
        }
    }
    if (device->state() == HttpDevice::State_Error) {
        KLOG(Error, Injector) << "failed to connect";
        return false;
    }
    return true;
}

void InjectorHttp::readingLoop() {
    InjectorHttpPrivate& d = hd();
    if (!initializeHttpConnection(d.url)) {
        if (!d.stop) {
            KLOG(Error, Injector) << "Failed to initialize http connection";
            emit failedToStart();
        }
        return;
    }
    HttpDevice* device = d.device.get();
    // A body that brings nothing is taken up again from where it stood, then given up, by the rule every reader of
    // the network follows.
    TransferPolicy::StallWatch stall;
    stall.start();
    qint64 received = 0;
    const bool live = device->isSequential(); // connected: its length is known, or it has none
    while (!d.stop) {
        if (device->bytesAvailable() == 0 && !device->atEnd() && device->state() != HttpDevice::State_Error) {
            switch (stall.check()) {
            case TransferPolicy::StallWatch::Verdict::Flowing:
                break;
            case TransferPolicy::StallWatch::Verdict::Resume:
                KLOG(Warning, Injector) << d.url << "brought nothing for" << TransferPolicy::kStallMs << "ms at byte"
                                        << received << "; taking it up again from there";
                if (!initializeHttpConnection(d.url, received)) {
                    if (!d.stop)
                        endStalledBody(live, received); // taken up in vain: given up
                    return;
                }
                device = d.device.get();
                continue;
            case TransferPolicy::StallWatch::Verdict::GiveUp:
                endStalledBody(live, received);
                return;
            }
        }
        if (device->waitForReadyRead(kReadWaitMs)) {
            std::unique_lock<std::mutex> lock(d.mutex);
            int free = 0;
            unsigned char* head = d.ring->head(&free);
            while (free == 0 && !d.stop) {
                // Full: the injecting thread's release makes room.
                d.changed.wait(lock);
                head = d.ring->head(&free);
            }
            if (d.stop)
                return;
            const qint64 n = device->read(reinterpret_cast<char*>(head), free);
            if (n < 0) {
                KLOG(Error, Injector) << "Http connection read failed";
                emit connectionTerminated();
                return;
            }
            d.ring->advanceHead(int(n));
            d.changed.notify_all();
            if (n > 0) {
                received += n;
                stall.progress();
            }
            continue;
        }
        if (device->state() == HttpDevice::State_Error) {
            if (!d.stop) {
                KLOG(Error, Injector) << "Http connection error";
                emit connectionTerminated();
            }
            return;
        }
        if (device->atEnd()) {
            // A finite stream: what came is shown before the end is told (by the injecting thread).
            std::unique_lock<std::mutex> lock(d.mutex);
            d.bodyWhole = !device->isSequential();
            d.bodyEnded = true;
            d.changed.notify_all();
            return;
        }
    }
}

// Reading thread: a body given up by the stall rule. One of known length ends as the media once what came is shown;
// a live one has lost its server.
void InjectorHttp::endStalledBody(bool live, qint64 received) {
    InjectorHttpPrivate& d = hd();
    if (live) {
        KLOG(Error, Injector) << "the stream from" << d.url << "stalled for good at byte" << received << "after"
                              << TransferPolicy::kGiveUpMs << "ms without data";
        emit connectionTerminated();
        return;
    }
    KLOG(Warning, Injector) << "the stream from" << d.url << "stalled for good at byte" << received
                            << "; what came is all it gives";
    std::unique_lock<std::mutex> lock(d.mutex);
    d.bodyStalled = true;
    d.bodyEnded = true;
    d.changed.notify_all();
}

void InjectorHttp::terminateReadingThread() {
    InjectorHttpPrivate& d = hd();
    std::shared_ptr<HttpDevice> device;
    {
        std::unique_lock<std::mutex> lock(d.mutex);
        d.stop = true;
        device = d.device;
        d.changed.notify_all();
    }
    if (device)
        device->abort(); // ends the device's waits; it is closed once its user has gone
    if (d.reader.joinable())
        d.reader.join();
    if (device)
        device->close();
}

bool InjectorHttp::internalStop() {
    InjectorHttpPrivate& d = hd();
    terminateReadingThread();
    terminateThread();
    {
        std::unique_lock<std::mutex> lock(d.mutex);
        d.ring.reset();
    }
    d.url = QUrl();
    setPids(0xFFFF, 0xFFFF, 0xFFFF);
    setState(Idle);
    return true;
}

void InjectorHttp::decodersReady() {
    InjectorTransportStream::decodersReady();
    // The injecting thread may wait for data that has all come: it writes what it stored at once.
    InjectorHttpPrivate& d = hd();
    std::lock_guard<std::mutex> lock(d.mutex);
    d.changed.notify_all();
}

int InjectorHttp::readData(unsigned char** data) {
    InjectorHttpPrivate& d = hd();
    std::unique_lock<std::mutex> lock(d.mutex);
    if (!d.ring)
        return 0;
    int readable = 0;
    unsigned char* tail = d.ring->tail(&readable);
    if (readable < kPacketBytes) {
        if (d.bodyEnded && !d.endReported && playedOut()) {
            d.endReported = true;
            if (!streamsFound())
                flushDemuxer();
            if (!streamsFound()) {
                // A body without a program (another container, a page of text) never started: no end of media.
                reportNoProgram(d.url);
            } else if (d.bodyStalled) {
                emit endOfMediaReached(sessionId(), true);
            } else if (d.bodyWhole) {
                // A body of announced length that came whole is a file played to its end, not a lost connection.
                KLOG(Info, Injector) << "the stream from" << d.url << "ended with the whole of its body";
                emit endOfMediaReached(sessionId(), true);
            } else {
                KLOG(Error, Injector) << "Http connection error: the stream from" << d.url << "ended";
                emit connectionTerminated();
            }
        }
        if (!d.stop && !stopRequested())
            d.changed.wait_for(lock, std::chrono::milliseconds(kDataWaitMs));
        return 0;
    }
    if (d.stop)
        return 0;
    if (tail[0] != kSyncByte) {
        const auto* sync = static_cast<unsigned char*>(memchr(tail + 1, kSyncByte, size_t(readable - 1)));
        const int skipped = sync ? int(sync - tail) : readable;
        d.ring->advanceTail(skipped);
        KLOG(Warning, Injector) << "TS sync byte alignment Bytes skippped" << skipped;
        d.changed.notify_all();
        tail = d.ring->tail(&readable);
        if (readable < kPacketBytes)
            return 0;
    }
    const int count =
        readable <= kMaxHandOverBytes ? readable / kPacketBytes * kPacketBytes : kHandOverPackets * kPacketBytes;
    *data = tail;
    return count;
}

bool InjectorHttp::playedOut() {
    InjectorHttpPrivate& d = hd();
    if (!d.aboutToStartSent)
        return true; // no streams in it: nothing to show
    if (!d.working)
        return false; // the decoders are starting; what was stored is replayed to them first
    if (!d.endFlushed) {
        d.endFlushed = true;
        flushDemuxer(); // the last picture, which no next one ends
        if (host())
            host()->requestPlayOut(); // and the pictures the decoder holds back for reordering
        d.sinceShownMoved.start();
    }
    const qint64 shown = host() ? host()->lastPts() : -1;
    if (shown != d.shownPts) {
        d.shownPts = shown;
        d.sinceShownMoved.restart();
    }
    const AbstractDecoderPipeline* video = videoPipeline();
    const AbstractDecoderPipeline* audio = audioPipeline();
    const bool inputsEmpty =
        (!video || video->isBufferEmpty(kPacketBytes)) && (!audio || audio->isBufferEmpty(kPacketBytes));
    const qint64 still = d.sinceShownMoved.elapsed();
    return (inputsEmpty && still >= kShownStillMs) || still >= kPlayOutStillMs;
}

void InjectorHttp::releaseData(int size) {
    InjectorHttpPrivate& d = hd();
    std::unique_lock<std::mutex> lock(d.mutex);
    if (d.ring)
        d.ring->advanceTail(size);
    d.changed.notify_all(); // room for the reading thread
}

} // namespace Kestrel
