/*
 * Checks the decryption of AES-128 HLS segments: how the IV is formed, how data passes through the
 * decryptor, and which keys are refused. Keys come over HTTP from a scripted server on loopback,
 * so the tests that need it are skipped outside a private network. A segment starts with aesInit,
 * which gets the key; cipher text is then written into the space from getBuffer and committed with
 * advanceBuffer, setFinal marks its end, and getData is read until isFinished.
 */
#include "hls/aesdecrypt.h"

#include "hlsplaylist_fixtures.h"
#include "support/privatenetwork.h"

#include <QElapsedTimer>
#include <gtest/gtest.h>

#include <thread>

using namespace Kestrel;
using namespace Kestrel::TestSupport;

namespace {

const QByteArray kKey = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f");

// A repeatable pattern in which the i / 251 term keeps the bytes from repeating every 256: byte 0
// is 0, byte 256 is 1792 + 1, which is 1 in eight bits. Misplaced or swapped blocks therefore show
// in a comparison.
QByteArray plainText(int n) {
    QByteArray text(n, '\0');
    for (int i = 0; i < n; ++i)
        text[i] = char(i * 7 + i / 251);
    return text;
}

// Feeds `cipher` in pieces of `in` bytes and reads with room for `out` bytes until the segment ends.
QByteArray run(AESDecrypt& aes, const QByteArray& cipher, int in, int out) {
    QByteArray plain;
    int fed = 0;
    QByteArray room(out, '\0');
    // The bound turns a decryptor that never finishes into a failed comparison instead of a hang.
    // The slowest case here, 70001 bytes read one at a time, needs far fewer passes.
    for (int guard = 0; guard < 1000000 && !aes.isFinished(); ++guard) {
        unsigned char* space = nullptr;
        int free = 0;
        aes.getBuffer(&space, &free);
        // The smallest of the free space, the piece size and what is left. It may be 0 while the
        // buffer is full; the pass then only reads, which makes room for the next.
        const int n = qMin(qMin(free, in), int(cipher.size()) - fed);
        if (n > 0) {
            memcpy(space, cipher.constData() + fed, size_t(n));
            aes.advanceBuffer(n);
            fed += n;
        }
        // Reached on every pass once all is fed, so setFinal has to bear being called repeatedly.
        if (fed == cipher.size())
            aes.setFinal();
        const int got = aes.getData(reinterpret_cast<unsigned char*>(room.data()), out);
        // The same room is reused on each pass, so only the bytes just written are taken.
        plain += room.left(got);
    }
    return plain;
}

// A key server on loopback answering every request with `body`; `stall` holds the reply back.
ScriptedServer::Handler keyServer(QByteArray body, std::atomic<bool>* stall = nullptr) {
    return [body, stall](ScriptedServer::Connection& c, const QByteArray&, int) {
        if (stall) {
            // Promises 16 bytes and sends none, so the client is left waiting for the body until
            // it closes the connection or 20 s pass.
            c.send("HTTP/1.1 200 OK\r\nContent-Length: 16\r\n\r\n");
            c.waitForPeerClose(20000);
            return;
        }
        c.send("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
    };
}

} // namespace

TEST(AESDecryptIv, FromTextAndSequence) {
    EXPECT_EQ(AESDecrypt::ivFromText("0X000102030405060708090a0b0c0d0e0f"), kKey);
    // Text shorter than 16 bytes is filled with zeros on the right, and a pair that is not
    // hexadecimal, as in the next case, counts as one zero byte.
    EXPECT_EQ(AESDecrypt::ivFromText("0x12"), QByteArray::fromHex("12000000000000000000000000000000"));
    EXPECT_EQ(AESDecrypt::ivFromText("0xzz01"), QByteArray::fromHex("00010000000000000000000000000000"));
    EXPECT_EQ(AESDecrypt::ivFromText(""), QByteArray(16, '\0'));
    // A sequence number sits at the other end, as a big-endian number: 26 is 0x1a in the last
    // byte.
    EXPECT_EQ(AESDecrypt::ivFromText(AESDecrypt::ivTextForSequence(26)),
              QByteArray::fromHex("0000000000000000000000000000001a"));
    // Sequence numbers beyond 32 bits keep all their bits.
    EXPECT_EQ(AESDecrypt::ivFromText(AESDecrypt::ivTextForSequence(0x123456789aLL)),
              QByteArray::fromHex("0000000000000000000000123456789a"));
}

TEST(AESDecryptData, DecryptsWhateverThePieceAndRoomSizes) {
    if (!inPrivateNetwork())
        GTEST_SKIP() << "no private network";
    // Keeps a proxy set in the environment from being used for the loopback server.
    setenv("no_proxy", "*", 1);
    ScriptedServer server(keyServer(kKey));
    const QUrl keyUrl(QString::fromLatin1(server.url("/key.bin")));
    const QByteArray iv = AESDecrypt::ivFromText("0x0f0e0d0c0b0a09080706050403020100");
    AESDecrypt aes(nullptr);
    // The lengths lie on and off the 16-byte block boundary. Padding always adds at least one
    // byte, so 15 bytes encrypt to 16, but 16 encrypt to 32.
    for (int length : {0, 15, 16, 4096, 70001}) {
        const QByteArray plain = plainText(length);
        const QByteArray cipher = aesEncrypt(plain, kKey, iv);
        // Pieces and rooms smaller than a block, such as 5 and 1, make the decryptor carry partial
        // blocks from call to call; 17 shifts the block boundary with each piece.
        for (auto [in, out] : {std::pair{1 << 20, 1 << 20}, {1000, 7}, {17, 40000}, {65536, 16}, {5, 1}}) {
            SCOPED_TRACE(QString("%1 bytes, in %2, out %3").arg(length).arg(in).arg(out).toStdString());
            // One decryptor serves all 25 combinations, so the key has to outlive reset for the
            // request count below to hold.
            aes.reset();
            ASSERT_TRUE(aes.aesInit(keyUrl, QString("0x0f0e0d0c0b0a09080706050403020100")));
            EXPECT_EQ(run(aes, cipher, in, out), plain);
        }
    }
    EXPECT_EQ(server.requests().size(), 1); // one key URL, one request
}

TEST(AESDecryptData, HoldsOneBlockOfRoomBack) {
    if (!inPrivateNetwork())
        GTEST_SKIP() << "no private network";
    setenv("no_proxy", "*", 1);
    ScriptedServer server(keyServer(kKey));
    AESDecrypt aes(nullptr);
    // The qint64 picks the overload that derives the IV from a sequence number; the cipher text
    // below is made with the same number.
    ASSERT_TRUE(aes.aesInit(QUrl(QString::fromLatin1(server.url("/k"))), qint64(1)));
    const QByteArray cipher =
        aesEncrypt(plainText(40000 - 1), kKey, AESDecrypt::ivFromText(AESDecrypt::ivTextForSequence(1)));
    ASSERT_EQ(cipher.size(), 40000);
    unsigned char* space;
    int free;
    aes.getBuffer(&space, &free);
    memcpy(space, cipher.constData(), cipher.size());
    aes.advanceBuffer(cipher.size());
    QByteArray out(65536, '\0');
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    // Of 40008 bytes of room, 16 are held back, and the remaining 39992 round down to 2499 whole
    // blocks, or 39984 bytes. Together with the rest read below, 39968 + 31 gives the 39999 bytes
    // of plain text.
    EXPECT_EQ(aes.getData(o, 40008), 39984 - 16); // 39984 decrypted; the cipher keeps its last block back
    aes.setFinal();
    int rest = 0;
    for (int guard = 0; guard < 10 && !aes.isFinished(); ++guard)
        rest += aes.getData(o, 65536);
    EXPECT_EQ(rest, 16 + 15); // the kept block, then the final one without its padding byte
    EXPECT_TRUE(aes.isFinished());
}

TEST(AESDecryptData, AWrongKeyEndsTheSegment) {
    if (!inPrivateNetwork())
        GTEST_SKIP() << "no private network";
    setenv("no_proxy", "*", 1);
    // The key has the right length, so aesInit accepts it and the mismatch only shows while
    // decrypting.
    ScriptedServer server(keyServer(QByteArray(16, 'w')));
    AESDecrypt aes(nullptr);
    ASSERT_TRUE(aes.aesInit(QUrl(QString::fromLatin1(server.url("/k"))), qint64(0)));
    const QByteArray plain = plainText(1000);
    const QByteArray out = run(aes, aesEncrypt(plain, kKey, QByteArray(16, '\0')), 300, 4096);
    // Tells a real end of the segment from the read loop running into its bound.
    EXPECT_TRUE(aes.isFinished());
    EXPECT_NE(out, plain);
}

TEST(AESDecryptKey, RefusesWrongLengthsSchemesAndStalls) {
    if (!inPrivateNetwork())
        GTEST_SKIP() << "no private network";
    setenv("no_proxy", "*", 1);
    {
        ScriptedServer server(keyServer(QByteArray(20, 'k')));
        AESDecrypt aes(nullptr);
        EXPECT_FALSE(aes.aesInit(QUrl(QString::fromLatin1(server.url("/k"))), qint64(0)));
        // A refused key leaves the segment finished, so a loop reading until the end stops at
        // once.
        EXPECT_TRUE(aes.isFinished());
    }
    {
        AESDecrypt aes(nullptr);
        EXPECT_FALSE(aes.aesInit(QUrl("file:///etc/passwd"), qint64(0)));
        EXPECT_FALSE(aes.aesInit(QUrl("ftp://127.0.0.1/k"), qint64(0)));
    }
    {
        std::atomic<bool> stall{true};
        ScriptedServer server(keyServer(kKey, &stall));
        bool abort = false;
        AESDecrypt aes(&abort);
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            // Stored atomically because the decryptor looks at the flag from the main thread while
            // this one sets it.
            __atomic_store_n(&abort, true, __ATOMIC_RELEASE);
        });
        QElapsedTimer clock;
        clock.start();
        // An expectation rather than an assertion, since returning here would destroy a thread not
        // yet joined, which terminates the program.
        EXPECT_FALSE(aes.aesInit(QUrl(QString::fromLatin1(server.url("/k"))), qint64(0)));
        stopper.join();
        EXPECT_LT(clock.elapsed(), AESDecrypt::kKeyRequestMs); // ended by the abort, not by the bound
    }
}
