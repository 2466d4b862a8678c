#pragma once

#include <QFile>
#include <QMutex>
#include <QString>

#include <atomic>

namespace Kestrel {

/// The log file that the OTT key library writes through its host functions: one file, emptied whenever it grows
/// past the rollover size. Any thread; never deleted.
class VerimatrixLogger {
public:
    static constexpr int kMaxRolloverSize = 65536;

    static VerimatrixLogger* instance();

    /// Opens (and empties) the file; a bare name is put under "/var/log/". Closes an open file first.
    bool open(const QString& fileName);
    bool isOpen() const;
    void close();
    /// 0 or above 65536 gives 65536; other values, negative ones included, are kept.
    void setLogRolloverSize(int size);
    /// Writes both texts (either may be null) and a newline; empties the file once it passes the rollover size.
    void writeMessage(const char* first, const char* second);

    int rotations() const;
    qint64 bytesWritten() const;

private:
    VerimatrixLogger() = default;
    bool reopen(const char* signature);

    static std::atomic<VerimatrixLogger*> m_instance;
    static QMutex m_instanceMutex;

    mutable QMutex m_mutex;
    QFile m_file; ///< guarded by m_mutex
    std::atomic<int> m_rolloverSize{kMaxRolloverSize};
    int m_rotations = 0;       ///< guarded by m_mutex
    qint64 m_bytesWritten = 0; ///< guarded by m_mutex; 64 bits, so a long uptime cannot wrap it
};

/// The interface whose hardware address is the client id: "eth0", or the value of KESTREL_CLIENT_ID_INTERFACE.
QString networkInterfaceName();
/// The interface's hardware address as "xx:xx:xx:xx:xx:xx", or an empty string.
QString macAddress(const QString& interfaceName);

} // namespace Kestrel

// The identity functions the OTT key library binds to (C++ linkage, defined in viewrighthost.cpp).
int GetClientUniqueID(const unsigned char** id, int* length);
int FreeClientUniqueID(const unsigned char* id);
