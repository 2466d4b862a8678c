#pragma once

#include <QMap>
#include <QObject>
#include <QString>
#include <QVariant>
#include <mutex>
#include <shared_mutex>

#include <atomic>
#include <memory>

class QTimer;
struct statfs;

namespace Kestrel {

/// The box's store of values that survive a reboot, behind one key space:
/// - "norflash.NAME" is the boot-loader environment variable NAME, read with "fw_printenv" and written with
///   "fw_setenv". Reads are cached; writes are queued and reach the environment 5000 ms after the last one, or at
///   once through `forceFlush`. A read returns a pending value at once.
/// - any other key lives in the INI file "kestrel.cfg" on the persistent partition (or "/root/kestrel.cfg" when that
///   partition has no flash file system).
///
/// Thread-safe: any thread may read and write. The store and its flush timer live in the application's thread; a write
/// from another thread starts the timer there by a queued call.
class PersistentSettings : public QObject {
    Q_OBJECT
public:
    static PersistentSettings* instance();
    static void destroyInstance();

    /// A "norflash." key gives the variable's value (invalid when empty); any other key the INI value.
    QVariant value(const QString& key) const;
    /// A "norflash." key queues the write (an empty value removes the variable); any other key goes to the INI store.
    void setValue(const QString& key, const QVariant& value);

    /// The value of one boot-loader variable: a pending write, the cache, or a run of "fw_printenv -n".
    QString norflashValue(const QString& name) const;
    /// Queues a write of one boot-loader variable and (re)starts the 5000 ms flush timer.
    void setNorflashValue(const QString& name, const QString& value) const;
    /// Writes every queued value; false only when another flush is running. Failed writes stay queued.
    bool flushWriteCache();
    /// Writes the queued values and the INI file now.
    void forceFlush();
    /// Reloads the read cache from the whole environment; false when the listing failed.
    bool norflashCacheAll();

    /// Removes the network, PPP and time-zone variables, then does what `finishFactoryReset` does.
    void softwareFactoryReset();
    /// Empties the INI file and the persistent partition (".ssh", hidden entries and the INI file stay).
    void finishFactoryReset();
    /// Removes the boot-loader variables of the factory-reset list and writes the removals at once.
    void norflashCleanup();
    /// Removes the entries of the persistent partition that a factory reset does not keep.
    void storageCleanup();

    /// The INI file in use.
    QString settingsFilePath() const;

    /// How the partition's file-system type is asked; tests put their own in place before the store is created.
    using StatfsFunction = int (*)(const char* path, struct statfs* result);
    static void setStatfsFunction(StatfsFunction function);

    ~PersistentSettings() override;

public slots:
    void onNorflashFlushTimer();

private:
    PersistentSettings();

    static bool isAcceptedName(const QString& name);
    void startFlushTimer() const;
    void startIniTimer(int msec) const;
    bool writeIniFile();
    void writeIniFileOrRetry();
    void stopFlushTimer() const;
    void checkHardwareFactoryReset();
    QString chooseSettingsFile() const;

    mutable std::mutex m_iniLock; // guards the four below, also while the file is written
    QString m_iniPath;
    QMap<QString, QVariant> m_iniValues;  // every INI key as this process sees it
    QMap<QString, QVariant> m_iniChanges; // set here and not yet in the file
    bool m_iniCleared = false;            // the file is to be emptied before the changes apply
    QTimer* m_iniTimer = nullptr;         // lives in the store's thread, like m_flushTimer
    std::atomic<bool> m_flushing{false};
    mutable std::shared_mutex m_lock; // guards m_readCache and m_writeCache; never taken recursively
    mutable QMap<QString, QString> m_readCache;
    mutable QMap<QString, QString> m_writeCache;
    QTimer* m_flushTimer = nullptr; // lives in the store's thread; started and stopped only there
};

/// The prefix of boot-loader variables in the store's key space.
extern const QLatin1String kNorflashPrefix;

} // namespace Kestrel
