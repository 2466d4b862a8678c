#include "settings/persistentsettings.h"

#include "core/boardroot.h"
#include "core/log.h"
#include "core/singleton.h"
#include "settings/boardtool.h"
#include "settings/inifile.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Kestrel {

KESTREL_SINGLETON(PersistentSettings)

const QLatin1String kNorflashPrefix("norflash.");

namespace {

constexpr int kFlushDelayMsec = 5000;
// A change of the INI file is written once the store's thread is back in its event loop, so that the changes of one
// pass go out together; a write that failed is tried again after the same delay as a boot-loader write.
constexpr int kIniWriteDelayMsec = 0;
constexpr int kIniRetryDelayMsec = kFlushDelayMsec;
const char kPersistentDir[] = "/mnt/persistent";
const char kFallbackSettingsFile[] = "/root/kestrel.cfg";
const char kSettingsFileName[] = "kestrel.cfg";

// File-system types, as statfs reports them, on which the persistent partition keeps its files.
constexpr unsigned long kExtMagic = 0xEF53;
constexpr unsigned long kUbifsMagic = 0x24051905;
constexpr unsigned long kJffs2Magic = 0x72B6;

std::atomic<PersistentSettings::StatfsFunction> g_statfs{&::statfs};

// The tools' output up to its first NUL, in the local encoding.
QString decodeToolOutput(const QByteArray& output) {
    const int nul = output.indexOf('\0');
    return QString::fromLocal8Bit(nul < 0 ? output : output.left(nul));
}

} // namespace

void PersistentSettings::setStatfsFunction(StatfsFunction function) {
    g_statfs.store(function ? function : &::statfs);
}

PersistentSettings::PersistentSettings() {
    m_flushTimer = new QTimer(this);
    m_flushTimer->setSingleShot(true);
    m_flushTimer->setInterval(kFlushDelayMsec);
    connect(m_flushTimer, &QTimer::timeout, this, &PersistentSettings::onNorflashFlushTimer);
    m_iniTimer = new QTimer(this);
    m_iniTimer->setSingleShot(true);
    connect(m_iniTimer, &QTimer::timeout, this, &PersistentSettings::writeIniFileOrRetry);

    const QString file = chooseSettingsFile();
    KLOG(Info, Core) << "Kestrel settings are stored in" << file;
    m_iniPath = BoardRoot::path(file);
    QString why;
    if (!readIniFile(m_iniPath, &m_iniValues, &why))
        KLOG(Error, Core) << "cannot read the settings file" << m_iniPath << ":" << why.toLocal8Bit().constData();

    // The delayed flush needs an event loop: that of the application's thread, whichever thread asked first.
    if (QCoreApplication* app = QCoreApplication::instance(); app && app->thread() != thread())
        moveToThread(app->thread());

    checkHardwareFactoryReset();
}

PersistentSettings::~PersistentSettings() {
    // Writes made shortly before exit would otherwise be lost with the timer.
    flushWriteCache();
    writeIniFile();
}

QString PersistentSettings::chooseSettingsFile() const {
    struct statfs fs;
    if (g_statfs.load()(BoardRoot::path(QByteArray(kPersistentDir)).constData(), &fs) != 0) {
        const int error = errno; // before the log record is made
        KLOG(Error, Core) << "statfs() failed for persistentfs:" << std::strerror(error);
        return QString::fromLatin1(kFallbackSettingsFile);
    }
    const unsigned long type = static_cast<unsigned long>(fs.f_type);
    if (type != kExtMagic && type != kUbifsMagic && type != kJffs2Magic) {
        KLOG(Error, Core) << "statfs(): persistentfs has unsupported filesystem"
                          << ("0x" + QByteArray::number(qulonglong(type), 16)).constData();
        return QString::fromLatin1(kFallbackSettingsFile);
    }
    // The old file is dropped, not migrated: the partition's copy is the one that counts.
    ::unlink(BoardRoot::path(QByteArray(kFallbackSettingsFile)).constData());
    return QStringLiteral("%1/%2").arg(QLatin1String(kPersistentDir), QLatin1String(kSettingsFileName));
}

