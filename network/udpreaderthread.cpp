/*
 * Receives an injector's datagrams in a thread of its own and passes them on in pooled chunks.
 * run() loops over readDataInternal(), which appends datagram after datagram and returns when the
 * next one does not fit, the socket goes quiet or something fails; run() then counts the chunk,
 * has it preprocessed and offers it to the fan-out. The base class owns this loop, while the
 * subclasses supply the descriptor and the read of one datagram. stop() reaches the loop through
 * an atomic flag and the pipe; m_delegateGone ends it from inside.
 */
#include "network/udpreaderthread.h"

#include "core/log.h"
#include "injectors/ts/tspacket.h"
#include "kestrel/spyprotocol.h"
#include "network/injectornetwork_p.h"
#include "network/plcsocketdelegate.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace Kestrel {

namespace {

// Room for one release of the repair decoder with its record header.
constexpr int kHeldChunkSize = PlcSocketDelegate::kRecordHeaderSize + PlcProtocol::kWriteLimit;

} // namespace

AbstractUdpReaderThread::AbstractUdpReaderThread(InjectorNetworkPrivate* d, InjectorNetwork* injector)
    : m_d(d)
    , m_injector(injector) {
    // Without the pipe the thread still works: waitReadable() then polls the socket alone, and a
    // stop request is noticed when that poll returns, after at most kSelectTimeoutMs.
    if (!m_pipe.isValid())
        KLOG(Warning, Injector) << "failed to create termination command pipe:" << std::strerror(errno);
}

AbstractUdpReaderThread::~AbstractUdpReaderThread() {
    stop();
}

// The flag is set before the pipe is written, so a thread woken by the pipe already finds
// stopRequested() true. Flag and pipe are reset only after the join; any earlier, the running loop
// could miss the request. After that the thread can be started again.
void AbstractUdpReaderThread::stop() {
    m_stop.store(true, std::memory_order_release);
    m_pipe.terminate();
    wait();
    m_ran.load(std::memory_order_acquire); // pairs with the store at the end of run()
    m_stop.store(false, std::memory_order_release);
    m_pipe.reset();
}

bool AbstractUdpReaderThread::preprocessIncomingData(unsigned char* data, int len) {
    return m_injector->preprocessIncomingData(data, len);
}

void AbstractUdpReaderThread::run() {
    // The destructor sets the flag on every way out of run(), the early returns included.
    struct Ran {
        std::atomic<bool>& flag;
        ~Ran() { flag.store(true, std::memory_order_release); }
    } ran{m_ran};
    KLOG(Info, Injector) << "udp reader thread started";
    if (!m_injector) {
        KLOG(Error, Injector) << "invalid parent of network thread";
        return;
    }
    const int fd = socketDescriptor();
    if (fd < 0) {
        KLOG(Error, Injector) << "multicast socket not ready";
        return;
    }
    setSocketRxBufferSize(fd, kSocketRxBufferSize);
    m_delegateGone = false;
    // A null or empty chunk does not end the loop: after a failed wait or an exhausted pool it
    // simply tries again, unless a stop was requested or the descriptor is gone.
    while (!stopRequested() && !m_delegateGone) {
        ChunkShrPtr chunk = readDataInternal(fd);
        // An empty chunk carries nothing: queueing it would only give the time-shift index an entry of no size.
        if (!chunk || chunk->length == 0)
            continue;
        // The input rate is what the network brings, whatever becomes of it: played, written to the time-shift
        // buffer while paused, or replayed later.
        m_injector->countInputBytes(chunk->length);
        if (preprocessIncomingData(chunk->data, int(chunk->length)))
            m_d->fanOut.enqueue(ChunkEx(std::move(chunk)));
    }
    KLOG(Info, Injector) << "udp reader thread finished";
}

