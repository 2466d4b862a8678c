#pragma once

#include "kestrel/spyprotocol.h"
#include "kestrel/statisticsdelegate.h"

#include "raptor_core.h"

#include <QList>
#include <QTimer>
#include <QUdpSocket>
#include <mutex>

namespace Kestrel {

class SpyProtocolPrivate {
public:
    explicit SpyProtocolPrivate(SpyProtocol* q);

    bool connect_stat_server(const QHostAddress& server, quint16 port);
    void disconnect_stat_server();
    bool get_eth0_mac_and_ip();
    bool init_msg_buffer(const QString& region, const QString& serviceAccountNumber);
    static char* create_sanumber(char* msg, const char* san);
    bool init_context(const PlcProtocol* plc);
    void process_stat_msg(const unsigned char* msg);

    static int stat_send(unsigned char* msg, int len, void* user);
    static void timer_tick(void* user);

    // Hands the records made during a library call to the delegate; called without `lock`.
    void deliver(const QList<MediaStatsData*>& records);
    QList<MediaStatsData*> takeOutbox();

    SpyProtocol* q;
    mutable std::mutex lock; // guards everything below; never held while the delegate runs
    SpyContext* context = nullptr;
    QTimer* tickTimer = nullptr; // a child, so that it moves with the reporter to the application thread
    bool started = false;
    const PlcProtocol* linkedPlc = nullptr; // the repair protocol whose counters are reported; not owned
    int accountNumberLength = 0;
    QUdpSocket* socket = nullptr;
    QHostAddress serverAddress;
    quint16 serverPort = 0;
    unsigned char messageBuffer[176] = {};
    unsigned char mac[6] = {};
    quint32 boxAddress = 0; // network order
    unsigned char* accountNumberLengthByte = nullptr;
    quint32 currentSession = 0;
    quint32 newSession = 0;
    bool signalEmulation = false;
    quint32 previousSender = 0; // host order
    quint32 lastSender = 0;
    QList<MediaStatsData*> outbox; // records made during the current library call
};

} // namespace Kestrel
