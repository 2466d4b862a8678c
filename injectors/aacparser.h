#pragma once

#include <cstddef>
#include <cstdint>

namespace Kestrel {

/// What an ADTS header says of an AAC stream.
struct AacConfig {
    int objectType = 0; ///< MPEG-4 audio object type: 1 main, 2 LC, 3 SSR, 4 LTP; 0 unknown
    int sampleRate = 0; ///< Hz, 0 unknown
    int channels = 0;   ///< 0 unknown or given in the stream itself

    bool isValid() const { return objectType != 0 && sampleRate != 0; }
    bool operator==(const AacConfig& other) const {
        return objectType == other.objectType && sampleRate == other.sampleRate && channels == other.channels;
    }
    bool operator!=(const AacConfig& other) const { return !(*this == other); }
};

/// Follows the ADTS headers of an AAC stream and tells when its configuration changes. Not thread-safe.
class AacParser {
public:
    static constexpr std::size_t kAdtsHeaderSize = 7;

    /// Reads the ADTS header at `data`; false when there is none. `frameLength` (if given) gets the frame's size.
    static bool parseAdtsHeader(const std::uint8_t* data, std::size_t size, AacConfig& config,
                                std::size_t* frameLength = nullptr);

    /// Looks at the frames of one PES payload; true when the configuration differs from the one seen before (the
    /// first valid header counts as a change).
    bool update(const std::uint8_t* payload, std::size_t size);
    AacConfig config() const { return m_config; }
    /// Forgets the configuration, as after a jump in the stream.
    void reset() { m_config = AacConfig(); }

private:
    AacConfig m_config;
};

} // namespace Kestrel