// Only ever enlarges the buffer. With a size of 0x80000 (524288) it asks for 262144, which the
// kernel doubles to the full size, so a later call on the same socket finds enough and returns
// early. If the current size cannot be read it counts as 0, and the enlargement is tried anyway.
void AbstractUdpReaderThread::setSocketRxBufferSize(int fd, int size) {
    int current = 0;
    socklen_t length = sizeof current;
    if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &current, &length) != 0) {
        KLOG(Warning, Injector) << "getsockopt(..., SOL_SOCKET, SO_RCVBUF,...) failed:" << std::strerror(errno);
        current = 0;
    }
    if (current >= size)
        return;
    const int wanted = size / 2; // the kernel doubles what it is given
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &wanted, sizeof wanted) != 0)
        KLOG(Warning, Injector) << "setsockopt(..., SOL_SOCKET, SO_RCVBUFFORCE, ...) failed:" << std::strerror(errno);
}

AbstractUdpReaderThread::Wait AbstractUdpReaderThread::waitReadable(int fd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {m_pipe.fd(), POLLIN, 0}};
    const int count = m_pipe.isValid() ? 2 : 1;
    const int ready = ::poll(fds, nfds_t(count), kSelectTimeoutMs);
    if (ready < 0) {
        if (errno == EINTR)
            return Wait::Timeout;
        KLOG(Warning, Injector) << "select():" << std::strerror(errno);
        return Wait::Failed;
    }
    // Looked at before the socket, so that a stop wins even while datagrams keep arriving.
    if (count == 2 && fds[1].revents != 0) {
        KLOG(Info, Injector) << "network ::select() terminated with pipe";
        return Wait::Stop;
    }
    if (ready == 0)
        return Wait::Timeout;
    if (fds[0].revents & POLLNVAL) {
        // The descriptor was closed under the thread (a replaced repair delegate): waiting on it would spin.
        KLOG(Warning, Injector) << "the socket of the receiving thread is gone";
        m_delegateGone = true;
        return Wait::Failed;
    }
    // Error conditions other than POLLNVAL also end up here; the ioctl or the read that follows
    // reports them.
    return Wait::Readable;
}

void AbstractUdpReaderThread::dropEmptyDatagram(int fd) {
    unsigned char none = 0;
    ::recv(fd, &none, 0, MSG_DONTWAIT);
}

bool AbstractUdpReaderThread::allocate(ChunkShrPtr& chunk, quint32 size) {
    // A datagram larger than the configured block size still gets a chunk that holds it whole.
    chunk = allocChunk(m_d->chunkPool, qMax(size, quint32(m_blockSize)));
    if (chunk) {
        m_poolExhausted = false;
        return true;
    }
    if (!m_poolExhausted)
        KLOG(Error, Injector) << "failed to allocate memory chunk with size" << size;
    m_poolExhausted = true;
    // The datagram stays in the socket; give the injecting thread time to return chunks before the next try.
    m_pipe.sleep(kPoolRetryMs);
    return false;
}

int AbstractUdpReaderThread::readHeld(unsigned char*, int) {
    return 0;
}

// Returns null when nothing is due or the pool is exhausted. The chunk may also come back with
// length 0, which the caller has to check.
ChunkShrPtr AbstractUdpReaderThread::readHeldData() {
    const quint32 size = heldBytes();
    ChunkShrPtr chunk;
    if (size == 0 || !allocate(chunk, size))
        return nullptr;
    const int count = readHeld(chunk->data, int(chunk->capacity));
    chunk->length = count > 0 ? qMin(chunk->capacity, quint32(count)) : 0;
    return chunk;
}

