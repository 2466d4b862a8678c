#include "network/timeshiftreader.h"

#include <fcntl.h>
#include <limits>

namespace Kestrel {

namespace TimeShift {

namespace {

constexpr quint64 kHistoryTicks = 31 * kTicksPerSecond;
constexpr int kShortRead = 5; // EIO
constexpr quint64 kNanosecondsPerSecond = 1000000000u;
/// A jump back further than any buffer reaches: it positions at the oldest entry.
constexpr qint64 kBeyondAnyWindow = std::numeric_limits<qint64>::min() / 2;

timespec fromTicks(quint64 ticks) {
    timespec time{};
    time.tv_sec = time_t(ticks / kTicksPerSecond);
    time.tv_nsec = long((ticks % kTicksPerSecond) * kNanosecondsPerSecond / kTicksPerSecond);
    return time;
}

} // namespace

Reader::Reader(const char* path, Memstorage& pool, ThreadSafetyQueue<ChunkEx>& output, Indexer& indexer, bool active)
    : m_file(path, O_RDONLY, 0)
    , m_pool(pool)
    , m_output(output)
    , m_indexer(indexer)
    , m_active(active)
    , m_shownTime(nowTicks()) {
    m_output.registration(this);
}

Reader::~Reader() {
    m_output.unregistration();
}

void Reader::offset(qint64 ticks) {
    std::lock_guard<std::mutex> lock(m_jumpMutex);
    m_jumpPending = true;
    m_jump = ticks;
}

void Reader::toOldest(quint64 receivedAt) {
    offset(kBeyondAnyWindow);
    m_output.clear();
    std::lock_guard<std::mutex> lock(m_timelineMutex);
    m_shownTime = receivedAt;
}

void Reader::remove(quint64 key) {
    // The entry under the reader is gone: the next pass continues with the oldest one after it.
    if (m_block.exists && key >= m_block.key) {
        m_overtaken = true;
        m_block.exists = false;
        m_block.consumed = 0;
        m_block.remaining = 0;
    }
}

const Index* Reader::entry() const {
    if (!m_block.exists)
        return nullptr;
    const auto it = m_indexer.map.find(m_block.key);
    return it == m_indexer.map.end() ? nullptr : &it->second;
}

bool Reader::choose(bool firstPositioning, bool jump, qint64 offset) {
    const auto& map = m_indexer.map;
    auto chosen = map.end();
    if (firstPositioning || jump) {
        if (offset < 0 && m_block.key != 0 && quint64(-offset) > m_block.key)
            offset = -qint64(m_block.key);
        const quint64 newest = map.rbegin()->first;
        const quint64 target = offset < 0 && quint64(-offset) > newest ? 0 : quint64(qint64(newest) + offset);
        chosen = map.lower_bound(target);
    } else {
        chosen = map.upper_bound(m_block.key);
    }
    if (chosen == map.end())
        chosen = std::prev(map.end());
    if (!firstPositioning && !jump && m_block.exists && chosen->first == m_block.key)
        return false; // nothing newer yet
    if (jump)
        m_output.clear(); // what was queued for the old position goes
    if (jump || firstPositioning)
        m_overtaken = false;
    m_block.exists = true;
    m_block.key = chosen->first;
    m_block.consumed = 0;
    m_block.remaining = chosen->second.size;
    return true;
}

bool Reader::straddlesWrap(const Index& entry) const {
    // Only the newest entry at the last wrap can continue at the start of the file; an entry of the current lap
    // may well reach past the previous lap's end without wrapping.
    const quint64 wrap = m_indexer.wrapPoint;
    return wrap != 0 && m_block.key == m_indexer.lastKeyBeforeWrap && quint64(entry.offset) < wrap &&
           quint64(entry.end()) > wrap;
}

quint32 Reader::next() {
    if (m_indexer.map.empty()) {
        m_block.exists = false;
        m_block.consumed = 0;
        m_block.remaining = 0;
        return 0;
    }
    const bool firstPositioning = !m_started;
    bool jump = false;
    qint64 offset = 0;
    if (!firstPositioning) {
        std::lock_guard<std::mutex> lock(m_jumpMutex);
        jump = std::exchange(m_jumpPending, false);
        offset = std::exchange(m_jump, 0);
    }
    const Index* current = entry();
    const bool atEnd = current && current->size != 0 && m_block.remaining == 0 && m_block.consumed > 0;
    if (!current || atEnd || jump || firstPositioning) {
        if (!choose(firstPositioning, jump, offset))
            return 0;
        m_started = true;
        current = entry();
    }
    if (current->size == 0)
        return 0; // the newest entry: its end is not known yet
    if (m_block.remaining == 0 && m_block.consumed == 0)
        m_block.remaining = current->size;
    quint32 n = qMin(m_block.remaining, kBlockSize);
    if (straddlesWrap(*current)) {
        const quint64 beforeWrap = m_indexer.wrapPoint - quint64(current->offset);
        if (m_block.consumed < beforeWrap)
            n = quint32(qMin<quint64>(n, beforeWrap - m_block.consumed));
    }
    return n;
}

void Reader::process() {
    quint32 n = next();
    while (m_active && n > 0) {
        if (m_output.size() >= kMaxQueued)
            return;
        ChunkShrPtr chunk = allocChunk(m_pool, n);
        if (!chunk)
            return;
        const Index* current = entry();
        qint64 at = current->offset + qint64(m_block.consumed);
        if (straddlesWrap(*current) && quint64(at) >= m_indexer.wrapPoint)
            at -= qint64(m_indexer.wrapPoint);
        if (m_file.read(chunk->data, int(n), at) != int(n))
            throw int(kShortRead);
        chunk->length = qMin(n, chunk->capacity);
        ChunkEx item(chunk);
        item.time = fromTicks(m_block.key);
        if (!m_output.enqueue(item))
            return;
        m_block.consumed += n;
        m_block.remaining -= n;
        n = next();
    }
}

void Reader::onEnqueue(const ChunkEx& item) {
    std::lock_guard<std::mutex> lock(m_timelineMutex);
    if (const Index* current = entry())
        m_chunkPts[item.chunk.data()] = current->pts;
}

void Reader::onDequeue(const ChunkEx& item) {
    std::lock_guard<std::mutex> lock(m_timelineMutex);
    const auto found = m_chunkPts.find(item.chunk.data());
    const quint64 pts = found == m_chunkPts.end() ? 0 : found->second;
    const quint64 t = toTicks(item.time);
    m_ptsTimes[pts] = t;
    m_timePts[t].insert(pts);
    while (!m_timePts.empty() && m_timePts.begin()->first + kHistoryTicks <= t) {
        for (quint64 old : m_timePts.begin()->second)
            m_ptsTimes.erase(old);
        m_timePts.erase(m_timePts.begin());
    }
    if (found != m_chunkPts.end())
        m_chunkPts.erase(found);
}

void Reader::onClear() {
    std::lock_guard<std::mutex> lock(m_timelineMutex);
    m_chunkPts.clear();
    m_ptsTimes.clear();
    m_timePts.clear();
}

double Reader::position(quint64 pts) {
    std::lock_guard<std::mutex> lock(m_timelineMutex);
    const auto found = m_ptsTimes.lower_bound(pts);
    if (found != m_ptsTimes.end()) {
        const quint64 r = found->second;
        const bool slightlyEarlier = r < m_shownTime && m_shownTime - r < kTicksPerSecond;
        if (!slightlyEarlier)
            m_shownTime = r;
    }
    const quint64 now = nowTicks();
    m_delay = now > m_shownTime ? now - m_shownTime : 0;
    return -double(m_delay) / double(kTicksPerSecond);
}

} // namespace TimeShift

} // namespace Kestrel
