#pragma once

#include "injectors/injectortransportstream_p.h"
#include "network/chunkqueue.h"
#include "network/injectornetwork.h"
#include "network/pauselive.h"

#include <condition_variable>
#include <mutex>
#include <netinet/in.h>

namespace Kestrel {

class AbstractUdpReaderThread;

/// The network fields that the receiving thread and the subclasses share.
class InjectorNetworkPrivate : public InjectorTransportStreamPrivate {
public:
    explicit InjectorNetworkPrivate(InjectorNetwork& injector);
    ~InjectorNetworkPrivate() override;

    /// Logs the change and re-arms the first-data line; a subclass reads skipIncoming.
    void skipIncomingData(bool skip);

    // Declared first so that it goes last: every chunk in the queues below belongs to it.
    Memstorage chunkPool{0xFFFFFFFFu};
    MultiQueue<ChunkEx> fanOut;                ///< the receiving thread offers every chunk here
    ThreadSafetyQueue<ChunkEx> timeShiftQueue; ///< read by the time-shift writer
    ThreadSafetyQueue<ChunkEx> chunkQueue;     ///< read by readData in the injecting thread
    ChunkShrPtr currentChunk;                  ///< a chunk a subclass fills outside the receiving thread
    ChunkShrPtr deliveredChunk;                ///< injecting thread: the chunk whose bytes readData handed out

    // Written by the subclass in the application thread before the receiving thread starts.
    quint32 plcDelegate = 0; ///< id of the packet-loss-recovery delegate, 0 = none
    sockaddr_in localAddress{};
    in_addr groupAddress{}; ///< network order
    int socketFd = -1;
    QString tmpDir;
    quint64 sizeLimit = 0;
    bool pauseLive = false;
    /// The least chunk the receiving thread fills before it queues; it queues less only after a quiet second.
    quint32 receiveBlockSize = 31584; // 168 transport packets: 24 datagrams of 1316 bytes

    std::mutex dataMutex; ///< guards the five below; waited on with dataCondition
    std::condition_variable dataCondition;
    bool stopping = false;
    bool demuxPostponed = false;  ///< hold: readData delivers nothing while set
    int blockCounter = 0;         ///< commands not yet acknowledged by the player
    bool feedWhilePaused = false; ///< a positioning during a time-shift pause takes in data for its picture

    AbstractUdpReaderThread* readerThread = nullptr; ///< owned; application thread only
    /// The time-shift worker, null without time-shift; made and deleted in the application thread.
    std::unique_ptr<PauseLiveThread<InjectorNetwork>> worker;
    std::atomic<bool> workerFailed{false};     ///< set in the worker's thread by its error report
    std::atomic<bool> resumedElsewhere{false}; ///< the last resume went on with the oldest data left
    std::atomic<bool> skipIncoming{false};
    std::atomic<bool> dataReceived{false};
    std::atomic<qint64> skippedBytes{0};
    /// With senderChecked the plain receiving thread takes datagrams only from acceptedSender (IPv4, network
    /// order; 0 takes none); the subclass that knows its stream's sender sets both.
    std::atomic<bool> senderChecked{false};
    std::atomic<quint32> acceptedSender{0};
};

} // namespace Kestrel
