#include "network/spyprotocol_p.h"

#include "core/log.h"
#include "network/plcprotocol.h"

#include <QCoreApplication>
#include <QDebug>
#include <QStringList>
#include <QThread>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Kestrel {

namespace {

constexpr int kTickMs = 1000;
constexpr std::size_t kAccountNumberField = 100;
constexpr std::size_t kAccountNumberLengthOffset = 75;
constexpr int kMacBytes = 6;

std::mutex g_instanceMutex;
SpyProtocol* g_instance = nullptr;

quint32 readRaw32(const unsigned char* p) {
    quint32 v;
    std::memcpy(&v, p, 4);
    return v;
}

quint32 readBe32(const unsigned char* p) {
    return ntohl(readRaw32(p));
}

quint16 readBe16(const unsigned char* p) {
    quint16 v;
    std::memcpy(&v, p, 2);
    return ntohs(v);
}

} // namespace

SpyProtocolPrivate::SpyProtocolPrivate(SpyProtocol* owner)
    : q(owner) {}

SpyProtocol* SpyProtocol::instance() {
    std::unique_lock<std::mutex> guard(g_instanceMutex);
    if (!g_instance) {
        qDebug() << "~~~~~~~~~~ create m_instance of Spyprotocol";
        g_instance = new SpyProtocol;
        // The tick timer must run in a thread with an event loop: the application's, whoever asks first.
        if (QCoreApplication* app = QCoreApplication::instance()) {
            if (g_instance->thread() != app->thread())
                g_instance->moveToThread(app->thread());
        }
    }
    return g_instance;
}

SpyProtocol* SpyProtocol::existing() {
    std::unique_lock<std::mutex> guard(g_instanceMutex);
    return g_instance;
}

void SpyProtocol::destroy() {
    SpyProtocol* gone = nullptr;
    {
        std::unique_lock<std::mutex> guard(g_instanceMutex);
        gone = g_instance;
        g_instance = nullptr;
    }
    delete gone;
}

SpyProtocol::SpyProtocol()
    : d(new SpyProtocolPrivate(this)) {
    d->tickTimer = new QTimer(this);
    d->tickTimer->setInterval(kTickMs);
    d->tickTimer->setSingleShot(false);
    connect(d->tickTimer, &QTimer::timeout, this, &SpyProtocol::timeOut);
}

SpyProtocol::~SpyProtocol() {
    qDebug() << "~~~~~~~~~~~ destroy SpyProtocol";
    d->tickTimer->stop();
    d->disconnect_stat_server();
    std::unique_lock<std::mutex> guard(d->lock);
    spyFreeContext(d->context);
    d->context = nullptr;
    qDeleteAll(d->outbox);
}

bool SpyProtocol::isStarted() const {
    std::unique_lock<std::mutex> guard(d->lock);
    return d->started;
}

bool SpyProtocol::start_spy(const QHostAddress& server, quint16 port, const QString& region,
                            const QString& serviceAccountNumber, const QHostAddress& boxIp, const QString& mac) {
    KLOG(Debug, Raptor) << "starting this=" << static_cast<const void*>(this);
    {
        std::unique_lock<std::mutex> guard(d->lock);
        if (d->started) {
            KLOG(Debug, Raptor) << "Already started, ignoring";
            return false;
        }
        if (!boxIp.isNull())
            d->boxAddress = htonl(boxIp.toIPv4Address());
        if (!mac.isEmpty()) {
            const QStringList parts = mac.split(QLatin1Char(':'), Qt::KeepEmptyParts);
            if (parts.size() == kMacBytes) {
                std::memset(d->mac, 0, sizeof d->mac);
                for (int i = 0; i < kMacBytes; ++i) {
                    bool ok = false;
                    const uint value = parts.at(i).toUInt(&ok, 16);
                    if (!ok) {
                        std::memset(d->mac, 0, sizeof d->mac);
                        d->boxAddress = 0;
                        break;
                    }
                    d->mac[i] = static_cast<unsigned char>(value & 0xFF);
                }
            }
        }
    }
    if (d->boxAddress == 0 && !d->get_eth0_mac_and_ip())
        return false;
    QString macText = QStringLiteral("%1:%2:%3:%4:%5:%6");
    for (unsigned char byte : d->mac)
        macText = macText.arg(uint(byte), 2, 16, QLatin1Char('0'));
    KLOG(Info, Raptor) << "using MAC-address " << macText;
    if (!d->init_msg_buffer(region, serviceAccountNumber))
        return false;
    if (!d->connect_stat_server(server, port))
        return false;
    if (!d->init_context(nullptr)) {
        d->disconnect_stat_server();
        return false;
    }
    KLOG(Info, Raptor) << "started, using:";
    KLOG(Info, Raptor) << "server " << server.toString() << " port " << port;
    KLOG(Info, Raptor) << "STB IP " << QHostAddress(ntohl(d->boxAddress)).toString();
    KLOG(Info, Raptor) << "Region: " << region;
    KLOG(Info, Raptor) << "SAN: " << serviceAccountNumber;
    std::unique_lock<std::mutex> guard(d->lock);
    d->started = true;
    return true;
}

