// A content decryption module for tests, loaded like a real one: keys come as W3C Clear Key licences (JSON with
// base64url key ids and keys), samples are AES-128-CTR of common encryption, one key stream across the encrypted
// runs of a sample. It proves the host side only. With CLEARKEY_NEEDS_CERTIFICATE set it asks for provisioning
// until the host holds a "DeviceCertificate", and accepts any non-empty provisioning answer as that certificate.
#include "cas/cdm.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QSet>

#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr int kKeyIdSize = 16;
constexpr QByteArray::Base64Options kBase64Url = QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals;

QByteArray bytes(const void* data, int size) {
    return data && size > 0 ? QByteArray(static_cast<const char*>(data), size) : QByteArray();
}

quint32 be32(const QByteArray& b, int at) {
    return (quint32(quint8(b[at])) << 24) | (quint32(quint8(b[at + 1])) << 16) | (quint32(quint8(b[at + 2])) << 8) |
           quint8(b[at + 3]);
}

/// The key ids named by init data: the ids of a version-1 box, the data of a version-0 box, or the bytes themselves,
/// cut into 16-byte ids.
QList<QByteArray> keyIdsOf(const QByteArray& init) {
    QByteArray ids = init;
    if (init.size() >= 32 && init.mid(4, 4) == "pssh") {
        const int version = quint8(init[8]);
        if (version == 1) {
            const quint32 count = be32(init, 28);
            ids = init.mid(32, int(qMin<quint32>(count, 1024)) * kKeyIdSize);
        } else {
            ids = init.mid(32, int(qMin<quint32>(be32(init, 28), quint32(init.size()))));
        }
    }
    QList<QByteArray> list;
    for (int at = 0; at + kKeyIdSize <= ids.size(); at += kKeyIdSize)
        list << ids.mid(at, kKeyIdSize);
    return list;
}

class ClearKeyCdm : public cdm::ContentDecryptionModule_1 {
public:
    explicit ClearKeyCdm(cdm::Host_1* host)
        : m_host(host) {}

    cdm::Status GenerateKeyRequest(const char*, std::int32_t, const std::uint8_t* init_data,
                                   std::int32_t init_data_size) override {
        if (needsCertificate())
            return cdm::kNeedsDeviceCertificate;
        const QList<QByteArray> ids = keyIdsOf(bytes(init_data, init_data_size));
        if (ids.isEmpty())
            return cdm::kSessionError;
        QJsonArray kids;
        for (const QByteArray& id : ids)
            kids.append(QString::fromLatin1(id.toBase64(kBase64Url)));
        const QByteArray challenge =
            QJsonDocument(QJsonObject{{"kids", kids}, {"type", "temporary"}}).toJson(QJsonDocument::Compact);
        const QByteArray session = "session-" + QByteArray::number(++m_sessionCounter);
        m_sessions.insert(session);
        m_host->SendKeyMessage(session.constData(), session.size(), challenge.constData(), challenge.size(), "", 0);
        return cdm::kSuccess;
    }

    cdm::Status AddKey(const char* session_id, std::int32_t session_id_size, const std::uint8_t* key,
                       std::int32_t key_size, const std::uint8_t*, std::int32_t) override {
        if (!m_sessions.contains(bytes(session_id, session_id_size)))
            return cdm::kSessionError;
        const QJsonDocument licence = QJsonDocument::fromJson(bytes(key, key_size));
        const QJsonArray keys = licence.object().value("keys").toArray();
        if (keys.isEmpty())
            return cdm::kSessionError;
        for (const QJsonValue& entry : keys) {
            const QByteArray id = QByteArray::fromBase64(entry["kid"].toString().toLatin1(), kBase64Url);
            const QByteArray value = QByteArray::fromBase64(entry["k"].toString().toLatin1(), kBase64Url);
            if (id.size() != kKeyIdSize || value.size() != 16)
                return cdm::kSessionError;
            m_keys.insert(id, value);
        }
        return cdm::kSuccess;
    }

    bool IsKeyValid(const std::uint8_t* key_id, std::int32_t key_id_size) override {
        return m_keys.contains(bytes(key_id, key_id_size));
    }

    cdm::Status CancelKeyRequest(const char* session_id, std::int32_t session_id_size) override {
        m_sessions.remove(bytes(session_id, session_id_size));
        ++m_cancelled;
        return cdm::kSuccess;
    }

    void UnusedOperation1() override { std::abort(); } // never called by the host
    void UnusedOperation2() override { std::abort(); }
    void UnusedOperation3() override { std::abort(); }

