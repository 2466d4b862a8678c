#include "cas/verimatrix.h"

#include "cas/vmmclient.h"
#include "core/boardroot.h"
#include "core/log.h"
#include "core/singleton.h"

#include <QDate>
#include <QDebug>
#include <QDir>
#include <QFile>

#include <cstring>

namespace Kestrel {

KESTREL_SINGLETON(Verimatrix)

Verimatrix::Verimatrix()
    : m_client(std::make_unique<VmmClient>()) {}

Verimatrix::~Verimatrix() = default;

bool Verimatrix::init(const QMap<QString, QVariant>&) {
    QMutexLocker lock(&m_mutex);
    return m_client->init(kBufferSize);
}

void Verimatrix::term() {
    QMutexLocker lock(&m_mutex);
    m_client->disconnect();
    KLOG(Info, Cas) << "descrambler connection closed; a stream being descrambled connects again on its next call";
}

bool Verimatrix::enabled() const {
    QMutexLocker lock(&m_mutex);
    return m_client->data() != nullptr;
}

bool Verimatrix::startNewStream() {
    QMutexLocker lock(&m_mutex);
    VmmCommand command;
    command.id = VmmClient::NewStream;
    m_client->commandCall(&command, nullptr);
    return true;
}

bool Verimatrix::decrypt(quint8* data, int length) {
    QMutexLocker lock(&m_mutex);
    if (m_client->dataSize() < std::size_t(unsigned(length))) {
        qDebug().noquote() << "bool Kestrel::Verimatrix::decrypt(quint8*, int)"
                           << "Shared buffer is too small, aborting descramble";
        return false;
    }
    if (length == 0)
        return true;
    std::memcpy(m_client->data(), data, std::size_t(length));
    VmmCommand command;
    command.id = VmmClient::Descramble;
    command.arg2 = std::uint32_t(length);
    const int result = m_client->commandCall(&command, nullptr);
    if (result < 0)
        return false;
    std::memcpy(data, m_client->data(), std::size_t(length));
    return result == 0;
}

// A query answered by result code 0 and a non-zero value; code 3 means the daemon cannot answer it. Under m_mutex.
// Its error records bear the signature of the operation that asks (`signature`).
bool Verimatrix::askYesNo(VmmCommand& command, const char* query, const char* signature) const {
    VmmCommand response;
    const int result = m_client->commandCall(&command, &response);
    if (result == 3) {
        KLOG(Error, Cas) << signature << "internal error or" << query << "is not supported by current vmxmod !!!";
        return false;
    }
    if (result != 0) {
        KLOG(Error, Cas) << signature << "VmmClient error:" << result;
        return false;
    }
    return response.arg2 != 0;
}

bool Verimatrix::isControlPacket(quint8* packet) const {
    QMutexLocker lock(&m_mutex);
    constexpr std::size_t kPacketSize = 188;
    if (m_client->dataSize() < kPacketSize) {
        KLOG(Error, Cas) << Q_FUNC_INFO
                         << "shared buffer size is not enough to fit TS packet for VMIsControlPacket(). Skipping "
                            "packet ...";
        return false;
    }
    std::memcpy(m_client->data(), packet, kPacketSize);
    VmmCommand command;
    command.id = VmmClient::IsControlPacket;
    command.arg2 = kPacketSize;
    return askYesNo(command, "VMIsControlPacket()", Q_FUNC_INFO);
}

bool Verimatrix::isStreamKeyReady() const {
    QMutexLocker lock(&m_mutex);
    VmmCommand command;
    command.id = VmmClient::IsStreamKeyReady;
    return askYesNo(command, "VMIsStreamKeyReady()", Q_FUNC_INFO);
}

bool Verimatrix::setECM(quint16, const quint8*, int) {
    return true;
}

bool Verimatrix::createContext() {
    return true;
}

bool Verimatrix::isValidCurrentDate() {
    return QDate::currentDate().year() >= 2011;
}

void Verimatrix::clearPersistentStorage() {
    const QString directory = BoardRoot::path(QStringLiteral("/mnt/persistent/verimatrix"));
    if (QDir(directory).exists())
        QFile::remove(directory + QStringLiteral("/Verimatrix.store"));
}

void Verimatrix::cwCallback(int keyType, int oddEven, const QVector<int>& key) {
    emit controlWord(keyType, oddEven, key);
}

void Verimatrix::timeOut() {
    createContext();
}

} // namespace Kestrel
