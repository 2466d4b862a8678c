#pragma once

#include "core/terminationpipe.h"
#include "network/memstorage.h"

#include <QSharedPointer>
#include <QThread>

#include <atomic>
#include <netinet/in.h>

namespace Kestrel {

class InjectorNetwork;
class InjectorNetworkPrivate;
class PlcSocketDelegate;

/// The receiving thread of a network injector: waits on the socket and on a termination pipe, gathers datagrams
/// into pooled chunks, lets the injector look at each chunk and offers it to the injector's fan-out. Subclasses
/// say where datagrams come from.
///
/// Made, started, stopped and deleted in the application thread; the pipe exists from construction to
/// destruction, so stop() never writes a descriptor that the thread may be closing.
class AbstractUdpReaderThread : public QThread {
    Q_OBJECT
public:
    static constexpr int kSocketRxBufferSize = 0x80000;
    static constexpr int kSelectTimeoutMs = 1000;
    static constexpr int kPoolRetryMs = 5;

    AbstractUdpReaderThread(InjectorNetworkPrivate* d, InjectorNetwork* injector);
    ~AbstractUdpReaderThread() override;

    /// The least capacity asked of the pool for a new chunk.
    void blkSize(unsigned int size) { m_blockSize = size; }
    /// Ends the thread at once, whatever the network does, and joins it.
    void stop();

protected:
    void run() override;
    /// The descriptor to wait on; -1 when there is none (any more).
    virtual int socketDescriptor() const = 0;
    /// Reads the pending datagram of `len` bytes into `buf`: the bytes to append, 0 for a dropped datagram, -1 for
    /// a failed read, kForeignSender for a datagram of a sender that the stream does not take (dropped silently).
    /// kOtherFormat for a datagram of a format the stream is not in and no play takes (transport stream in RTP).
    virtual int readSocket(unsigned char* buf, int len) = 0;
    static const int kForeignSender = -2;
    static const int kOtherFormat = -3;
    /// Whether a dropped datagram is worth a log line.
    virtual bool logsDroppedDatagrams() const { return true; }
    /// The chunk size wanted for data that earlier datagrams left held and that is due now (the last repaired
    /// block of a flow gone quiet); 0 when nothing is due. Looked at whenever no chunk is being filled.
    virtual quint32 heldBytes() const { return 0; }
    /// Writes the held data into `buf` (capacity `len`): the bytes to append, 0 when none.
    virtual int readHeld(unsigned char* buf, int len);
    virtual bool preprocessIncomingData(unsigned char* data, int len);

    InjectorNetworkPrivate* d() const { return m_d; }
    InjectorNetwork* injector() const { return m_injector; }
    bool stopRequested() const { return m_stop.load(std::memory_order_acquire); }

private:
    enum class Wait { Readable, Timeout, Stop, Failed };

    void setSocketRxBufferSize(int fd, int size);
    Wait waitReadable(int fd);
    ChunkShrPtr readDataInternal(int fd);
    ChunkShrPtr readHeldData();
    bool allocate(ChunkShrPtr& chunk, quint32 size);
    void dropEmptyDatagram(int fd);
    /// Ends the play, once, for datagrams of a format it does not take.
    void refuseFormat();

    InjectorNetworkPrivate* m_d;
    InjectorNetwork* m_injector;
    TerminationPipe m_pipe;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_ran{false}; // set as run() returns; read after the join, which the thread checker sees
    unsigned int m_blockSize = 0;
    bool m_poolExhausted = false; // receiving thread: one log line per episode
    bool m_delegateGone = false;  // receiving thread: the descriptor went away under the thread
    bool m_formatRefused = false; // receiving thread: the play was ended for a format it does not take
};

/// Reads the injector's plain UDP socket; takes only whole transport-stream datagrams.
class BasicUdpReaderThread : public AbstractUdpReaderThread {
    Q_OBJECT
public:
    using AbstractUdpReaderThread::AbstractUdpReaderThread;

protected:
    int socketDescriptor() const override;
    int readSocket(unsigned char* buf, int len) override;
    bool preprocessIncomingData(unsigned char* data, int len) override;

private:
    sockaddr_in m_sender{};      // the last datagram's sender; the injector's bound address stays as it is
    quint32 m_refusedSender = 0; // the last sender refused, network order: one log line per sender
};

/// Reads through the packet-loss-recovery delegate, which leaves one PLC record per useful datagram. Foreign and
/// held datagrams give 0 and are silent.
class PlcUdpReaderThread : public AbstractUdpReaderThread {
    Q_OBJECT
public:
    /// Holds the injector's current delegate for the thread's life, so that its socket is never closed while the
    /// thread waits on it; once the registry has another delegate the thread ends.
    PlcUdpReaderThread(InjectorNetworkPrivate* d, InjectorNetwork* injector);

protected:
    int socketDescriptor() const override;
    int readSocket(unsigned char* buf, int len) override;
    bool logsDroppedDatagrams() const override { return false; }
    quint32 heldBytes() const override;
    int readHeld(unsigned char* buf, int len) override;

private:
    /// The delegate, while the registry still names it for this injector.
    PlcSocketDelegate* current() const;

    QSharedPointer<PlcSocketDelegate> m_delegate;
};

} // namespace Kestrel
