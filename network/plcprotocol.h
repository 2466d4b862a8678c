#pragma once

#include "network/packetinfo.h"

#include <QByteArray>
#include <QQueue>
#include <QSharedPointer>

#include "raptor_core.h"

#include <vector>

namespace Kestrel {

/// Repairs a multicast channel with its repair flow (UDP port 5400 of the same group): queues source and repair
/// datagrams, feeds them to the box's repair decoder and hands out the repaired transport stream through an output
/// ring. When either flow stays away for 3 seconds it forgets everything and lets source datagrams pass through.
/// A flow's silence is measured between the arrivals of its datagrams, not the times they are read: datagrams that
/// wait in the socket while the receiving thread cannot run came in time.
///
/// No lock: used by the receiving thread while the socket is open, and by the application thread only after that
/// thread has been joined.
class PlcProtocol {
public:
    static constexpr quint16 kRepairPort = 5400;
    static constexpr int kSourcePayload = 1316;
    static constexpr int kShortRepairPayload = 272;
    static constexpr int kRepairPayload = 1320;
    static constexpr int kMaxSourceQueue = 1024;
    static constexpr int kMaxRepairQueue = 100;
    static constexpr int kWriteLimit = 168448;    // 128 x 1316: the most one release may write
    static constexpr int kRingSize = 332288;      // 0x51200
    static constexpr qint64 kAbsenceUs = 3000000; // a flow silent this long is given up
    static constexpr qint64 kQuietUs = 500000;    // a source flow silent this long hands out what it left held
    // A block whose repair has not come while two more blocks of source datagrams arrived goes out without it.
    static constexpr int kRepairWaitSources = 2 * 128;

    struct QueueElement {
        QSharedPointer<QByteArray> data;
        quint16 sequence = 0;
    };

    PlcProtocol();
    virtual ~PlcProtocol();
    PlcProtocol(const PlcProtocol&) = delete;
    PlcProtocol& operator=(const PlcProtocol&) = delete;

    /// Makes a new decoder context (after resetting everything); false when the decoder refuses the sizes.
    bool init_context(unsigned int symbols, unsigned int symbolSize);
    /// Empties queues and ring and forgets the repair flow.
    void reset_decoding();
    /// reset_decoding(), and the decoder's own reset.
    void reset_context();
    /// Gives up a flow that has been silent for 3 seconds up to `nowUs` (the arrival of the datagram at hand).
    void testPlcStreamWork(qint64 nowUs);
    /// Classifies and queues one captured datagram: true when it belongs to the repair path (call decode()),
    /// false when it passes through as it is.
    bool process_plc(PacketInfo* info);
    bool enqueue_symbols(PacketInfo* info, QQueue<QueueElement>& queue, int max);
    /// Feeds queued datagrams to the decoder and copies at most `room` bytes of repaired transport stream to `out`.
    int decode(uint8_t* out, int room);
    /// Whether repaired data is still held (output in the ring, queued datagrams, or the block the decoder is
    /// collecting, which only a later block would release) while the source flow has been quiet for kQuietUs, or
    /// after a flow was found absent, before the reset to passing through.
    bool holdsQuietData() const;
    /// Hands out what a quiet flow left held, the last block repaired with the repair data that came: at most
    /// `room` bytes (a multiple of 188) written at `out`; call again while holdsQuietData() is true.
    int releaseQuiet(uint8_t* out, int room);
    /// Whether a flow found absent is being given up: what is held goes out before the reset to passing through.
    bool givingUp() const { return m_givingUp; }

    /// The decoder's context, for the statistics reporter; null without one.
    FecDecoderContext* decoderContext() const { return m_context; }
    bool repairDetected() const { return m_repairDetected; }
    int sourceQueueSize() const { return m_sourceQueue.size(); }
    int repairQueueSize() const { return m_repairQueue.size(); }

private:
    // Copies ready output out of the ring; returns whether decode() should return now.
    bool copyOut(uint8_t*& out, int& room, int& total);
    // Feeds one queued datagram as the decoder wants; false when that queue is empty or nothing moved.
    bool feedOne();
    // Takes `bytes` of output that the decoder has just written at the ring's write position.
    void acceptOutput(int bytes);
    // Has the decoder hand out the block it collects; false when that gave nothing.
    bool flushBlock();
    // A flow is absent: reset now, or once what is held has been handed out.
    void giveUp();
    bool holdsData() const;

    QQueue<QueueElement> m_sourceQueue;
    QQueue<QueueElement> m_repairQueue;
    bool m_ready = false;
    int m_writeLimit = kWriteLimit;
    bool m_repairDetected = false;
    qint64 m_lastRepairUs = 0; // arrival, monotonic; 0 = none since the last reset
    qint64 m_lastSourceUs = 0;
    bool m_decoderHolds = false; // the decoder took a source datagram that it has not handed out yet
    bool m_givingUp = false;     // a flow was found absent; the reset waits until what is held has gone out
    FecDecoderContext* m_context = nullptr;
    std::vector<uint8_t> m_ring; // kRingSize, then kWriteLimit of spill area
    int m_writePos = 0;
    int m_readPos = 0;
    int m_count = 0;
};

} // namespace Kestrel
