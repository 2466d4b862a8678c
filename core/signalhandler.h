#pragma once

#include <QObject>

namespace Kestrel {

/// Turns SIGINT, SIGTERM and SIGUSR1 into the Qt signal `unixSignal(int)`, delivered in the application's thread:
/// SIGINT and SIGTERM end the application's event loop in an orderly way, SIGUSR1 is only logged.
///
/// The POSIX handler only sets flags; a polling thread turns them into `unixSignal`, which reaches `handleSig` by a
/// queued delivery. The core creates exactly one watcher. It moves itself to the application's thread when there is
/// one, so a core first used on a worker thread still quits the application.
class KestrelSignalHandler : public QObject {
    Q_OBJECT
public:
    /// Installs the handlers and starts the polling thread.
    KestrelSignalHandler();
    /// Stops and joins the polling thread; the installed handlers stay in place.
    ~KestrelSignalHandler() override;

    /// Installs the flag handler for `signal` (true) or restores its default action (false); numbers above 128 are
    /// ignored.
    static void watchUnixSignal(int signal, bool watch);

signals:
    void unixSignal(int signal);

public slots:
    /// Logs the signal; SIGINT and SIGTERM quit the application's event loop.
    void handleSig(int signal);

private:
    static void* __handleUnixSignalThread(void* watcher);
    void handleUnixSignalThread();
};

} // namespace Kestrel
