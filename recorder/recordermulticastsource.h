#pragma once

#include "core/terminationpipe.h"
#include "recorder/recordersource.h"

#include <QHostAddress>

#include <netinet/in.h>

namespace Kestrel {

/// Records an IPv4 multicast group ("igmp://" or "udp://" group:port): joins the group, binds the port and stores
/// every datagram as it comes, unchanged.
class RecorderMulticastSource : public RecorderThreadSource {
    Q_OBJECT
public:
    static constexpr int kRequestBytes = 8192;

    RecorderMulticastSource(const QUrl& url, QObject* parent = nullptr);
    ~RecorderMulticastSource() override;

    /// Opens the socket: the host must be a multicast group and the URL must name a port.
    bool prepare() override;
    bool start() override;
    /// Wakes and joins the receiving thread; `stopped()` whether or not it had started.
    void stop() override;

    /// 224.0.0.0/4; an address without IPv4 value is not multicast.
    static bool isMulticastAddress(const QHostAddress& address);

protected:
    void* threadBody() override;

private:
    bool igmpJoin(int socket, const QHostAddress& group);
    bool igmpLeave(int socket, const QHostAddress& group);
    bool openSocket();
    void closeSocket();

    sockaddr_in socketAddress = {};
    int socketFd = -1;
    bool joined = false;
    TerminationPipe terminationPipe;
};

} // namespace Kestrel
