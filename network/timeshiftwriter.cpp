#include "network/timeshiftwriter.h"

#include "injectors/ts/tspacket.h"

#include <QtEndian>

#include <cerrno>
#include <cstring>
#include <fcntl.h>

namespace Kestrel {

namespace TimeShift {

namespace {

constexpr quint32 kPacket = quint32(Ts::kPacketSize);
constexpr int kQueueWaitMs = 5;
constexpr int kShortWrite = EAGAIN; // a short write counts as this error
constexpr unsigned char kPlcMarker = 0xB8;
constexpr quint32 kPlcHeader = 8;
constexpr quint32 kPlcMinRecord = 9;
constexpr int kPesPtsEnd = 14; // a PES header's PTS ends at byte 13

} // namespace

Writer::Writer(const char* path, Memstorage&, ThreadSafetyQueue<ChunkEx>& input, qint64 sizeLimit)
    : m_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0444)
    , m_input(input)
    , m_sizeLimit(sizeLimit) {
    m_startTime.set(nowTicks());
}

double Writer::duration() const {
    return double(qint64(nowTicks() - m_startTime.get())) / double(kTicksPerSecond);
}

void Writer::process() {
    ChunkEx item;
    if (!m_input.dequeue(item, kQueueWaitMs)) {
        closeQuietNewest();
        return;
    }
    do {
        store(item);
    } while (m_input.dequeue(item, 0));
}

quint32 Writer::unwrapPlcRecords(unsigned char* data, quint32 length) {
    quint32 at = 0;
    quint32 out = 0;
    while (length - at >= kPlcMinRecord && data[at] == kPlcMarker) {
        const quint32 dataOffset = qFromLittleEndian<quint16>(data + at + 2);
        const quint32 dataLength = qFromLittleEndian<quint32>(data + at + 4);
        if (dataLength > length - at - kPlcHeader || dataOffset >= dataLength)
            break;
        const quint32 ts = dataLength - dataOffset;
        if (ts % kPacket != 0)
            break;
        // The stream always lies behind the record header, so it only ever moves towards the start.
        std::memmove(data + out, data + at + kPlcHeader + dataOffset, ts);
        out += ts;
        at = (at + kPlcHeader + dataLength + 3) & ~3u;
        if (at >= length)
            break;
    }
    return out;
}

void Writer::store(const ChunkEx& item) {
    if (!item.chunk)
        return;
    Memstorage::Chunk& chunk = *item.chunk;
    if (chunk.length > 0 && chunk.data[0] == kPlcMarker)
        chunk.length = unwrapPlcRecords(chunk.data, chunk.length);
    // An empty chunk would give an entry of no size, on which the reader would wait for ever.
    if (chunk.length == 0 || chunk.length % kPacket != 0)
        return;
    if (m_file.pos() + qint64(chunk.length) > m_sizeLimit)
        rewind(m_file.pos());
    const qint64 offset = write(chunk.data, chunk.length);
    m_lastStored = nowTicks();
    analyze(item, offset);
}

qint64 Writer::write(const unsigned char* data, quint32 length) {
    qint64 offset = m_file.pos();
    int error = 0;
    try {
        if (m_file.write(data, int(length)) != int(length))
            error = kShortWrite;
    } catch (int e) {
        if (e != ENOSPC)
            throw;
        error = e;
    }
    if (error != 0) {
        // The ring ends where the failed write began: the torn bytes behind it are never read.
        rewind(offset);
        offset = 0;
        if (m_file.write(data, int(length)) != int(length))
            throw int(kShortWrite);
    }
    remove(Index(offset, length, 0));
    return offset;
}

void Writer::rewind(qint64 wrapAt) {
    if (!m_indexer.map.empty()) {
        m_indexer.wrapPoint = quint64(wrapAt);
        if (wrapAt != 0) {
            m_indexer.lastKeyBeforeWrap = m_indexer.map.rbegin()->first;
            removeBeyondWrap();
        }
    } else {
        m_indexer.wrapPoint = 0;
    }
    m_file.rewind();
}

void Writer::remove(const Index& written) {
    if (m_indexer.wrapPoint == 0)
        return;
    const qint64 end = written.end();
    eraseOldLap([&](const Index& entry) { return entry.offset > end; },
                [&](const Index& entry) { return entry.intersection(written) || written.intersection(entry); });
}

void Writer::removeBeyondWrap() {
    const qint64 wrap = qint64(m_indexer.wrapPoint);
    eraseOldLap([](const Index&) { return false; }, [&](const Index& entry) { return entry.offset > wrap; });
}

template <typename Stop, typename Overwritten>
void Writer::eraseOldLap(Stop stop, Overwritten overwritten) {
    // Entries of the current lap, newer than the last wrap, are never erased here.
    auto& map = m_indexer.map;
    for (auto it = map.begin(); it != map.end() && it->first <= m_indexer.lastKeyBeforeWrap && !stop(it->second);) {
        if (!overwritten(it->second)) {
            ++it;
            continue;
        }
        const quint64 key = it->first;
        it = map.erase(it);
        if (removed)
            removed(key);
    }
    updateStartTime();
}

void Writer::updateStartTime() {
    m_startTime.set(m_indexer.map.empty() ? nowTicks() : m_indexer.map.begin()->first);
}

qint64 Writer::packetPts(const unsigned char* packet) {
    if (packet[0] != Ts::TS_FRAME_SYNC_BYTE)
        return -1;
    int payload = 4;
    if (packet[3] & 0x20)
        payload = 5 + packet[4];
    if (payload + kPesPtsEnd > int(kPacket))
        return -1;
    const unsigned char* pes = packet + payload;
    if (pes[0] != 0 || pes[1] != 0 || pes[2] != 1 || !(pes[7] & 0x80))
        return -1;
    return (qint64(pes[9] & 0x0E) << 29) | (qint64(pes[10]) << 22) | (qint64(pes[11] & 0xFE) << 14) |
           (qint64(pes[12]) << 7) | (qint64(pes[13]) >> 1);
}

void Writer::analyze(const ChunkEx& item, qint64 offset) {
    const Memstorage::Chunk& chunk = *item.chunk;
    for (quint32 at = 0; at + kPacket <= chunk.length && chunk.data[at] == Ts::TS_FRAME_SYNC_BYTE; at += kPacket) {
        const qint64 pts = packetPts(chunk.data + at);
        if (pts >= 0)
            m_lastPts = quint64(pts);
    }
    // Chunks whose times give the same key share the first one's entry, unless that entry was closed in a quiet
    // spell: the reader may have handed it out already, so what follows gets an entry of its own.
    quint64 key = toTicks(item.time);
    if (m_haveKey && key == m_lastKey)
        return;
    const auto& map = m_indexer.map;
    if (!m_haveKey && !map.empty() && key <= map.rbegin()->first)
        key = map.rbegin()->first + 1;
    insert(offset, key);
    m_haveKey = true;
    m_lastKey = key;
}

void Writer::insert(qint64 offset, quint64 key) {
    auto& map = m_indexer.map;
    if (!map.empty()) {
        if (map.rbegin()->second.empty())
            closeNewest(offset);
        m_startTime.set(map.begin()->first);
    } else {
        m_startTime.set(nowTicks());
    }
    map[key] = Index(offset, 0, m_lastPts);
}

void Writer::closeNewest(qint64 end) {
    Index& newest = m_indexer.map.rbegin()->second;
    if (end <= newest.offset)
        end += qint64(m_indexer.wrapPoint); // the data wrapped in between
    newest.size = quint32(end - newest.offset);
}

void Writer::closeQuietNewest() {
    const auto& map = m_indexer.map;
    if (!m_haveKey || map.empty() || !map.rbegin()->second.empty() || nowTicks() - m_lastStored < kQuietTicks)
        return;
    // The newest entry ends where the last chunk was written; the next chunk starts an entry of its own.
    closeNewest(m_file.pos());
    m_haveKey = false;
}

} // namespace TimeShift

} // namespace Kestrel
