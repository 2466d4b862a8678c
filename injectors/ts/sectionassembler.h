#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Kestrel {
namespace Ts {

/// Rebuilds PSI sections from the payloads of one PID's packets: pointer fields, sections spanning packets, several
/// sections in one packet and stuffing. Sections with the syntax indicator set are checked against their CRC.
///
/// Not thread-safe; one per PID.
class SectionAssembler {
public:
    /// Receives finished sections, valid only during the call.
    class Sink {
    public:
        virtual ~Sink() = default;
        virtual void onSection(const std::uint8_t* section, std::size_t size) = 0;
        virtual void onSectionError(bool crcMismatch) = 0;
    };

    /// Feeds the payload of one packet.
    void push(const std::uint8_t* payload, std::size_t size, bool unitStart, Sink& sink);

    /// Forgets a partly gathered section, e.g. after a continuity error.
    void reset();

private:
    // Appends bytes to the section in progress and hands it on once complete; returns the bytes taken.
    std::size_t gather(const std::uint8_t* data, std::size_t size, Sink& sink);
    void finish(Sink& sink);

    std::vector<std::uint8_t> m_section;
    std::size_t m_expected = 0; // whole section length once the header is in, 0 before
    bool m_collecting = false;
};

} // namespace Ts
} // namespace Kestrel
