#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QSharedPointer>
#include <QUrl>
#include <QVariant>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

class QFile;
class QIODevice;

namespace Kestrel {

class FFMPEGContext;
class HttpDevice;

/// Where the seek-index builder reports. The defaults pass each result on to the delegate, when one is set.
class IndexBuilderEvents {
public:
    IndexBuilderEvents() = default;
    virtual ~IndexBuilderEvents() = default;

    /// Sets the receiver of forwarded results (not owned); null removes it.
    void delegate(IndexBuilderEvents* receiver) { m_delegate = receiver; }

    /// An index of `url` is in the cache. Called on the builder's thread.
    virtual void buildDone(const QUrl& url);
    /// No index of `url` could be built. Called on the builder's thread.
    virtual void buildFailed(const QUrl& url);

private:
    IndexBuilderEvents* m_delegate = nullptr;
};

/// One built index: FFmpeg's `AVIndexEntry` records of an input's main stream, as FFmpeg keeps them in memory.
/// Copies share the bytes, which never change.
class IndexBlob {
public:
    IndexBlob() = default;
    IndexBlob(const QSharedPointer<QByteArray>& entries, int count)
        : m_entries(entries)
        , m_count(count) {}

    /// The records; null in an empty blob.
    QSharedPointer<QByteArray> entries() const { return m_entries; }
    int entriesCount() const { return m_count; }
    bool isEmpty() const { return m_count == 0; }

private:
    QSharedPointer<QByteArray> m_entries;
    int m_count = 0;
};

/// Reads inputs from beginning to end on a thread of its own, each through a private source and FFmpeg context,
/// so that FFmpeg gathers the index of the whole input; keeps the last index of each URL and reports every build to
/// its delegate.
///
/// Threads: the owner constructs, queues and destroys; builds and their reports run on the builder's thread. The
/// mutex guards the tasks and the cache only and is never held while a task runs or a result is reported, so the
/// delegate may call `getIndex` from its callbacks.
class IndexBuilder : public IndexBuilderEvents {
public:
    /// The User-Agent of the builder's HTTP requests.
    static const char* const kUserAgent;

    struct Task {
        enum Type : int { BuildIndex = 1 };
        int type = BuildIndex;
        QList<QVariant> arguments; ///< BuildIndex: the URL, then the user and password of the media's requests
    };

    /// Starts the worker. `stopFlag` (not owned) is the owner's abort flag, looked at between tasks; a null one
    /// ends the worker at once.
    explicit IndexBuilder(const std::atomic<bool>* stopFlag);
    /// Stops a build in progress, joins the worker and drops the tasks not yet handled.
    ~IndexBuilder() override;
    IndexBuilder(const IndexBuilder&) = delete;
    IndexBuilder& operator=(const IndexBuilder&) = delete;

    /// Queues a build of `url` and returns at once. The credentials answer a server that asks for them, as for the
    /// media's other requests.
    void buildIndex(const QUrl& url, const QString& user = QString(), const QString& password = QString());
    /// The index last built for `url`, or an empty blob.
    IndexBlob getIndex(const QUrl& url) const;

private:
    void threadBodyImpl();
    bool stopRequested() const;
    void handleTask(const Task& task);
    void handleBuildIndexTask(const Task& task);
    QIODevice* createSource(const Task& task, const QString& userAgent);
    QFile* createFileSource(const QUrl& url);
    HttpDevice* createHttpSource(const Task& task, const QString& userAgent);
    HttpDevice* openHttpDevice(const Task& task, const QString& userAgent);
    int initializeHttpSource(HttpDevice* device);
    void cleanupContext(QSharedPointer<FFMPEGContext>& context);

    const std::atomic<bool>* m_outsideStop;
    std::atomic<bool> m_stop{false}; ///< also the abort flag of the builder's contexts
    mutable std::mutex m_mutex;
    std::condition_variable m_condition;
    QList<Task> m_tasks;
    QMap<QUrl, IndexBlob> m_cache;
    std::thread m_thread; ///< last: started once everything above exists
};

} // namespace Kestrel
