/*
 * Turns the AES-128-CBC ciphertext of one segment at a time into plaintext and obtains the key
 * this needs. Between segments reset() has to come before aesInit(), because only reset() takes
 * back the mark of setFinal(). Ciphertext waits in the ring, the cipher context carries the
 * chaining state from call to call, and plaintext that did not fit the caller's space waits in
 * m_pending, which goes out before anything newer. The key and its URL outlive reset(), so
 * successive segments under one key cost one request.
 */
#include "hls/aesdecrypt.h"

#include "cas/verimatrixott.h"
#include "core/log.h"
#include "hls/hlsparser.h"
#include "kestrel/settings.h"
#include "sources/curlsource.h"
#include "sources/transferpolicy.h"

#include <QElapsedTimer>

#include <openssl/evp.h>

#include <cstring>

namespace Kestrel {

namespace {
constexpr int kBlock = 16;
constexpr int kKeyBytes = 16;
// The key fetch's lines begin with the set-up they belong to, as the rest of the system logs it.
constexpr char kAesInit[] = "bool Kestrel::AESDecrypt::aesInit(const QUrl&, QString)";
constexpr int kKeyWaitStepMs = 500;
constexpr int kKeyAnswerMs = int(TransferPolicy::kKeyAnswerWaitMs);
} // namespace

AESDecrypt::AESDecrypt(bool* abortFlag)
    : m_abortFlag(abortFlag)
    , m_input(kInputRingBytes)
    , m_ctx(EVP_CIPHER_CTX_new()) {}

// The context is a raw pointer owned here; a copy of the object would free it twice, hence the
// deleted copy operations.
AESDecrypt::~AESDecrypt() {
    EVP_CIPHER_CTX_free(m_ctx);
}

bool AESDecrypt::isAbortRequired() const {
    return flagIsSet(m_abortFlag);
}

QByteArray AESDecrypt::ivFromText(const QString& iv) {
    QByteArray bytes(kBlock, '\0');
    for (int i = 0; i < kBlock; ++i) {
        const int at = 2 + 2 * i;
        if (at + 1 >= iv.size())
            break;
        bool ok = false;
        const int value = iv.mid(at, 2).toInt(&ok, 16);
        // toInt() takes leading white space and a sign, so "+5" would pass as 5; such a pair has
        // to stay 0.
        if (ok && !iv.at(at).isSpace() && iv.at(at) != '+' && iv.at(at) != '-')
            bytes[i] = char(value);
    }
    return bytes;
}

// Sequence 26 gives "0x", thirty zeros and "1a", which ivFromText() turns into fifteen zero bytes
// and 0x1A.
QString AESDecrypt::ivTextForSequence(qint64 mediaSequence) {
    // The sequence number as an unsigned 128-bit big-endian integer; numbers are never negative in a playlist.
    return QStringLiteral("0x") + QString::number(quint64(mediaSequence), 16).rightJustified(32, '0');
}

bool AESDecrypt::aesInit(const QUrl& keyUrl, qint64 mediaSequence) {
    return aesInit(keyUrl, ivTextForSequence(mediaSequence));
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): the signature its log lines carry
bool AESDecrypt::aesInit(const QUrl& keyUrl, QString iv) {
    // A failed fetch leaves key and URL empty, so the next call asks again even for the same URL.
    if (m_key.size() != kKeyBytes || keyUrl != m_keyUrl) {
        if (!fetchKey(keyUrl))
            return false;
    }
    // Set again after the fetch, since fetchKey() clears it.
    m_keyUrl = keyUrl;
    const QByteArray ivBytes = ivFromText(iv);
    const bool ok =
        EVP_DecryptInit_ex(m_ctx, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(m_key.constData()),
                           reinterpret_cast<const unsigned char*>(ivBytes.constData())) == 1;
    m_finished = false;
    return ok;
}

// The three failure flags are cleared first, so they describe the latest fetch only; a kept key
// leaves them as they were.
bool AESDecrypt::fetchKey(const QUrl& keyUrl) {
    m_key.clear();
    m_keyUrl.clear();
    m_keyUnobtainable = false;
    m_keyTimedOut = false;
    m_keyRefused = false;
    switch (Settings::instance()->activeOttCas()) {
    case Settings::CasOttRefused:
        m_keyUnobtainable = true;
        return false;
    case Settings::CasVerimatrixOtt:
        m_key = VerimatrixOtt::instance()->getKey(keyUrl.toString(), [this] { return isAbortRequired(); });
        break;
    default:
        if (!fetchPlainKey(keyUrl))
            return false;
    }
    // Holds for both key sources. The plain request stops at 16 bytes or more, so a body that ends
    // after 5 bytes and a read that brings 17 are both rejected here.
    if (m_key.size() != kKeyBytes) {
        KLOG(Debug, Hls) << kAesInit << "  CAS must return 128bit binary data" << m_key.size();
        m_key.clear();
        return false;
    }
    return true;
}

bool AESDecrypt::fetchPlainKey(const QUrl& keyUrl) {
    const QString scheme = keyUrl.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) {
        KLOG(Warning, Hls) << "key URL is not http or https:" << keyUrl;
        m_keyUnobtainable = true;
        return false;
    }
    CurlSource source(keyUrl);
    source.setTermPipe(m_termPipe);
    if (m_credentials) {
        QObject::connect(&source, &CurlSource::authRequested, m_credentials);
        source.setCredentialsAsked(true);
    }
    if (!source.open()) {
        KLOG(Warning, Hls) << kAesInit << "failed to create http device";
        return false;
    }
    QElapsedTimer clock;
    clock.start();
    if (!source.waitForConnected(kKeyAnswerMs)) {
        KLOG(Debug, Hls) << kAesInit << "wait for connected failed" << keyUrl;
        // A refused connection fails at once; one that had no answer in the whole wait is a server that stalls.
        m_keyTimedOut = !isAbortRequired() && clock.elapsed() >= kKeyAnswerMs;
        m_keyRefused = TransferPolicy::isRefusal(source.httpStatus());
        source.close();
        return false;
    }
    // The body gets its full time, however long the server took to answer.
    clock.restart();
    while (!source.atEnd() && m_key.size() < kKeyBytes) {
        if (isAbortRequired() || clock.elapsed() > kKeyRequestMs) {
            KLOG(Warning, Hls) << "key request ended unfinished:" << keyUrl;
            m_keyTimedOut = !isAbortRequired();
            source.close();
            m_key.clear();
            return false;
        }
        // Waiting in short steps lets the loop look at the abort flag and the time limit about
        // twice a second, even when the server sends nothing.
        const bool ready = source.waitForReadyRead(kKeyWaitStepMs);
        const QByteArray got = source.readAll();
        m_key += got;
        // An error ends the request only when this round brought no bytes; data that arrived along
        // with it is kept and the loop goes on.
        if (!ready && got.isEmpty() && !source.atEnd() && source.error() != UriSource::Error_None) {
            KLOG(Warning, Hls) << "key request failed:" << keyUrl;
            source.close();
            m_key.clear();
            return false;
        }
    }
    source.close();
    return true;
}

