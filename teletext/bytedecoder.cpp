/*
 * Turns protected packet bytes into plain values by three stateless decodings: parity characters
 * are bit-reversed and checked, Hamming 8/4 bytes are looked up, Hamming 24/18 triplets are
 * unpacked.
 */
#include "teletext/bytedecoder.h"

namespace {

constexpr unsigned char kReversedNibble[16] = {0x0, 0x8, 0x4, 0xC, 0x2, 0xA, 0x6, 0xE,
                                               0x1, 0x9, 0x5, 0xD, 0x3, 0xB, 0x7, 0xF};

unsigned char reverse(unsigned char b) {
    return static_cast<unsigned char>((kReversedNibble[b & 0x0F] << 4) | kReversedNibble[b >> 4]);
}

// The Hamming 8/4 code words of the values 0-15, in the order the bytes arrive.
constexpr unsigned char kHamming84[16] = {0xA8, 0x40, 0x92, 0x7A, 0x26, 0xCE, 0x1C, 0xF4,
                                          0x0B, 0xE3, 0x31, 0xD9, 0x85, 0x6D, 0xBF, 0x57};

} // namespace

int ByteDecoder::decodeOddParity(unsigned char byte) {
    // Example: 0x83 reverses to 0xC1, which has three bits set and so passes, and gives 0x41.
    const unsigned char b = reverse(byte);
    if (__builtin_popcount(b) % 2 == 0)
        return -1;
    return b & 0x7F;
}

int ByteDecoder::decodeHamming84(const unsigned char* byte) {
    for (int value = 0; value < 16; ++value) {
        if (kHamming84[value] == *byte)
            return value;
    }
    return -1;
}

int ByteDecoder::decodeHamming2418(unsigned char* triplet) {
    const unsigned r0 = reverse(triplet[0]), r1 = reverse(triplet[1]), r2 = reverse(triplet[2]);
    // The bits left out are the check bits; 1 + 3 + 7 + 7 data bits are joined, lowest first.
    return int(((r0 >> 2) & 0x01) | (((r0 >> 4) & 0x07) << 1) | ((r1 & 0x7F) << 4) | ((r2 & 0x7F) << 11));
}
