#pragma once

#include "kestrel/threadex.h"
#include "network/timeshiftreader.h"
#include "network/timeshiftwriter.h"

#include <QDir>
#include <QString>

#include <memory>

namespace Kestrel {

/// The time-shift worker: one thread that writes received data to the time-shift file and plays it back, in
/// turn, until finished. A file error ends the thread through onError().
///
/// The thread is started by start() once the owner is wired, and joined by the most derived destructor.
class ThreadWrRd : public ThreadEx {
public:
    ThreadWrRd(const char* path, Memstorage& pool, ThreadSafetyQueue<ChunkEx>& input,
               ThreadSafetyQueue<ChunkEx>& output, bool active, qint64 size);
    ~ThreadWrRd() override;

    TimeShift::Writer& writer() { return *m_writer; }
    TimeShift::Reader& reader() { return *m_reader; }
    const TimeShift::Writer& writer() const { return *m_writer; }
    const TimeShift::Reader& reader() const { return *m_reader; }

protected:
    void process() override;
    /// Finishes the thread and waits for it; every destructor of the chain calls it before its members go.
    void join();

private:
    std::atomic<bool> m_ran{false}; // set as process() ends; read after the join, which the thread checker sees
    std::unique_ptr<TimeShift::Writer> m_writer;
    std::unique_ptr<TimeShift::Reader> m_reader;
};

/// A worker bound to the object whose handler hears of its failure.
template <typename T>
class PauseLiveThread : public ThreadWrRd {
public:
    using PtrOnError = void (T::*)(ThreadWrRd*);

    PauseLiveThread(const char* path, Memstorage& pool, ThreadSafetyQueue<ChunkEx>& input,
                    ThreadSafetyQueue<ChunkEx>& output, bool active, qint64 size, T* owner, PtrOnError handler)
        : ThreadWrRd(path, pool, input, output, active, size)
        , m_owner(owner)
        , m_handler(handler) {}
    ~PauseLiveThread() override { join(); }

protected:
    void onError() override {
        if (m_owner && m_handler)
            (m_owner->*m_handler)(this);
    }

private:
    T* m_owner;
    PtrOnError m_handler;
};

/// Prepares time-shift buffers: clears leftovers, names the file, sizes it for its file system.
class PauseLiveMgr {
public:
    static constexpr const char* FILE_PREFIX = ".lpl_";
    static constexpr qint64 kMinimumSize = 16 * 1024 * 1024;

    /// A started worker, or null when no buffer can be made in `dir` (the caller then plays live).
    template <typename T>
    static PauseLiveThread<T>* Create(const QString& dir, Memstorage& pool, ThreadSafetyQueue<ChunkEx>& input,
                                      ThreadSafetyQueue<ChunkEx>& output, bool active, qint64 sizeLimit, T* owner,
                                      typename PauseLiveThread<T>::PtrOnError handler) {
        const QString path = prepare(dir);
        if (path.isEmpty())
            return nullptr;
        const qint64 size = correctFileSize(sizeLimit, qint64(availableSize(QFile::encodeName(dir).constData())));
        if (size == 0)
            return nullptr;
        PauseLiveThread<T>* worker = nullptr;
        try {
            worker = new PauseLiveThread<T>(QFile::encodeName(path).constData(), pool, input, output, active, size,
                                            owner, handler);
        } catch (int error) {
            reportCreateFailure(path, error);
            return nullptr;
        }
        worker->start(QThread::TimeCriticalPriority);
        return worker;
    }

    /// The path for a new time-shift file in `dir`, after removing the old ones; empty when there is none.
    static QString prepare(const QString& dir);
    static QString getTempFileName(const QDir& dir);
    static void removeFiles(const QDir& dir);
    /// The bytes one file may take on the file system of `path`.
    static quint64 availableSize(const char* path);
    /// The size to use: 0 for none below 16 MiB available, at least 16 MiB, at most what is available.
    static qint64 correctFileSize(qint64 wanted, qint64 available);

private:
    static void reportCreateFailure(const QString& path, int error);
};

} // namespace Kestrel