QString PersistentSettings::settingsFilePath() const {
    std::lock_guard lock(m_iniLock);
    return m_iniPath;
}

QVariant PersistentSettings::value(const QString& key) const {
    if (key.startsWith(kNorflashPrefix)) {
        const QString v = norflashValue(key.mid(kNorflashPrefix.size()));
        return v.isEmpty() ? QVariant() : QVariant(v);
    }
    std::lock_guard lock(m_iniLock);
    return m_iniValues.value(key);
}

void PersistentSettings::setValue(const QString& key, const QVariant& value) {
    if (key.startsWith(kNorflashPrefix)) {
        setNorflashValue(key.mid(kNorflashPrefix.size()), value.toString());
        return;
    }
    {
        std::lock_guard lock(m_iniLock);
        m_iniValues.insert(key, value);
        m_iniChanges.insert(key, value);
    }
    startIniTimer(kIniWriteDelayMsec);
}

// The file is read again first, so that what another process wrote there meanwhile is kept under this process's
// changes; a file that cannot be read is not written over.
bool PersistentSettings::writeIniFile() {
    std::lock_guard lock(m_iniLock);
    if (m_iniChanges.isEmpty() && !m_iniCleared)
        return true;
    QString why;
    IniValues merged;
    if (!m_iniCleared && !readIniFile(m_iniPath, &merged, &why)) {
        KLOG(Error, Core) << "settings not stored: the settings file" << m_iniPath << "is left as it is, since"
                          << why.toLocal8Bit().constData();
        return false;
    }
    for (auto it = m_iniChanges.constBegin(); it != m_iniChanges.constEnd(); ++it)
        merged.insert(it.key(), it.value());
    if (!replaceIniFile(m_iniPath, merged, &why)) {
        KLOG(Error, Core) << "settings not stored: the settings file" << m_iniPath << "is kept as it was, since"
                          << why.toLocal8Bit().constData();
        return false;
    }
    if (!why.isEmpty())
        KLOG(Warning, Core) << "settings stored in" << m_iniPath << "but" << why.toLocal8Bit().constData();
    m_iniValues = merged;
    m_iniChanges.clear();
    m_iniCleared = false;
    return true;
}

void PersistentSettings::writeIniFileOrRetry() {
    if (!writeIniFile())
        startIniTimer(kIniRetryDelayMsec);
}

void PersistentSettings::startIniTimer(int msec) const {
    QTimer* timer = m_iniTimer;
    if (QThread::currentThread() == thread())
        timer->start(msec);
    else
        QMetaObject::invokeMethod(
            timer, [timer, msec] { timer->start(msec); }, Qt::QueuedConnection);
}

namespace {

// The environment is listed one "name=value" a line, and read back by splitting the listing at newlines: a newline
// would let a value forge a variable of its own, and a NUL would cut it short.
bool breaksTheListing(const QString& text) {
    return text.contains(QLatin1Char('\n')) || text.contains(QChar(0));
}

} // namespace

// A name that the tools would take for an option, or that cannot be stored as "name=value", never reaches them.
bool PersistentSettings::isAcceptedName(const QString& name) {
    if (name.isEmpty() || name.startsWith(QLatin1Char('-')) || name.contains(QLatin1Char('=')) ||
        breaksTheListing(name)) {
        KLOG(Warning, Core) << "refusing u-boot variable name" << name;
        return false;
    }
    return true;
}

QString PersistentSettings::norflashValue(const QString& name) const {
    if (!isAcceptedName(name))
        return QString();
    {
        std::shared_lock lock(m_lock);
        auto pending = m_writeCache.constFind(name);
        if (pending != m_writeCache.constEnd())
            return *pending;
        auto cached = m_readCache.constFind(name);
        if (cached != m_readCache.constEnd())
            return *cached;
    }
    const BoardToolRun run = runBoardTool(QStringLiteral("fw_printenv"), {QStringLiteral("-n"), name});
    if (!run.succeeded())
        return QString();
    QString value = decodeToolOutput(run.output);
    if (value.endsWith(QLatin1Char('\n')))
        value.chop(1);

    std::unique_lock lock(m_lock);
    // A write or a flush may have come in while the tool ran: its value is newer than what the tool read.
    if (auto pending = m_writeCache.constFind(name); pending != m_writeCache.constEnd())
        return *pending;
    auto cached = m_readCache.constFind(name);
    if (cached != m_readCache.constEnd())
        return *cached;
    m_readCache.insert(name, value);
    return value;
}

