/*
 * Receives a stream through one raw IPv4 socket and turns accepted datagrams into records, a small
 * header followed by data, in the caller's buffer. Each datagram is checked, filtered by address
 * and port and given an arrival time. Multicast datagrams then go to the repair protocol, which
 * either keeps them and may return repaired packets, or lets them pass; unicast ones pass
 * directly. When the source falls quiet, holdsQuietData() and releaseQuietData() drain what the
 * repair still holds. A locked registry keeps one current delegate under a rising id, while the
 * socket and the repair state have no lock of their own.
 */
#include "network/plcsocketdelegate.h"

#include "kestrel/spyprotocol.h"
#include "kestrel/timing.h"

#include <QDebug>
#include <algorithm>
#include <mutex>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace Kestrel {

namespace {

constexpr int kTsPacket = 188;
constexpr int kMinDatagram = 29; // IPv4 header, UDP header and at least one byte
constexpr int kUdpHeader = 8;
constexpr quint8 kUdpProtocol = 17;

std::mutex g_registryLock; // guards the registry: PlcSocketDelegate::instance and cur_instance_id

quint16 be16(const uint8_t* p) {
    return quint16((p[0] << 8) | p[1]);
}

quint32 be32(const uint8_t* p) {
    return (quint32(p[0]) << 24) | (quint32(p[1]) << 16) | (quint32(p[2]) << 8) | p[3];
}

void putLe16(uint8_t* p, quint32 v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

void putLe32(uint8_t* p, quint32 v) {
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

/// The kernel's receive stamp (wall clock) in the control data of `message`; false without one.
bool receiveStamp(msghdr* message, timespec* stamp) {
    for (cmsghdr* c = CMSG_FIRSTHDR(message); c; c = CMSG_NXTHDR(message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS && c->cmsg_len >= CMSG_LEN(sizeof *stamp)) {
            std::memcpy(stamp, CMSG_DATA(c), sizeof *stamp);
            return true;
        }
    }
    return false;
}

qint64 microseconds(const timespec& t) {
    return qint64(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

// Both numbers are little-endian whatever the host. The offset counts from the end of this header,
// so repaired data has offset 0. With 1316 bytes of data (0x0524), bytes 4 to 7 are 24 05 00 00.
void writeRecordHeader(uint8_t* buf, quint32 dataOffset, quint32 dataLength) {
    buf[0] = PlcSocketDelegate::kRecordMarker;
    buf[1] = 0;
    putLe16(buf + 2, dataOffset);
    putLe32(buf + 4, dataLength);
}

} // namespace

QSharedPointer<PlcSocketDelegate> PlcSocketDelegate::instance;
quint32 PlcSocketDelegate::cur_instance_id = 0;

// Each new delegate makes the earlier ids stale: after ids 1 and 2 have been handed out, calls
// with 1 find nothing and change nothing. The session is stored before the delegate is published,
// so no other thread sees it without one.
quint32 PlcSocketDelegate::createDelegate(unsigned int session) {
    QSharedPointer<PlcSocketDelegate> replaced;
    auto created = QSharedPointer<PlcSocketDelegate>::create();
    created->m_session.storeRelaxed(session);
    std::lock_guard<std::mutex> guard(g_registryLock);
    replaced = instance; // freed once the last receiving thread lets go of it, outside the lock
    instance = created;
    return ++cur_instance_id;
}

// The caller gets a shared reference, which keeps the delegate alive even if it is replaced or
// destroyed in the registry meanwhile.
QSharedPointer<PlcSocketDelegate> PlcSocketDelegate::getDelegate(quint32 id) {
    std::lock_guard<std::mutex> guard(g_registryLock);
    return id == cur_instance_id ? instance : QSharedPointer<PlcSocketDelegate>();
}

void PlcSocketDelegate::updateDelegateSession(quint32 id, unsigned int session) {
    std::lock_guard<std::mutex> guard(g_registryLock);
    // The id stays current after destroyDelegate(), so the pointer has to be tested as well.
    if (id == cur_instance_id && instance)
        instance->m_session.storeRelaxed(session);
}

void PlcSocketDelegate::destroyDelegate(quint32 id) {
    // Declared before the guard, so it is destroyed after the unlock: if this was the last
    // reference, the socket is closed without holding up the registry.
    QSharedPointer<PlcSocketDelegate> gone;
    std::lock_guard<std::mutex> guard(g_registryLock);
    if (id != cur_instance_id)
        return;
    gone.swap(instance);
}

PlcSocketDelegate::PlcSocketDelegate() {
    // If no decoder context can be made, process_plc() answers false for every datagram and the
    // stream passes through without repair.
    m_protocol.init_context(FEC_BLOCK_SYMBOLS, FEC_SYMBOL_SIZE);
}

PlcSocketDelegate::~PlcSocketDelegate() {
    if (m_rawSocket >= 0)
        destroyMulticastSocket();
}

bool PlcSocketDelegate::isMulticastAddress(const QHostAddress& address) {
    bool ok = false;
    const quint32 v = address.toIPv4Address(&ok);
    return ok && (v >> 28) == 0xE;
}

bool PlcSocketDelegate::createMulticastSocket(const QString& host, int port, int rxBufferSize) {
    const char* signature = "bool Kestrel::PlcSocketDelegate::createMulticastSocket(const QString&, int, int)";
    if (m_rawSocket > 0) {
        qDebug() << signature << "Only one socket per Instance is possible";
        return false;
    }
    m_socketReady = false;
    // Cleared here because createRawSocket() only ever sets it, in its unicast branch; a delegate
    // reopened for a multicast group would otherwise skip the repair.
    m_unicast = false;
    qDebug() << 177 << "~~~ going to create socket for" << host << port;
    m_rawSocket = createRawSocket(host, port, rxBufferSize);
    if (m_rawSocket < 0)
        return false;
    m_socketReady = true;
    qDebug() << signature << "Successfuly create multicast socket for:" << host << port;
    return true;
}

int PlcSocketDelegate::createRawSocket(const QString& host, int port, int rxBufferSize) {
    const char* signature = "int Kestrel::PlcSocketDelegate::createRawSocket(const QString&, int, int)";
    // A raw socket delivers the whole datagram with its IP header. The repair needs that header,
    // since the identification field serves as the sequence number, and one socket receives both
    // the stream port and the repair port. In return, recvfrom() has to do the filtering itself.
    const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) {
        qDebug() << signature << "Error creating raw socket: " << host;
        return -1;
    }
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rxBufferSize, sizeof rxBufferSize) != 0) {
        qDebug() << signature << "Change socket buffer size failed to value=" << rxBufferSize;
        ::close(fd);
        return -1;
    }
    qDebug() << signature << "Change socket buffer size success to value=" << rxBufferSize;
    // The arrival of each datagram, for the repair's judgement of an absent flow; without it, the time it is read.
    const int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0)
        qWarning() << signature << "no receive time stamps:" << std::strerror(errno);
    const QHostAddress group(host);
    if (isMulticastAddress(group)) {
        if (!igmpJoin(fd, group, quint16(port))) {
            ::close(fd);
            return -1;
        }
    } else {
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_ANY);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
            std::fprintf(stderr, "%s: failed to bind socket: %s\n", "createRawSocket", std::strerror(errno));
            ::close(fd);
            return -1;
        }
        if (port == 0)
            port = get_auto_port(fd);
        m_unicast = true;
    }
    // Stored only once the socket is usable. recvfrom() filters by the address and port, and
    // destroyMulticastSocket() leaves the group by m_group.
    m_group = group;
    m_groupAddress = group.toIPv4Address();
    m_streamPort = port;
    qDebug() << "~~~socket created:" << host << port;
    return fd;
}

