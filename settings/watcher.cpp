#include "settings/watcher.h"

#include "core/boardroot.h"
#include "core/log.h"
#include "core/singleton.h"
#include "settings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QTimer>

#include <resolv.h>

#include <atomic>

namespace Kestrel {

KESTREL_SINGLETON(Watcher)

namespace {

constexpr int kQuietPeriodMsec = 250;

void reloadResolver() {
    res_init();
}

std::atomic<Watcher::ResolverReload> g_resolverReload{&reloadResolver};

QString resolvConf() {
    return BoardRoot::path(QStringLiteral("/etc/resolv.conf"));
}
QString stbConf() {
    return BoardRoot::path(QStringLiteral("/etc/stb.conf"));
}
QString tmpDir() {
    return BoardRoot::path(QStringLiteral("/tmp"));
}
QString etcDir() {
    return BoardRoot::path(QStringLiteral("/etc"));
}

} // namespace

void Watcher::setResolverReload(ResolverReload reload) {
    g_resolverReload.store(reload ? reload : &reloadResolver);
}

Watcher::Watcher() {
    m_fsWatcher = new QFileSystemWatcher(this);
    connect(m_fsWatcher, &QFileSystemWatcher::fileChanged, this, &Watcher::onFileChanged);
    connect(m_fsWatcher, &QFileSystemWatcher::directoryChanged, this, &Watcher::onDirChanged);
    if (QCoreApplication* app = QCoreApplication::instance()) {
        connect(app, &QCoreApplication::aboutToQuit, this, &Watcher::onApplicationAboutToQuit);
        if (app->thread() != thread())
            moveToThread(app->thread());
    }
}

Watcher::~Watcher() {
    delete m_fsWatcher;
    for (QTimer* timer : qAsConst(m_quietTimers)) {
        timer->stop();
        timer->deleteLater();
    }
    m_quietTimers.clear();
}

bool Watcher::isTornDown() const {
    if (m_fsWatcher)
        return false;
    KLOG(Warning, Core) << "Filesystem watcher object is already destroyed. No operation performed ...";
    return true;
}

bool Watcher::init() {
    if (isTornDown())
        return false;
    const QStringList paths = QStringList{tmpDir(), resolvConf()} + dhcpInfoFiles() + QStringList{etcDir(), stbConf()};
    for (const QString& path : paths) {
        if (QFileInfo::exists(path))
            m_fsWatcher->addPath(path);
    }
    return true;
}

void Watcher::term() {
    if (isTornDown())
        return;
    const QStringList paths = QStringList{stbConf(), etcDir()} + dhcpInfoFiles() + QStringList{resolvConf(), tmpDir()};
    for (const QString& path : paths) {
        if (m_fsWatcher->files().contains(path) || m_fsWatcher->directories().contains(path))
            m_fsWatcher->removePath(path);
    }
    for (QTimer* timer : qAsConst(m_quietTimers)) {
        timer->stop();
        timer->deleteLater();
    }
    m_quietTimers.clear();
}

QStringList Watcher::dhcpInfoFiles() const {
    const QDir tmp(tmpDir());
    QStringList paths;
    const QFileInfoList files = tmp.entryInfoList({QStringLiteral("dhcp.info"), QStringLiteral("dhcp_*.info")},
                                                  QDir::Files | QDir::Readable, QDir::Name | QDir::IgnoreCase);
    for (const QFileInfo& file : files)
        paths << file.absoluteFilePath();
    return paths;
}

void Watcher::startWatchingFile(const QString& path) {
    if (isTornDown())
        return;
    if (m_fsWatcher->files().contains(path, Qt::CaseSensitive) || !QFileInfo::exists(path))
        return;
    m_fsWatcher->addPath(path);
    // A file that has just been created or replaced has changed.
    onFileChanged(path);
}

void Watcher::startWatchingFiles(const QStringList& paths) {
    for (const QString& path : paths)
        startWatchingFile(path);
}

void Watcher::onFileChanged(const QString& path) {
    QTimer* timer = m_quietTimers.value(path);
    if (!timer) {
        timer = new QTimer(this);
        timer->setSingleShot(true);
        connect(timer, &QTimer::timeout, this, &Watcher::onFileUpdateQuietPeriodEnd);
        m_quietTimers.insert(path, timer);
    }
    timer->start(kQuietPeriodMsec);
}

void Watcher::onFileUpdateQuietPeriodEnd() {
    QTimer* timer = qobject_cast<QTimer*>(sender());
    if (!timer)
        return;
    const QString path = m_quietTimers.key(timer);
    if (path.isNull())
        return;
    runAction(path);
    timer->deleteLater();
    m_quietTimers.remove(path);
}

void Watcher::runAction(const QString& path) {
    if (path == resolvConf()) {
        KLOG(Debug, Core) << "Updating nameservers information ...";
        g_resolverReload.load()();
    } else if (path == stbConf() || dhcpInfoFiles().contains(path)) {
        KLOG(Debug, Core) << "Change of file" << path << "causes updating TZ for application ...";
        Settings::instance()->updateCurrentProcessTZ();
    }
}

void Watcher::onDirChanged(const QString& path) {
    if (path == tmpDir()) {
        startWatchingFile(resolvConf());
        startWatchingFiles(dhcpInfoFiles());
    } else if (path == etcDir()) {
        startWatchingFile(stbConf());
        // A name-server file renamed into place changes "/etc", not "/tmp".
        startWatchingFile(resolvConf());
    }
}

void Watcher::onApplicationAboutToQuit() {
    KLOG(Debug, Core) << "Destroying QFileSystemWatcher to avoid deadlock ...";
    delete m_fsWatcher;
    m_fsWatcher = nullptr;
}

} // namespace Kestrel
