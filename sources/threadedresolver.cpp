/*
 * Turns blocking host look-ups into a status that callers poll. For a host it does not know,
 * resolve starts a ResolveTask on the pool that this class itself is, and records an in-progress
 * entry. The task stores its outcome over that entry through addHost, where the next resolve finds
 * it. Callers and tasks share the cache under m_mutex.
 */
#include "sources/threadedresolver.h"

#include "core/log.h"
#include "core/singleton.h"

#include <QHostInfo>
#include <QRunnable>

namespace Kestrel {

namespace {

constexpr int kMaxLookups = 10;
constexpr int kCacheEntries = 65;

// One blocking look-up on a pool thread; its result goes back to the resolver that started it.
class ResolveTask : public QRunnable {
public:
    ResolveTask(ThreadedResolver* resolver, const QString& host)
        : m_resolver(resolver)
        , m_host(host) {}

    void run() override {
        const QHostInfo info = QHostInfo::fromName(m_host);
        if (info.error() != QHostInfo::NoError) {
            KLOG(Error, Core) << "failed to resolve" << m_host << ":" << info.errorString();
            m_resolver->addHost(m_host, ThreadedResolver::ResolveStatus_Failed, {});
            return;
        }
        m_resolver->addHost(m_host, ThreadedResolver::ResolveStatus_Resolved, info.addresses());
    }

private:
    ThreadedResolver* m_resolver;
    QString m_host;
};

} // namespace

KESTREL_SINGLETON(ThreadedResolver)

ThreadedResolver::ThreadedResolver()
    : QThreadPool(nullptr) {
    setMaxThreadCount(kMaxLookups);
}

// The base class destructor waits for the tasks as well, but it runs only after m_cache and
// m_mutex are destroyed.
ThreadedResolver::~ThreadedResolver() {
    // The tasks store into the cache: they must be done before it goes.
    waitForDone();
}

ThreadedResolver::ResolveStatus ThreadedResolver::resolve(const QString& host, QList<QHostAddress>* list) {
    if (host.isEmpty())
        return ResolveStatus_Failed;
    QHostAddress literal;
    // A literal address needs no look-up, so it takes neither the lock nor a cache entry.
    if (literal.setAddress(host)) {
        if (list)
            *list = {literal};
        return ResolveStatus_Resolved;
    }

    QMutexLocker lock(&m_mutex);
    const auto found = m_cache.constFind(host);
    if (found != m_cache.constEnd()) {
        if (found->first == ResolveStatus_Resolved && list)
            list->append(found->second);
        return found->first;
    }
    // This failure is not cached: with 10 look-ups running, an eleventh new host gets Failed at
    // once, and a later call can still start its look-up when a thread is free.
    if (activeThreadCount() >= kMaxLookups) {
        KLOG(Warning, Core) << "ThreadResolver is too busy. Resolve of" << host << "is cancelled!";
        return ResolveStatus_Failed;
    }
    // Entry and task under one lock, so the task's addHost always finds the entry in place.
    start(new ResolveTask(this, host), 0);
    m_cache.insert(host, Entry(ResolveStatus_InProgress, {}));
    return ResolveStatus_InProgress;
}

void ThreadedResolver::resetCache() {
    QMutexLocker lock(&m_mutex);
    for (auto it = m_cache.begin(); it != m_cache.end();) {
        // Without its in-progress entry, a host being looked up would get a second task at the
        // next resolve.
        if (it->first != ResolveStatus_InProgress)
            it = m_cache.erase(it);
        else
            ++it;
    }
}

void ThreadedResolver::addHost(const QString& host, ResolveStatus status, const QList<QHostAddress>& addresses) {
    QMutexLocker lock(&m_mutex);
    // The entry dropped is the first in hash order, which says nothing about its age.
    if (m_cache.size() >= kCacheEntries)
        m_cache.erase(m_cache.begin());
    m_cache.insert(host, Entry(status, addresses));
}

} // namespace Kestrel
