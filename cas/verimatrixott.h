#pragma once

#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QString>
#include <QVariant>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace Kestrel {

class ViewRightWebClient;

/// Obtains the AES-128 keys of HLS streams from the OTT key server through the OTT key library, a module loaded
/// from the absolute path in KESTREL_VIEWRIGHT_MODULE. One worker thread makes every library call, one request at a
/// time, in the order asked; each caller gets the key of its own URI, or an empty array on failure or abort.
///
/// Lock: m_mutex guards the settings, the queue and the requests; it is never held during a library call, so an
/// aborted caller returns at once and destruction is not held up by a caller.
class VerimatrixOtt : public QObject {
    Q_OBJECT
public:
    static VerimatrixOtt* instance();
    static void destroyInstance();
    ~VerimatrixOtt() override;

    /// Loads the library and stores "-url", "-path" and "-company"; false without "-path" or without the library.
    bool init(const QMap<QString, QVariant>& params);
    /// Forgets what was handed to the library, so the next request hands the settings again.
    void term();
    /// The 16-byte key of `keyUrl`, or empty; blocks. The calling thread's abort flag (`setAbortFlag`) ends the wait.
    QByteArray getKey(const QString& keyUrl);
    /// The same, ending the wait when `aborted` returns true (polled on the calling thread).
    QByteArray getKey(const QString& keyUrl, const std::function<bool()>& aborted);
    /// Installs the calling thread's abort flag for its next requests (null: none); true. The flag is read with
    /// acquire ordering while a request waits, so another thread may set it with an atomic release store.
    bool setAbortFlag(bool* flag);
    /// Whether the client is stopping, or the calling thread's abort flag holds true.
    bool isAbortRequired() const;
    bool isActive() const { return m_active; }
    void setActive(bool active) { m_active = active; }
    /// The text of a library error code.
    QString errCodeToString(int code) const;

private:
    struct Request;
    struct Settings {
        QString vcasUrl;
        QString storePath;
        QString company;
        bool operator==(const Settings& o) const {
            return vcasUrl == o.vcasUrl && storePath == o.storePath && company == o.company;
        }
    };

    VerimatrixOtt() = default;
    bool loadLibrary();
    void threadEntry();
    QByteArray getKeyInternal(Request& request);
    int SetupVCASConnection(const Request& request);

    std::mutex m_mutex;
    std::condition_variable m_condition;
    Settings m_settings;                          ///< guarded by m_mutex
    Settings m_applied;                           ///< guarded by m_mutex: last handed to the library
    std::deque<std::shared_ptr<Request>> m_queue; ///< guarded by m_mutex
    std::thread m_thread;                         ///< started by the first request, under m_mutex
    std::atomic<bool> m_stop{false};
    bool m_sslInitialized = false; ///< worker only
    bool m_active = false;
    void* m_module = nullptr;                      ///< guarded by m_mutex; stays loaded to the end of the process
    std::unique_ptr<ViewRightWebClient> m_library; ///< guarded by m_mutex; called from the worker only
};

} // namespace Kestrel
