#pragma once

#include "network/injectornetwork.h"

#include <QHostAddress>

class QIODevice;

namespace Kestrel {

class InjectorMulticastPrivate;

/// Plays a live transport stream sent as UDP datagrams ("igmp" and "udp" URLs: igmp://239.1.2.3:5000), normally to
/// a multicast group that it joins. With "plc_url" in the query and Raptor FEC enabled in the settings it reads
/// through the packet-loss-recovery socket instead. At stop, a group whose interface has lost its link keeps its
/// membership: the socket goes to a delayed-closing thread that closes it once the link is back.
class InjectorMulticast : public InjectorNetwork {
    Q_OBJECT
public:
    static constexpr int kReceiveBufferSize = 512000;
    static constexpr int kRateTickMs = 1000;
    static constexpr int kStallTicks = 10;

    InjectorMulticast(QObject* parent, bool pauseLive, const QString& tmpDir, quint64 sizeLimit);
    ~InjectorMulticast() override;

    /// Same group (host) and port; scheme, path and query do not count.
    bool isSameStream(const QUrl& url) const override;

    /// 224.0.0.0 to 239.255.255.255.
    static bool isMulticastAddress(const QHostAddress& address);
    static bool igmpJoin(int socket, const QHostAddress& group);
    static bool igmpLeave(int socket, const QHostAddress& group);
    /// The interface that holds a membership of `group` (network order) in the kernel's table; null when none.
    static QString ifaceNameForMulticast(quint32 group);
    /// The same from a membership table in the kernel's text format.
    static QString ifaceNameForMulticast(QIODevice& table, quint32 group);
    /// Whether the interface has a link, by the first link probe that can tell; false when none can.
    static bool isNetworkCablePlugged(const QString& ifname);
    static bool isNetworkCablePlugged(char* ifname);

protected:
    bool internalStart(const QUrl& url, double offset, quint16 audioPid, quint16 subtitlesPid) override;
    bool internalStop() override;
    bool preprocessIncomingData(const quint8* data, int len) override;
    /// Hands the socket to a thread that closes it once `ifname` has its link back.
    void delayedClosingTask(const QString& ifname);

private slots:
    void onRateTrackingTick();

private:
    InjectorMulticastPrivate& md() const;
    bool openPlainSocket(const QUrl& url, const QHostAddress& host, quint16 port);
    bool openRepairSocket(const QUrl& url);
    void closePlainSocket();
    bool refuse(const QUrl& url);
};

} // namespace Kestrel
