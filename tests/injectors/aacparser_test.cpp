/*
 * Tests the reading of ADTS frame headers and the detection of a changed configuration. The helper
 * packs object type, rate index, channels and frame length into seven header bytes;
 * parseAdtsHeader must read them back or reject them, and update must report true only when the
 * configuration differs from the one it last saw.
 */
#include "injectors/aacparser.h"

#include <gtest/gtest.h>

#include <vector>

using namespace Kestrel;

namespace {

/// An ADTS header of a frame of `length` bytes.
std::vector<std::uint8_t> adts(int objectType, int rateIndex, int channels, int length) {
    // The length is spread over three bytes: 100 gives 0 for its top two bits, 12 for the middle
    // eight and 4 for the low three, so byte 4 is 12 and byte 5 is 0x9F.
    return {0xFF,
            0xF1,
            std::uint8_t((objectType - 1) << 6 | rateIndex << 2 | channels >> 2),
            std::uint8_t((channels & 3) << 6 | (length >> 11 & 3)),
            std::uint8_t(length >> 3),
            std::uint8_t((length & 7) << 5 | 0x1F),
            0xFC};
}

} // namespace

TEST(AacParser, ReadsAdtsHeaders) {
    struct Row {
        const char* name;
        std::vector<std::uint8_t> bytes;
        bool valid;
        AacConfig config;
    } rows[] = {
        {"LC 48 kHz stereo", adts(2, 3, 2, 100), true, {2, 48000, 2}},
        {"HE 24 kHz core, 5.1", adts(2, 6, 6, 400), true, {2, 24000, 6}},
        {"no sync word", {0xFF, 0x01, 0, 0, 0, 0, 0}, false, {}},
        {"reserved sample rate", adts(2, 13, 2, 100), false, {}},
        {"frame shorter than its header", adts(2, 3, 2, 3), false, {}},
        {"cut short", {0xFF, 0xF1, 0x50}, false, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        AacConfig config;
        std::size_t length = 0;
        EXPECT_EQ(AacParser::parseAdtsHeader(row.bytes.data(), row.bytes.size(), config, &length), row.valid);
        if (row.valid) {
            EXPECT_TRUE(config == row.config);
        }
    }
}

TEST(AacParser, TellsWhenTheConfigurationChanges) {
    std::vector<std::uint8_t> stream;
    for (int i = 0; i < 3; ++i) {
        std::vector<std::uint8_t> frame = adts(2, 4, 2, 20);
        // Pads the frame to the 20 bytes its header announces, so the next header starts where the
        // length says.
        frame.resize(20, 0);
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    AacParser parser;
    EXPECT_TRUE(parser.update(stream.data(), stream.size()));  // the first configuration
    EXPECT_FALSE(parser.update(stream.data(), stream.size())); // the same again
    std::vector<std::uint8_t> mono = adts(2, 4, 1, 20);
    mono.resize(20, 0);
    EXPECT_TRUE(parser.update(mono.data(), mono.size()));
    EXPECT_EQ(parser.config().channels, 1);
    parser.reset();
    EXPECT_TRUE(parser.update(mono.data(), mono.size()));
}
