// The host functions that the OTT key library binds to by symbol: a log sink and the device identity. Six are C
// functions; the two identity functions keep C++ linkage, as the library expects. They live in this one file,
// outside the namespace, because the global LogMessage would clash with the log record class.
#include "cas/verimatrixlogger.h"

#include "core/boardroot.h"

#include <QDebug>
#include <QFileInfo>
#include <QMutexLocker>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Kestrel {

namespace {

constexpr char kLogDirectory[] = "/var/log/";

} // namespace

std::atomic<VerimatrixLogger*> VerimatrixLogger::m_instance{nullptr};
QMutex VerimatrixLogger::m_instanceMutex;

VerimatrixLogger* VerimatrixLogger::instance() {
    if (VerimatrixLogger* logger = m_instance.load(std::memory_order_acquire))
        return logger;
    QMutexLocker lock(&m_instanceMutex);
    if (!m_instance.load(std::memory_order_relaxed))
        m_instance.store(new VerimatrixLogger, std::memory_order_release);
    return m_instance.load(std::memory_order_relaxed);
}

bool VerimatrixLogger::open(const QString& fileName) {
    static const char kSignature[] = "bool Kestrel::VerimatrixLogger::open(const QString&)";
    QMutexLocker lock(&m_mutex);
    QString path = fileName;
    if (QFileInfo(fileName).path() == QLatin1String("."))
        path = QLatin1String(kLogDirectory) + fileName;
    path = BoardRoot::path(path);
    qDebug().noquote() << kSignature << "Verimatrix log path is" << ('"' + path + '"');
    if (m_file.isOpen())
        m_file.close();
    m_file.setFileName(path);
    return reopen(kSignature);
}

// Under m_mutex: opens the file's path again, emptied.
bool VerimatrixLogger::reopen(const char* signature) {
    if (m_file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return true;
    qWarning().noquote() << signature << "failed to open Verimatrix log file:" << ('"' + m_file.errorString() + '"');
    return false;
}

bool VerimatrixLogger::isOpen() const {
    QMutexLocker lock(&m_mutex);
    return m_file.isOpen();
}

void VerimatrixLogger::close() {
    QMutexLocker lock(&m_mutex);
    m_file.close();
}

void VerimatrixLogger::setLogRolloverSize(int size) {
    if (size == 0 || size > kMaxRolloverSize)
        size = kMaxRolloverSize;
    m_rolloverSize = size;
    qDebug().noquote() << "void Kestrel::VerimatrixLogger::setLogRolloverSize(int)"
                       << "Verimatrix log rollover size is" << size << "bytes";
}

void VerimatrixLogger::writeMessage(const char* first, const char* second) {
    static const char kSignature[] = "void Kestrel::VerimatrixLogger::writeMessage(const char*, const char*)";
    QMutexLocker lock(&m_mutex);
    if (!m_file.isOpen())
        return;
    if (first)
        m_bytesWritten += m_file.write(first, qint64(std::strlen(first)));
    if (second)
        m_bytesWritten += m_file.write(second, qint64(std::strlen(second)));
    m_bytesWritten += m_file.write("\n", 1);
    m_file.flush();
    if (m_file.size() > qint64(m_rolloverSize.load())) {
        ++m_rotations;
        qDebug().noquote() << kSignature << "rotations:" << m_rotations << "bytes:" << m_bytesWritten;
        m_file.close();
        reopen(kSignature);
    }
}

int VerimatrixLogger::rotations() const {
    QMutexLocker lock(&m_mutex);
    return m_rotations;
}

qint64 VerimatrixLogger::bytesWritten() const {
    QMutexLocker lock(&m_mutex);
    return m_bytesWritten;
}

QString networkInterfaceName() {
    const QString name = qEnvironmentVariable("KESTREL_CLIENT_ID_INTERFACE");
    return name.isEmpty() ? QStringLiteral("eth0") : name;
}

QString macAddress(const QString& interfaceName) {
    const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket < 0)
        return {};
    ifreq request{};
    std::strncpy(request.ifr_name, interfaceName.toLatin1().constData(), IFNAMSIZ - 1);
    request.ifr_addr.sa_family = AF_INET;
    const int result = ::ioctl(socket, SIOCGIFHWADDR, &request);
    ::close(socket);
    if (result < 0)
        return {};
    const auto* a = reinterpret_cast<const unsigned char*>(request.ifr_hwaddr.sa_data);
    char text[18];
    std::snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
    return QString::fromLatin1(text);
}

} // namespace Kestrel

namespace {

std::mutex g_clientIdMutex; // the library may ask from any of its threads
QByteArray s_clientUniqueId;

} // namespace

#define KESTREL_HOST_EXPORT __attribute__((visibility("default")))

extern "C" {

KESTREL_HOST_EXPORT void ExtraInitLog() {}

KESTREL_HOST_EXPORT int OpenLog(const char* fileName) {
    return Kestrel::VerimatrixLogger::instance()->open(fileName ? QString::fromLatin1(fileName) : QString()) ? 0 : -1;
}

KESTREL_HOST_EXPORT int IsOpen() {
    return Kestrel::VerimatrixLogger::instance()->isOpen() ? 1 : 0;
}

KESTREL_HOST_EXPORT int CloseLog() {
    Kestrel::VerimatrixLogger::instance()->close();
    return 0;
}

KESTREL_HOST_EXPORT void SetLogRolloverSize(int size) {
    Kestrel::VerimatrixLogger::instance()->setLogRolloverSize(size);
}

KESTREL_HOST_EXPORT void LogMessage(const char* first, const char* second) {
    Kestrel::VerimatrixLogger::instance()->writeMessage(first, second);
}

} // extern "C"

KESTREL_HOST_EXPORT int GetClientUniqueID(const unsigned char** id, int* length) {
    std::lock_guard<std::mutex> lock(g_clientIdMutex);
    if (s_clientUniqueId.isEmpty())
        s_clientUniqueId = Kestrel::macAddress(Kestrel::networkInterfaceName()).toLatin1();
    if (!id || !length || s_clientUniqueId.isEmpty())
        return -1;
    *id = reinterpret_cast<const unsigned char*>(s_clientUniqueId.constData());
    *length = s_clientUniqueId.size();
    return 0;
}

KESTREL_HOST_EXPORT int FreeClientUniqueID(const unsigned char*) {
    std::lock_guard<std::mutex> lock(g_clientIdMutex);
    s_clientUniqueId.clear();
    return 0;
}