bool SpyProtocolPrivate::get_eth0_mac_and_ip() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return false;
    qDebug() << "~~~~~~~~~~ get_eth0_mac_and_ip socket created";
    struct ifreq request;
    std::memset(&request, 0, sizeof request);
    std::strncpy(request.ifr_name, "eth0", sizeof request.ifr_name - 1);
    qDebug() << "~~~~~~~~~~ strcpy interface";
    if (::ioctl(fd, SIOCGIFHWADDR, &request) < 0) {
        std::perror("Cant get STB MAC address");
        ::close(fd);
        return false;
    }
    qDebug() << "~~~~~~~~~~~~ ioctl setted";
    {
        std::unique_lock<std::mutex> guard(lock);
        std::memcpy(mac, request.ifr_hwaddr.sa_data, sizeof mac);
    }
    qDebug() << "~~~~~~~~~~~~ mac address saved";
    if (::ioctl(fd, SIOCGIFADDR, &request) < 0) {
        std::perror("Cant get STB IP address");
        ::close(fd);
        return false;
    }
    qDebug() << "~~~~~~~~~~~~ ioctl 2 setted";
    {
        std::unique_lock<std::mutex> guard(lock);
        boxAddress = reinterpret_cast<const sockaddr_in*>(&request.ifr_addr)->sin_addr.s_addr;
    }
    ::close(fd);
    qDebug() << "!!!!!!!!!!! create eth0_mac_ip parameters";
    return true;
}

char* SpyProtocolPrivate::create_sanumber(char* msg, const char* san) {
    const std::size_t length = std::min(std::strlen(san), kAccountNumberField);
    char* field = msg + kAccountNumberLengthOffset + 1;
    std::memset(field, 0, kAccountNumberField);
    std::memcpy(field, san, length); // NOLINT(bugprone-not-null-terminated-result): a counted, zero-padded field
    msg[kAccountNumberLengthOffset] = char(length);
    return msg + kAccountNumberLengthOffset;
}

bool SpyProtocolPrivate::init_msg_buffer(const QString& region, const QString& serviceAccountNumber) {
    const QByteArray san = serviceAccountNumber.toUtf8();
    std::unique_lock<std::mutex> guard(lock);
    accountNumberLengthByte =
        reinterpret_cast<unsigned char*>(create_sanumber(reinterpret_cast<char*>(messageBuffer), san.constData()));
    accountNumberLength = *accountNumberLengthByte;
    qDebug() << "~~~~~~~~~~~~ Create serviceAccount Number" << serviceAccountNumber << accountNumberLength;
    init_msg(messageBuffer, region.toInt(nullptr, 10), mac, boxAddress);
    qDebug() << "~~~~~~~~~~~~~ inited msg";
    return true;
}

bool SpyProtocolPrivate::connect_stat_server(const QHostAddress& server, quint16 port) {
    if (socket) {
        qDebug() << "Already connected";
        return false;
    }
    qDebug() << "~~~~~~ in function connect_stat_server";
    qDebug() << "this=" << static_cast<const void*>(q);
    socket = new QUdpSocket;
    serverAddress = server;
    serverPort = port;
    qDebug() << "~~~~~~~~~~~~~~~~~~~~~~~~~~ Stat server connected";
    return true;
}

void SpyProtocolPrivate::disconnect_stat_server() {
    qDebug() << "~~~~~~~~~ Disconnect stat server";
    delete socket;
    socket = nullptr;
    qDebug() << "~~~~~~~~~ Server disconnected";
}

bool SpyProtocolPrivate::init_context(const PlcProtocol* plc) {
    {
        std::unique_lock<std::mutex> guard(lock);
        if (started)
            return true;
        context = spyAllocContext(plc ? plc->decoderContext() : nullptr);
        if (!context)
            return false;
        qDebug() << "~~~~~~~~~~~~~ context allocated";
        registerStatSend(context, &SpyProtocolPrivate::stat_send, this);
        qDebug() << "~~~~~~~~~~~~~ stat_send registered";
        registerTimerTick(context, &SpyProtocolPrivate::timer_tick, this);
        qDebug() << "~~~~~~~~~~~~~ timer_tick registered";
    }
    QMetaObject::invokeMethod(tickTimer, qOverload<>(&QTimer::start), Qt::AutoConnection);
    qDebug() << "~~~~~~~~~~~~ timer started";
    return true;
}

