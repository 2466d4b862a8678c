#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace Kestrel {

/// Deletes files without making the caller wait for the file system. Within `remove` each file is renamed to a hidden
/// "~" name in its directory, so the caller's path is free at once; a worker thread unlinks the hidden names later,
/// one at a time, oldest first. Directories are never removed.
///
/// A service: created on first use, destroyed by `Kestrel::cleanup` or at exit. Names still queued then stay on disk
/// under their "~" names. `remove` may be called from any thread.
class AsyncCleaner {
public:
    static AsyncCleaner* instance();
    static void destroyInstance();

    /// Renames and queues each path, then wakes the worker.
    void remove(const QStringList& paths);
    /// The same for one path; an empty path does nothing.
    void remove(const QString& path);

    ~AsyncCleaner();

private:
    AsyncCleaner();
    AsyncCleaner(const AsyncCleaner&) = delete;
    AsyncCleaner& operator=(const AsyncCleaner&) = delete;

    void hideAndQueue(const QString& path); // needs m_mutex
    void threadBody();

    std::mutex m_mutex; // guards m_stopRequested and m_queue
    bool m_stopRequested = false;
    std::condition_variable m_condition; // woken by remove and by the destructor
    QList<QString> m_queue;              // hidden names to unlink, oldest first
    std::thread m_thread;
};

} // namespace Kestrel
