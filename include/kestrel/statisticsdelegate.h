#pragma once

#include "kestrel/global.h"
#include "kestrel/streamstatistics.h"

#include <QtGlobal>

namespace Kestrel {

/// One viewing-statistics record of a live network stream, as the statistics reporter makes it from a message of
/// the box's statistics library (whose format is described with that library). Addresses are IPv4 in host order.
struct KESTREL_EXPORT MediaStatsData {
    quint32 magic = 0;            ///< The library's message mark
    quint16 length = 0;           ///< Message length in bytes
    quint16 repairInUse = 0;      ///< 1 while packet-loss repair is in use
    quint32 sequence = 0;         ///< Message number
    quint32 type = 0;             ///< Message type (channel start or stop, keep-alive, no signal, restored)
    quint32 datagrams = 0;        ///< Datagrams received on the channel
    quint32 bytes = 0;            ///< Bytes received on the channel, low 32 bits
    quint32 continuityErrors = 0; ///< Transport-stream continuity errors seen
    quint32 repaired = 0;         ///< Datagrams rebuilt by the repair
    quint32 lost = 0;             ///< Datagrams neither received nor rebuilt
    quint32 seconds = 0;          ///< Seconds since the channel started
    quint32 bitRate = 0;          ///< Bits per second in the last second
    quint32 group = 0;            ///< The channel's group address, network order as sent
    quint32 sender = 0;           ///< The sender's address, network order as sent
    quint32 reserved1 = 0;
    quint32 reserved2 = 0;
    quint32 currentSession = 0; ///< Player session the record belongs to
    quint32 newSession = 0;     ///< Session being switched to during a channel change
    quint32 previousSender = 0; ///< Sender of the datagram before the last one
    quint32 lastSender = 0;     ///< Sender of the last datagram
};

/// The application's hook for statistics. Install one with registerDelegate(); without one a default delegate
/// takes the records and drops them.
class KESTREL_EXPORT StatisticsDelegate {
public:
    virtual ~StatisticsDelegate();

    /// Receives a viewing-statistics record and owns it from then on. Called from receiving threads and from the
    /// application's thread, never under a lock of the library.
    virtual void postMediaStats(MediaStatsData* record);

    /// Receives the statistics of the stream being played when the player pushes them.
    virtual void postAVStats(const StreamStatistics& statistics);

    /// Installs the application's delegate (null: back to the default). The application keeps ownership and must
    /// keep it alive while the library may call it.
    static void registerDelegate(StatisticsDelegate* delegate);

    /// The installed delegate, or the default one; never null.
    static StatisticsDelegate* delegate();
};

} // namespace Kestrel