void AESDecrypt::setKey(const QUrl& keyUrl, const QByteArray& key) {
    m_keyUrl = keyUrl;
    m_key = key;
}

// Also drops the cipher state, so aesInit() has to run before more can be decrypted; until then
// getData() returns 0.
void AESDecrypt::reset() {
    m_input.clear();
    m_pending.clear();
    m_inputFinished = false;
    m_finished = true;
    m_errorLogged = false;
    EVP_CIPHER_CTX_reset(m_ctx);
}

void AESDecrypt::getBuffer(unsigned char** space, int* size) {
    *space = m_input.head(size);
}

void AESDecrypt::advanceBuffer(int n) {
    // Zero and negative counts are ignored, so the result of a failed read may be passed on as it
    // is.
    if (n > 0)
        m_input.advanceHead(n);
}

void AESDecrypt::setFinal() {
    m_inputFinished = true;
}

// m_finished alone is not enough: the final step may have left plaintext in m_pending that the
// caller had no room for.
bool AESDecrypt::isFinished() const {
    int buffered = 0;
    m_input.tail(&buffered);
    return m_finished && m_pending.isEmpty() && buffered == 0;
}

void AESDecrypt::noteCipherError() {
    // A wrong key can fail on many calls in a row; one warning per segment is enough, and reset()
    // arms it again.
    if (m_errorLogged)
        return;
    m_errorLogged = true;
    KLOG(Warning, Hls) << "segment does not decrypt with its key (wrong key or cut segment):" << m_keyUrl;
}

