/*
 * Decodes the fields of an ADTS header and walks a payload frame by frame, using each header's
 * length to find the next one. The walk ends at the first position without a valid header, and the
 * last configuration read is kept for comparison in the next call.
 */
#include "injectors/aacparser.h"

namespace Kestrel {

namespace {

constexpr int kSampleRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                22050, 16000, 12000, 11025, 8000,  7350};

} // namespace

bool AacParser::parseAdtsHeader(const std::uint8_t* p, std::size_t size, AacConfig& config, std::size_t* frameLength) {
    if (size < kAdtsHeaderSize || p[0] != 0xFF || (p[1] & 0xF6) != 0xF0) // sync word, layer 0
        return false;
    const int rateIndex = (p[2] >> 2) & 0x0F;
    if (rateIndex >= int(sizeof(kSampleRates) / sizeof(kSampleRates[0])))
        return false;
    // Thirteen bits spread over three bytes: 0x00, 0x2E, 0x60 give 368 + 3 = 371.
    const std::size_t length = std::size_t(p[3] & 0x03) << 11 | std::size_t(p[4]) << 3 | p[5] >> 5;
    // update() advances by this length, so a zero would hold it on one header for ever.
    if (length < kAdtsHeaderSize)
        return false;
    config.objectType = (p[2] >> 6) + 1;
    config.sampleRate = kSampleRates[rateIndex];
    config.channels = (p[2] & 0x01) << 2 | p[3] >> 6;
    if (frameLength)
        *frameLength = length;
    return true;
}

bool AacParser::update(const std::uint8_t* payload, std::size_t size) {
    bool changed = false;
    std::size_t at = 0;
    while (at < size) {
        AacConfig config;
        std::size_t length = 0;
        if (!parseAdtsHeader(payload + at, size - at, config, &length))
            break;
        if (config != m_config) {
            m_config = config;
            changed = true;
        }
        at += length;
    }
    return changed;
}

} // namespace Kestrel
