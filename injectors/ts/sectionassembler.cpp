/*
 * Gathers the payloads of one PID into whole sections and hands them to the sink. push finds where
 * sections begin, gather fills m_section up to the length its header gives, and finish checks and
 * delivers it. m_collecting carries an open section from one packet to the next, so packets must
 * come in order.
 */
#include "injectors/ts/sectionassembler.h"

#include "core/crc32.h"

#include <algorithm>

namespace Kestrel {
namespace Ts {

namespace {
constexpr std::size_t kSectionHeaderSize = 3;
constexpr std::size_t kMaxSectionSize = 4096;
constexpr std::uint8_t kStuffingTableId = 0xFF;
constexpr std::size_t kCrcSize = 4;
} // namespace

void SectionAssembler::reset() {
    m_section.clear();
    m_expected = 0;
    m_collecting = false;
}

void SectionAssembler::push(const std::uint8_t* payload, std::size_t size, bool unitStart, Sink& sink) {
    if (size == 0)
        return;
    std::size_t at = 0;
    if (unitStart) {
        // The pointer counts the bytes that still belong to the previous section.
        const std::size_t pointer = payload[0];
        at = 1;
        if (at + pointer > size) {
            reset();
            sink.onSectionError(false);
            return;
        }
        if (m_collecting) {
            gather(payload + at, pointer, sink);
            if (m_collecting) { // the previous section did not end where the pointer says
                reset();
                sink.onSectionError(false);
            }
        }
        at += pointer;
        // New sections follow back to back until stuffing or the end of the payload.
        while (at < size && payload[at] != kStuffingTableId) {
            // Set before gather, which clears it through reset when the section ends; still set
            // afterwards, it means the section is open.
            m_collecting = true;
            at += gather(payload + at, size - at, sink);
            if (m_collecting)
                break; // continues in the next packet
        }
        return;
    }
    if (m_collecting)
        gather(payload, size, sink);
}

std::size_t SectionAssembler::gather(const std::uint8_t* data, std::size_t size, Sink& sink) {
    std::size_t taken = 0;
    if (m_expected == 0) {
        // The header itself may be split between packets: with 2 bytes held, 1 more is taken.
        const std::size_t need = kSectionHeaderSize - m_section.size();
        const std::size_t n = std::min(need, size);
        m_section.insert(m_section.end(), data, data + n);
        taken += n;
        if (m_section.size() < kSectionHeaderSize)
            return taken;
        // The 12-bit length counts what follows the header: B0 0D gives 3 + 13 = 16.
        m_expected = kSectionHeaderSize + (((m_section[1] & 0x0F) << 8) | m_section[2]);
        if (m_expected > kMaxSectionSize) {
            reset();
            sink.onSectionError(false);
            // Without a usable length the next start is unknown, so the rest counts as taken.
            return size;
        }
    }
    const std::size_t n = std::min(m_expected - m_section.size(), size - taken);
    m_section.insert(m_section.end(), data + taken, data + taken + n);
    taken += n;
    if (m_section.size() == m_expected)
        finish(sink);
    return taken;
}

void SectionAssembler::finish(Sink& sink) {
    const bool syntax = m_section[1] & 0x80;
    bool good = true;
    // The CRC run over a section and its own CRC field comes to 0 when they agree.
    if (syntax)
        good = m_section.size() >= kSectionHeaderSize + 5 + kCrcSize &&
               crc32Mpeg2(m_section.data(), m_section.size()) == 0;
    if (good)
        sink.onSection(m_section.data(), m_section.size());
    else
        sink.onSectionError(true);
    // Must follow the sink's call, which reads m_section.
    reset();
}

} // namespace Ts
} // namespace Kestrel
