/*
 * Checks that a device reading AES-128-CBC over HTTP hands out the same plaintext the openssl tool
 * encrypted. One scripted server gives both the key and the ciphertext, so a test calls aesInit
 * with the key URL and IV, then open, waits for the connection and drains the device through
 * readAllIn. Further tests cover a damaged final block and keys or IVs that aesInit must refuse.
 * Outside the private network the fixture skips them all.
 */
#include "sources/httpdeviceaes.h"

#include "scriptedserver.h"
#include "support/media.h"
#include "support/privatenetwork.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace Kestrel;
using namespace Kestrel::TestSupport;

namespace {

const QByteArray kKeyHex = "000102030405060708090a0b0c0d0e0f";
const QString kIvText = QStringLiteral("0x0f0e0d0c0b0a09080706050403020100");

// `plain` encrypted by the openssl tool with the test key and IV.
QByteArray encrypted(const QByteArray& plain) {
    QTemporaryDir dir;
    QFile in(dir.filePath("plain"));
    in.open(QIODevice::WriteOnly);
    in.write(plain);
    // Closing flushes the buffered bytes to disk; openssl opens the file by name and would
    // otherwise see a short or empty input.
    in.close();
    // mid(2) drops the "0x", because openssl takes the IV as bare hex.
    return runTool("openssl", {"enc", "-aes-128-cbc", "-K", QString::fromLatin1(kKeyHex), "-iv", kIvText.mid(2), "-in",
                               in.fileName()});
}

// Serves the key at /key and `body` at /data.
ScriptedServer::Handler keyAndData(const QByteArray& body, const QByteArray& key = QByteArray::fromHex(kKeyHex)) {
    return [body, key](ScriptedServer::Connection& c, const QByteArray& request, int) {
        // The space after /key ends the request path, so a longer path that begins with /key gets
        // the body.
        const QByteArray content = request.startsWith("GET /key ") ? key : body;
        c.send("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(content.size()) + "\r\n\r\n" + content);
        // The connection stays open after the reply, so the device has to find the end from
        // Content-Length and not from a close.
        c.waitForPeerClose(5000);
    };
}

QByteArray readAllIn(HttpDeviceAES& device, int piece) {
    QByteArray out;
    QByteArray buffer(piece, Qt::Uninitialized);
    for (;;) {
        const qint64 n = device.read(buffer.data(), piece);
        if (n > 0) {
            out.append(buffer.constData(), int(n));
        } else if (n < 0 || device.atEnd() || !device.waitForReadyRead(5000)) {
            break;
        }
    }
    return out;
}

class HttpDeviceAESTest : public testing::Test {
protected:
    void SetUp() override {
        if (!inPrivateNetwork())
            GTEST_SKIP() << "no private network";
    }
};

} // namespace

TEST_F(HttpDeviceAESTest, DeliversThePlaintextAtAnyReadSize) {
    // The lengths sit around the 16-byte block. Padding always adds 1 to 16 bytes, so 0 and 15
    // encrypt to 16 bytes, 16 and 17 to 32, and 1000000 to 1000016.
    for (int length : {0, 15, 16, 17, 1000000}) {
        const QByteArray plain = patternBytes(0, length);
        ScriptedServer server(keyAndData(encrypted(plain)));
        for (int piece : {1, 16, 1000}) {
            SCOPED_TRACE(QString("%1 bytes read %2 at a time").arg(length).arg(piece).toStdString());
            HttpDeviceAES device(QUrl(server.url("/data")));
            ASSERT_TRUE(device.aesInit(QUrl(server.url("/key")), kIvText));
            ASSERT_TRUE(device.open(QIODevice::ReadOnly));
            ASSERT_TRUE(device.waitForConnected(5000));
            EXPECT_EQ(readAllIn(device, piece), plain);
            EXPECT_TRUE(device.atEnd());
            EXPECT_FALSE(device.seek(0));
        }
    }
}

TEST_F(HttpDeviceAESTest, BadPaddingFailsTheRead) {
    QByteArray cipher = encrypted(patternBytes(0, 100));
    // In CBC a change to one ciphertext byte scrambles its whole decrypted block, and here that
    // block holds the padding.
    cipher[cipher.size() - 1] = char(cipher.at(cipher.size() - 1) ^ 0x55);
    ScriptedServer server(keyAndData(cipher));
    HttpDeviceAES device(QUrl(server.url("/data")));
    ASSERT_TRUE(device.aesInit(QUrl(server.url("/key")), kIvText));
    ASSERT_TRUE(device.open(QIODevice::ReadOnly));
    ASSERT_TRUE(device.waitForConnected(5000));
    // 100 bytes make six full blocks, 96 bytes, plus a last block of 4 data bytes and 12 of
    // padding.
    EXPECT_EQ(readAllIn(device, 1000), patternBytes(0, 96)); // the good blocks, not the last
    char byte;
    EXPECT_EQ(device.read(&byte, 1), -1);
}

TEST_F(HttpDeviceAESTest, KeyAndIvMustBeWellFormed) {
    // A 300-byte reply stands for an error page sent with status 200: the length must give it away
    // as no key.
    ScriptedServer errorText(keyAndData(QByteArray(), QByteArray(300, 'e')));
    HttpDeviceAES device(QUrl(errorText.url("/data")));
    EXPECT_FALSE(device.aesInit(QUrl(errorText.url("/key")), kIvText));
    ScriptedServer server(keyAndData(QByteArray()));
    EXPECT_FALSE(device.aesInit(QUrl(server.url("/key")), QStringLiteral("0x0102")));
    EXPECT_FALSE(device.aesInit(QUrl(server.url("/key")), QStringLiteral("0xzz0e0d0c0b0a09080706050403020100")));
    // The IV may also be given as an integer, and then there is no text to be malformed.
    EXPECT_TRUE(device.aesInit(QUrl(server.url("/key")), 26));
}
