// The systematic Cauchy Reed-Solomon code shared by the decoder and the test encoder.
#pragma once

#include <cstdint>

namespace fec {

constexpr unsigned kSourceSymbols = 128;
constexpr unsigned kRows = 256; // row ids 0-127 are the sources themselves, 128-255 repair symbols
constexpr unsigned kSymbolSize = 1316;
constexpr unsigned kRepairPayload = 4 + kSymbolSize;
constexpr unsigned kIgnoredRepairPayload = 272;

/// The kRows x kSourceSymbols coding matrix: identity on top, Cauchy rows below. Built once, thread-safe.
const unsigned char* codingMatrix();

inline std::uint16_t readBe16(const unsigned char* p) {
    return std::uint16_t((p[0] << 8) | p[1]);
}

} // namespace fec
