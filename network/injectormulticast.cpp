/*
 * Opens a UDP socket for a live stream, joins the group if the host is a multicast address, and
 * lets the base class's network thread read it. internalStart() checks the URL and then takes the
 * repair path, where a delegate holds the socket, or the plain path, where d.socketFd does;
 * internalStop() makes the same choice again from the stored URL. When a plain socket is given up,
 * the kernel's membership table and the link probes decide between closing it at once and handing
 * it to a delayed-closing thread. Meanwhile the receiving thread counts bytes and a timer takes
 * the count to detect a stall.
 */
#include "network/injectormulticast.h"

#include "core/boardroot.h"
#include "core/log.h"
#include "kestrel/linkdetect.h"
#include "kestrel/settings.h"
#include "network/delayedclosingthread.h"
#include "network/injectornetwork_p.h"
#include "network/plcsocketdelegate.h"

#include <QFile>
#include <QRegularExpression>
#include <QTextStream>
#include <QTimer>
#include <QUrlQuery>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace Kestrel {

namespace {

constexpr const char* kPlcQueryItem = "plc_url";
constexpr quint32 kMulticastMask = 0xF0000000u;
constexpr quint32 kMulticastPrefix = 0xE0000000u;

bool wantsRepair(const QUrl& url) {
    return QUrlQuery(url).hasQueryItem(QLatin1String(kPlcQueryItem));
}

} // namespace

class InjectorMulticastPrivate : public InjectorNetworkPrivate {
public:
    using InjectorNetworkPrivate::InjectorNetworkPrivate;

    // Application thread only, but for the counter.
    bool joined = false;
    QTimer* rateTimer = nullptr;
    QAtomicInt receivedBytes{0}; ///< added to by the receiving thread, taken by the tick
    int stallTicks = 0;
    bool stallReported = false;
};

InjectorMulticast::InjectorMulticast(QObject* parent, bool pauseLive, const QString& tmpDir, quint64 sizeLimit)
    : InjectorNetwork(*new InjectorMulticastPrivate(*this), parent, pauseLive, tmpDir, sizeLimit) {
    setObjectName(QStringLiteral("software multicast injector"));
    addType(Type_Multicast);
    InjectorMulticastPrivate& d = md();
    d.rateTimer = new QTimer(this);
    d.rateTimer->setSingleShot(false);
    d.rateTimer->setInterval(kRateTickMs);
    connect(d.rateTimer, &QTimer::timeout, this, &InjectorMulticast::onRateTrackingTick);
    d.plcDelegate = Settings::instance()->isRaptorFecEnabled() ? PlcSocketDelegate::createDelegate(sessionId()) : 0;
}

InjectorMulticast::~InjectorMulticast() {
    // Stopping belongs in this destructor: once a base destructor runs, virtual calls no longer
    // reach this class's internalStop(). The delegate is destroyed afterwards because
    // internalStop() still looks it up to release its socket.
    stop();
    PlcSocketDelegate::destroyDelegate(md().plcDelegate);
}

InjectorMulticastPrivate& InjectorMulticast::md() const {
    return static_cast<InjectorMulticastPrivate&>(nd());
}

bool InjectorMulticast::isSameStream(const QUrl& url) const {
    const QUrl current = InjectorNetwork::url();
    const bool same = current.host(QUrl::FullyDecoded) == url.host(QUrl::FullyDecoded) && current.port() == url.port();
    qDebug("InjectorMulticast::isSameStream: %s %s %s", qPrintable(current.toDisplayString()),
           same ? "is equal" : "is not equal", qPrintable(url.toDisplayString()));
    return same;
}

bool InjectorMulticast::isMulticastAddress(const QHostAddress& address) {
    bool isIpv4 = false;
    const quint32 value = address.toIPv4Address(&isIpv4);
    return isIpv4 && (value & kMulticastMask) == kMulticastPrefix;
}

namespace {

bool setMembership(int socket, const QHostAddress& group, int option, const char* failure) {
    if (group.isNull())
        return false;
    ip_mreq request{};
    request.imr_multiaddr.s_addr = htonl(group.toIPv4Address());
    // INADDR_ANY leaves the choice of interface to the kernel, which is why the stop path has to
    // look the interface up in the membership table.
    request.imr_interface.s_addr = htonl(INADDR_ANY);
    if (::setsockopt(socket, IPPROTO_IP, option, &request, sizeof request) == 0)
        return true;
    KLOG(Warning, Injector) << failure << group.toString() << "with error" << std::strerror(errno);
    return false;
}

} // namespace

bool InjectorMulticast::igmpJoin(int socket, const QHostAddress& group) {
    return setMembership(socket, group, IP_ADD_MEMBERSHIP, "failed to join igmp group");
}

bool InjectorMulticast::igmpLeave(int socket, const QHostAddress& group) {
    return setMembership(socket, group, IP_DROP_MEMBERSHIP, "failed to leave igmp group");
}

QString InjectorMulticast::ifaceNameForMulticast(quint32 group) {
    QFile file(BoardRoot::path(QStringLiteral("/proc/net/igmp")));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        KLOG(Warning, Injector) << "failed to open /proc/net/igmp";
        return QString();
    }
    return ifaceNameForMulticast(file, group);
}