// On failure the socket stays open, and the caller closes it. The port given to bind() does not
// filter a raw socket, so recvfrom() compares ports.
bool PlcSocketDelegate::igmpJoin(int socket, const QHostAddress& group, unsigned short port) {
    const char* signature = "bool Kestrel::PlcSocketDelegate::igmpJoin(int, const QHostAddress&, short unsigned int)";
    ip_mreq request{};
    request.imr_multiaddr.s_addr = inet_addr(group.toString().toLatin1().constData());
    request.imr_interface.s_addr = htonl(INADDR_ANY);
    if (::setsockopt(socket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) != 0) {
        qDebug() << signature << "Failed to join igmp group:" << group;
        return false;
    }
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(port);
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(socket, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
        qDebug() << signature << "failed to bind socket";
        return false;
    }
    return true;
}

bool PlcSocketDelegate::igmpLeave(int socket, const QHostAddress& group) {
    if (group.isNull())
        return false;
    ip_mreq request{};
    request.imr_multiaddr.s_addr = htonl(group.toIPv4Address());
    request.imr_interface.s_addr = htonl(INADDR_ANY);
    if (::setsockopt(socket, IPPROTO_IP, IP_DROP_MEMBERSHIP, &request, sizeof request) != 0) {
        qWarning() << "failed to leave igmp group" << group << "with error" << std::strerror(errno);
        return false;
    }
    return true;
}

