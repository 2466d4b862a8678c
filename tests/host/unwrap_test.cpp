/*
 * Checks that unwrapVideo and unwrapFlac strip the wrapping around a frame and move the set-up
 * bytes into extradata. Both change their buffers in place and report through a flag whether the
 * set-up bytes are new; unwrapVideo may also rewrite the codec id. Each test joins small byte runs
 * into an input, then compares what is left in data with the frame the decoder should get.
 */
#include "unwrap.h"

#include <gtest/gtest.h>

using namespace nexus;

namespace {

using Bytes = std::vector<uint8_t>;

// Takes the left side by value, so the shared constants stay unchanged while they are joined.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const Bytes kSequence = {0, 0, 1, 0x0F, 0xCA, 0xFE};
const Bytes kEntryPoint = {0, 0, 1, 0x0E, 0x42};
const Bytes kFrameStart = {0, 0, 1, 0x0D};
const Bytes kFrame = {0x11, 0x22, 0x33};

TEST(Unwrap, Vc1) {
    struct Row {
        const char* name;
        Bytes in;
        Bytes out;
        Bytes extradata;
        bool changed;
    };
    const Row rows[] = {
        {"plain frame", kFrameStart + kFrame, kFrameStart + kFrame, {}, false},
        {"armed: end of sequence, set-up units, frame",
         Bytes{0, 0, 1, 0x0A} + kSequence + kEntryPoint + kFrameStart + kFrame, kFrameStart + kFrame,
         kSequence + kEntryPoint, true},
        {"doubled frame start", kFrameStart + kFrameStart + kFrame, kFrameStart + kFrame, {}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        AVCodecID id = AV_CODEC_ID_VC1;
        Bytes data = row.in, extradata;
        // Starts as true, so a row that expects false passes only when the call writes the flag.
        bool changed = true;
        unwrapVideo(&id, data, extradata, &changed);
        EXPECT_EQ(data, row.out);
        EXPECT_EQ(extradata, row.extradata);
        EXPECT_EQ(changed, row.changed);
    }
    // The same set-up units again do not reopen the decoder.
    AVCodecID id = AV_CODEC_ID_VC1;
    Bytes data = kSequence + kEntryPoint + kFrameStart + kFrame, extradata = kSequence + kEntryPoint;
    bool changed = true;
    unwrapVideo(&id, data, extradata, &changed);
    EXPECT_FALSE(changed);
}

TEST(Unwrap, SorensonHeaderTellsFlv1FromH263) {
    AVCodecID id = AV_CODEC_ID_H263;
    // The size field reads 13, the 10 bytes of header plus the 3 of kFrame.
    Bytes data = Bytes{'B', 'C', 'M', 'V', 0, 0, 0, 13, 0, 0} + kFrame, extradata;
    bool changed = false;
    unwrapVideo(&id, data, extradata, &changed);
    EXPECT_EQ(id, AV_CODEC_ID_FLV1);
    EXPECT_EQ(data, kFrame);

    id = AV_CODEC_ID_H263;
    data = kFrame;
    unwrapVideo(&id, data, extradata, &changed);
    EXPECT_EQ(id, AV_CODEC_ID_H263);
    EXPECT_EQ(data, kFrame);
}

TEST(Unwrap, FlacWalksTheBlocksToTheLastOne) {
    const Bytes streamInfo(34, 0x5A);
    const Bytes padding = {0x01, 0, 0, 2, 0, 0};           // PADDING, not the last
    const Bytes info = Bytes{0x80, 0, 0, 34} + streamInfo; // STREAMINFO, the last
    Bytes data = Bytes{'f', 'L', 'a', 'C'} + padding + info + kFrame, extradata;
    bool changed = false;
    ASSERT_TRUE(unwrapFlac(data, extradata, &changed));
    EXPECT_EQ(data, kFrame);
    EXPECT_EQ(extradata, streamInfo);
    EXPECT_TRUE(changed);

    // The block claims 34 bytes but only 2 follow, so the call must refuse it.
    Bytes truncated = Bytes{'f', 'L', 'a', 'C', 0x80, 0, 0, 34, 1, 2};
    EXPECT_FALSE(unwrapFlac(truncated, extradata, &changed));
}

} // namespace
