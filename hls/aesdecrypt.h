#pragma once

#include "core/circularbuffer.h"
#include "sources/transferpolicy.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace Kestrel {

class CurlSource;

/// AES-128-CBC decryption of one HLS segment at a time, as its ciphertext arrives. The owner writes ciphertext into
/// `getBuffer`/`advanceBuffer`, marks its end with `setFinal`, and takes plaintext with `getData` until `isFinished`.
/// The key is obtained by `aesInit` and kept, with its URL, across segments and `reset()`.
///
/// One thread (the segment reader's). The abort flag and the termination pipe end a key request from outside.
class AESDecrypt {
public:
    /// Longest time a key's body may take once its server answered: the transfer rule's.
    static constexpr int kKeyRequestMs = int(TransferPolicy::kKeyBodyWaitMs);
    /// Capacity of the ciphertext ring.
    static constexpr int kInputRingBytes = 65536;

    explicit AESDecrypt(bool* abortFlag);
    ~AESDecrypt();
    AESDecrypt(const AESDecrypt&) = delete;
    AESDecrypt& operator=(const AESDecrypt&) = delete;

    /// Obtains the 16-byte key for `keyUrl` (the kept one when the URL is the same) and starts decryption with the
    /// IV given as text ("0x" and 32 hexadecimal digits); false when no key was obtained.
    bool aesInit(const QUrl& keyUrl, QString iv);
    /// The same, with the sequence number as a 128-bit big-endian IV.
    bool aesInit(const QUrl& keyUrl, qint64 mediaSequence);

    /// Seeds the key cache: a later `aesInit` for `keyUrl` uses `key` without a request.
    void setKey(const QUrl& keyUrl, const QByteArray& key);

    /// Drops buffered ciphertext and undelivered plaintext and returns to the finished state; the key stays.
    void reset();
    /// The free space of the ciphertext ring.
    void getBuffer(unsigned char** space, int* size);
    /// Commits n bytes written at `getBuffer`'s space.
    void advanceBuffer(int n);
    /// Marks the end of the segment's ciphertext.
    void setFinal();
    /// Decrypts into `out`, at most `size` bytes; the last block is kept back until the final mark.
    int getData(unsigned char* out, int size);
    /// True when nothing is being decrypted, or the final plaintext has been handed out.
    bool isFinished() const;

    /// Whether the last key that `aesInit` did not obtain can never come: no key source may fetch its URL (the OTT
    /// key client refused or not running for a key that is no HTTP URL).
    bool keyUnobtainable() const { return m_keyUnobtainable; }
    /// Whether the last key request that failed ran out of time: its server did not answer within a second, or
    /// stalled in its body. Asking such a server again at once costs the same wait again.
    bool keyTimedOut() const { return m_keyTimedOut; }
    /// Whether the key server refused the last key that failed (an answer that asking again would not change).
    bool keyRefused() const { return m_keyRefused; }

    void setAbortFlag(bool* flag) { m_abortFlag = flag; }
    bool isAbortRequired() const;
    /// Read end of the owner's termination pipe, handed to the key request (-1: none).
    void setTermPipe(int fd) { m_termPipe = fd; }
    /// Called on the key request's thread when a key server asks for credentials; answers with
    /// `CurlSource::setAuthData` before it returns.
    void setCredentialsHandler(std::function<void(CurlSource*)> handler) { m_credentials = std::move(handler); }

    /// The IV bytes that a text in the playlist's notation stands for: the first two characters are skipped, each
    /// following pair is one byte, a missing or malformed pair gives 0.
    static QByteArray ivFromText(const QString& iv);
    /// The IV text of a key line without IV: "0x" and the sequence number in 32 hexadecimal digits.
    static QString ivTextForSequence(qint64 mediaSequence);

private:
    bool fetchKey(const QUrl& keyUrl);
    bool fetchPlainKey(const QUrl& keyUrl);
    void noteCipherError();
    void keepPending(const unsigned char* data, int n);

    bool* m_abortFlag = nullptr;
    int m_termPipe = -1;
    std::function<void(CurlSource*)> m_credentials;
    bool m_inputFinished = false;
    bool m_finished = true;
    bool m_errorLogged = false;
    bool m_keyUnobtainable = false;
    bool m_keyTimedOut = false;
    bool m_keyRefused = false;
    QByteArray m_pending;
    CircularBuffer m_input;
    EVP_CIPHER_CTX* m_ctx = nullptr;
    QByteArray m_key;
    QUrl m_keyUrl;
};

} // namespace Kestrel
