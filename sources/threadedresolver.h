#pragma once

#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QMutex>
#include <QPair>
#include <QThreadPool>

namespace Kestrel {

/// The process-wide host-name resolver. `resolve` never blocks: it answers from the cache or starts a look-up on a
/// pool of at most 10 threads, and clients poll it. Results, failures included, stay cached until `resetCache()`.
/// Thread-safe.
class ThreadedResolver : public QThreadPool {
    Q_OBJECT
public:
    enum ResolveStatus {
        ResolveStatus_InProgress = 1, ///< A look-up runs; ask again later.
        ResolveStatus_Resolved = 2,   ///< The addresses are known.
        ResolveStatus_Failed = 3,     ///< Failed, empty name, or the pool was too busy to start a look-up.
    };
    Q_ENUM(ResolveStatus)

    /// The resolver, created on first use.
    static ThreadedResolver* instance();
    /// Destroys the resolver after its running look-ups have finished.
    static void destroyInstance();

    /// The status of `host`; on success its addresses are appended to `*list` (a literal address replaces it).
    ResolveStatus resolve(const QString& host, QList<QHostAddress>* list);
    /// Forgets every finished entry; running look-ups keep theirs.
    void resetCache();
    /// Stores a look-up result, evicting one entry from a full cache first.
    void addHost(const QString& host, ResolveStatus status, const QList<QHostAddress>& addresses);

    ~ThreadedResolver() override;

private:
    ThreadedResolver();

    using Entry = QPair<ResolveStatus, QList<QHostAddress>>;
    QHash<QString, Entry> m_cache; // guarded by m_mutex
    QMutex m_mutex;
};

} // namespace Kestrel
