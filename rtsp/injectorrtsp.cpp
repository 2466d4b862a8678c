// The RTSP injector: construction, transports, start and stop, and the interleaved data path.

#include "rtsp/injectorrtsp.h"

#include "core/log.h"
#include "injectors/injectorhost.h"
#include "kestrel/settings.h"
#include "kestrel/spyprotocol.h"
#include "network/plcsocketdelegate.h"
#include "rtsp/injectorrtsp_p.h"
#include "rtsp/rtspeoffsm.h"
#include "sources/transferpolicy.h"

#include <QTcpSocket>

#include <kestrel/timing.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Kestrel {

namespace {

const char* const kTimerTypeKey = "injector.rtsp.position_timer_type";
const char* const kMaxRetriesKey = "injector.rtsp.reconnect_max_retries";
// How soon a frame that found the pool full is tried again: the injecting thread frees chunks meanwhile.
const int kPoolRetryMs = 5;
// The picture's time stamp goes to the position clock about once a second.
const int kPositionFeedMs = 1000;
const quint16 kNoPid = 0xFFFF;
// Seven transport packets, as servers send them.
const quint32 kDatagramSize = 7 * 188;
// The timer type of the picture's time stamps, as the position clock sees them.
const int kPictureTimerType = 1;
// Microseconds without input after which the packet the demultiplexer still gathers is handed out at the end of an
// asset: well below the quarter second after which a dry playpump ends its own open packet and plays out what its
// decoders hold, and above the gaps of a steady stream.
const qint64 kQuietInputUs = 150 * 1000;
// How often the application thread looks for a quiet input.
const int kQuietCheckMs = 50;

quint32 ipv4Of(const QHostAddress& address) {
    bool ok = false;
    const quint32 value = address.toIPv4Address(&ok);
    return ok ? htonl(value) : 0;
}

} // namespace

InjectorRtspPrivate::InjectorRtspPrivate(InjectorRtsp& injector)
    : InjectorNetworkPrivate(injector)
    , rtspClient(new RtspClient) {
    rtspClient->setUserAgent(Settings::instance()->defaultUserAgent());
    const QString timerType = Settings::instance()->value(QLatin1String(kTimerTypeKey)).toString();
    usesRealTimeClock = timerType.compare(QLatin1String("rtc"), Qt::CaseInsensitive) == 0;
    if (usesRealTimeClock)
        KLOG(Info, Rtsp) << "Real-time clock is used to advance RTSP position";
    else
        KLOG(Info, Rtsp) << "PCR/PTS is used to advance RTSP position";
    rtspClient->setUseRTCForPosition(usesRealTimeClock);
    // The end of an asset is seen in the data, whatever clock the position runs on: without the machine an asset
    // would play on for ever once its server has stopped sending.
    eofFsm.reset(new RtspEofFsm);
    maxReconnectRetries = Settings::instance()->value(QLatin1String(kMaxRetriesKey)).toInt();
    KLOG(Info, Rtsp) << "Max number of RTSP retries is" << maxReconnectRetries;
    poolRetryTimer.setSingleShot(true);
    poolRetryTimer.setInterval(kPoolRetryMs);
    positionTimer.setInterval(kPositionFeedMs);
    reconnectTimer.setSingleShot(true);
    reconnectTimer.setInterval(0);
    quietTimer.setInterval(kQuietCheckMs);
}

InjectorRtspPrivate::~InjectorRtspPrivate() {
    eofFsm.reset();
    rtspClient.reset();
    commands.clear();
}

InjectorRtsp::InjectorRtsp(QObject* parent)
    : InjectorNetwork(*new InjectorRtspPrivate(*this), parent, false, QString(), 0) {
    setObjectName(QStringLiteral("RTSP injector"));
    InjectorRtspPrivate& d = rd();
    d.plcDelegate = Settings::instance()->isRaptorFecEnabled() ? PlcSocketDelegate::createDelegate(sessionId()) : 0;
    d.streamSource = StreamSource_Rtsp;
    // Video on demand ends: each datagram is queued as it comes, so the last second is not held back.
    d.receiveBlockSize = kDatagramSize;
    RtspClient* client = d.rtspClient.get();
    connect(client, &RtspClient::asyncResponseProcessed, this, &InjectorRtsp::onAsyncResponseProcessed);
    connect(client, &RtspClient::connectionTerminated, this, &InjectorRtsp::terminate);
    connect(client, &RtspClient::positionUpdated, this, &InjectorRtsp::onRtspPositionUpdated);
    connect(client, &RtspClient::rtspError, this, &InjectorRtsp::onRtspError);
    connect(client, &RtspClient::playAnswered, this, &InjectorRtsp::onPlayAnswered);
    // Whatever comes on the connection after a PLAY (its reply first) was sent after the datagrams before it.
    connect(client, &RtspClient::bytesArrived, this, [this] { rd().playReplyCame(); });
    if (d.eofFsm) {
        connect(d.eofFsm.get(), &RtspEofFsm::eof, this, &InjectorRtsp::onEof);
        connect(d.eofFsm.get(), &RtspEofFsm::checkState, this, &InjectorRtsp::checkEofConditions);
    }
    connect(&d.poolRetryTimer, &QTimer::timeout, this, &InjectorRtsp::onPoolRetry);
    connect(&d.positionTimer, &QTimer::timeout, this, &InjectorRtsp::feedPositionClock);
    connect(&d.reconnectTimer, &QTimer::timeout, this, &InjectorRtsp::reconnect);
    connect(&d.quietTimer, &QTimer::timeout, this, &InjectorRtsp::checkQuietInput);
}

