/*
 * Pins down the MP4 helpers for time scaling, memory streams and bit packing with values worked
 * out by hand, edge cases beside plain ones. Streams are reference counted, so a test that makes
 * one gives it up with Release() and does not delete it.
 */
#include "mp4/ap4types.h"
#include "mp4/bitwriter.h"
#include "mp4/bytestream.h"
#include "mp4/databuffer.h"

#include <gtest/gtest.h>

TEST(Mp4Basics, ConvertTimeRoundsAndSurvivesLargeProducts) {
    struct Row {
        const char* name;
        AP4_UI64 value;
        AP4_UI32 from;
        AP4_UI32 to;
        AP4_UI64 expected;
    } rows[] = {
        {"same scale", 1234, 1000, 1000, 1234},
        {"to 90 kHz", 1, 1000, 90000, 90},
        {"nearest, not cut", 2, 3, 1, 1},
        {"half rounds up", 1, 2, 1, 1},
        {"zero timescale", 42, 0, 90000, 0},
        // An epoch time in 10 MHz ticks times 90000 passes 2^64.
        {"epoch time", 17000000000000000ull, 10000000, 90000, 153000000000000ull},
    };
    // The result is value * to / from, rounded to the nearest whole: 2 * 1 / 3 gives 1, not 0. A
    // zero source scale yields 0 instead of a division by zero.
    for (const Row& row : rows) {
        EXPECT_EQ(AP4_ConvertTime(row.value, row.from, row.to), row.expected) << row.name;
    }
}

TEST(Mp4Basics, WrappedMemoryNeverGrowsAndAShortWriteFails) {
    AP4_Byte memory[8] = {};
    AP4_DataBuffer wrapper;
    wrapper.SetBuffer(memory, sizeof memory);
    AP4_MemoryByteStream* stream = new AP4_MemoryByteStream(wrapper);

    EXPECT_EQ(stream->WriteUI32(0x01020304), AP4_SUCCESS);
    const AP4_UI08 tail[6] = {5, 6, 7, 8, 9, 10};
    // Four bytes are free, so 5 to 8 are stored before the write fails, which is why memory[7]
    // holds 8 below.
    EXPECT_NE(stream->Write(tail, sizeof tail), AP4_SUCCESS) << "two bytes past the caller's memory";
    EXPECT_EQ(stream->GetSize(), 8u);
    EXPECT_EQ(memory[7], 8);
    EXPECT_EQ(wrapper.GetBufferSize(), 8u);
    EXPECT_EQ(wrapper.AppendData(tail, 1), AP4_ERROR_NOT_ENOUGH_SPACE);
    stream->Release();
}

TEST(Mp4Basics, ReadsAreExactAndEndWithEos) {
    const AP4_UI08 bytes[] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE};
    AP4_MemoryByteStream* stream = new AP4_MemoryByteStream(bytes, sizeof bytes);
    AP4_UI32 u24 = 0;
    AP4_UI32 u32 = 0;
    ASSERT_EQ(stream->ReadUI24(u24), AP4_SUCCESS);
    EXPECT_EQ(u24, 0x123456u);
    // Reads of three and four bytes use up all seven, so the one-byte read after them meets the
    // end.
    EXPECT_EQ(stream->ReadUI32(u32), AP4_SUCCESS);
    EXPECT_EQ(u32, 0x789ABCDEu);
    AP4_UI08 more = 0;
    EXPECT_EQ(stream->ReadUI08(more), AP4_ERROR_EOS);

    EXPECT_EQ(stream->Seek(2), AP4_SUCCESS);
    AP4_UI64 u64 = 0;
    EXPECT_EQ(stream->ReadUI64(u64), AP4_ERROR_EOS) << "five bytes left";
    EXPECT_EQ(stream->Seek(8), AP4_ERROR_OUT_OF_RANGE);
    EXPECT_EQ(stream->SeekBackward(), AP4_ERROR_NOT_SUPPORTED);

    // A second reference keeps the stream alive past the first release.
    stream->AddReference();
    stream->Release();
    AP4_Position position = 0;
    EXPECT_EQ(stream->Tell(position), AP4_SUCCESS);
    stream->Release();
}

TEST(Mp4Basics, BitWriterKeepsTheLowBitsOfAWideValue) {
    AP4_BitWriter bits;
    bits.Write(0x7, 2);  // 11
    bits.Write(0, 1);    // 0
    bits.Write(0x1F, 5); // 11111
    // The writes above fill byte 0 with 11011111, which is 0xDF. These 33 ones fill bytes 1 to 4
    // and the top bit of byte 5, whose other bits stay zero: 0x80.
    bits.Write64(0x1FFFFFFFFull, 33);
    EXPECT_EQ(bits.GetBitCount(), 41u);
    ASSERT_EQ(bits.GetByteCount(), 6u);
    EXPECT_EQ(bits.GetData()[0], 0xDF);
    EXPECT_EQ(bits.GetData()[1], 0xFF);
    EXPECT_EQ(bits.GetData()[5], 0x80);
}
