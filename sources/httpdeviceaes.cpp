/*
 * Decrypts an AES-128-CBC body while it is being downloaded. aesInit() has to succeed before the
 * first read: it fetches the key over a separate connection and sets up the cipher. readData()
 * then pulls ciphertext from the base class, decrypts it into m_pending and serves the caller from
 * there. m_finished and m_failed stop the pulling, while plaintext already in m_pending is still
 * delivered.
 */
#include "sources/httpdeviceaes.h"

#include "core/log.h"
#include "sources/transferpolicy.h"

#include <QElapsedTimer>

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

namespace Kestrel {

namespace {

constexpr int kKeyBytes = 16;
constexpr int kBlockBytes = 16;
constexpr int kKeyConnectMs = int(TransferPolicy::kKeyAnswerWaitMs);
constexpr int kKeyReadWaitMs = 500;
constexpr int kKeyFetchLimitMs = int(TransferPolicy::kKeyBodyWaitMs);
constexpr int kErrorTextBytes = 120;
constexpr int kCipherChunkBytes = 65536;

// The 16 bytes of "0x" followed by 32 hexadecimal digits; empty when the text is not that.
QByteArray parseIv(const QString& text) {
    if (text.size() != 2 + 2 * kBlockBytes || !text.startsWith(QLatin1String("0x"), Qt::CaseInsensitive))
        return QByteArray();
    QByteArray iv;
    for (int i = 0; i < kBlockBytes; ++i) {
        bool ok = false;
        const int byte = text.mid(2 + 2 * i, 2).toInt(&ok, 16);
        if (!ok)
            return QByteArray();
        iv.append(char(byte));
    }
    return iv;
}

} // namespace

void HttpDeviceAES::CipherFree::operator()(EVP_CIPHER_CTX* context) const {
    EVP_CIPHER_CTX_free(context);
}

HttpDeviceAES::HttpDeviceAES(const QUrl& url, const QString& userAgent, qint64 offset, bool chunkedRequest,
                             QObject* parent)
    : HttpDevice(url, userAgent, offset, chunkedRequest, parent)
    , m_cipher(EVP_CIPHER_CTX_new()) {}

HttpDeviceAES::~HttpDeviceAES() = default;

bool HttpDeviceAES::aesInit(const QUrl& keyUrl, int mediaSequence) {
    KLOG(Debug, Core) << "mseq is used" << mediaSequence;
    // Sequence number 26 gives the digits "1a" and an IV of 30 zeros followed by 1a: the number as
    // a 16-byte big-endian value. The cast turns a negative number into eight digits without a
    // sign.
    const QString digits = QString::number(uint(mediaSequence), 16);
    return aesInit(keyUrl, QLatin1String("0x") + QString(32 - digits.size(), QLatin1Char('0')) + digits);
}

// Blocks while the key is fetched by a device that gets nothing but the URL: the agent, headers
// and credentials of this one are not passed on. The returns before the cipher is set up leave an
// earlier key and its state untouched.
bool HttpDeviceAES::aesInit(const QUrl& keyUrl, const QString& ivText) {
    const QByteArray iv = parseIv(ivText);
    if (iv.isEmpty()) {
        KLOG(Warning, Core) << "malformed IV" << ivText;
        return false;
    }
    HttpDevice keyDevice(keyUrl);
    if (!keyDevice.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        KLOG(Warning, Core) << "failed to create http device";
        return false;
    }
    if (!keyDevice.waitForConnected(kKeyConnectMs)) {
        KLOG(Debug, Core) << "wait for connected failed" << keyUrl;
        return false;
    }
    // The whole answer, whether or not it says how long it is, within a limit.
    QByteArray key;
    QElapsedTimer clock;
    clock.start();
    // The state test ends the loop when the connection fails, the clock when the server falls
    // silent. The limit is checked between waits, so the loop can outlast it by about one wait of
    // 500 ms.
    while (!keyDevice.atEnd() && keyDevice.state() == HttpDevice::State_Connected &&
           clock.elapsed() < kKeyFetchLimitMs) {
        keyDevice.waitForReadyRead(kKeyReadWaitMs);
        key += keyDevice.readAll();
    }
    keyDevice.close();
    // A body of any other length is taken for an error message, and its first 120 bytes are
    // logged.
    if (key.size() != kKeyBytes) {
        KLOG(Debug, Core) << "  securemedia returned error:" << QString::fromLatin1(key.left(kErrorTextBytes));
        return false;
    }
    m_ready = m_cipher && EVP_DecryptInit_ex(m_cipher.get(), EVP_aes_128_cbc(), nullptr,
                                             reinterpret_cast<const unsigned char*>(key.constData()),
                                             reinterpret_cast<const unsigned char*>(iv.constData())) == 1;
    // The new key starts a new chain, so plaintext and end marks of the former stream must not
    // survive it.
    m_pending.clear();
    m_finished = false;
    m_failed = false;
    return m_ready;
}

// The cipher context runs forward, each block depending on the ciphertext before it, so there is
// no seeking. The plaintext's length stays unknown until the padding is removed.
bool HttpDeviceAES::isSequential() const {
    return true;
}

qint64 HttpDeviceAES::size() const {
    return 0;
}

bool HttpDeviceAES::seek(qint64) {
    return false;
}

bool HttpDeviceAES::atEnd() const {
    return (m_finished || m_failed) && m_pending.isEmpty();
}

// An estimate: the ciphertext includes padding, and the cipher may keep back a block.
qint64 HttpDeviceAES::bytesAvailable() const {
    return m_pending.size() + HttpDevice::bytesAvailable();
}

// True does not promise plaintext: with less than a full block of ciphertext, the next read can
// still give 0.
bool HttpDeviceAES::waitForReadyRead(int msecs) {
    return !m_pending.isEmpty() || HttpDevice::waitForReadyRead(msecs);
}

qint64 HttpDeviceAES::readData(char* data, qint64 maxSize) {
    if (!m_ready)
        return -1;
    if (!m_finished && !m_failed && qint64(m_pending.size()) < maxSize) {
        QByteArray cipher(kCipherChunkBytes, Qt::Uninitialized);
        const qint64 r = HttpDevice::readData(cipher.data(), cipher.size());
        if (r > 0) {
            // The extra block is needed because EVP_DecryptUpdate may also write bytes kept back
            // from earlier calls.
            QByteArray plain(int(r) + kBlockBytes, Qt::Uninitialized);
            int n = 0;
            if (EVP_DecryptUpdate(m_cipher.get(), reinterpret_cast<unsigned char*>(plain.data()), &n,
                                  reinterpret_cast<const unsigned char*>(cipher.constData()), int(r)) != 1) {
                KLOG(Warning, Core) << "decryption failed";
                m_failed = true;
            } else {
                m_pending.append(plain.constData(), n);
            }
        }
        // The end of the ciphertext: the last block and its padding, exactly once.
        if (!m_failed && internalAtEnd()) {
            unsigned char last[kBlockBytes];
            int n = 0;
            if (EVP_DecryptFinal_ex(m_cipher.get(), last, &n) != 1) {
                KLOG(Warning, Core) << "bad padding at the end of" << url();
                m_failed = true;
            } else {
                m_pending.append(reinterpret_cast<const char*>(last), n);
            }
            m_finished = true;
        }
    }
    // Bytes of good blocks are delivered even when the padding turned out bad; then the read fails.
    const qint64 k = std::min<qint64>(maxSize, m_pending.size());
    // For a nonzero `maxSize`, 0 tells the caller to wait and read again, -1 that the stream has
    // ended or failed.
    if (k == 0)
        return m_finished || m_failed ? -1 : 0;
    memcpy(data, m_pending.constData(), size_t(k));
    // One chunk can yield more than the caller asked for; the rest stays for the next reads, which
    // pull new ciphertext once less than their `maxSize` is left.
    m_pending.remove(0, int(k));
    return k;
}

} // namespace Kestrel
