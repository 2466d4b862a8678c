#pragma once

#include "injectors/ts/pesheader.h"
#include "injectors/ts/psi.h"
#include "injectors/ts/sectionassembler.h"
#include "injectors/ts/tspacket.h"

#include <QMap>
#include <QSet>

#include <cstdint>
#include <memory>
#include <vector>

namespace Kestrel {
namespace Ts {

/// One whole PES packet, header included; valid only during the handler call.
struct PesPacket {
    std::uint16_t pid = kNoPid;
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    PesHeader header;
    bool randomAccess = false;     ///< the first packet's random_access_indicator
    bool afterGap = false;         ///< packets of this PID were lost before this PES
    std::uint64_t startPacket = 0; ///< the number of the packet it started in, counted from the first demultiplexed

    const std::uint8_t* payload() const { return data + header.headerSize; }
    std::size_t payloadSize() const { return size - header.headerSize; }
};

/// MPEG-TS demultiplexer: packets in, handler calls out, state per PID, a counter per kind of error.
///
/// It takes bytes in any pieces, finds and keeps packet sync across junk, rebuilds PAT and PMT sections (CRC-checked,
/// every change of version or content reported, every program of the PAT followed), and, for the PIDs the caller
/// selects, hands out whole PES packets, raw packets, or both. The continuity counter of each selected PID is
/// checked; a gap drops the partial PES or section of that PID only, unless the packet after it starts a PES and
/// the one before declares no length: that one is complete and handed out.
///
/// No threads, no signals, no allocation per packet: one object per stream, used from one thread.
class TsDemuxer {
public:
    enum PidMode : std::uint8_t {
        Ignore = 0,
        DeliverPes = 1,
        DeliverPackets = 2,
        DeliverPesAndPackets = DeliverPes | DeliverPackets,
    };

    struct Counters {
        std::uint64_t packets = 0;
        std::uint64_t junkBytes = 0;       ///< bytes skipped while looking for sync
        std::uint64_t syncLosses = 0;      ///< times sync was lost and searched for again
        std::uint64_t transportErrors = 0; ///< packets flagged by the transport_error_indicator (dropped)
        std::uint64_t continuityErrors = 0;
        std::uint64_t duplicatePackets = 0;
        std::uint64_t sectionErrors = 0; ///< malformed sections and pointer fields
        std::uint64_t crcErrors = 0;
        std::uint64_t pesErrors = 0;        ///< no start code, bad header, or a PES over the size bound
        std::uint64_t scrambledPackets = 0; ///< still scrambled after the packet hook: not demultiplexed
        std::uint64_t droppedByHook = 0;
        std::uint64_t malformedPackets = 0; ///< in step with the stream but with an impossible header (dropped)
    };

    /// Receives what the demultiplexer finds. Every call happens inside `push`, on the caller's thread.
    class Handler {
    public:
        virtual ~Handler() = default;
        /// Every packet, before anything else looks at it: the descrambling hook. It may change the packet in place
        /// (clearing the scrambling bits once clear); false drops it.
        virtual bool preprocessPacket(std::uint8_t* packet, const PacketHeader& header) { return true; }
        /// A PAT of a new version or content (or any PAT after `forceNextPat`).
        virtual void onPat(const Pat& pat) {}
        /// A PMT of a new version or content of a program of the PAT.
        virtual void onPmt(const Pmt& pmt, std::uint16_t pmtPid) {}
        /// A PCR, on whichever PID carries it.
        virtual void onPcr(std::uint16_t pid, std::int64_t pcr) {}
        /// Packets of PIDs selected with DeliverPackets, in order.
        virtual void onPacket(const std::uint8_t* packet, const PacketHeader& header) {}
        /// Whole PES packets of PIDs selected with DeliverPes.
        virtual void onPes(const PesPacket& pes) {}
        /// Packets were lost on a selected PID.
        virtual void onContinuityError(std::uint16_t pid) {}
    };