InjectorRtsp::~InjectorRtsp() {
    stopSession();
    // The client and the machine outlive this part of the object: nothing of theirs may reach it any more.
    rd().rtspClient->disconnect(this);
    if (rd().eofFsm)
        rd().eofFsm->disconnect(this);
    PlcSocketDelegate::destroyDelegate(rd().plcDelegate);
}

InjectorRtspPrivate& InjectorRtsp::rd() const {
    return static_cast<InjectorRtspPrivate&>(nd());
}

RtspClient* InjectorRtsp::rtspClient() const {
    return rd().rtspClient.get();
}

void InjectorRtsp::setRtspTransport(int transport) {
    InjectorRtspPrivate& d = rd();
    d.transport = RtspTransport(transport);
    if (transport == TransportUdp)
        d.rtspClient->setTransport(QStringLiteral("RAW/RAW/UDP"));
    else if (transport == TransportTcp)
        d.rtspClient->setTransport(QStringLiteral("RAW/RAW/TCP"));
    else
        KLOG(Warning, Rtsp) << "Unknown RTSP transport:" << transport;
}

void InjectorRtsp::setRtspServerType(const QString& name) {
    rd().rtspClient->setServerType(name);
}

int InjectorRtsp::createUdpSocket(sockaddr_in* address) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        KLOG(Error, Rtsp) << "failed to create socket:" << std::strerror(errno);
        return -1;
    }
    std::memset(address, 0, sizeof *address);
    address->sin_family = AF_INET;
    address->sin_port = 0;
    address->sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr*>(address), sizeof *address) != 0) {
        KLOG(Error, Rtsp) << "failed to bind socket:" << std::strerror(errno);
        ::close(fd);
        return -1;
    }
    socklen_t length = sizeof *address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(address), &length) != 0) {
        KLOG(Error, Rtsp) << "failed to get binded socket port:" << std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

bool InjectorRtsp::internalStart(const QUrl& url, double offset, quint16 audioPid, quint16 subtitlesPid) {
    InjectorRtspPrivate& d = rd();
    setState(Initializing);
    d.requestedScale = 1.0;
    d.requestedOffset = offset;
    d.startOffset = offset;
    d.setupDone = false;
    d.durationKnown = false;
    d.restoreKept = false;
    d.playedOnce = false;
    d.finishedPlaysHeld.clear();
    d.decodersReadied = false;
    d.terminated = false;
    d.endOfData = false;
    d.reconnectAttempts = 0;
    d.commands.clear(); // nothing of an earlier request of this object plays in this one
    d.url = url;
    const auto fail = [this]() {
        stopSession();
        return false;
    };
    if (!url.isValid()) {
        KLOG(Error, Rtsp) << "Failed to start RTSP injector: invalid URI" << url.toDisplayString(QUrl::RemovePassword);
        return fail();
    }
    if (url.scheme().toLower() != QLatin1String("rtsp")) {
        KLOG(Error, Rtsp) << "Failed to start RTSP injector: invalid scheme of URI" << url;
        return fail();
    }
    setPids(kNoPid, audioPid, subtitlesPid);
    if (d.transport == TransportTcp) {
        KLOG(Info, Rtsp) << "Using Norvale/TCP transport for RTSP";
        d.socketFd = -1;
        d.rtspClient->setBinaryDelegate(this);
        // No receiving thread: the client's frames go straight to the input queue.
        {
            std::lock_guard<std::mutex> lock(d.dataMutex);
            d.stopping = false;
        }
        d.chunkQueue.active(true);
    } else {
        KLOG(Info, Rtsp) << "Using UDP transport for RTSP";
        d.rtspClient->setBinaryDelegate(nullptr);
        d.socketFd = createUdpSocket(&d.localAddress);
        if (d.socketFd < 0) {
            KLOG(Error, Rtsp) << "Failed to start RTSP injector";
            return fail();
        }
        d.groupAddress.s_addr = htonl(INADDR_LOOPBACK);
        // The port is open to any host that reaches it: only the server the session is set up with is heard,
        // none before the SETUP reply has named it.
        d.acceptedSender = 0;
        d.senderChecked = true;
        startNetworkThread();
    }
    d.rtspClient->setClientPort(ntohs(d.localAddress.sin_port));
    enqueueCommand({{QStringLiteral("name"), QStringLiteral("play")},
                    {QStringLiteral("offset"), offset},
                    {QStringLiteral("scale"), 1.0}});
    d.currentCommand = InjectorCommand_SendSetup;
    d.sessionUrl = url;
    d.rtspClient->connect(url);
    if (!d.usesRealTimeClock)
        d.positionTimer.start();
    d.lastInputUs = 0;
    d.silenceFromUs = 0;
    d.playAnsweredUs = 0;
    d.tailFlushRequested = false;
    d.quietTimer.start();
    return startThread();
}

bool InjectorRtsp::internalStop() {
    return stopSession();
}

// Not virtual: the destructor calls it too.
bool InjectorRtsp::stopSession() {
    InjectorRtspPrivate& d = rd();
    InjectorNetwork::internalStop();
    terminateThread();
    d.poolRetryTimer.stop();
    d.positionTimer.stop();
    d.reconnectTimer.stop();
    d.oldPlayData = OldPlayNone;
    d.quietTimer.stop();
    if (d.rtspClient && currentState() != Idle) {
        d.rtspClient->teardown();
        // Media still coming on the connection is not ours any more.
        d.rtspClient->setBinaryDelegate(nullptr);
    }
    d.currentChunk.reset();
    d.stashedChunk.reset(); // the injecting thread has been joined
    if (d.socketFd >= 0) {
        ::close(d.socketFd);
        d.socketFd = -1;
    }
    if (d.url.isValid())
        d.url = QUrl();
    std::memset(&d.localAddress, 0, sizeof d.localAddress);
    setPids(kNoPid, kNoPid, kNoPid);
    setState(Idle);
    return true;
}

void InjectorRtsp::startStatSession() {
    // The network base reports nothing, since UDP reception reports on its own; interleaved TCP takes the general rule.
    if (rd().transport == TransportTcp)
        InjectorAbstract::startStatSession(); // NOLINT(bugprone-parent-virtual-call)
}

void InjectorRtsp::setSessionId(unsigned int id) {
    InjectorNetwork::setSessionId(id);
    rd().rtspClient->setSessionId(sessionId());
}

bool InjectorRtsp::preprocessIncomingData(const quint8* data, int size) {
    InjectorRtspPrivate& d = rd();
    d.lastInputUs = vex_clockGetTimeEx();
    if (RtspEofFsm* fsm = d.eofFsm.get())
        fsm->onEvent(RtspEofFsm::Event_BufferNotEmpty); // the server sends: this is no end, whatever is kept
    if (isOldPlayDatagram(data, size))
        return false;
    return InjectorNetwork::preprocessIncomingData(data, size);
}

// Receiving thread. The server answers a PLAY before it sends the new play's media: while its reply has not come,
// a datagram is the old play's. Once it has, the first datagrams read may still be the old play's, left in the
// socket or sent just after the reply; they would go into the decoders started for the new play, and their stamps
// be taken for its time line. They go on with the stream read before them; the new play's first datagram does not.
bool InjectorRtsp::isOldPlayDatagram(const quint8* data, int size) {
    InjectorRtspPrivate& d = rd();
    OldPlayTail& tail = d.oldPlayTail;
    if (d.oldPlayData.load() == OldPlayBeforeReply) {
        int waiting = 0;
        const int fd = d.controlFd.load();
        if (fd < 0 || ::ioctl(fd, FIONREAD, &waiting) != 0 || waiting == 0) {
            tail.follow(data, size);
            return true;
        }
        d.playReplyCame();
    }
    int inSocket = OldPlayInSocket;
    if (d.oldPlayData.load() == OldPlayInSocket) {
        if (tail.isOldPlay(data, size)) {
            KLOG(Debug, Rtsp) << "a datagram of the play before the last PLAY came after its reply: dropped";
            return true;
        }
        d.oldPlayData.compare_exchange_strong(inSocket, OldPlayNone);
    }
    tail.follow(data, size);
    return false;
}

int InjectorRtsp::readData(unsigned char** data) {
    InjectorRtspPrivate& d = rd();
    ChunkShrPtr chunk;
    {
        std::lock_guard<std::mutex> lock(d.dataMutex);
        chunk = std::move(d.stashedChunk);
    }
    if (!chunk)
        chunk = InjectorNetwork::readData();
    if (chunk && chunk->length > 0) {
        // A hold that came while the base waited for this chunk (a PLAY sent meanwhile): the chunk is the new play's
        // or a last one of the old, and goes out after the hold, first.
        std::unique_lock<std::mutex> lock(d.dataMutex);
        if ((d.demuxPostponed || d.blockCounter > 0) && !d.stopping) {
            d.stashedChunk = std::move(chunk);
            d.dataCondition.wait(lock, [&d] { return d.stopping || (!d.demuxPostponed && d.blockCounter == 0); });
            return 0;
        }
        lock.unlock();
        d.deliveredChunk = std::move(chunk);
        *data = d.deliveredChunk->data;
        return int(d.deliveredChunk->length);
    }
    // The last picture of an asset stays in the demultiplexer until the next one starts, and none will: asked by
    // checkQuietInput, or at the end, the injecting thread hands out what it gathers.
    if (d.tailFlushRequested.load() && bufferBytesAvailable() == 0 && d.tailFlushRequested.exchange(false))
        flushDemuxer();
    // The player hears of the end only once everything received has gone to the decoders.
    if (d.endOfData.load() && bufferBytesAvailable() == 0 && d.endOfData.exchange(false)) {
        flushDemuxer();
        emit eof(sessionId());
    }
    return 0;
}

// Application thread, every kQuietCheckMs. Near the end of the asset an input that has fallen quiet, with nothing
// waiting in the socket or the queue (a receiving side that is only late leaves its data there), means that the
// server has sent the last of it: its last picture goes to the decoders while they still play.
void InjectorRtsp::checkQuietInput() {
    InjectorRtspPrivate& d = rd();
    const qint64 last = d.lastInputUs.load();
    if (d.silenceFromUs != 0 && !endSilence(last))
        return;
    if (last == 0 || last == d.quietHandledUs || vex_clockGetTimeEx() - last < kQuietInputUs)
        return;
    if (currentState() != Working || !(d.scale > 0.0) || d.duration <= 0.0 ||
        d.rtspClient->currentPosition() < d.duration - kNearEndSeconds)
        return;
    if (bufferBytesAvailable() > 0 || mediaBytesWaiting() > 0)
        return;
    d.quietHandledUs = last;
    d.tailFlushRequested = true;
}

// Application thread: the silence borne as buffering (bearSilence) ends when data comes again, or ends the play by
// the live-silence rule. False while it lasts.
bool InjectorRtsp::endSilence(qint64 lastInputUs) {
    InjectorRtspPrivate& d = rd();
    if (scaleIsZero(d.scale) || currentState() != Working) {
        d.silenceFromUs = 0; // a paused server owes nothing, and a stopping play waits for nothing
        return true;
    }
    if (lastInputUs != d.silenceFromUs) {
        KLOG(Info, Rtsp) << "the server sends again after" << (lastInputUs - d.silenceFromUs) / 1000 << "ms";
        d.silenceFromUs = 0;
        return true;
    }
    // Counted from the last input, or from the answer to a PLAY after it: a resume after a long pause owes media
    // only from its answer.
    const qint64 quietMs = (vex_clockGetTimeEx() - qMax(lastInputUs, d.playAnsweredUs)) / 1000;
    if (quietMs < TransferPolicy::kLiveSilenceMs || d.terminated)
        return false;
    KLOG(Error, Rtsp) << "the server has sent nothing for" << quietMs << "ms while its session stands: it has stopped";
    d.silenceFromUs = 0;
    d.rtspClient->teardown();
    terminate();
    return false;
}

// Only a play under way looks for a quiet input, at the end of an asset or for the live-silence rule: a paused server
// owes nothing, so a pause ends a silence borne (as endSilence would at its next look) and the application thread
// need not look until the next play.
void InjectorRtsp::watchQuietInput() {
    InjectorRtspPrivate& d = rd();
    if (!scaleIsZero(d.scale)) {
        if (!d.quietTimer.isActive())
            d.quietTimer.start();
    } else {
        d.quietTimer.stop();
        d.silenceFromUs = 0;
    }
}

// Bytes the kernel or the connection still hold for the receiving side.
qint64 InjectorRtsp::mediaBytesWaiting() const {
    InjectorRtspPrivate& d = rd();
    if (d.transport == TransportTcp)
        return d.rtspClient->bytesWaiting();
    int pending = 0;
    if (d.socketFd < 0 || ::ioctl(d.socketFd, FIONREAD, &pending) != 0)
        return 0;
    return pending;
}

bool InjectorRtsp::isPauseLive() const {
    return rd().rtspClient->isPauseLive() != 0.0;
}

bool InjectorRtsp::isRealTimeStream() const {
    return false;
}

bool InjectorRtsp::canSetPosition() const {
    return false;
}

bool InjectorRtsp::durationDetected() const {
    return rd().durationKnown;
}

bool InjectorRtsp::playsSpeed(double speed) const {
    return supportedSpeeds().isEmpty() || InjectorNetwork::playsSpeed(speed);
}

QSet<int> InjectorRtsp::supportedSpeeds() const {
    return rd().rtspClient ? rd().rtspClient->supportedSpeeds() : QSet<int>();
}

// The interleaved data path. One '$' frame is one onStartChunkRead, one or more processRtspBinaryData and one
// onFinishChunkRead, all in the client's read handling; one frame becomes one queued chunk.

bool InjectorRtsp::onStartChunkRead(int size) {
    InjectorRtspPrivate& d = rd();
    d.currentChunk.reset();
    d.frameSkipped = d.skipIncoming;
    if (d.frameSkipped)
        return true; // read and dropped: it needs no room
    d.currentChunk = allocChunk(d.chunkPool, quint32(size));
    if (d.currentChunk)
        return true;
    // The frame stays in the socket. The server may fall silent after it, so nothing else would read it again.
    d.poolRetryTimer.start();
    return false;
}

bool InjectorRtsp::processRtspBinaryData(QIODevice* device, int size) {
    InjectorRtspPrivate& d = rd();
    countInputBytes(size);
    if (d.skipIncoming || d.frameSkipped) {
        // A frame cut by the start of skipping would reach the demultiplexer with a hole: all of it goes.
        d.frameSkipped = true;
        char sink[4096];
        for (int left = size; left > 0;) {
            const qint64 got = device->read(sink, qMin<qint64>(left, qint64(sizeof sink)));
            if (got <= 0)
                return got == 0;
            left -= int(got);
        }
        return true;
    }
    if (!d.dataReceived.exchange(true)) {
        KLOG(Info, Injector) << "Injector has started receiving data";
        const auto* socket = qobject_cast<const QTcpSocket*>(device);
        d.peerAddress = socket ? ipv4Of(socket->peerAddress()) : 0;
        d.ownAddress = socket ? ipv4Of(socket->localAddress()) : htonl(INADDR_LOOPBACK);
    }
    Memstorage::Chunk* chunk = d.currentChunk.data();
    if (!chunk || quint32(size) > chunk->capacity - chunk->length) {
        ++d.inputOverruns;
        d.frameSkipped = true;
        return false;
    }
    unsigned char* at = chunk->data + chunk->length;
    const qint64 got = device->read(reinterpret_cast<char*>(at), size);
    if (got < 0) {
        d.frameSkipped = true;
        return false;
    }
    preprocessIncomingData(at, int(got));
    chunk->length = qMin(chunk->capacity, chunk->length + quint32(got));
    if (got < size)
        d.frameSkipped = true;
    return true;
}

void InjectorRtsp::onFinishChunkRead() {
    InjectorRtspPrivate& d = rd();
    if (d.frameSkipped) {
        d.currentChunk.reset();
        d.frameSkipped = false;
        return;
    }
    if (!d.currentChunk || d.currentChunk->length == 0)
        return;
    // Reported once, whole, when complete.
    if (SpyProtocol* spy = SpyProtocol::existing())
        spy->get_stat_data(d.peerAddress, d.ownAddress, d.currentChunk->data, d.currentChunk->length, sessionId());
    d.chunkQueue.enqueue(ChunkEx(std::move(d.currentChunk)));
    d.currentChunk.reset();
}

void InjectorRtsp::onPoolRetry() {
    InjectorRtspPrivate& d = rd();
    if (d.rtspClient)
        d.rtspClient->onSocketReadyRead();
}

// The picture's time stamp advances the position clock when it does not run on real time. A picture of before the
// last PLAY (still on screen) is not fed: its jump would count as play.
void InjectorRtsp::feedPositionClock() {
    InjectorRtspPrivate& d = rd();
    InjectorHost* player = host();
    if (!player || !player->firstPictureWasDisplayed())
        return;
    const qint64 pts = player->lastPts();
    if (pts < 0 || pts == d.stalePts)
        return;
    d.stalePts = -1;
    processTimerValue(kPictureTimerType, 0, float(double(pts) / 90000.0));
}

} // namespace Kestrel
