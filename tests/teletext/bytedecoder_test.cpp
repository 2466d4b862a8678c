/*
 * Round-trips every 7-bit character and every 4-bit value through the builder's encoders and the
 * decoder under test, then feeds bytes with wrong parity or one flipped bit, which must give -1.
 */
#include "teletext/bytedecoder.h"
#include "teletextbuilder.h"

#include <gtest/gtest.h>

TEST(TeletextBytes, ParityAndHamming) {
    ByteDecoder d;
    EXPECT_EQ(d.decodeOddParity(0x04), 0x20) << "the header's filler is a space";
    EXPECT_EQ(d.decodeOddParity(0x00), -1);
    EXPECT_EQ(d.decodeOddParity(0xFF), -1);
    EXPECT_EQ(d.decodeOddParity(0x80), 1);
    for (int c = 0; c < 128; ++c)
        EXPECT_EQ(d.decodeOddParity(TeletextBuilder::oddParity(static_cast<unsigned char>(c))), c);
    for (int v = 0; v < 16; ++v) {
        const unsigned char b = TeletextBuilder::hamming84(v);
        EXPECT_EQ(d.decodeHamming84(&b), v);
        for (int bit = 0; bit < 8; ++bit) {
            const unsigned char flipped = static_cast<unsigned char>(b ^ (1 << bit));
            EXPECT_EQ(d.decodeHamming84(&flipped), -1) << "nothing is corrected";
        }
    }
    unsigned char zeros[3] = {0, 0, 0}, ones[3] = {0xFF, 0xFF, 0xFF};
    // Neither triplet has valid protection bits, yet both must decode: the 18 data bits are taken
    // as they stand.
    EXPECT_EQ(d.decodeHamming2418(zeros), 0);
    EXPECT_EQ(d.decodeHamming2418(ones), 0x3FFFF);
}