int PlcSocketDelegate::get_auto_port(int socket) const {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        qDebug() << "~~~~~~~ getsockname error";
        return 0;
    }
    return ntohs(local.sin_port);
}

// The group is left while the descriptor is still open, as the call needs it. The repair state is
// reset last and has no lock, so no thread may still be inside recvfrom() when this runs. The
// decoder context itself is kept for the next socket.
void PlcSocketDelegate::destroyMulticastSocket() {
    if (m_rawSocket < 0) {
        qDebug() << "Socket already destroyd";
        return;
    }
    if (isMulticastAddress(m_group))
        igmpLeave(m_rawSocket, m_group);
    qDebug() << "~~~ shutdown";
    ::shutdown(m_rawSocket, SHUT_RDWR);
    qDebug() << "~~~ shutdown done";
    qDebug() << "~~~ close";
    ::close(m_rawSocket);
    qDebug() << "~~~ close done";
    m_rawSocket = -1;
    m_socketReady = false;
    qDebug() << "~~~ reset_context";
    m_protocol.reset_context();
    qDebug() << "~~~ reset_context done";
}

// Moves the kernel's wall-clock stamp onto the clock the repair uses, by subtracting the
// datagram's age from now. With now at 5000000 and a stamp 200000 us old, the arrival is 4800000;
// if the previous one was 4900000, it is raised to that. Without a stamp the arrival is now.
qint64 PlcSocketDelegate::arrivalOf(msghdr* message) {
    const qint64 now = vex_clockGetTimeEx();
    timespec stamp{};
    timespec wall{};
    qint64 arrival = now;
    if (receiveStamp(message, &stamp) && ::clock_gettime(CLOCK_REALTIME, &wall) == 0)
        arrival = now - (microseconds(wall) - microseconds(stamp));
    // The socket keeps the order of arrival, and nothing arrives after it is read: a wall clock set between the two
    // moves no stamp outside that.
    arrival = std::min(std::max(arrival, m_lastArrivalUs), now);
    m_lastArrivalUs = arrival;
    return arrival != 0 ? arrival : 1; // 0 stands for "not known"
}

