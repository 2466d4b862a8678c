/*
 * Builds seek indexes of whole inputs on a worker thread. buildIndex queues a task and wakes the
 * worker, which opens a file or HTTP source, has an FFmpeg context read it through, copies the
 * entries into a cache keyed by URL and reports success or failure. The queue and the cache share
 * one mutex; stopping goes by two atomic flags, the owner's and the builder's own. Until a build
 * of a URL has succeeded, getIndex gives an empty blob for it.
 */
#include "ffmpeg/indexbuilder.h"

#include "core/log.h"
#include "ffmpeg/ffmpegcontext.h"
#include "kestrel/settings.h"
#include "sources/httpdevice.h"

#include <QElapsedTimer>
#include <QFile>

namespace Kestrel {

namespace {
// The longest single wait for a connection. The connecting loop looks at its timeout and at the
// stop flags between such waits.
constexpr int kConnectWaitMs = 500;
} // namespace

const char* const IndexBuilder::kUserAgent = "ZP";

void IndexBuilderEvents::buildDone(const QUrl& url) {
    if (m_delegate)
        m_delegate->buildDone(url);
}

void IndexBuilderEvents::buildFailed(const QUrl& url) {
    if (m_delegate)
        m_delegate->buildFailed(url);
}

IndexBuilder::IndexBuilder(const std::atomic<bool>* stopFlag)
    : m_outsideStop(stopFlag)
    , m_thread([this] { threadBodyImpl(); }) {}

IndexBuilder::~IndexBuilder() {
    {
        // The flag is set under the mutex so that the worker cannot test it, find it unset and
        // then start waiting just after the notification has gone by.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_condition.notify_all();
    m_thread.join();
}

void IndexBuilder::buildIndex(const QUrl& url, const QString& user, const QString& password) {
    Task task;
    task.type = Task::BuildIndex;
    // The order matters: the handlers read the URL, user and password back by position 0, 1 and 2.
    task.arguments << QVariant(url) << QVariant(user) << QVariant(password);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_tasks.append(task);
    }
    m_condition.notify_all();
}

IndexBlob IndexBuilder::getIndex(const QUrl& url) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_cache.value(url);
}

// A null outside flag counts as a request to stop, which is why a builder made without one handles
// no task.
bool IndexBuilder::stopRequested() const {
    return !m_outsideStop || m_outsideStop->load() || m_stop.load();
}

void IndexBuilder::threadBodyImpl() {
    while (!stopRequested()) {
        Task task;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            // A wait may end without a task, so the queue is tested again each time, and the stop
            // flags are looked at both before waiting and before a task is taken.
            while (m_tasks.isEmpty()) {
                if (stopRequested())
                    return;
                m_condition.wait(lock);
            }
            if (stopRequested())
                return;
            task = m_tasks.takeFirst();
        }
        handleTask(task);
    }
}

void IndexBuilder::handleTask(const Task& task) {
    if (task.type == Task::BuildIndex)
        handleBuildIndexTask(task);
}

void IndexBuilder::handleBuildIndexTask(const Task& task) {
    const QUrl url = task.arguments.value(0).toUrl();
    QElapsedTimer clock;
    clock.start();

    QIODevice* source = createSource(task, QString::fromLatin1(kUserAgent));
    if (!source) {
        KLOG(Error, Ffmpeg) << Q_FUNC_INFO << "Failed to create source for url" << url;
        buildFailed(url);
        return;
    }
    QSharedPointer<FFMPEGContext> context(new FFMPEGContext(source, &m_stop));
    if (context->initialize() < 0) {
        KLOG(Warning, Ffmpeg) << Q_FUNC_INFO << "Context initialization failed for url" << url;
        cleanupContext(context);
        buildFailed(url);
        return;
    }
    context->buildIndex();

    // A read-through cut short knows only part of the input: its index would send seeks beyond it astray.
    const AVIndexEntry* entries = context->indexEntries();
    // This is a size in bytes, as the copy below needs it; the number of entries is asked for
    // separately.
    const int size = context->indexEntriesSize();
    if (stopRequested() || !entries || size == 0) {
        KLOG(Warning, Ffmpeg) << Q_FUNC_INFO << "No index for url" << url
                              << (stopRequested() ? "(stopped)" : "(no entries)");
        cleanupContext(context);
        buildFailed(url);
        return;
    }
    // A deep copy, because the cached index outlives the context, which is deleted at the end of
    // this method.
    QSharedPointer<QByteArray> bytes(new QByteArray(reinterpret_cast<const char*>(entries), size));
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A rebuild replaces the earlier index of the URL. Whoever still holds the old blob keeps
        // its bytes through the shared pointer.
        m_cache.insert(url, IndexBlob(bytes, context->indexEntriesCount()));
    }
    KLOG(Info, Ffmpeg) << Q_FUNC_INFO << "Index for" << url << "was built"
                       << "It took" << int(clock.elapsed() / 1000) << "secs"
                       << "Size of index is" << size / 1024 << "KBs";
    // Reported only after the insertion, so that a delegate calling getIndex from buildDone finds
    // the new index.
    buildDone(url);
    cleanupContext(context);
}

