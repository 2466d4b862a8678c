#pragma once

#include "sources/httpdevice.h"

#include <memory>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace Kestrel {

/// An HTTP device whose resource is AES-128-CBC encrypted with PKCS#7 padding, as whole HLS segments are: reads
/// return the plaintext. The key comes from a key URL; the IV is given as text or derived from the media sequence
/// number. Sequential: CBC cannot resume in the middle.
class HttpDeviceAES : public HttpDevice {
    Q_OBJECT
public:
    HttpDeviceAES(const QUrl& url, const QString& userAgent = QString(), qint64 offset = 0, bool chunkedRequest = false,
                  QObject* parent = nullptr);
    ~HttpDeviceAES() override;

    /// Fetches the key from `keyUrl` and sets up decryption with the IV "0x" + 32 hex digits; call before reading.
    bool aesInit(const QUrl& keyUrl, const QString& ivText);
    /// The same with the IV made of `mediaSequence` as a big-endian 128-bit number.
    bool aesInit(const QUrl& keyUrl, int mediaSequence);

    /// Always true.
    bool isSequential() const override;
    /// Always 0: the plaintext length is known only at the end.
    qint64 size() const override;
    /// Refused: the cipher cannot start in the middle.
    bool seek(qint64 pos) override;
    /// True once the last plaintext byte, padding removed, has been read.
    bool atEnd() const override;
    qint64 bytesAvailable() const override;
    bool waitForReadyRead(int msecs) override;

protected:
    /// Plaintext at any read size; -1 at the end or when the padding is bad.
    qint64 readData(char* data, qint64 maxSize) override;

private:
    struct CipherFree {
        void operator()(EVP_CIPHER_CTX* context) const;
    };
    std::unique_ptr<EVP_CIPHER_CTX, CipherFree> m_cipher;
    QByteArray m_pending; // decrypted bytes not yet delivered
    bool m_ready = false; // a key and IV are in place
    bool m_finished = false;
    bool m_failed = false;
};

} // namespace Kestrel
