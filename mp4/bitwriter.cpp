/*
 * Packs bit fields into a growing byte vector, one bit at a time; Write limits the width to 32 and
 * leaves the work to Write64.
 */
#include "mp4/bitwriter.h"

void AP4_BitWriter::Write(AP4_UI32 value, unsigned int bitCount) {
    Write64(value, bitCount > 32 ? 32 : bitCount);
}

void AP4_BitWriter::Write64(AP4_UI64 value, unsigned int bitCount) {
    if (bitCount > 64) {
        bitCount = 64;
    }
    for (unsigned int i = bitCount; i > 0; --i) {
        const unsigned bit = unsigned(value >> (i - 1)) & 1u;
        const unsigned offset = unsigned(m_bitCount % 8);
        // A new zeroed byte is opened here, so 5 written in 3 bits gives 0xA0.
        if (offset == 0) {
            m_data.push_back(0);
        }
        m_data.back() |= AP4_UI08(bit << (7 - offset));
        ++m_bitCount;
    }
}
