#include "core/asynccleaner.h"

#include "core/log.h"
#include "core/singleton.h"

#include <QFile>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace Kestrel {

KESTREL_SINGLETON(AsyncCleaner)

namespace {

bool exists(const QString& path) {
    struct stat status;
    return lstat(QFile::encodeName(path).constData(), &status) == 0;
}

/// The first free name of ~name, ~name.1, ~name.2 ...; the last one tried when none is free below INT_MAX.
QString hiddenName(const QString& path) {
    const int slash = path.lastIndexOf('/');
    QString candidate = path.left(slash + 1) + '~' + path.mid(slash + 1);
    while (exists(candidate)) {
        const int dot = candidate.lastIndexOf('.');
        bool numbered = false;
        const int number = dot >= 0 ? candidate.mid(dot + 1).toInt(&numbered, 10) : 0;
        if (!numbered)
            candidate += QStringLiteral(".1");
        else if (number == INT_MAX)
            break;
        else
            candidate = candidate.left(dot + 1) + QString::number(number + 1);
    }
    return candidate;
}

} // namespace

AsyncCleaner::AsyncCleaner()
    : m_thread(&AsyncCleaner::threadBody, this) {}

AsyncCleaner::~AsyncCleaner() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopRequested = true;
    }
    m_condition.notify_all();
    m_thread.join();
}

void AsyncCleaner::remove(const QString& path) {
    if (!path.isEmpty())
        remove(QStringList{path});
}

void AsyncCleaner::remove(const QStringList& paths) {
    if (paths.isEmpty())
        return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const QString& path : paths)
            hideAndQueue(path);
    }
    m_condition.notify_all();
}

void AsyncCleaner::hideAndQueue(const QString& path) {
    if (path.isEmpty())
        return;
    const QByteArray encoded = QFile::encodeName(path);
    struct stat status;
    if (stat(encoded.constData(), &status) != 0) {
        KLOG(Warning, Core) << "AsyncCleaner: file" << path << std::strerror(errno);
        return;
    }
    if (S_ISDIR(status.st_mode)) {
        KLOG(Warning, Core) << "AsyncCleaner: file" << path << "is a directory Skipping...";
        return;
    }
    if (path.midRef(path.lastIndexOf('/') + 1).startsWith('~')) {
        m_queue.append(path);
        return;
    }
    const QString hidden = hiddenName(path);
    if (std::rename(encoded.constData(), QFile::encodeName(hidden).constData()) != 0) {
        KLOG(Warning, Core) << "AsyncCleaner: file" << path << "or" << hidden << std::strerror(errno);
        return;
    }
    m_queue.append(hidden);
}

void AsyncCleaner::threadBody() {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stopRequested) {
        if (m_queue.isEmpty()) {
            m_condition.wait(lock);
            continue;
        }
        const QString name = m_queue.takeFirst();
        lock.unlock();
        if (unlink(QFile::encodeName(name).constData()) != 0)
            KLOG(Debug, Core) << "AsyncCleaner WARN : file" << name << std::strerror(errno);
        lock.lock();
    }
}

} // namespace Kestrel
