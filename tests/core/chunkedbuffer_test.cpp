#include "core/chunkedbuffer.h"

#include <gtest/gtest.h>

using Kestrel::ChunkedBuffer;

namespace {

ChunkedBuffer threeAndFive() {
    ChunkedBuffer buffer;
    buffer.append(QByteArray("abc"));
    buffer.append("defgh", 5);
    return buffer;
}

} // namespace

TEST(ChunkedBuffer, ConsumeAcrossAChunkThenCopyTheRest) {
    ChunkedBuffer buffer = threeAndFive();
    EXPECT_EQ(buffer.size(), 8);
    EXPECT_EQ(buffer.consume(4), 4);
    EXPECT_EQ(buffer.size(), 4);
    char out[10] = {};
    EXPECT_EQ(buffer.copyTo(out, 10), 4);
    EXPECT_EQ(QByteArray(out, 4), "efgh");
    // copyTo leaves everything as it was.
    EXPECT_EQ(buffer.size(), 4);
    EXPECT_EQ(buffer.copyTo(out, 2), 2);
    EXPECT_EQ(QByteArray(out, 2), "ef");
}

TEST(ChunkedBuffer, MoveToTakesBytesInOrderAndEmpties) {
    ChunkedBuffer buffer = threeAndFive();
    char out[8] = {};
    EXPECT_EQ(buffer.moveTo(out, 2), 2);
    EXPECT_EQ(buffer.moveTo(out + 2, 6), 6);
    EXPECT_EQ(QByteArray(out, 8), "abcdefgh");
    EXPECT_TRUE(buffer.isEmpty());
    buffer.append(QByteArray("xy"));
    EXPECT_EQ(buffer.moveTo(out, 10), 2);
    EXPECT_EQ(QByteArray(out, 2), "xy");
}

TEST(ChunkedBuffer, NonPositiveLengthsAndEmptyChunks) {
    ChunkedBuffer buffer;
    buffer.append(QByteArray());
    buffer.append(QByteArray("z"));
    char out[4];
    for (int length : {0, -3}) {
        EXPECT_EQ(buffer.copyTo(out, length), 0);
        EXPECT_EQ(buffer.consume(length), 0);
        EXPECT_EQ(buffer.moveTo(out, length), 0);
    }
    EXPECT_EQ(buffer.size(), 1);
    EXPECT_EQ(buffer.moveTo(out, 4), 1);
    EXPECT_EQ(out[0], 'z');
    EXPECT_EQ(buffer.consume(1), 0);
}

TEST(ChunkedBuffer, CopiesAreIndependent) {
    ChunkedBuffer original = threeAndFive();
    original.consume(1);
    ChunkedBuffer copy(original);
    ChunkedBuffer assigned;
    assigned = original;
    original.clear();
    char out[8];
    EXPECT_EQ(copy.moveTo(out, 8), 7);
    EXPECT_EQ(QByteArray(out, 7), "bcdefgh");
    EXPECT_EQ(assigned.size(), 7);
}