// Fills one chunk and returns it, perhaps partly filled, empty or null. With a capacity of 31584
// and datagrams of 1316 bytes, 24 fit exactly and the 25th makes it return.
ChunkShrPtr AbstractUdpReaderThread::readDataInternal(int fd) {
    ChunkShrPtr chunk;
    for (;;) {
        if (stopRequested())
            return chunk;
        // Held data gets a chunk of its own and is asked for only between chunks, so it never
        // lands in the middle of one being filled.
        if (!chunk) {
            ChunkShrPtr held = readHeldData();
            if (held && held->length > 0)
                return held;
        }
        switch (waitReadable(fd)) {
        case Wait::Failed:
        case Wait::Stop:
            return chunk;
        case Wait::Timeout:
            // A quiet socket passes on what it has: the tail of a stream is not held back.
            if (chunk && chunk->length > 0)
                return chunk;
            // A replaced descriptor may stay open and silent, so that poll() never reports it;
            // comparing after a quiet period is what notices it.
            if (socketDescriptor() != fd) {
                KLOG(Warning, Injector) << "the socket of the receiving thread is gone";
                m_delegateGone = true;
                return chunk;
            }
            continue;
        case Wait::Readable:
            break;
        }
        // For a UDP socket this gives the size of the next datagram, not of all that is queued, so
        // it decides whether that one still fits.
        int pending = 0;
        if (::ioctl(fd, FIONREAD, &pending) != 0) {
            KLOG(Warning, Injector) << "ioctl():" << std::strerror(errno);
            m_delegateGone = socketDescriptor() != fd;
            return chunk;
        }
        if (pending <= 0) {
            // An empty datagram would stay readable for ever and spin the wait.
            dropEmptyDatagram(fd);
            continue;
        }
        if (!chunk && !allocate(chunk, quint32(pending)))
            return chunk;
        // The datagram stays in the socket for the next chunk. An empty chunk left over from a
        // refused datagram can be too small as well; run() skips it, and the next call allocates
        // for the larger size.
        if (chunk->capacity - chunk->length < quint32(pending))
            return chunk;
        const int count = readSocket(chunk->data + chunk->length, pending);
        // Nothing was appended, so the next datagram overwrites these bytes and the chunk goes on
        // filling.
        if (count == kForeignSender)
            continue;
        if (count == kOtherFormat) {
            refuseFormat();
            continue;
        }
        if (count < 0) {
            if (socketDescriptor() != fd) {
                KLOG(Warning, Injector) << "the socket of the receiving thread is gone";
                m_delegateGone = true;
            } else {
                KLOG(Warning, Injector) << "readSocket():" << std::strerror(errno);
            }
            return chunk;
        }
        // Returning instead of waiting on hands over what was gathered before, and lets the next
        // call look for held data, which it does only without a chunk.
        if (count == 0) {
            if (logsDroppedDatagrams())
                KLOG(Warning, Injector) << "readSocket(): dropped a datagram of" << pending
                                        << "bytes that is no whole transport stream";
            return chunk;
        }
        // The PLC reader rounds its count up to a multiple of 4, which can pass the end of the
        // chunk; the limit keeps the length within the capacity.
        chunk->length = qMin(chunk->capacity, chunk->length + quint32(count));
    }
}

int BasicUdpReaderThread::socketDescriptor() const {
    return d()->socketFd;
}

// Does not leave the receive loop: datagrams are still read and discarded until stop() is called.
void AbstractUdpReaderThread::refuseFormat() {
    if (m_formatRefused)
        return;
    m_formatRefused = true;
    KLOG(Error, Injector) << "the stream is transport stream carried in RTP, which is not played: only plain "
                             "transport stream in UDP is";
    emit m_injector->failedToStart();
}

namespace {

/// Whether `datagram` is RTP (version 2) whose payload is whole transport packets.
bool isRtpWrappedTs(const unsigned char* datagram, int len) {
    constexpr int kRtpHeaderSize = 12;
    // The version is in the top two bits: 0x80 gives 2, while a plain transport packet starts with
    // 0x47, which gives 1 and is never mistaken for RTP.
    if (len < kRtpHeaderSize + int(Ts::kPacketSize) || (datagram[0] >> 6) != 2)
        return false;
    // Each contributing source listed in the low four bits adds 4 bytes. With none, a datagram of
    // 1328 bytes leaves 1316, or 7 packets of 188.
    int header = kRtpHeaderSize + 4 * (datagram[0] & 0x0F);
    if ((datagram[0] & 0x10) && header + 4 <= len) // an extension: its length in 32-bit words follows its profile
        header += 4 + 4 * ((datagram[header + 2] << 8) | datagram[header + 3]);
    int payload = len - header;
    if (datagram[0] & 0x20 && payload > 0) // padding: its count is the last byte
        payload -= datagram[len - 1];
    // A positive payload also guarantees that `header` lies inside the datagram before its byte is
    // read.
    return payload > 0 && payload % int(Ts::kPacketSize) == 0 && datagram[header] == Ts::TS_FRAME_SYNC_BYTE;
}

} // namespace