QString InjectorMulticast::ifaceNameForMulticast(QIODevice& table, quint32 group) {
    // A group line shows the eight hexadecimal digits of the address read as a host-order word; an interface
    // line starts with the index and a tab, then the whole name and a colon.
    const QString wanted = QStringLiteral("%1").arg(group, 8, 16, QLatin1Char('0'));
    static const QRegularExpression interfaceLine(QStringLiteral("^\\d+\\t\\s*([^\\s:]+)\\s*:"));
    QTextStream in(&table);
    in.readLine();
    QString current;
    while (!in.atEnd()) {
        const QString line = in.readLine();
        const QRegularExpressionMatch match = interfaceLine.match(line);
        if (match.hasMatch()) {
            current = match.captured(1);
            continue;
        }
        const QStringList fields = line.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
        if (!fields.isEmpty() && fields.first().compare(wanted, Qt::CaseInsensitive) == 0)
            return current;
    }
    return QString();
}

bool InjectorMulticast::isNetworkCablePlugged(const QString& ifname) {
    QByteArray name = ifname.toLatin1();
    return isNetworkCablePlugged(name.data());
}

bool InjectorMulticast::isNetworkCablePlugged(char* ifname) {
    // Failing to get a probe socket counts as "no link", which makes closePlainSocket() choose the
    // delayed close.
    const int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (probe < 0)
        return false;
    // An answer of 2 passes the question to the next probe; any other value ends the chain, and
    // only 0 means a link. If ethtool gives 2 and mii gives 0, the last two probes are not asked
    // and the result is true.
    int answer = interface_detect_beat_ethtool(probe, ifname);
    if (answer == 2)
        answer = interface_detect_beat_mii(probe, ifname);
    if (answer == 2)
        answer = interface_detect_beat_wlan(probe, ifname);
    if (answer == 2)
        answer = interface_detect_beat_iff(probe, ifname);
    ::close(probe);
    return answer == 0;
}

bool InjectorMulticast::refuse(const QUrl& url) {
    KLOG(Warning, Injector) << "malformed URI:" << url.toDisplayString();
    stop();
    return false;
}

bool InjectorMulticast::internalStart(const QUrl& url, double offset, quint16 audioPid, quint16 subtitlesPid) {
    InjectorMulticastPrivate& d = md();
    if (offset != 0.0)
        KLOG(Warning, Injector) << "Stream seeking does not supported for IGMP stream";
    setState(Initializing);
    d.scale = 1.0;
    d.offset = 0.0;
    // Stored before a socket is opened, because internalStop() reads this URL to decide which kind
    // of socket to release.
    d.url = url;
    if (!url.isValid())
        return refuse(url);
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("igmp") && scheme != QLatin1String("udp")) {
        qWarning("InjectorMulticast::internalStart: invalid scheme of multicast URI: \"%s\"",
                 qPrintable(url.toDisplayString()));
        stop();
        return false;
    }
    // A host that is no IPv4 address, or no port, would bind to the broadcast address or port 65535.
    const QHostAddress host(url.host(QUrl::FullyDecoded));
    if (host.protocol() != QAbstractSocket::IPv4Protocol || url.port() < 0)
        return refuse(url);
    setPids(0xFFFF, audioPid, subtitlesPid);

    if (wantsRepair(url) && d.plcDelegate != 0) {
        if (!openRepairSocket(url))
            return false;
    } else if (!openPlainSocket(url, host, quint16(url.port()))) {
        stop();
        return false;
    }
    d.streamSource = StreamSource_Multicast;
    // The socket must be open by now: startNetworkThread() picks the repair reader only if the
    // delegate's socket is ready, and the generic reader otherwise.
    startNetworkThread();
    d.rateTimer->start();
    return startThread();
}

bool InjectorMulticast::openRepairSocket(const QUrl& url) {
    const QSharedPointer<PlcSocketDelegate> delegate = PlcSocketDelegate::getDelegate(md().plcDelegate);
    if (!delegate) {
        KLOG(Debug, Injector) << "create PlcSocketDelegate first";
        return false;
    }
    if (!delegate->createMulticastSocket(url.host(QUrl::FullyDecoded), url.port(), kReceiveBufferSize)) {
        KLOG(Warning, Injector) << "failed to create multicast socket";
        return false;
    }
    return true;
}