void AESDecrypt::keepPending(const unsigned char* data, int n) {
    if (n > 0)
        m_pending.append(reinterpret_cast<const char*>(data), n);
}

// A return of 0 does not mean the end: the cipher holds back the latest block, so the first 16
// bytes of ciphertext yield nothing yet. Callers have to ask isFinished().
int AESDecrypt::getData(unsigned char* out, int size) {
    if (size < 0)
        size = 0;
    if (!m_pending.isEmpty()) {
        const int n = qMin(size, m_pending.size());
        std::memcpy(out, m_pending.constData(), size_t(n));
        m_pending.remove(0, n);
        return n;
    }
    if (m_finished)
        return 0;
    int avail = 0;
    unsigned char* tail = m_input.tail(&avail);
    if (avail < 0)
        avail = 0;
    // EVP_DecryptUpdate may write up to one block more than it is given, so the input is cut to
    // leave that room. With size 100 and 200 bytes waiting, n falls from 100 to 84; with size 10
    // it falls to 0 and the single-block path takes over.
    int n = qMin(size, avail);
    if (size < n + kBlock)
        n = qMax(n - kBlock, 0);
    int produced = 0;
    // Less than a whole block waits for more ciphertext, unless the input is final. With size 10
    // and 16 bytes made, 10 go out and 6 are kept for the next call.
    if (n == 0 && size > 0 && (avail >= kBlock || (m_inputFinished && avail > 0))) {
        // Too little room to decrypt in place: one block through a buffer of its own, the rest kept for later.
        const int take = qMin(avail, kBlock);
        unsigned char block[3 * kBlock];
        int made = 0;
        if (EVP_DecryptUpdate(m_ctx, block, &made, tail, take) != 1) {
            noteCipherError();
            made = 0;
        }
        m_input.advanceTail(take);
        const int fits = qMin(made, size);
        std::memcpy(out, block, size_t(fits));
        keepPending(block + fits, made - fits);
        return fits;
    }
    if (n > 0) {
        if (EVP_DecryptUpdate(m_ctx, out, &produced, tail, n) != 1) {
            noteCipherError();
            produced = 0;
        }
        // Consumed even after an error, so a segment that does not decrypt still drains and
        // reaches its end.
        m_input.advanceTail(n);
    }
    // avail was read before decrypting, so the final step runs in a call that found the ring
    // empty, and produced is still 0 here.
    if (m_inputFinished && avail == 0) {
        unsigned char last[2 * kBlock];
        int lastBytes = 0;
        // Checks and strips the padding: a last block with 3 bytes of content yields 3, and bad
        // padding yields none.
        if (EVP_DecryptFinal_ex(m_ctx, last, &lastBytes) != 1) {
            noteCipherError();
            lastBytes = 0;
        }
        const int fits = qMin(lastBytes, size - produced);
        std::memcpy(out + produced, last, size_t(fits));
        keepPending(last + fits, lastBytes - fits);
        // Set after a failure too, or isFinished() would never turn true.
        m_finished = true;
        return produced + fits;
    }
    return produced;
}

} // namespace Kestrel