int BasicUdpReaderThread::readSocket(unsigned char* buf, int len) {
    socklen_t senderLength = sizeof m_sender;
    // MSG_TRUNC makes the call return the datagram's real size even if it exceeds `len`, so a
    // cut-off datagram shows up as a mismatch below.
    const ssize_t received = ::recvfrom(d()->socketFd, buf, std::size_t(len), MSG_TRUNC,
                                        reinterpret_cast<sockaddr*>(&m_sender), &senderLength);
    if (received < 0)
        return -1;
    const quint32 sender = m_sender.sin_addr.s_addr;
    // Comes before the content checks, so that a foreign sender's RTP cannot end the play.
    if (d()->senderChecked.load() && sender != d()->acceptedSender.load()) {
        if (sender != m_refusedSender) {
            m_refusedSender = sender;
            char text[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &m_sender.sin_addr, text, sizeof text);
            KLOG(Warning, Injector) << "dropping datagrams from" << text << ", which is not the stream's sender";
        }
        return kForeignSender;
    }
    // Has to precede the next test, which would drop such a datagram as merely malformed.
    if (received == len && isRtpWrappedTs(buf, len))
        return kOtherFormat;
    if (received != len || len % int(Ts::kPacketSize) != 0 || buf[0] != Ts::TS_FRAME_SYNC_BYTE)
        return 0;
    SpyProtocol::instance()->get_stat_data(m_sender.sin_addr.s_addr, d()->groupAddress.s_addr, buf, unsigned(len),
                                           injector()->sessionId());
    return len;
}

bool BasicUdpReaderThread::preprocessIncomingData(unsigned char* data, int len) {
    if (len > 0)
        data[0] = Ts::TS_FRAME_SYNC_BYTE;
    return AbstractUdpReaderThread::preprocessIncomingData(data, len);
}

PlcUdpReaderThread::PlcUdpReaderThread(InjectorNetworkPrivate* d, InjectorNetwork* injector)
    : AbstractUdpReaderThread(d, injector)
    , m_delegate(PlcSocketDelegate::getDelegate(d->plcDelegate)) {}

// The raw pointer stays valid after the local reference is gone, because m_delegate keeps the
// object alive.
PlcSocketDelegate* PlcUdpReaderThread::current() const {
    const QSharedPointer<PlcSocketDelegate> registered = PlcSocketDelegate::getDelegate(d()->plcDelegate);
    return m_delegate && registered == m_delegate && m_delegate->isSocketReady() ? m_delegate.data() : nullptr;
}

// Once the delegate is replaced or not ready this gives -1, which differs from the descriptor
// run() started with and so ends the loop.
int PlcUdpReaderThread::socketDescriptor() const {
    PlcSocketDelegate* delegate = current();
    return delegate ? delegate->rawSocket() : -1;
}

// The size is the fixed room for one release, not the amount actually held.
quint32 PlcUdpReaderThread::heldBytes() const {
    PlcSocketDelegate* delegate = current();
    return delegate && delegate->holdsQuietData() ? quint32(kHeldChunkSize) : 0;
}

int PlcUdpReaderThread::readHeld(unsigned char* buf, int len) {
    PlcSocketDelegate* delegate = current();
    const int count = delegate ? delegate->releaseQuietData(buf, len) : 0;
    // Rounded up like the records in readSocket(): 1325 becomes 1328, 1324 stays.
    // Writer::unwrapPlcRecords() steps from record to record by the same rounding.
    return count > 0 ? (count + 3) & ~3 : 0;
}

int PlcUdpReaderThread::readSocket(unsigned char* buf, int len) {
    PlcSocketDelegate* delegate = current();
    if (!delegate)
        return -1;
    const int count = delegate->recvfrom(delegate->rawSocket(), buf, len);
    return count > 0 ? (count + 3) & ~3 : count; // the next record starts aligned
}

} // namespace Kestrel
