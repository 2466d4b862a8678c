/*
 * Runs the time-shift worker and does the file work that comes before it. One thread alternates a
 * writer and a reader over the same file, so the two take turns and never run at once in that
 * loop. Before a worker exists, leftovers in the directory are handed to the cleaner, a free name
 * is drawn, and the free space and file size limit decide how large the file may be. An empty path
 * or a size of 0 means that no worker is made.
 */
#include "network/pauselive.h"

#include "core/asynccleaner.h"
#include "core/log.h"

#include <QDebug>
#include <QRandomGenerator>

#include <cstring>
#include <sys/vfs.h>

namespace Kestrel {

namespace {

constexpr int kNameRange = 100000;
constexpr int kNameRetries = 10;
constexpr quint64 kSmallFileLimit = 0x7FFFFFFFu;
constexpr quint64 kLargeFileLimit = quint64(1) << 46;

enum FileSystemMagic : quint64 {
    Jfs = 0x3153464A,
    Ntfs = 0x5346544E,
    Xfs = 0x58465342,
    Ext2Old = 0xEF51,
    Ext = 0xEF53,
};

/// The largest file that ext2 to ext4 allow for a block size.
quint64 extFileLimit(quint64 blockSize) {
    // Unlisted sizes below 8192, such as 512, get the 2 GiB - 1 limit.
    switch (blockSize) {
    case 1024:
        return 17246978048ull;
    case 2048:
        return quint64(1) << 38;
    case 4096:
        return quint64(1) << 41;
    default:
        return blockSize >= 8192 ? 70403103916032ull : kSmallFileLimit;
    }
}

} // namespace

// The writer must come first: the reader's constructor takes its indexer. The member order in the
// class ensures this and also frees the reader before the writer.
ThreadWrRd::ThreadWrRd(const char* path, Memstorage& pool, ThreadSafetyQueue<ChunkEx>& input,
                       ThreadSafetyQueue<ChunkEx>& output, bool active, qint64 size)
    : m_writer(new TimeShift::Writer(path, pool, input, size))
    , m_reader(new TimeShift::Reader(path, pool, output, m_writer->indexer(), active)) {
    TimeShift::Reader* reader = m_reader.get();
    m_writer->removed = [reader](quint64 key) { reader->remove(key); };
}

ThreadWrRd::~ThreadWrRd() {
    join();
}

// finish() must precede wait(), because process() loops until finished() is true. A second call
// from the base destructor finds the thread already ended.
void ThreadWrRd::join() {
    finish();
    wait();
    m_ran.load(std::memory_order_acquire); // pairs with the store as process() ends
}

void ThreadWrRd::process() {
    // A destructor sets the flag, so it is also set when an exception leaves the loop.
    struct Ran {
        std::atomic<bool>& flag;
        ~Ran() { flag.store(true, std::memory_order_release); }
    } ran{m_ran};
    while (!finished()) {
        m_writer->process();
        if (m_reader->active())
            m_reader->process();
    }
}

QString PauseLiveMgr::prepare(const QString& dir) {
    if (dir.isEmpty()) {
        qDebug() << "Temp directory (" << dir << ") is not set!";
        return QString();
    }
    const QDir directory(dir);
    if (!directory.exists()) {
        qDebug() << "Temp directory (" << dir << ") does not exists!";
        return QString();
    }
    removeFiles(directory);
    return getTempFileName(directory);
}

QString PauseLiveMgr::getTempFileName(const QDir& dir) {
    QString path;
    // Makes up to 11 draws from 0 to 99999; if all those names exist, the result is empty.
    for (int attempt = 0; attempt <= kNameRetries; ++attempt) {
        path = dir.absoluteFilePath(QLatin1String(FILE_PREFIX) +
                                    QString::number(QRandomGenerator::global()->bounded(kNameRange)));
        if (!QFile::exists(path))
            return path;
    }
    return QString();
}

void PauseLiveMgr::removeFiles(const QDir& dir) {
    // The cleaner renames a file to "~name" before it deletes it: leftovers of a crash carry that prefix.
    const QStringList patterns = {QLatin1String(FILE_PREFIX) + QLatin1Char('*'),
                                  QLatin1Char('~') + QLatin1String(FILE_PREFIX) + QLatin1Char('*')};
    QStringList paths;
    for (const QFileInfo& info :
         dir.entryInfoList(patterns, QDir::Files | QDir::Hidden | QDir::System, QDir::Unsorted)) {
        qDebug() << "files to be removed:" << info.absoluteFilePath();
        paths << info.absoluteFilePath();
    }
    if (!paths.isEmpty())
        AsyncCleaner::instance()->remove(paths);
}

// With 3 TiB free on ext4 and 4096-byte blocks the answer is 2 TiB. A failed statfs() gives 2 GiB
// - 1 rather than 0, so Create() still goes on.
quint64 PauseLiveMgr::availableSize(const char* path) {
    struct statfs info;
    if (::statfs(path, &info) != 0)
        return kSmallFileLimit;
    const quint64 blockSize = quint64(info.f_bsize);
    const quint64 free = quint64(info.f_bfree) * blockSize;
    switch (quint64(info.f_type)) {
    case Jfs:
    case Ntfs:
    case Xfs:
        return qMin(free, kLargeFileLimit);
    case Ext2Old:
    case Ext:
        return qMin(free, extFileLimit(blockSize));
    default:
        return qMin(free, kSmallFileLimit);
    }
}

// With 1 GiB available, a wanted size of 0 becomes 16 MiB and 4 GiB becomes 1 GiB.
qint64 PauseLiveMgr::correctFileSize(qint64 wanted, qint64 available) {
    if (available < kMinimumSize)
        return 0;
    if (wanted < kMinimumSize)
        return kMinimumSize;
    return qMin(wanted, available);
}

void PauseLiveMgr::reportCreateFailure(const QString& path, int error) {
    KLOG(Error, Injector) << "cannot make the time-shift file" << path << ":" << std::strerror(error);
}

} // namespace Kestrel
