#pragma once

#include <QtGlobal>

namespace Kestrel {

/// One captured UDP datagram as the packet-loss-recovery socket hands it to the repair. Addresses and ports in
/// host order; the payload points into the receive buffer.
struct PacketInfo {
    quint32 sourceAddress = 0;
    quint32 destinationAddress = 0;
    quint16 destinationPort = 0;
    quint16 identification = 0; ///< the IP identification: the datagram's sequence number
    const quint8* payload = nullptr;
    quint32 payloadLength = 0;
    /// When the datagram arrived, on the clock of `vex_clockGetTimeEx` (0: not known, take the time it is read).
    qint64 arrivalUs = 0;
};

} // namespace Kestrel