// The returned device belongs to the caller. Schemes other than file and http, https among them,
// give null, which fails the task.
QIODevice* IndexBuilder::createSource(const Task& task, const QString& userAgent) {
    const QUrl url = task.arguments.value(0).toUrl();
    if (url.scheme() == QLatin1String("file"))
        return createFileSource(url);
    if (url.scheme() == QLatin1String("http"))
        return createHttpSource(task, userAgent);
    return nullptr;
}

QFile* IndexBuilder::createFileSource(const QUrl& url) {
    auto* file = new QFile(url.path(QUrl::FullyDecoded));
    if (file->open(QIODevice::ReadOnly))
        return file;
    KLOG(Error, Ffmpeg) << Q_FUNC_INFO << "Failed to open" << file->fileName() << ":" << file->errorString();
    delete file;
    return nullptr;
}

// Returns an opened device that may not be connected yet, owned by the caller, or null.
// Credentials are set before opening; with an empty user name none are set, even if there is a
// password.
HttpDevice* IndexBuilder::openHttpDevice(const Task& task, const QString& userAgent) {
    auto* device = new HttpDevice(task.arguments.value(0).toUrl(), userAgent, 0, false, nullptr);
    const QString user = task.arguments.value(1).toString();
    if (!user.isEmpty())
        device->setCredentials(user, task.arguments.value(2).toString());
    if (initializeHttpSource(device) == 0)
        return device;
    delete device;
    return nullptr;
}

HttpDevice* IndexBuilder::createHttpSource(const Task& task, const QString& userAgent) {
    HttpDevice* device = openHttpDevice(task, userAgent);
    if (!device)
        return nullptr;
    Settings* settings = Settings::instance();
    const int timeoutMs = settings->value(QStringLiteral("player.http.connection_timeout_msec")).toInt();
    // A server that accepts and never answers is asked again a bounded number of times, as the media's own
    // reconnections are.
    int reconnects = qMax(0, settings->value(QStringLiteral("http.reconnect.attempts")).toInt());
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        // Each timeout replaces the device and uses up one reconnection. With 2 allowed and a
        // timeout of 10000 ms, the server gets three tries of about ten seconds each before null
        // is returned.
        if (clock.elapsed() >= timeoutMs) {
            delete device;
            if (reconnects-- <= 0) {
                KLOG(Warning, Ffmpeg) << Q_FUNC_INFO << "Connection timeout, giving up";
                return nullptr;
            }
            KLOG(Warning, Ffmpeg) << Q_FUNC_INFO << "Connection timeout Reconnecting";
            device = openHttpDevice(task, userAgent);
            if (!device) {
                KLOG(Warning, Ffmpeg) << Q_FUNC_INFO << "Reconnecting failed";
                return nullptr;
            }
            clock.restart();
        }
        if (stopRequested()) {
            delete device;
            return nullptr;
        }
        if (device->waitForConnected(kConnectWaitMs))
            return device;
        // An outright error ends the attempt at once; the reconnections are spent on timeouts
        // only.
        if (device->state() == HttpDevice::State_Error) {
            KLOG(Warning, Ffmpeg) << Q_FUNC_INFO << "Failed to connect";
            delete device;
            return nullptr;
        }
    }
}

int IndexBuilder::initializeHttpSource(HttpDevice* device) {
    if (device->open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return 0;
    KLOG(Warning, Ffmpeg) << Q_FUNC_INFO << "Failed to open http source";
    return -1;
}

// The pointer is taken by reference because the caller's own one must be reset: with a copy, the
// context would outlive the device it reads.
void IndexBuilder::cleanupContext(QSharedPointer<FFMPEGContext>& context) {
    // The context may have replaced its device on a reconnection: the one it holds now is the one to delete, once
    // the context, which reads it, is gone.
    QIODevice* source = context->source();
    context.reset();
    if (source) {
        source->close();
        delete source;
    }
}

} // namespace Kestrel
