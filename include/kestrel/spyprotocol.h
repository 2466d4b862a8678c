#pragma once

#include "kestrel/global.h"

#include <QHostAddress>
#include <QObject>

#include <memory>

namespace Kestrel {

class PlcProtocol;
class SpyProtocolPrivate;

/// Reports viewing statistics of live network streams to the application's StatisticsDelegate, through the box's
/// statistics library.
///
/// A process-wide object that lives in the application's thread. The application starts it once with the box's
/// identity; from then on every datagram of the stream being played is counted and the records reach the delegate.
/// All operations are thread-safe.
class KESTREL_EXPORT SpyProtocol : public QObject {
    Q_OBJECT
public:
    /// The reporter, made on first use (in the application's thread, whichever thread asks).
    static SpyProtocol* instance();
    /// Deletes the reporter; a later instance() makes a new, unstarted one.
    static void destroy();
    /// The reporter if it exists, without making it.
    static SpyProtocol* existing();

    /// Starts reporting with the box's identity and the statistics server's address. False when already started or
    /// when the box's addresses cannot be found.
    bool start_spy(const QHostAddress& server, quint16 port, const QString& region, const QString& serviceAccountNumber,
                   const QHostAddress& boxIp, const QString& mac);
    /// Whether `start_spy` has succeeded; until then datagrams and repair events are not counted.
    bool isStarted() const;

    /// Counts one datagram of the stream of play session `sessionId` (addresses in network order); null data with
    /// length 0 marks a session change alone.
    void get_stat_data(unsigned int sender, unsigned int group, unsigned char* data, unsigned int len,
                       unsigned int sessionId);
    /// Sends a keep-alive now.
    void pushKeepalive();
    /// While on, no-signal and restored messages are reported as keep-alives.
    void enableSignalEmulation(bool on);

    /// A repair flow was recognised; the repair counters of `plc` are reported from now on.
    void plc_detected(const PlcProtocol* plc);
    /// The repair flow has ended; its counters are no longer reported.
    void plc_reset();
    /// The repair flow of `plc` has ended: its counters are no longer reported, unless another protocol's have
    /// replaced them since.
    void plc_reset(const PlcProtocol* plc);
    /// Resets the statistics counters.
    void reset_context();

    /// Sends raw bytes as one datagram to the statistics server.
    void write_stat_to_server(const char* data, unsigned int len);

    ~SpyProtocol() override;

private Q_SLOTS:
    void timeOut();
    void readPendingDatagrams();

private:
    SpyProtocol();
    friend class SpyProtocolPrivate;
    std::unique_ptr<SpyProtocolPrivate> d;
};

} // namespace Kestrel
