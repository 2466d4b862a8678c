#pragma once

#include "network/chunkqueue.h"
#include "network/timeshiftfile.h"

#include <functional>
#include <map>

namespace Kestrel {

namespace TimeShift {

/// Where the bytes received at one moment lie in the time-shift file.
struct Index {
    Index() = default;
    Index(qint64 at, quint32 length, quint64 stamp)
        : offset(at)
        , size(length)
        , pts(stamp) {}

    bool empty() const { return size == 0; }
    qint64 end() const { return offset + qint64(size); }
    bool intersection(qint64 x) const { return offset <= x && x <= end(); }
    bool intersection(const Index& other) const { return intersection(other.offset) || intersection(other.end()); }

    qint64 offset = 0;
    quint32 size = 0; ///< 0 while this is the newest entry and still growing: its end is known once the next one
                      ///< starts or the flow has been quiet for Writer::kQuietTicks
    quint64 pts = 0;  ///< the last PTS seen when the entry was made; 0 none
};

/// The index of the time-shift file, shared by writer and reader in the worker thread.
struct Indexer {
    std::map<quint64, Index> map; ///< receive time (90 kHz) -> entry, oldest first
    quint64 wrapPoint = 0;        ///< where valid data of the previous lap ends; 0 before the first wrap
    quint64 lastKeyBeforeWrap = 0;
};

/// Appends received transport stream to the time-shift file, used as a ring of `sizeLimit` bytes, and indexes it by
/// receive time. Chunks of PLC records are unwrapped: the file holds nothing but transport packets.
///
/// Worker thread only, but for duration().
class Writer {
public:
    /// How long the newest entry may go without growing before it is closed where it stands, so that the reader
    /// hands out the end of a flow that stops (an outage, the last block of a repair flow) instead of keeping it.
    static constexpr quint64 kQuietTicks = kTicksPerSecond / 10;

    Writer(const char* path, Memstorage& pool, ThreadSafetyQueue<ChunkEx>& input, qint64 sizeLimit);

    /// One pass: waits up to 5 ms for data, then writes whatever is queued.
    void process();
    /// Seconds from the oldest entry to now. Any thread.
    double duration() const;
    /// The receive time of the oldest entry, in 90 kHz ticks (now while there is none). Any thread.
    quint64 oldestTime() const { return m_startTime.get(); }
    Indexer& indexer() { return m_indexer; }
    /// Called for every entry that the ring overwrites, with its key.
    std::function<void(quint64)> removed;

    /// Gathers the transport stream of a chunk of PLC records at its start; returns its length (0 when none).
    static quint32 unwrapPlcRecords(unsigned char* data, quint32 length);
    /// The PTS of the last PES header starting in `packet` (188 bytes), -1 when none lies wholly inside it.
    static qint64 packetPts(const unsigned char* packet);

private:
    void store(const ChunkEx& item);
    qint64 write(const unsigned char* data, quint32 length);
    void rewind(qint64 wrapAt);
    void remove(const Index& written);
    void removeBeyondWrap();
    template <typename Stop, typename Overwritten>
    void eraseOldLap(Stop stop, Overwritten overwritten);
    void updateStartTime();
    void analyze(const ChunkEx& item, qint64 offset);
    void insert(qint64 offset, quint64 key);
    void closeNewest(qint64 end);
    void closeQuietNewest();

    File m_file;
    ThreadSafetyQueue<ChunkEx>& m_input;
    Indexer m_indexer;
    qint64 m_sizeLimit;
    ThreadSafetyVar<quint64> m_startTime;
    bool m_haveKey = false;
    quint64 m_lastKey = 0;
    quint64 m_lastPts = 0;
    quint64 m_lastStored = 0; ///< when the last chunk was written (monotonic, 90 kHz)
};

} // namespace TimeShift

} // namespace Kestrel
