// The two factory resets of the persistent store: the hardware one requested through the boot loader, and the
// software one that the application asks for.
#include "settings/persistentsettings.h"

#include "core/boardroot.h"
#include "core/log.h"
#include "settings/boardtool.h"

#include <QDir>
#include <QRegularExpression>
#include <QSet>

namespace Kestrel {

namespace {

const char kPersistentDir[] = "/mnt/persistent";
const char kFactoryResetVariable[] = "do_factory_reset";

// Boot-loader variables removed by the software reset: "^" starts an expression, anything else selects every name
// that contains it.
const char kResetVariables[] = "default_netiface ^[a-z]+[0-9]+_mode$ ^[a-z]+[0-9]+_ip$ ^[a-z]+[0-9]+_netmask$ "
                               "^[a-z]+[0-9]+_gateway$ lo_mode lo_ip lo_netmask lo_gateway ppp_service ppp_login "
                               "ppp_password tz do_factory_reset";

// Entries of the persistent partition that survive a reset.
const char kKeptEntries[] = "^(\\.|\\.\\.|\\.ssh|kestrel\\.cfg)$";

QStringList selectedNames(const QString& entry, const QStringList& names) {
    if (entry.startsWith(QLatin1Char('^'))) {
        const QRegularExpression expression(entry);
        return names.filter(expression);
    }
    return names.filter(entry, Qt::CaseSensitive);
}

} // namespace

void PersistentSettings::checkHardwareFactoryReset() {
    const BoardToolRun run =
        runBoardTool(QStringLiteral("fw_printenv"), {QStringLiteral("-n"), QLatin1String(kFactoryResetVariable)});
    if (!run.succeeded() || run.output.trimmed() != "1")
        return;
    KLOG(Debug, Core) << "Hardware factory reset requested - restoring defaults";
    finishFactoryReset();
    runBoardTool(QStringLiteral("fw_setenv"), {QLatin1String(kFactoryResetVariable)});
}

void PersistentSettings::softwareFactoryReset() {
    KLOG(Debug, Core) << "restoring default settings";
    norflashCleanup();
    finishFactoryReset();
}

void PersistentSettings::finishFactoryReset() {
    {
        std::lock_guard lock(m_iniLock);
        m_iniValues.clear();
        m_iniChanges.clear();
        m_iniCleared = true;
    }
    writeIniFileOrRetry();
    storageCleanup();
}

void PersistentSettings::norflashCleanup() {
    const QStringList entries = QString::fromLatin1(kResetVariables).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    norflashCacheAll();

    // A variable written moments ago may still be waiting in the write cache: it must go too.
    QStringList names;
    {
        std::shared_lock lock(m_lock);
        QSet<QString> known;
        for (auto it = m_readCache.constBegin(); it != m_readCache.constEnd(); ++it)
            known.insert(it.key());
        for (auto it = m_writeCache.constBegin(); it != m_writeCache.constEnd(); ++it)
            known.insert(it.key());
        names = QStringList(known.cbegin(), known.cend());
    }
    names.sort();

    QStringList removals;
    for (const QString& entry : entries)
        removals << selectedNames(entry, names);
    if (removals.isEmpty())
        return;
    KLOG(Debug, Core) << "NVRAM vars to remove:" << removals;
    for (const QString& name : qAsConst(removals))
        setNorflashValue(name, QString());
    stopFlushTimer();
    onNorflashFlushTimer();
}

void PersistentSettings::storageCleanup() {
    const QString dir = BoardRoot::path(QString::fromLatin1(kPersistentDir));
    QStringList names = QDir(dir).entryList(QDir::NoFilter, QDir::Name | QDir::IgnoreCase);
    const QRegularExpression kept(QString::fromLatin1(kKeptEntries));
    names.erase(std::remove_if(names.begin(), names.end(), [&](const QString& n) { return kept.match(n).hasMatch(); }),
                names.end());
    if (names.isEmpty())
        return;
    KLOG(Debug, Core) << "persistent nodes to remove:" << names;

    // "--" keeps an entry named like an option ("--help") from being taken for one.
    const BoardToolRun run =
        runBoardTool(QStringLiteral("/bin/rm"), QStringList{QStringLiteral("-rf"), QStringLiteral("--")} + names,
                     QString::fromLatin1(kPersistentDir));
    if (!run.finished)
        KLOG(Warning, Core) << "rm(1) is working too long, give up";
    else if (run.exitCode != 0)
        KLOG(Warning, Core) << "rm(1) fails with" << run.exitCode;
}

} // namespace Kestrel
