#pragma once

#include <QObject>
#include <QUrl>

#include <atomic>
#include <pthread.h>

namespace Kestrel {

class RecorderAbstractBuffer;

/// Where a recording's bytes come from. The task hands it the output's buffer, asks it to `prepare()` before the
/// output touches any file, then starts it.
class RecorderAbstractSource : public QObject {
    Q_OBJECT
public:
    /// The codes of `error`.
    enum SourceError {
        SetupFailed = 0,  ///< socket, group or connection could not be set up
        NotMulticast = 1, ///< the address is not a multicast group
        ReadFailed = 2,   ///< reading failed after the start
    };

    RecorderAbstractSource(const QUrl& url, QObject* parent = nullptr);

    /// Checks that the request can be carried out at all, touching nothing of the output; false with a log line.
    virtual bool prepare() { return true; }
    virtual bool start() = 0;
    virtual void stop() = 0;

    void setBuffer(RecorderAbstractBuffer* buffer) { m_buffer = buffer; }
    const QUrl& url() const { return m_url; }

signals:
    void started();
    void stopped();
    void error(int sourceError);

protected:
    RecorderAbstractBuffer* buffer() const { return m_buffer; }

private:
    QUrl m_url;
    RecorderAbstractBuffer* m_buffer = nullptr;
};

/// A source with one receiving thread. The thread's loop reserves space in the buffer with `terminateFlag` as the
/// abort flag, fills it and commits it, until the flag is set. A thread source must not be destroyed while its
/// thread runs: the concrete sources stop in their destructors.
class RecorderThreadSource : public RecorderAbstractSource {
    Q_OBJECT
public:
    using RecorderAbstractSource::RecorderAbstractSource;

protected:
    /// The receiving loop; its result is not used.
    virtual void* threadBody() = 0;

    bool startThread();
    /// Sets the flag, marks the buffer finished (which wakes a thread waiting for space), joins; only the first
    /// call after a `startThread` does anything.
    void terminateThread();
    bool hasThread() const { return m_thread != 0; }

    /// Receiving thread: the source failed; what is buffered is written out and the recording ends.
    void reportFailure(int sourceError);

    std::atomic<bool> terminateFlag{false};

private:
    static void* thread_entry(void* object);

    pthread_t m_thread = 0;
};

} // namespace Kestrel