// Returns the record's size including its header, 0 when there is nothing to deliver (a datagram
// was ignored, or the repair kept it without giving output), and -1 when receiving failed or the
// datagram did not fit.
int PlcSocketDelegate::recvfrom(int socket, uint8_t* buf, int len) {
    iovec data{buf, std::size_t(len)};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // MSG_TRUNC makes the result the datagram's real length even when it exceeds the buffer, which
    // is how the test below notices a cut one.
    const ssize_t received = ::recvmsg(socket, &message, MSG_TRUNC);
    if (received < 1) {
        qWarning() << "int Kestrel::PlcSocketDelegate::recvfrom(int, uint8_t*, int)"
                   << "recvfrom():" << std::strerror(errno);
        return -1;
    }
    const int n = int(received);
    if (n > len) {
        qDebug() << "dropped: truncated - expected" << len << "got" << n;
        return -1;
    }
    if (n < kMinDatagram || (buf[0] >> 4) != 4)
        return 0;
    // The low four bits count 32-bit words: a first byte of 0x45 gives 20 bytes.
    const int headerLength = (buf[0] & 0x0F) * 4;
    const int totalLength = be16(buf + 2);
    // This must come before any UDP field is read: it ensures that the UDP header and at least one
    // payload byte lie within what was received.
    if (totalLength != n || buf[9] != kUdpProtocol || headerLength + kUdpHeader >= totalLength)
        return 0;
    if (be16(buf + headerLength + 4) != totalLength - headerLength)
        return 0;
    PacketInfo info;
    info.sourceAddress = be32(buf + 12);
    info.destinationAddress = be32(buf + 16);
    info.identification = be16(buf + 4);
    info.destinationPort = be16(buf + headerLength + 2);
    info.payload = buf + headerLength + kUdpHeader;
    info.payloadLength = quint32(totalLength - headerLength - kUdpHeader);
    info.arrivalUs = arrivalOf(&message);

    const bool repairPort = info.destinationPort == PlcProtocol::kRepairPort;
    // Unicast compares only the port. Multicast also requires the group address, because the
    // socket is bound to any address and can see other groups' datagrams, and it admits the repair
    // port too.
    if (m_unicast) {
        if (info.destinationPort != m_streamPort)
            return 0;
    } else if (info.destinationAddress != m_groupAddress || (info.destinationPort != m_streamPort && !repairPort)) {
        return 0;
    }
    // Stream payloads must be whole transport packets, such as 1316 = 7 x 188. Repair payloads of
    // 272 or 1320 bytes are not multiples of 188, so that port is exempt.
    if (info.payloadLength % kTsPacket != 0) {
        if (!repairPort) {
            qDebug() << "dropped: unaligned frame";
            return 0;
        }
    } else if (!repairPort) {
        // The statistics see the stream as it arrived, before any repair. The addresses go back to
        // network order for this call.
        if (SpyProtocol* spy = SpyProtocol::existing())
            spy->get_stat_data(htonl(info.sourceAddress), htonl(info.destinationAddress),
                               const_cast<unsigned char*>(info.payload), info.payloadLength, sessionId());
    }
    // From here the record header overwrites the start of the IP header, so every field needed
    // from it must already be in info.
    buf[0] = kRecordMarker;
    buf[1] = 0;
    if (!m_unicast && m_protocol.process_plc(&info)) {
        // The output may overwrite the datagram, payload included, because process_plc() has
        // queued its own copy.
        const int r = decodeData(buf + kRecordHeaderSize, len - kRecordHeaderSize);
        if (r <= 0)
            return 0;
        writeRecordHeader(buf, 0, quint32(r));
        return r + kRecordHeaderSize;
    }
    // The datagram stays where it is and only its first bytes become the record header. With a
    // 20-byte IP header and 1316 bytes of payload, the offset is 20 and the payload starts at byte
    // 28, past the 8-byte record header.
    writeRecordHeader(buf, quint32(headerLength), quint32(totalLength - kRecordHeaderSize));
    return n;
}

bool PlcSocketDelegate::holdsQuietData() const {
    if (m_unicast || !m_protocol.holdsQuietData())
        return false;
    // Waiting datagrams do not matter here: what is held came before them and has to go out before
    // the protocol resets.
    if (m_protocol.givingUp())
        return true;
    // A datagram waiting in the socket is no silence of the source, however long the receiving thread was kept
    // from reading it: the block being collected may be waiting for it, and is not handed out with its holes.
    pollfd waiting{m_rawSocket, POLLIN, 0};
    // A zero timeout only looks and never blocks. A poll error also answers false, so nothing is
    // released on it.
    return ::poll(&waiting, 1, 0) == 0;
}

int PlcSocketDelegate::releaseQuietData(uint8_t* buf, int len) {
    if (m_unicast || len <= kRecordHeaderSize)
        return 0;
    const int room = len - kRecordHeaderSize;
    // Only whole packets are offered: of 1992 bytes of room, 1880 are used. More may remain
    // afterwards, so the caller repeats while holdsQuietData() is true.
    const int r = m_protocol.releaseQuiet(buf + kRecordHeaderSize, room - room % kTsPacket);
    if (r <= 0)
        return 0;
    writeRecordHeader(buf, 0, quint32(r));
    return r + kRecordHeaderSize;
}

// Rounds the room down to whole packets, 1500 bytes to 1316. Output that is not a multiple of 188
// has already left the ring, so it is dropped and not retried.
int PlcSocketDelegate::decodeData(uint8_t* buf, int len) {
    const int size = len - len % kTsPacket;
    const int r = m_protocol.decode(buf, size);
    if (r >= 0 && r % kTsPacket == 0)
        return r;
    std::fprintf(stderr, "plcProtocol decode error rez=%d\n", r);
    return 0; // nothing usable to deliver
}

} // namespace Kestrel
