#include "injectors/ts/tsdemuxer.h"

#include <algorithm>
#include <cstring>

namespace Kestrel {
namespace Ts {

namespace {
constexpr std::size_t kDefaultMaxPesSize = 4 * 1024 * 1024;
constexpr std::size_t kPesReserve = 64 * 1024;
constexpr std::size_t kPesLengthFieldEnd = 6;

/// The CRC that ends a whole section: what tells two tables of the same version apart.
std::uint32_t sectionCrc(const std::uint8_t* section, std::size_t size) {
    const std::uint8_t* crc = section + size - 4;
    return std::uint32_t(crc[0]) << 24 | std::uint32_t(crc[1]) << 16 | std::uint32_t(crc[2]) << 8 | crc[3];
}

/// What tells a packet sent twice from a new one with the same counter: its payload and whether it starts a unit.
/// A duplicate repeats every byte but the clock reference, which lies outside the payload. Every packet with a
/// payload is fingerprinted, so it is read eight bytes at a time in two independent chains: a byte at a time, one
/// chain, it cost more than all the rest of the demultiplexing.
std::uint64_t payloadFingerprint(const std::uint8_t* packet, const PacketHeader& header) {
    constexpr std::uint64_t kMultiplier = 0x9E3779B97F4A7C15ull;
    constexpr int kRotation = 29;
    const auto step = [](std::uint64_t hash, std::uint64_t word) {
        hash = (hash ^ word) * kMultiplier;
        return hash << kRotation | hash >> (64 - kRotation);
    };
    std::uint64_t chains[2] = {header.payloadUnitStart ? 0x243F6A8885A308D3ull : 0xCBF29CE484222325ull,
                               0x13198A2E03707344ull};
    std::size_t at = header.payloadOffset;
    for (unsigned chain = 0; at + sizeof(std::uint64_t) <= kPacketSize; at += sizeof(std::uint64_t), chain ^= 1) {
        std::uint64_t word;
        std::memcpy(&word, packet + at, sizeof word);
        chains[chain] = step(chains[chain], word);
    }
    std::uint64_t tail = kPacketSize - at; // the bytes left, and their count, so that no byte goes unseen
    for (; at < kPacketSize; ++at)
        tail = tail << 8 | packet[at];
    return step(step(chains[0], chains[1]), tail);
}
} // namespace

struct TsDemuxer::PidState {
    std::uint8_t mode = Ignore;
    bool isTable = false;
    bool gap = false;
    int lastContinuity = -1;
    std::uint64_t lastPayload = 0; ///< the fingerprint of the last packet with a payload
    std::int16_t pesIndex = -1;
};

struct TsDemuxer::PesAssembly {
    std::uint16_t pid = kNoPid;
    bool active = false;
    bool randomAccess = false;
    bool afterGap = false;
    std::uint64_t startPacket = 0;
    std::vector<std::uint8_t> bytes;
};

class TsDemuxer::TableSink : public SectionAssembler::Sink {
public:
    explicit TableSink(TsDemuxer& demuxer)
        : m_demuxer(demuxer) {}

    void onSection(const std::uint8_t* section, std::size_t size) override {
        m_demuxer.onTableSection(pid, section, size);
    }

    void onSectionError(bool crcMismatch) override {
        if (crcMismatch)
            ++m_demuxer.m_counters.crcErrors;
        else
            ++m_demuxer.m_counters.sectionErrors;
    }