    cdm::Status Decrypt(const cdm::InputBuffer& in, cdm::DecryptedBlock* block) override {
        const auto key = m_keys.find(bytes(in.key_id, in.key_id_size));
        if (key == m_keys.end())
            return cdm::kNoKey;
        if (!in.data || in.data_offset < 0 || in.data_offset > in.data_size || in.iv_size != 16)
            return cdm::kDecryptError;
        const std::uint8_t* data = in.data + in.data_offset;
        const std::int32_t size = in.data_size - in.data_offset;
        cdm::Buffer* out = m_host->Allocate(size);
        if (!out)
            return cdm::kDecryptError;
        // The cipher is fetched once (a fetch for every sample costs as much as decrypting a small one); the manager
        // calls the module one call at a time, so one context serves.
        EVP_CIPHER_CTX* ctx = m_ctx.get();
        bool ok = m_cipher && ctx &&
                  EVP_DecryptInit_ex(ctx, m_cipher.get(), nullptr,
                                     reinterpret_cast<const unsigned char*>(key->constData()), in.iv) == 1;
        const cdm::SubsampleEntry whole{0, size};
        const cdm::SubsampleEntry* runs = in.num_subsamples ? in.subsamples : &whole;
        const int count = in.num_subsamples ? in.num_subsamples : 1;
        // Clear runs are copied, encrypted ones decrypted straight into the output: one pass over the sample.
        std::int64_t at = 0;
        for (int i = 0; ok && i < count; ++i) {
            const std::int64_t end = at + std::int64_t(runs[i].clear_bytes) + runs[i].cipher_bytes;
            if (runs[i].clear_bytes < 0 || runs[i].cipher_bytes < 0 || end > size) {
                ok = false;
                break;
            }
            std::memcpy(out->Data() + at, data + at, std::size_t(runs[i].clear_bytes));
            at += runs[i].clear_bytes;
            int written = 0;
            ok = runs[i].cipher_bytes == 0 ||
                 EVP_DecryptUpdate(ctx, out->Data() + at, &written, data + at, runs[i].cipher_bytes) == 1;
            at = end;
        }
        if (ok)
            std::memcpy(out->Data() + at, data + at, std::size_t(size - at)); // past the last run: clear
        if (!ok) {
            out->Destroy();
            return cdm::kDecryptError;
        }
        out->SetSize(size);
        block->SetDecryptedBuffer(out);
        block->SetTimestamp(in.timestamp);
        return cdm::kSuccess;
    }

    void Destroy() override { delete this; }

    cdm::Status GetProvisioningRequest(std::string* request, std::string* default_url) override {
        *request = "clearkey-device";
        *default_url = qgetenv("CLEARKEY_PROVISIONING_URL").toStdString();
        return cdm::kSuccess;
    }

    cdm::Status HandleProvisioningResponse(std::string& response) override {
        if (response.empty())
            return cdm::kSessionError;
        m_host->SetPlatformString("DeviceCertificate", response);
        return cdm::kSuccess;
    }

private:
    bool needsCertificate() {
        if (qgetenv("CLEARKEY_NEEDS_CERTIFICATE").isEmpty())
            return false;
        std::string certificate;
        m_host->GetPlatformString("DeviceCertificate", &certificate);
        return certificate.empty();
    }

    cdm::Host_1* m_host;
    QMap<QByteArray, QByteArray> m_keys;
    std::unique_ptr<EVP_CIPHER, void (*)(EVP_CIPHER*)> m_cipher{EVP_CIPHER_fetch(nullptr, "AES-128-CTR", nullptr),
                                                                EVP_CIPHER_free};
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> m_ctx{EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free};
    QSet<QByteArray> m_sessions;
    int m_sessionCounter = 0;
    int m_cancelled = 0;
};

} // namespace

extern "C" __attribute__((visibility("default"))) void*
CreateCdmInstance(int cdm_interface_version, const char* key_system, std::uint32_t key_system_size,
                  cdm::GetCdmHostFunc get_cdm_host, void* user_data) {
    if (cdm_interface_version != cdm::kCdmInterfaceVersion || !get_cdm_host ||
        std::string(key_system, key_system_size) != "com.widevine.alpha")
        return nullptr;
    auto* host = static_cast<cdm::Host_1*>(get_cdm_host(cdm::kHostInterfaceVersion, user_data));
    return host ? new ClearKeyCdm(host) : nullptr;
}