// Failure to create, join or bind ends the start; failed buffer and reuse options are only logged.
// After a failed join or bind the descriptor stays in d.socketFd, where closePlainSocket() finds
// it.
bool InjectorMulticast::openPlainSocket(const QUrl& url, const QHostAddress& host, quint16 port) {
    InjectorMulticastPrivate& d = md();
    d.socketFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (d.socketFd < 0) {
        std::fprintf(stderr, "%s: failed to create socket: %s\n", "internalStart", std::strerror(errno));
        return false;
    }
    int current = 0;
    socklen_t length = sizeof current;
    if (::getsockopt(d.socketFd, SOL_SOCKET, SO_RCVBUF, &current, &length) != 0)
        KLOG(Warning, Injector) << "socket current buffer size read error";
    else
        KLOG(Debug, Injector) << "socket current buffer size=" << current;
    const int on = 1;
    // Has to come before bind(). It lets a new socket bind to the same group and port while an
    // earlier one is still held by a delayed-closing thread.
    if (::setsockopt(d.socketFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        KLOG(Warning, Injector) << "Set socket reuse port option failed";
    const int size = kReceiveBufferSize;
    if (::setsockopt(d.socketFd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0)
        KLOG(Warning, Injector) << "Change socket buffer size failed to value" << size;
    else
        KLOG(Debug, Injector) << "Change socket buffer size success to value " << size;

    d.joined = false;
    if (isMulticastAddress(host)) {
        d.joined = igmpJoin(d.socketFd, host);
        if (!d.joined)
            return false;
    }
    d.localAddress = sockaddr_in{};
    d.localAddress.sin_family = AF_INET;
    d.localAddress.sin_addr.s_addr = htonl(host.toIPv4Address());
    d.localAddress.sin_port = htons(port);
    d.groupAddress = d.localAddress.sin_addr;
    // Binding to the group address rather than to any address keeps out datagrams sent to other
    // groups on the same port. A unicast host must be an address of this machine, or bind() fails.
    if (::bind(d.socketFd, reinterpret_cast<const sockaddr*>(&d.localAddress), sizeof d.localAddress) != 0) {
        std::fprintf(stderr, "%s: failed to bind socket: %s\n", "internalStart", std::strerror(errno));
        return false;
    }
    Q_UNUSED(url);
    return true;
}

bool InjectorMulticast::internalStop() {
    InjectorMulticastPrivate& d = md();
    // The base stop comes first: it wakes a waiting readData() and ends the reader thread, so
    // nothing is reading the socket when it is closed or given away below.
    InjectorNetwork::internalStop();
    terminateThread();
    if (wantsRepair(d.url) && d.plcDelegate != 0) {
        if (const QSharedPointer<PlcSocketDelegate> delegate = PlcSocketDelegate::getDelegate(d.plcDelegate))
            delegate->destroyMulticastSocket();
    } else if (d.socketFd >= 0) {
        closePlainSocket();
    }
    // Cleared only after the release above, since both the choice of path and igmpLeave() need the
    // URL.
    if (d.url.isValid())
        d.url = QUrl();
    d.localAddress = sockaddr_in{};
    setPids(0xFFFF, 0xFFFF, 0xFFFF);
    setState(Idle);
    return true;
}

void InjectorMulticast::closePlainSocket() {
    InjectorMulticastPrivate& d = md();
    const QString ifname = ifaceNameForMulticast(d.groupAddress.s_addr);
    KLOG(Warning, Injector) << "detected multicast on" << ifname;
    // A null name means that no interface lists the group, as with a unicast host, so there is no
    // link to wait for.
    if (ifname.isNull() || isNetworkCablePlugged(ifname)) {
        KLOG(Warning, Injector) << "immediately closing";
        if (d.joined) {
            igmpLeave(d.socketFd, QHostAddress(d.url.host(QUrl::FullyDecoded)));
            d.joined = false;
        }
        ::shutdown(d.socketFd, SHUT_RDWR);
        ::close(d.socketFd);
    } else {
        KLOG(Warning, Injector) << "delayed closing requred";
        delayedClosingTask(ifname);
    }
    // In both branches the descriptor no longer belongs to the injector; -1 keeps a second stop
    // from touching it.
    d.socketFd = -1;
}

void InjectorMulticast::delayedClosingTask(const QString& ifname) {
    InjectorMulticastPrivate& d = md();
    // The thread gets no parent, so destroying the injector does not destroy it while it runs. The
    // finished() connection is made before the start so that even a very short run is cleaned up.
    auto* thread = new DelayedClosingThread(d.socketFd, ifname, ntohl(d.groupAddress.s_addr));
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start(QThread::InheritPriority);
}

bool InjectorMulticast::preprocessIncomingData(const quint8* data, int len) {
    // Relaxed order is enough, since the counter guards no other data.
    md().receivedBytes.fetchAndAddRelaxed(len);
    return InjectorNetwork::preprocessIncomingData(data, len);
}

void InjectorMulticast::onRateTrackingTick() {
    InjectorMulticastPrivate& d = md();
    // Reading and zeroing in one atomic step loses no bytes that arrive between two ticks.
    if (d.receivedBytes.fetchAndStoreRelaxed(0) != 0) {
        d.stallTicks = 0;
        d.stallReported = false;
        return;
    }
    if (d.stallTicks == INT_MAX)
        return;
    ++d.stallTicks;
    // With one tick a second, nine empty ticks pass silently and the tenth reports the stall. It
    // is not reported again until a tick that saw data has reset both fields.
    if (d.stallTicks < kStallTicks || d.stallReported)
        return;
    d.stallReported = true;
    KLOG(Error, Injector) << "multicast receive stall";
}

} // namespace Kestrel
