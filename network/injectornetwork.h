#pragma once

#include "injectors/injectortransportstream.h"
#include "network/memstorage.h"

namespace Kestrel {

class InjectorNetworkPrivate;
class ThreadWrRd;

/// The base of the injectors whose transport stream arrives over the network in real time (multicast, RTSP media).
///
/// A receiving thread reads the subclass's socket into pooled chunks and offers them to a fan-out of queues; the
/// injecting thread takes them from the input queue. The subclass opens its socket (or the packet-loss-recovery
/// socket) in internalStart, stores it in the private data and calls startNetworkThread; its internalStop calls
/// this internalStop before it closes the socket.
class InjectorNetwork : public InjectorTransportStream {
    Q_OBJECT
public:
    static constexpr quint32 kPoolLimit = 5 * 1024 * 1024;

    ~InjectorNetwork() override;

    /// Without a time-shift buffer these answer false and emit nothing.
    bool updateSourceStream(double position, double scale) override;
    bool pause() override;
    bool resume() override;
    double duration() const override;
    bool isRealTimeStream() const override;
    bool runsOnItsOwnClock() const override { return true; }
    bool isPauseLive() const override;
    bool durationDetected() const override;
    bool canSetPosition() const override;
    /// The play position relative to live (0 or negative seconds) with a time-shift buffer; else the start offset.
    double position(const quint64& pts) const;
    double playbackPosition(qint64 lastPts) const override;
    /// Live streams have no trick play: 0 pauses, 1 resumes, anything else is refused.
    bool requestSpeed(double speed) override;
    bool requestResume() override;
    /// A resume goes on with the oldest data left when the pause outlasted the buffer: what followed the pause point
    /// was overwritten.
    bool takeResumedElsewhere() override;

    /// Lowers the block counter that resume and updateSourceStream raised, not below 0; the player calls it once
    /// it has handled a commandFinished.
    void unblockInjection();
    void commandHandled(int command) override;
    /// Received bytes waiting in the input queue for the injecting thread.
    int bufferBytesAvailable() const;

public slots:
    void setSessionId(unsigned int id) override;

protected:
    InjectorNetwork(InjectorNetworkPrivate& d, QObject* parent, bool pauseLive, const QString& tmpDir,
                    quint64 sizeLimit);

    /// Sets up the data path and starts the receiving thread on the private data's socket or repair delegate.
    /// Repeatable: a running receiving thread is stopped first.
    bool startNetworkThread();
    /// Stops the receiving thread, drops queued data. Application thread.
    bool internalStop() override;
    /// Opens no session: the receiving thread reports every datagram itself, and a live stream keeps its
    /// no-signal messages.
    void startStatSession() override;

    /// Receiving thread: looks at every filled chunk before it is queued; it is queued only on true.
    virtual bool preprocessIncomingData(const quint8* data, int len);

    /// Injecting thread: the next received chunk, or null (stopped, held, blocked, or nothing within 5 ms).
    ChunkShrPtr readData();
    /// Injecting thread: hands out the next chunk's bytes; they stay valid until releaseData.
    int readData(unsigned char** data) override;
    void releaseData(int size) override;

    InjectorNetworkPrivate& nd() const;

private:
    /// The time-shift worker's error report, in its thread: live data flows straight to the injector from now on.
    void onError(ThreadWrRd* worker);
    bool hasWorkingWorker() const;
    /// Sets the scale and raises the block counter under the data mutex, waking readData.
    void changeScale(double scale, int blocks);

    friend class AbstractUdpReaderThread;
    Q_DISABLE_COPY(InjectorNetwork)
};

} // namespace Kestrel