void SpyProtocol::get_stat_data(unsigned int sender, unsigned int group, unsigned char* data, unsigned int len,
                                unsigned int sessionId) {
    QList<MediaStatsData*> records;
    {
        std::unique_lock<std::mutex> guard(d->lock);
        if (!d->started)
            return;
        d->previousSender = d->lastSender;
        d->lastSender = ntohl(sender);
        if (sessionId == d->currentSession) {
            spyStat(d->context, sender, group, data, len);
        } else {
            d->newSession = sessionId;
            spyForceChannelChange(d->context, sender, group, data);
            spyStat(d->context, sender, group, data, len);
            d->currentSession = d->newSession;
        }
        records = d->takeOutbox();
    }
    d->deliver(records);
}

int SpyProtocolPrivate::stat_send(unsigned char* msg, int len, void* user) {
    auto* self = static_cast<SpyProtocolPrivate*>(user);
    // Called by the library inside one of our calls, with `lock` held by this thread.
    if (!self || !self->started || len < SPY_MESSAGE_SIZE)
        return -1;
    self->process_stat_msg(msg);
    return 0;
}

void SpyProtocolPrivate::timer_tick(void*) {}

void SpyProtocolPrivate::process_stat_msg(const unsigned char* m) {
    auto* r = new MediaStatsData;
    r->magic = readBe32(m);
    r->length = readBe16(m + 4);
    r->repairInUse = readBe16(m + 46);
    r->sequence = readBe32(m + 6);
    r->type = readBe32(m + 10);
    r->datagrams = readBe32(m + 14);
    r->bytes = readBe32(m + 18);
    r->continuityErrors = readBe32(m + 22);
    r->repaired = readBe32(m + 26);
    r->lost = readBe32(m + 30);
    r->seconds = readBe32(m + 34);
    r->bitRate = readBe32(m + 38);
    r->group = readRaw32(m + 42);
    r->sender = readRaw32(m + 48);
    r->currentSession = currentSession;
    r->newSession = newSession;
    r->previousSender = previousSender;
    r->lastSender = lastSender;
    if (signalEmulation &&
        (r->type == STATMSG_NO_SIGNAL || r->type == STATMSG_KEEP_ALIVE_NO_SIGNAL || r->type == STATMSG_SIGNAL_RESTORED))
        r->type = STATMSG_KEEP_ALIVE;
    outbox.append(r);
}

QList<MediaStatsData*> SpyProtocolPrivate::takeOutbox() {
    QList<MediaStatsData*> taken;
    taken.swap(outbox);
    return taken;
}

void SpyProtocolPrivate::deliver(const QList<MediaStatsData*>& records) {
    for (MediaStatsData* record : records)
        StatisticsDelegate::delegate()->postMediaStats(record);
}

void SpyProtocol::pushKeepalive() {
    QList<MediaStatsData*> records;
    {
        std::unique_lock<std::mutex> guard(d->lock);
        if (!d->context)
            return;
        spyPushKeepalive(d->context);
        records = d->takeOutbox();
    }
    d->deliver(records);
}

void SpyProtocol::enableSignalEmulation(bool on) {
    std::unique_lock<std::mutex> guard(d->lock);
    d->signalEmulation = on;
}

void SpyProtocol::plc_detected(const PlcProtocol* plc) {
    std::unique_lock<std::mutex> guard(d->lock);
    if (!d->started)
        return;
    spyPlcDetected(d->context, plc ? plc->decoderContext() : nullptr);
    d->linkedPlc = plc;
}

void SpyProtocol::plc_reset() {
    std::unique_lock<std::mutex> guard(d->lock);
    d->linkedPlc = nullptr;
    if (d->started)
        spyPlcReset(d->context);
}

void SpyProtocol::plc_reset(const PlcProtocol* plc) {
    std::unique_lock<std::mutex> guard(d->lock);
    // A protocol that a newer one has replaced in the meantime leaves the newer one's counters linked.
    if (!plc || plc != d->linkedPlc)
        return;
    d->linkedPlc = nullptr;
    if (d->started)
        spyPlcReset(d->context);
}

void SpyProtocol::reset_context() {
    std::unique_lock<std::mutex> guard(d->lock);
    if (d->started)
        spyResetContext(d->context);
}

void SpyProtocol::timeOut() {
    QList<MediaStatsData*> records;
    {
        std::unique_lock<std::mutex> guard(d->lock);
        if (!d->context)
            return;
        spyStatTimer(d->context);
        records = d->takeOutbox();
    }
    d->deliver(records);
}

void SpyProtocol::readPendingDatagrams() {
    qDebug() << "We don't expect something from stat server";
}

void SpyProtocol::write_stat_to_server(const char* data, unsigned int len) {
    if (!d->socket) {
        qDebug() << "Stat socket not created";
        return;
    }
    if (d->socket->writeDatagram(data, qint64(len), d->serverAddress, d->serverPort) < 0)
        qDebug() << "Datagram too large" << len;
}

} // namespace Kestrel
