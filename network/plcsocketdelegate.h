#pragma once

#include "network/plcprotocol.h"

#include <QHostAddress>
#include <QSharedPointer>
#include <QString>

struct msghdr;

namespace Kestrel {

/// Receives a multicast channel and its repair flow through one raw IPv4 socket, hands source and repair
/// datagrams to its PlcProtocol once a repair flow has shown, and leaves a PLC record in the receive buffer for
/// each useful datagram: the datagram itself, or the repaired transport stream.
///
/// A PLC record (little-endian): the marker bytes B8 00, a 16-bit data offset, a 32-bit data length, then the data;
/// the transport stream is data length - data offset bytes, data offset bytes into the data.
///
/// The registry holds at most one delegate, named by an id; callers keep the id and look the delegate up before
/// each use. Lookups share ownership, so a delegate replaced under a receiving thread lives until that thread has
/// let it go.
class PlcSocketDelegate {
public:
    static constexpr quint8 kRecordMarker = 0xB8;
    static constexpr int kRecordHeaderSize = 8;
    static constexpr int kDefaultReceiveBuffer = 512000;

    /// Replaces the current delegate by a new one for player session `session`; returns its id (1 upwards).
    static quint32 createDelegate(unsigned int session);
    /// The current delegate when `id` is current and not destroyed, else null.
    static QSharedPointer<PlcSocketDelegate> getDelegate(quint32 id);
    static void updateDelegateSession(quint32 id, unsigned int session);
    /// Drops the current delegate when `id` is current; any other id does nothing.
    static void destroyDelegate(quint32 id);

    PlcSocketDelegate();
    ~PlcSocketDelegate();
    PlcSocketDelegate(const PlcSocketDelegate&) = delete;
    PlcSocketDelegate& operator=(const PlcSocketDelegate&) = delete;

    /// Opens the capture socket for group `host` (dotted IPv4) and stream port `port`. Application thread.
    bool createMulticastSocket(const QString& host, int port, int rxBufferSize);
    /// Leaves the group, closes the socket and resets the repair. Only after the receiving thread was joined.
    void destroyMulticastSocket();
    bool isSocketReady() const { return m_socketReady; }
    int get_current_port() const { return m_streamPort; }
    int rawSocket() const { return m_rawSocket; }

    /// Receives one datagram into `buf`, with its arrival where `socket` stamps it (the capture socket does), and
    /// leaves a PLC record there: its size, 0 when the datagram was dropped, -1 when the receive failed or the
    /// datagram did not fit. Receiving thread.
    int recvfrom(int socket, uint8_t* buf, int len);
    /// Repaired transport stream, at most `len` rounded down to whole packets, written at `buf`.
    int decodeData(uint8_t* buf, int len);
    /// Whether a quiet source flow has left repaired data held (PlcProtocol::holdsQuietData) and no datagram waits
    /// in the socket. Receiving thread.
    bool holdsQuietData() const;
    /// Leaves a record of what a quiet flow left held in `buf` (capacity `len`): its size, 0 when nothing is held.
    /// Receiving thread.
    int releaseQuietData(uint8_t* buf, int len);

    int createRawSocket(const QString& host, int port, int rxBufferSize);
    bool igmpJoin(int socket, const QHostAddress& group, unsigned short port);
    bool igmpLeave(int socket, const QHostAddress& group);
    static bool isMulticastAddress(const QHostAddress& address);
    int get_auto_port(int socket) const;

    unsigned int sessionId() const { return m_session.loadRelaxed(); }
    PlcProtocol& protocol() { return m_protocol; }

private:
    /// When the datagram received into `message` arrived, on the clock of `vex_clockGetTimeEx`: the kernel's stamp
    /// where the socket gives one, else now. Receiving thread.
    qint64 arrivalOf(msghdr* message);

    // The registry, guarded by a lock of its own: the current delegate, and the id last handed out (0: none yet).
    static QSharedPointer<PlcSocketDelegate> instance;
    static quint32 cur_instance_id;

    int m_rawSocket = -1;
    QHostAddress m_group;
    quint32 m_groupAddress = 0; // host order
    int m_streamPort = 0;
    bool m_socketReady = false;
    bool m_unicast = false;
    PlcProtocol m_protocol;
    QAtomicInteger<unsigned int> m_session{0};
    qint64 m_lastArrivalUs = 0; // the arrival of the datagram read last; receiving thread
};

} // namespace Kestrel
