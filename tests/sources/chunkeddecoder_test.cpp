/*
 * Feeds chunked HTTP bodies to ChunkedDecoder in pieces of several sizes, since its state must
 * survive a cut at any byte. A fresh decoder serves each body.
 */
#include "sources/chunkeddecoder.h"

#include <QByteArray>
#include <gtest/gtest.h>

using namespace Kestrel;

namespace {

// Decodes `framed` fed in pieces of `piece` bytes.
QByteArray decode(const QByteArray& framed, int piece, ChunkedDecoder* decoder) {
    QByteArray out;
    for (int at = 0; at < framed.size(); at += piece) {
        QByteArray part = framed.mid(at, piece);
        // The decoder packs the payload at the start of `part` and returns its length, which may
        // be 0 when a piece holds only framing.
        const auto n = decoder->decodeInPlace(reinterpret_cast<unsigned char*>(part.data()), part.size());
        out.append(part.constData(), int(n));
    }
    return out;
}

} // namespace

TEST(ChunkedDecoder, AnySplitGivesThePayload) {
    // Covers a chunk extension, a hexadecimal size (1A is 26 letters), a trailer, and bytes after
    // the end that must not be output.
    const QByteArray framed = "5;name=v\r\nhello\r\n1A\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\nX-Trailer: 1\r\n\r\nextra";
    for (int piece : {1, 2, 3, 7, 1000}) {
        ChunkedDecoder decoder;
        EXPECT_EQ(decode(framed, piece, &decoder), "helloabcdefghijklmnopqrstuvwxyz") << piece;
        EXPECT_TRUE(decoder.isFinished());
    }
}

TEST(ChunkedDecoder, MalformedFramingFails) {
    // In turn: a size that isn't hexadecimal, data without its closing CRLF, an empty size, and a
    // size of sixteen digits.
    for (const char* framed : {"x\r\n", "5\r\nhelloX\r\n", "\r\n", "1234567890123456\r\n"}) {
        ChunkedDecoder decoder;
        decode(framed, 1, &decoder);
        EXPECT_TRUE(decoder.hasFailed()) << framed;
    }
    // Input that stops inside a chunk is neither finished nor failed.
    ChunkedDecoder unfinished;
    EXPECT_EQ(decode("3\r\nab", 2, &unfinished), "ab");
    EXPECT_FALSE(unfinished.isFinished());
    EXPECT_FALSE(unfinished.hasFailed());
}
