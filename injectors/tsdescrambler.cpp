/*
 * Descrambles chunks of transport packets in place through SecureMedia, Verimatrix or both, and
 * judges whether that works. onPmt picks the CA PID and opens a wait for the stream key; process
 * then feeds control packets to Verimatrix until the key is ready or the wait runs out, and after
 * that passes it whole chunks. When watching is on, scrambled packets are counted before and
 * after, and undescrambled bases its verdict on the clocks kept from those counts.
 */
#include "injectors/tsdescrambler.h"

#include "cas/securemedia.h"
#include "cas/verimatrix.h"
#include "core/log.h"
#include "injectors/ts/tspacket.h"

#include <algorithm>

namespace Kestrel {

namespace {

bool isScrambled(const std::uint8_t* packet) {
    return (packet[3] & 0xC0) != 0;
}

std::uint16_t pidOf(const std::uint8_t* packet) {
    return std::uint16_t(((packet[1] & 0x1F) << 8) | packet[2]);
}

// The first CA PID of the descrambler's system in the program, program-level descriptors first.
std::uint16_t caPidOf(const Ts::Pmt& pmt, int systemId) {
    for (const Ts::CaDescriptor& ca : pmt.ca) {
        if (ca.systemId == systemId)
            return ca.pid;
    }
    for (const Ts::ElementaryStream& stream : pmt.streams) {
        for (const Ts::CaDescriptor& ca : stream.ca) {
            if (ca.systemId == systemId)
                return ca.pid;
        }
    }
    return Ts::kNoPid;
}

} // namespace

TsDescrambler::TsDescrambler(int keyWaitMs)
    : m_enabled(Verimatrix::instance()->enabled())
    , m_secureMedia(SecureMedia::instance()->enabled())
    , m_keyWaitMs(keyWaitMs < 0 ? kDefaultKeyWaitMs : keyWaitMs) {}

void TsDescrambler::onPmt(const Ts::Pmt& pmt) {
    if (!m_enabled)
        return;
    Verimatrix* descrambler = Verimatrix::instance();
    const std::uint16_t pid = caPidOf(pmt, descrambler->caSystemId());
    // A repeated PMT with the same CA PID must not restart the stream or the key wait. A PMT
    // without a matching descriptor leaves the current PID in force.
    if (pid == Ts::kNoPid || pid == m_caPid)
        return;
    KLOG(Info, Cas) << "new CA stream on pid" << pid;
    m_caPid = pid;
    descrambler->startNewStream();
    m_waiting = true;
    m_scrambledSeen = false;
    m_waitClock.start();
}

void TsDescrambler::process(std::uint8_t* data, std::size_t size) {
    if (size < Ts::kPacketSize || data[0] != Ts::TS_FRAME_SYNC_BYTE) {
        // Not packet-aligned here (PLC records, a cut block): only SecureMedia takes such chunks.
        if (m_secureMedia)
            SecureMedia::instance()->decrypt(data, int(size), -1);
        return;
    }
    const std::size_t packets = size / Ts::kPacketSize;
    const bool watching = m_watching;
    // This count must precede both decrypting steps: watch compares it with the count after them.
    const std::size_t scrambledBefore = watching ? watchedScrambled(data, packets) : 0;
    if (m_secureMedia)
        SecureMedia::instance()->decrypt(data, int(size), -1);
    if (m_enabled && m_caPid != Ts::kNoPid) {
        if (m_waiting)
            waitForKey(data, packets);
        // Not an else: waitForKey may just have ended the wait, and this same chunk is then
        // descrambled from its first packet.
        if (!m_waiting)
            descramble(data, packets);
    }
    if (watching)
        watch(scrambledBefore, data, packets);
}

std::size_t TsDescrambler::watchedScrambled(const std::uint8_t* data, std::size_t packets) const {
    std::size_t count = 0;
    for (std::size_t i = 0; i < packets; ++i) {
        const std::uint8_t* packet = data + i * Ts::kPacketSize;
        count += packet[0] == Ts::TS_FRAME_SYNC_BYTE && isScrambled(packet) && (!m_watched || m_watched(pidOf(packet)));
    }
    return count;
}

void TsDescrambler::watch(std::size_t scrambledBefore, const std::uint8_t* data, std::size_t packets) {
    if (scrambledBefore == 0)
        return;
    const std::size_t scrambledAfter = watchedScrambled(data, packets);
    // One packet fewer is enough: 5 scrambled before and 4 after counts as cleared and ends the
    // untouched run.
    if (scrambledAfter < scrambledBefore) {
        m_clearedSeen = true;
        m_untouchedRun = false;
        return;
    }
    // Outside a key wait, m_untouchedClock starts at the first untouched chunk only, while
    // m_runClock starts anew with each run.
    if (!m_untouchedSeen)
        m_untouchedClock.start();
    m_untouchedSeen = true;
    if (!m_untouchedRun)
        m_runClock.start();
    m_untouchedRun = true;
    if (m_waiting) {
        // the key may still come: the grace counts from the end of the wait
        m_untouchedClock.start();
        m_runClock.start();
    }
}

bool TsDescrambler::undescrambled() const {
    if (nothingDescrambled())
        return m_untouchedClock.hasExpired(kUndescrambledGraceMs);
    // A stop after earlier success is given the key wait on top of the grace; the qint64 cast
    // keeps the sum from overflowing an int.
    return descramblingStopped() && m_runClock.hasExpired(qint64(m_keyWaitMs) + kUndescrambledGraceMs);
}

void TsDescrambler::waitForKey(std::uint8_t* data, std::size_t packets) {
    Verimatrix* descrambler = Verimatrix::instance();
    for (std::size_t i = 0; i < packets && m_waiting; ++i) {
        std::uint8_t* packet = data + i * Ts::kPacketSize;
        if (packet[0] != Ts::TS_FRAME_SYNC_BYTE)
            continue;
        m_scrambledSeen = m_scrambledSeen || isScrambled(packet);
        // Until a scrambled packet has been seen, only packets on the CA PID are tried as control
        // packets; from then on any PID is.
        if (!m_scrambledSeen && pidOf(packet) != m_caPid)
            continue;
        if (descrambler->isControlPacket(packet)) {
            descrambler->decrypt(packet, int(Ts::kPacketSize));
            if (descrambler->isStreamKeyReady()) {
                KLOG(Info, Cas) << "stream key ready";
                m_waiting = false;
            }
        }
    }
    if (m_waiting && !m_scrambledSeen) {
        // A clear stream under a CA descriptor plays at once; the wait runs only against scrambled packets.
        m_waitClock.start();
    } else if (m_waiting && m_waitClock.hasExpired(m_keyWaitMs)) {
        KLOG(Warning, Cas) << "no stream key after" << m_keyWaitMs << "ms: descrambling without it";
        // process goes on to descramble this very chunk; onPmt opens another wait only when the CA
        // PID differs from the current one.
        m_waiting = false;
    }
}

void TsDescrambler::descramble(std::uint8_t* data, std::size_t packets) {
    Verimatrix* descrambler = Verimatrix::instance();
    // The last call takes the remainder: were the limit 100, 250 packets would go as 100, 100 and
    // 50.
    for (std::size_t at = 0; at < packets; at += kMaxPacketsPerCall) {
        const std::size_t count = std::min(kMaxPacketsPerCall, packets - at);
        descrambler->decrypt(data + at * Ts::kPacketSize, int(count * Ts::kPacketSize));
    }
}

void TsDescrambler::reset() {
    // Without a CA PID, process skips Verimatrix until onPmt finds one; even the PID used before
    // then counts as new and gets a fresh key wait.
    m_caPid = Ts::kNoPid;
    m_waiting = false;
    m_scrambledSeen = false;
}

} // namespace Kestrel
