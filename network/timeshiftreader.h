#pragma once

#include "network/timeshiftwriter.h"

#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

namespace Kestrel {

namespace TimeShift {

/// Plays the time-shift file back into the injector's input queue through the writer's index: at most 16 chunks
/// ahead, from the live edge unless told to jump, skipping forward when the writer overtakes it. As the observer of
/// that queue it also keeps the timeline that says how far the picture on screen lags behind live.
///
/// process() and remove() run in the worker thread; offset() and position() in the application thread; the queue
/// callbacks in whichever thread uses the queue. Lock order: queue, then the timeline.
class Reader : public QueueEventReceiver<ChunkEx> {
public:
    static constexpr quint32 kBlockSize = 31584; // 168 transport packets
    static constexpr int kMaxQueued = 16;

    Reader(const char* path, Memstorage& pool, ThreadSafetyQueue<ChunkEx>& output, Indexer& indexer, bool active);
    ~Reader() override;

    /// One pass: reads and queues what the index offers now.
    void process();
    /// Asks for a jump of `ticks` (90 kHz) relative to the live edge, applied by the next pass; 0 returns to live.
    void offset(qint64 ticks);
    /// Asks for a jump to the oldest entry, `receivedAt` (90 kHz): what is queued goes at once, and the position
    /// is that entry's until its first chunk is taken.
    void toOldest(quint64 receivedAt);
    /// The lag behind live, in seconds (0 or negative), of the picture whose PTS is `pts`.
    double position(quint64 pts);
    /// The writer overwrote the entry `key`.
    void remove(quint64 key);
    /// Whether data the reader had still to read was overwritten since it was last positioned: a play paused for
    /// longer than the buffer holds lost what follows the pause point.
    bool overtaken() const { return m_overtaken; }
    void active(bool on) { m_active = on; }
    bool active() const { return m_active; }
    static quint32 blockSize() { return kBlockSize; }

    void onEnqueue(const ChunkEx& item) override;
    void onDequeue(const ChunkEx& item) override;
    void onClear() override;

private:
    /// The entry being read: its key, and how far.
    struct Block {
        bool exists = false;
        quint64 key = 0; ///< kept when the block is cleared
        quint64 consumed = 0;
        quint32 remaining = 0;
    };

    quint32 next();
    bool choose(bool firstPositioning, bool jump, qint64 offset);
    const Index* entry() const;
    bool straddlesWrap(const Index& entry) const;

    File m_file;
    Memstorage& m_pool;
    ThreadSafetyQueue<ChunkEx>& m_output;
    Indexer& m_indexer;
    std::atomic<bool> m_active;
    std::mutex m_jumpMutex; // guards the two below
    bool m_jumpPending = false;
    qint64 m_jump = 0;
    Block m_block;
    bool m_started = false;
    std::atomic<bool> m_overtaken{false};

    std::mutex m_timelineMutex; // guards everything below
    std::unordered_map<const Memstorage::Chunk*, quint64> m_chunkPts;
    std::map<quint64, quint64> m_ptsTimes;
    std::map<quint64, std::set<quint64>> m_timePts;
    quint64 m_delay = 0;
    quint64 m_shownTime;
};

} // namespace TimeShift

} // namespace Kestrel