void PersistentSettings::setNorflashValue(const QString& name, const QString& value) const {
    if (!isAcceptedName(name))
        return;
    if (breaksTheListing(value)) {
        KLOG(Warning, Core) << "refusing a value with a line break or a NUL for u-boot variable" << name;
        return;
    }
    {
        std::unique_lock lock(m_lock);
        m_writeCache.insert(name, value);
    }
    startFlushTimer();
}

// The timer lives in the store's thread: other threads reach it by a queued call.
void PersistentSettings::startFlushTimer() const {
    QTimer* timer = m_flushTimer;
    if (QThread::currentThread() == thread())
        timer->start();
    else
        QMetaObject::invokeMethod(
            timer, [timer] { timer->start(); }, Qt::QueuedConnection);
}

void PersistentSettings::stopFlushTimer() const {
    if (QThread::currentThread() == thread()) {
        m_flushTimer->stop();
        return;
    }
    // By the time the call arrives a newer write may have started the timer for itself: leave that one running.
    QMetaObject::invokeMethod(
        m_flushTimer,
        [this] {
            std::shared_lock lock(m_lock);
            if (m_writeCache.isEmpty())
                m_flushTimer->stop();
        },
        Qt::QueuedConnection);
}

bool PersistentSettings::flushWriteCache() {
    if (m_flushing.exchange(true))
        return false;

    QMap<QString, QString> writes;
    {
        std::unique_lock lock(m_lock);
        writes.swap(m_writeCache);
        for (auto it = writes.constBegin(); it != writes.constEnd(); ++it)
            m_readCache.insert(it.key(), it.value());
    }

    for (auto it = writes.begin(); it != writes.end();) {
        QStringList arguments;
        if (it.value().startsWith(QLatin1Char('-')))
            arguments << QStringLiteral("--");
        arguments << it.key();
        if (!it.value().isEmpty())
            arguments << it.value();
        if (runBoardTool(QStringLiteral("fw_setenv"), arguments).succeeded()) {
            it = writes.erase(it);
        } else {
            KLOG(Warning, Core) << "failed to write" << it.key() << "u-boot variable";
            ++it;
        }
    }

    if (!writes.isEmpty()) {
        std::unique_lock lock(m_lock);
        for (auto it = writes.constBegin(); it != writes.constEnd(); ++it) {
            if (!m_writeCache.contains(it.key()))
                m_writeCache.insert(it.key(), it.value());
        }
    }
    m_flushing.store(false);
    return true;
}

void PersistentSettings::onNorflashFlushTimer() {
    if (!flushWriteCache()) {
        startFlushTimer();
        return;
    }
    bool pending = false;
    {
        std::shared_lock lock(m_lock);
        pending = !m_writeCache.isEmpty();
    }
    // Failed writes are retried, and writes that came in during the flush are written, one delay later.
    if (pending && (QThread::currentThread() != thread() || !m_flushTimer->isActive()))
        startFlushTimer();
}

void PersistentSettings::forceFlush() {
    stopFlushTimer();
    onNorflashFlushTimer();
    writeIniFileOrRetry();
}

bool PersistentSettings::norflashCacheAll() {
    std::unique_lock lock(m_lock);
    const BoardToolRun run = runBoardTool(QStringLiteral("fw_printenv"), {});
    if (!run.succeeded())
        return false;
    m_readCache.clear();
    const QStringList lines = decodeToolOutput(run.output).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString& line : lines) {
        const int equals = line.indexOf(QLatin1Char('='));
        const QString name = line.left(equals < 0 ? line.size() : equals);
        if (name.isEmpty())
            continue;
        m_readCache.insert(name, equals < 0 ? QString() : line.mid(equals + 1));
    }
    return true;
}

} // namespace Kestrel
