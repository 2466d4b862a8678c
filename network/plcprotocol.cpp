#include "network/plcprotocol.h"

#include "kestrel/spyprotocol.h"
#include "kestrel/timing.h"

#include <QAtomicInteger>
#include <QDebug>

#include <cstdio>
#include <cstring>
#include <new>

namespace Kestrel {

namespace {

QAtomicInteger<quint64> g_queueOverflows;

// The decoder tells which datagrams it wants through the field its callers read at byte 36.
bool wantsSource(const FecDecoderContext* context) {
    return context->wants_source != 0;
}

qint64 nowUs() {
    const qint64 t = vex_clockGetTimeEx();
    return t == 0 ? 1 : t; // 0 stands for "none"
}

} // namespace

PlcProtocol::PlcProtocol() = default;

PlcProtocol::~PlcProtocol() {
    if (SpyProtocol* spy = SpyProtocol::existing())
        spy->plc_reset(this);
    if (m_context)
        fecFreeDecoderContext(m_context);
}

bool PlcProtocol::init_context(unsigned int symbols, unsigned int symbolSize) {
    if (m_context) {
        fecFreeDecoderContext(m_context);
        m_context = nullptr;
    }
    reset_decoding();
    m_context = fecAllocDecoderContext(symbols, symbolSize);
    return m_context != nullptr;
}

void PlcProtocol::reset_decoding() {
    m_sourceQueue.clear();
    m_repairQueue.clear();
    if (m_ring.empty())
        m_ring.resize(std::size_t(kRingSize) + std::size_t(kWriteLimit));
    m_readPos = m_writePos = m_count = 0;
    m_writeLimit = kWriteLimit;
    m_ready = false;
    m_repairDetected = false;
    m_lastRepairUs = m_lastSourceUs = 0;
    m_decoderHolds = false;
    m_givingUp = false;
    qDebug() << "~~~~ PLC: reset queues";
}

void PlcProtocol::reset_context() {
    reset_decoding();
    if (m_context)
        fecDecoderContextReset(m_context);
}

void PlcProtocol::testPlcStreamWork(qint64 now) {
    if (m_givingUp) {
        if (!holdsData())
            reset_context(); // all that was held has gone out: pass through from here
        return;
    }
    if (m_context && m_lastRepairUs != 0 && now - m_lastRepairUs >= kAbsenceUs) {
        qDebug() << "PLC STREAM IS ABSENT" << static_cast<const void*>(m_context);
        fecRaptorMonitorReset(m_context);
        giveUp();
    }
    if (!m_givingUp && m_lastSourceUs != 0 && now - m_lastSourceUs >= kAbsenceUs) {
        qDebug() << "SRC STREAM IS ABSENT";
        if (m_context)
            fecRaptorMonitorReset(m_context);
        giveUp();
    }
}

void PlcProtocol::giveUp() {
    // What the decoder holds came before the datagram at hand: it is handed out first (releaseQuiet), and the
    // reset follows at the next datagram.
    if (holdsData())
        m_givingUp = true;
    else
        reset_context();
}

bool PlcProtocol::holdsData() const {
    return m_decoderHolds || m_count > 0 || !m_sourceQueue.isEmpty();
}

bool PlcProtocol::process_plc(PacketInfo* info) {
    const qint64 arrival = info->arrivalUs != 0 ? info->arrivalUs : nowUs();
    testPlcStreamWork(arrival);
    if (!m_context)
        return false; // nothing could repair: everything passes through
    if (info->destinationPort != kRepairPort) {
        if (!m_repairDetected || info->payloadLength != quint32(kSourcePayload))
            return false;
        m_lastSourceUs = arrival;
        enqueue_symbols(info, m_sourceQueue, kMaxSourceQueue);
        return true;
    }
    if (info->payloadLength != quint32(kShortRepairPayload) && info->payloadLength != quint32(kRepairPayload))
        return true;
    if (!m_repairDetected) {
        m_repairDetected = true;
        qDebug() << "bool Kestrel::PlcProtocol::process_plc(Kestrel::PacketInfo*)"
                 << "~~~~Found raptor";
        SpyProtocol::instance()->plc_detected(this);
    }
    m_lastRepairUs = arrival;
    if (m_lastSourceUs == 0)
        return true;
    enqueue_symbols(info, m_repairQueue, kMaxRepairQueue);
    return true;
}

bool PlcProtocol::enqueue_symbols(PacketInfo* info, QQueue<QueueElement>& queue, int max) {
    if (queue.size() >= max) {
        if (g_queueOverflows.fetchAndAddRelaxed(1) % 300 == 0)
            std::printf("######## Queue overfloww max=%d\n", max);
        if (max != kMaxRepairQueue)
            return true; // a full source queue drops the newest
        queue.clear();   // a full repair queue drops all older ones
    }
    try {
        QueueElement element;
        element.data =
            QSharedPointer<QByteArray>::create(reinterpret_cast<const char*>(info->payload), int(info->payloadLength));
        element.sequence = info->identification;
        queue.enqueue(element);
    } catch (const std::bad_alloc&) {
        std::printf("PlcProtocol::enqueue_repair error, can't alloc element exception\n");
        return false;
    }
    return true;
}

bool PlcProtocol::flushBlock() {
    const int r = fecDecoderFlush(m_context, m_ring.data() + m_writePos, m_writeLimit);
    m_decoderHolds = false;
    if (r > 0)
        acceptOutput(r);
    return r > 0;
}

bool PlcProtocol::feedOne() {
    if (!wantsSource(m_context)) {
        // The repair of the block waited for would have come by now: the block goes out with what came.
        if (m_repairQueue.isEmpty())
            return m_sourceQueue.size() >= kRepairWaitSources && (flushBlock() || wantsSource(m_context));
        const QueueElement& element = m_repairQueue.head();
        const int answer = fecDecoderReadRepairDatagram(
            m_context, reinterpret_cast<const unsigned char*>(element.data->constData()), element.data->size());
        if (answer != 1) {
            m_repairQueue.dequeue();
            return true;
        }
        return wantsSource(m_context); // refused: moved on only if it now wants source datagrams
    }
    if (m_sourceQueue.isEmpty())
        return false;
    const QueueElement& element = m_sourceQueue.head();
    int taken = 0;
    const int r = fecDecoderReadDatagram(m_context, reinterpret_cast<const unsigned char*>(element.data->constData()),
                                         m_ring.data() + m_writePos, element.data->size(), m_writeLimit,
                                         element.sequence, &taken);
    const bool moved = taken || !wantsSource(m_context);
    if (taken) {
        m_sourceQueue.dequeue();
        m_decoderHolds = true;
    }
    if (r <= 0)
        return moved;
    acceptOutput(r);
    return true;
}

void PlcProtocol::acceptOutput(int bytes) {
    if (!m_ready && fecDecoderReady(m_context, bytes)) {
        m_ready = true;
        std::printf("!!!!!raptor_ready\n");
    }
    m_count += bytes;
    m_writePos += bytes;
    if (m_count > kRingSize) {
        qWarning() << "~~~ decoding buffer overrun";
        m_writePos -= bytes;
        if (m_readPos < m_writePos) {
            m_count -= bytes;
        } else {
            m_readPos = m_writePos = m_count = 0;
        }
        m_ready = true;
        return;
    }
    if (m_writePos > kRingSize) {
        const int spilled = m_writePos - kRingSize;
        std::memmove(m_ring.data(), m_ring.data() + kRingSize, std::size_t(spilled));
        m_writePos = spilled;
    }
}

bool PlcProtocol::copyOut(uint8_t*& out, int& room, int& total) {
    if (!m_ready || m_count <= 0)
        return false;
    const bool fromStart = m_readPos == 0;
    const int n = std::min(m_count, room);
    const int first = std::min(n, kRingSize - m_readPos);
    std::memcpy(out, m_ring.data() + m_readPos, std::size_t(first));
    if (n > first)
        std::memcpy(out + first, m_ring.data(), std::size_t(n - first));
    m_readPos = (m_readPos + n) % kRingSize;
    m_count -= n;
    if (m_count == 0)
        m_readPos = m_writePos = 0;
    total += n;
    out += n;
    room -= n;
    return room == 0 || !fromStart;
}

bool PlcProtocol::holdsQuietData() const {
    if (!m_context || !m_repairDetected || m_lastSourceUs == 0 || !holdsData())
        return false;
    return m_givingUp || nowUs() - m_lastSourceUs >= kQuietUs;
}

int PlcProtocol::releaseQuiet(uint8_t* out, int room) {
    if (!holdsQuietData())
        return 0;
    // Everything held goes out in order: the ring, the datagrams the decoder still wants, then the block it is
    // collecting, which no later block will release now. Its repair datagrams came after its sources and are
    // queued; it takes them whichever kind it asks for. Nothing more comes to wait for, so the output is ready.
    m_ready = true;
    int total = 0;
    for (;;) {
        while (m_count > 0 && room > 0)
            copyOut(out, room, total);
        if (room == 0)
            return total;
        if (feedOne())
            continue;
        while (!m_repairQueue.isEmpty()) {
            const QueueElement element = m_repairQueue.dequeue();
            fecDecoderReadRepairDatagram(m_context, reinterpret_cast<const unsigned char*>(element.data->constData()),
                                         element.data->size());
        }
        if (!flushBlock() && !feedOne())
            return total;
    }
}

int PlcProtocol::decode(uint8_t* out, int room) {
    if (!m_context)
        return 0;
    int total = 0;
    for (;;) {
        // A step that moves nothing ends the loop, whatever the decoder answers.
        if (!feedOne())
            return total;
        if (copyOut(out, room, total))
            return total;
    }
}

} // namespace Kestrel