    std::uint16_t pid = kPatPid;

private:
    TsDemuxer& m_demuxer;
};

TsDemuxer::TsDemuxer(Handler& handler)
    : m_handler(handler)
    , m_pids(kMaxPid + 1)
    , m_tableSink(new TableSink(*this))
    , m_maxPesSize(kDefaultMaxPesSize) {
    m_pids[kPatPid].isTable = true;
    m_sections.insert(kPatPid, SectionAssembler());
}

TsDemuxer::~TsDemuxer() = default;

void TsDemuxer::setMaxPesSize(std::size_t bytes) {
    m_maxPesSize = bytes;
}

void TsDemuxer::push(std::uint8_t* data, std::size_t size) {
    if (m_pending.empty()) {
        const std::size_t used = consume(data, size, false);
        if (used < size)
            m_pending.assign(data + used, data + size);
        return;
    }
    m_pending.insert(m_pending.end(), data, data + size);
    const std::size_t used = consume(m_pending.data(), m_pending.size(), false);
    m_pending.erase(m_pending.begin(), m_pending.begin() + std::ptrdiff_t(used));
}

std::size_t TsDemuxer::consume(std::uint8_t* buffer, std::size_t size, bool atEnd) {
    std::size_t at = 0;
    while (at < size) {
        if (m_inSync) {
            if (size - at < kPacketSize)
                return at;
            if (isPlausiblePacket(buffer + at)) {
                const std::size_t skip = junkPosingAsPacket(buffer, at, size);
                if (skip > 0) {
                    m_counters.junkBytes += skip;
                    ++m_counters.syncLosses;
                    at += skip;
                    continue;
                }
                processPacket(buffer + at);
                at += kPacketSize;
                continue;
            }
            if (!atEnd && size - at < kPacketSize + kMinBytesToJudgePacket)
                return at; // the next packet tells an impossible header from lost sync
            if (isMalformedPacketInStep(buffer, at, size)) {
                ++m_counters.malformedPackets;
                at += kPacketSize;
                continue;
            }
            m_inSync = false;
            ++m_counters.syncLosses;
        }
        bool undecided = false;
        const std::size_t found = findSync(buffer, at, size, atEnd, undecided);
        m_counters.junkBytes += found - at;
        at = found;
        if (undecided || at == size)
            return at; // wait for the bytes that confirm the candidate
        m_inSync = true;
    }
    return at;
}

bool TsDemuxer::isMalformedPacketInStep(const std::uint8_t* buffer, std::size_t at, std::size_t size) {
    // A sync byte in step with the packets before it and confirmed by the next one: the stream is whole, only this
    // packet's header is impossible (an adaptation field longer than the packet). It is dropped alone.
    return buffer[at] == TS_FRAME_SYNC_BYTE && size - at >= kPacketSize + kMinBytesToJudgePacket &&
           isPlausiblePacket(buffer + at + kPacketSize);
}

std::size_t TsDemuxer::junkPosingAsPacket(const std::uint8_t* buffer, std::size_t at, std::size_t size) {
    if (size - at <= kPacketSize || buffer[at + kPacketSize] == TS_FRAME_SYNC_BYTE)
        return 0;
    // The packet is not followed by the next one: either junk follows it, or it is junk that happens to begin with
    // a sync byte. It is junk only when a confirmed packet starts inside it.
    const std::size_t window = std::min(size, at + 2 * kPacketSize + kMinBytesToJudgePacket);
    bool undecided = false;
    const std::size_t found = findSync(buffer, at + 1, window, false, undecided);
    return !undecided && found < at + kPacketSize ? found - at : 0;
}

std::size_t TsDemuxer::findSync(const std::uint8_t* buffer, std::size_t from, std::size_t size, bool atEnd,
                                bool& undecided) {
    const SyncSearch search = findPacketStart(buffer + from, buffer + size, !atEnd);
    undecided = search.undecided;
    return std::size_t(search.found - buffer);
}

void TsDemuxer::processPacket(std::uint8_t* packet) {
    ++m_counters.packets;
    PacketHeader header;
    if (!parsePacketHeader(packet, header))
        return;
    const std::uint8_t scramblingBefore = header.scrambling;
    if (!m_handler.preprocessPacket(packet, header)) {
        ++m_counters.droppedByHook;
        return;
    }
    if ((packet[3] >> 6) != scramblingBefore && !parsePacketHeader(packet, header))
        return;
    if (header.transportError) {
        ++m_counters.transportErrors;
        return;
    }
    if (header.pcr >= 0)
        m_handler.onPcr(header.pid, header.pcr);
    if (header.pid == kNullPid)
        return;
    PidState& state = m_pids[header.pid];
    if (!state.isTable && state.mode == Ignore)
        return;
    if (!checkContinuity(state, header, packet))
        return;
    if (state.mode & DeliverPackets)
        m_handler.onPacket(packet, header);
    if (header.scrambling != 0) {
        ++m_counters.scrambledPackets;
        return;
    }
    if (state.isTable)
        processSection(header.pid, header, packet);
    if (state.mode & DeliverPes)
        processPes(state, header, packet);
}

bool TsDemuxer::checkContinuity(PidState& state, const PacketHeader& header, const std::uint8_t* packet) {
    if (!header.hasPayload)
        return true; // the counter only advances with a payload
    const int last = state.lastContinuity;
    const std::uint64_t lastPayload = state.lastPayload;
    state.lastContinuity = header.continuity;
    state.lastPayload = payloadFingerprint(packet, header);
    if (last < 0 || header.discontinuity || header.continuity == ((last + 1) & 0x0F))
        return true;
    // The same counter on another payload is a new packet after a jump (a spliced or restarted stream), not a copy.
    if (header.continuity == last && state.lastPayload == lastPayload) {
        ++m_counters.duplicatePackets;
        return false;
    }
    ++m_counters.continuityErrors;
    state.gap = true;
    // A jump onto a packet that starts a new PES (a restarted multiplexer, separately made segments) cuts nothing
    // off an open-ended PES: the next start is what ends it anyway, so it is handed out whole. One that declares its
    // length and is still short of it lost packets.
    if (state.pesIndex >= 0 && !(header.payloadUnitStart && endsAtNextStart(*m_pes[std::size_t(state.pesIndex)])))
        m_pes[std::size_t(state.pesIndex)]->active = false;
    if (state.isTable) {
        auto it = m_sections.find(header.pid);
        if (it != m_sections.end())
            it->reset();
    }
    m_handler.onContinuityError(header.pid);
    return true;
}

bool TsDemuxer::endsAtNextStart(const PesAssembly& pes) {
    return pes.active && pes.bytes.size() >= kPesLengthFieldEnd && pes.bytes[4] == 0 && pes.bytes[5] == 0;
}

void TsDemuxer::processSection(std::uint16_t pid, const PacketHeader& header, const std::uint8_t* packet) {
    auto it = m_sections.find(pid);
    if (it == m_sections.end() || !header.hasPayload)
        return;
    m_tableSink->pid = pid;
    it->push(packet + header.payloadOffset, header.payloadSize(), header.payloadUnitStart, *m_tableSink);
}

TsDemuxer::PesAssembly& TsDemuxer::pesFor(PidState& state, std::uint16_t pid) {
    if (state.pesIndex < 0) {
        auto assembly = std::make_unique<PesAssembly>();
        assembly->pid = pid;
        assembly->bytes.reserve(kPesReserve);
        m_pes.push_back(std::move(assembly));
        state.pesIndex = std::int16_t(m_pes.size() - 1);
    }
    return *m_pes[std::size_t(state.pesIndex)];
}

void TsDemuxer::processPes(PidState& state, const PacketHeader& header, const std::uint8_t* packet) {
    if (!header.hasPayload)
        return;
    PesAssembly& pes = pesFor(state, header.pid);
    if (header.payloadUnitStart) {
        if (pes.active)
            deliverPes(pes);
        pes.active = true;
        pes.bytes.clear();
        pes.randomAccess = header.randomAccess;
        pes.afterGap = state.gap;
        pes.startPacket = m_counters.packets;
        state.gap = false;
    }
    if (!pes.active)
        return; // waiting for the start of the next PES
    const std::uint8_t* payload = packet + header.payloadOffset;
    const std::size_t size = header.payloadSize();
    if (pes.bytes.size() + size > m_maxPesSize) {
        ++m_counters.pesErrors;
        pes.active = false;
        return;
    }
    pes.bytes.insert(pes.bytes.end(), payload, payload + size);
    if (pes.bytes.size() < kPesLengthFieldEnd)
        return;
    const std::uint8_t* b = pes.bytes.data();
    if (b[0] != 0 || b[1] != 0 || b[2] != 1) {
        ++m_counters.pesErrors;
        pes.active = false;
        return;
    }
    const std::size_t declared = std::size_t((b[4] << 8) | b[5]);
    if (declared != 0 && pes.bytes.size() >= kPesLengthFieldEnd + declared) {
        pes.bytes.resize(kPesLengthFieldEnd + declared); // the rest of the packet is stuffing
        deliverPes(pes);
    } else if (declared == 0 && endsWithStuffing(packet, header)) {
        // An open-ended PES (video) ends where the multiplexer stuffed its last packet: handed out now, a sparse
        // picture (a radio channel's still picture, seconds apart) reaches the decoder in its time rather than
        // with the start of the next one.
        deliverPes(pes);
    }
}

bool TsDemuxer::endsWithStuffing(const std::uint8_t* packet, const PacketHeader& header) {
    if (!header.hasAdaptation || !header.hasPayload || packet[4] < 2)
        return false;
    const std::uint8_t flags = packet[5];
    if (flags & 0x07) // private data or an extension may fill the field instead
        return false;
    std::size_t used = 1 + ((flags & 0x10) ? 6 : 0) + ((flags & 0x08) ? 6 : 0) + ((flags & 0x04) ? 1 : 0);
    return packet[4] > used && packet[5 + used] == 0xFF;
}

void TsDemuxer::deliverPes(PesAssembly& pes) {
    pes.active = false;
    PesPacket packet;
    packet.pid = pes.pid;
    packet.data = pes.bytes.data();
    packet.size = pes.bytes.size();
    packet.randomAccess = pes.randomAccess;
    packet.afterGap = pes.afterGap;
    packet.startPacket = pes.startPacket;
    if (!parsePesHeader(packet.data, packet.size, packet.header)) {
        ++m_counters.pesErrors;
        return;
    }
    m_handler.onPes(packet);
}

void TsDemuxer::flushPes() {
    for (auto& pes : m_pes) {
        if (pes->active && !pes->bytes.empty())
            deliverPes(*pes);
    }
}

void TsDemuxer::flushOpenEndedPes() {
    for (auto& pes : m_pes) {
        if (endsAtNextStart(*pes))
            deliverPes(*pes);
    }
}

void TsDemuxer::onTableSection(std::uint16_t pid, const std::uint8_t* section, std::size_t size) {
    if (!isCurrentSection(section, size))
        return;
    if (pid == kPatPid) {
        Pat pat;
        if (!parsePat(section, size, pat)) {
            ++m_counters.sectionErrors;
            return;
        }
        // A restarted encoder writes its new table at version 0 again: new content is a new table, whatever its
        // version says.
        const std::uint32_t crc = sectionCrc(section, size);
        const bool changed = !m_hasPat || pat.version != m_pat.version ||
                             pat.transportStreamId != m_pat.transportStreamId || crc != m_patCrc || m_forcePat;
        if (!changed)
            return;
        m_patCrc = crc;
        followPat(pat);
        m_handler.onPat(m_pat);
        return;
    }
    if (section[0] != TableId_Pmt)
        return;
    Pmt pmt;
    if (!parsePmt(section, size, pmt)) {
        ++m_counters.sectionErrors;
        return;
    }
    const bool listed = std::any_of(m_pat.programs.cbegin(), m_pat.programs.cend(), [&](const PatEntry& e) {
        return e.programNumber == pmt.programNumber && e.pmtPid == pid;
    });
    if (!listed)
        return;
    const std::uint32_t crc = sectionCrc(section, size);
    auto known = m_pmts.constFind(pmt.programNumber);
    if (known != m_pmts.constEnd() && known->version == pmt.version && m_pmtCrcs.value(pmt.programNumber) == crc)
        return;
    m_pmts.insert(pmt.programNumber, pmt);
    m_pmtCrcs.insert(pmt.programNumber, crc);
    m_handler.onPmt(pmt, pid);
}

void TsDemuxer::followPat(const Pat& pat) {
    const bool forced = m_forcePat;
    m_forcePat = false;
    const Pat old = m_pat;
    m_hasPat = true;
    m_pat = pat;
    const auto listed = [&pat](std::uint16_t number, std::uint16_t pmtPid) {
        return std::any_of(pat.programs.cbegin(), pat.programs.cend(),
                           [&](const PatEntry& e) { return e.programNumber == number && e.pmtPid == pmtPid; });
    };
    // A program whose PMT moved, or that left the table, is reported anew once its PMT comes; so is every program
    // after a forced PAT.
    for (const PatEntry& entry : old.programs) {
        if (forced || !listed(entry.programNumber, entry.pmtPid))
            m_pmts.remove(entry.programNumber);
    }
    for (auto it = m_pmtPids.begin(); it != m_pmtPids.end();) {
        const std::uint16_t pmtPid = *it;
        const bool kept = std::any_of(pat.programs.cbegin(), pat.programs.cend(),
                                      [pmtPid](const PatEntry& e) { return e.pmtPid == pmtPid; });
        if (kept) {
            ++it;
            continue;
        }
        m_pids[pmtPid].isTable = false;
        m_sections.remove(pmtPid);
        it = m_pmtPids.erase(it);
    }
    for (const PatEntry& entry : pat.programs) {
        if (entry.pmtPid > kMaxPid || entry.pmtPid == kPatPid || entry.pmtPid == kNullPid ||
            m_pmtPids.contains(entry.pmtPid))
            continue;
        m_pmtPids.insert(entry.pmtPid);
        m_pids[entry.pmtPid].isTable = true;
        m_sections.insert(entry.pmtPid, SectionAssembler());
    }
}

void TsDemuxer::setPidMode(std::uint16_t pid, PidMode mode) {
    if (pid > kMaxPid)
        return;
    PidState& state = m_pids[pid];
    state.mode = mode;
    if (!(mode & DeliverPes) && state.pesIndex >= 0)
        m_pes[std::size_t(state.pesIndex)]->active = false;
}

void TsDemuxer::reset() {
    m_pending.clear();
    m_inSync = false;
    for (PidState& state : m_pids) {
        state.lastContinuity = -1;
        state.gap = false;
    }
    for (auto& pes : m_pes)
        pes->active = false;
    for (auto& assembler : m_sections)
        assembler.reset();
}

void TsDemuxer::forceNextPat() {
    m_forcePat = true;
}

} // namespace Ts
} // namespace Kestrel