    explicit TsDemuxer(Handler& handler);
    ~TsDemuxer();
    TsDemuxer(const TsDemuxer&) = delete;
    TsDemuxer& operator=(const TsDemuxer&) = delete;

    /// Demultiplexes `size` bytes; a packet cut at the end is kept for the next call. The bytes may be changed in
    /// place by the packet hook.
    void push(std::uint8_t* data, std::size_t size);

    /// At the end of the stream: demultiplexes the bytes kept back and hands out the PES packets still being gathered,
    /// which no next start ends.
    void flushPes();
    /// Hands out the PES packets being gathered that declare no length, which only a next start would end: at a
    /// change of codec or PID that start never comes on the old stream. May be called from a handler call.
    void flushOpenEndedPes();

    void setPidMode(std::uint16_t pid, PidMode mode);

    /// After a jump in the data: drops partial packets, PES packets and sections and the continuity state. The
    /// tables and PID selection stay.
    void reset();
    /// The next PAT is parsed and reported even when its version is unchanged.
    void forceNextPat();

    /// Bound on one PES packet; a larger one counts as an error and is dropped.
    void setMaxPesSize(std::size_t bytes);

    bool hasPat() const { return m_hasPat; }
    const Pat& pat() const { return m_pat; }
    /// The current PMT of every program seen, by program number.
    const QMap<std::uint16_t, Pmt>& pmts() const { return m_pmts; }
    const Counters& counters() const { return m_counters; }

private:
    struct PidState;
    struct PesAssembly;
    class TableSink;

    // Demultiplexes what it can of `buffer`; returns the bytes used. Without `atEnd` it keeps back what needs more
    // bytes to decide.
    std::size_t consume(std::uint8_t* buffer, std::size_t size, bool atEnd);
    std::size_t findSync(const std::uint8_t* buffer, std::size_t from, std::size_t size, bool atEnd, bool& undecided);
    std::size_t junkPosingAsPacket(const std::uint8_t* buffer, std::size_t at, std::size_t size);
    static bool isMalformedPacketInStep(const std::uint8_t* buffer, std::size_t at, std::size_t size);
    void processPacket(std::uint8_t* packet);
    bool checkContinuity(PidState& state, const PacketHeader& header, const std::uint8_t* packet);
    /// Whether `pes` is being gathered and declares no length, so that only the next start ends it.
    static bool endsAtNextStart(const PesAssembly& pes);
    /// Whether the adaptation field of `packet` ends in stuffing: the multiplexer filled the last packet of a PES.
    static bool endsWithStuffing(const std::uint8_t* packet, const PacketHeader& header);
    void processSection(std::uint16_t pid, const PacketHeader& header, const std::uint8_t* packet);
    void processPes(PidState& state, const PacketHeader& header, const std::uint8_t* packet);
    void deliverPes(PesAssembly& pes);
    void onTableSection(std::uint16_t pid, const std::uint8_t* section, std::size_t size);
    void followPat(const Pat& pat);
    PesAssembly& pesFor(PidState& state, std::uint16_t pid);

    Handler& m_handler;
    std::vector<PidState> m_pids;
    std::vector<std::unique_ptr<PesAssembly>> m_pes;
    QMap<std::uint16_t, SectionAssembler> m_sections; // PAT and PMT PIDs
    std::unique_ptr<TableSink> m_tableSink;

    std::vector<std::uint8_t> m_pending; // bytes kept until they make a packet or confirm sync
    bool m_inSync = false;

    bool m_hasPat = false;
    bool m_forcePat = false;
    Pat m_pat;
    std::uint32_t m_patCrc = 0;
    QMap<std::uint16_t, Pmt> m_pmts;
    QMap<std::uint16_t, std::uint32_t> m_pmtCrcs; // the CRC of each program's current PMT section
    QSet<std::uint16_t> m_pmtPids;                // PIDs followed for PMT sections
    std::size_t m_maxPesSize;
    Counters m_counters;
};

} // namespace Ts
} // namespace Kestrel
