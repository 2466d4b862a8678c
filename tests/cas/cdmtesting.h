#pragma once
// What the content-protection tests share: the clear-key module, protection-system boxes naming test keys, and a
// delegate that plays the licence server.
#include "cas/widevine.h"
#include "cas/widevinemodule.h"
#include "settings.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QMutex>

#include <algorithm>
#include <atomic>

namespace CdmTesting {

using Kestrel::Settings;
inline constexpr QByteArray::Base64Options kBase64Url = QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals;
inline const QByteArray kKeyId = QByteArray::fromHex("0123456789abcdef0123456789abcdef");
inline const QByteArray kKey = QByteArray::fromHex("00112233445566778899aabbccddeeff");
inline const QByteArray kOtherKeyId = QByteArray::fromHex("fedcba9876543210fedcba9876543210");
inline const QByteArray kOtherKey = QByteArray::fromHex("ffeeddccbbaa99887766554433221100");

/// The key manager is one per process and keeps its module, sessions, keys and delegate, and a provisioned device
/// keeps its certificate: each test of this fixture starts with a new manager on a device never provisioned.
class NewKeyManager : public ::testing::Test {
protected:
    void SetUp() override {
        Kestrel::Widevine::destroyInstance();
        QFile::remove(Kestrel::WidevineModule::certificatePath());
        qunsetenv("CLEARKEY_NEEDS_CERTIFICATE");
    }
};

inline void useClearKeyModule() {
    qputenv("KESTREL_WIDEVINE_CDM", CLEARKEY_CDM_PATH);
}

/// A version-1 protection-system box naming `keyIds`.
inline QByteArray psshFor(const QList<QByteArray>& keyIds, const QByteArray& data = "test") {
    QByteArray ids;
    for (const QByteArray& id : keyIds)
        ids += id;
    QByteArray body = QByteArray::fromHex("01000000") + QByteArray::fromHex("edef8ba979d64acea3c827dcd51d21ed");
    auto be32 = [](quint32 v) { return QByteArray::fromHex(QByteArray::number(v, 16).rightJustified(8, '0')); };
    body += be32(quint32(keyIds.size())) + ids + be32(quint32(data.size())) + data;
    return be32(quint32(8 + body.size())) + "pssh" + body;
}

/// Plays the licence server: answers Clear Key challenges with the keys it knows, and provisioning with a
/// certificate. Records what it was asked.
class LicenceDelegate : public Settings::CasDelegate {
public:
    explicit LicenceDelegate(std::atomic<int>* alive = nullptr)
        : m_alive(alive) {
        if (m_alive)
            ++*m_alive;
    }
    ~LicenceDelegate() override {
        if (m_alive)
            --*m_alive;
    }
    QByteArray processRequest(const Settings::CasRequest& request) override {
        QMutexLocker lock(&mutex);
        requests.append(request);
        if (request.type == 1)
            return QByteArray("certificate\0with zero", 21);
        QJsonArray keys;
        for (const QJsonValue& kid : QJsonDocument::fromJson(request.data).object().value("kids").toArray()) {
            const QByteArray id = QByteArray::fromBase64(kid.toString().toLatin1(), kBase64Url);
            if (id == kKeyId || id == kOtherKeyId)
                keys.append(
                    QJsonObject{{"kty", "oct"},
                                {"kid", kid.toString()},
                                {"k", QString::fromLatin1((id == kKeyId ? kKey : kOtherKey).toBase64(kBase64Url))}});
        }
        return QJsonDocument(QJsonObject{{"keys", keys}}).toJson(QJsonDocument::Compact);
    }
    int count(int type) {
        QMutexLocker lock(&mutex);
        return int(std::count_if(requests.begin(), requests.end(), [type](const auto& r) { return r.type == type; }));
    }

    QMutex mutex;
    QList<Settings::CasRequest> requests;

private:
    std::atomic<int>* m_alive;
};

} // namespace CdmTesting
