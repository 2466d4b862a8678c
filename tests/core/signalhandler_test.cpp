#include "core/main.h"
#include "core/signalhandler.h"
#include "support/wait.h"

#include <QCoreApplication>
#include <QTimer>
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <thread>

using Kestrel::KestrelSignalHandler;

namespace {

/// Raises `first` at once, before the event loop runs (a signal right after installation must not be lost), and
/// `then` once `first` was delivered; returns the signals delivered until the event loop quit.
QList<int> runUntilQuit(KestrelSignalHandler* watcher, int first, int then = 0) {
    QList<int> delivered;
    // Delivered in the watcher's thread, like its own slot.
    QObject::connect(watcher, &KestrelSignalHandler::unixSignal, watcher, [&](int number) {
        delivered << number;
        if (number == first && then)
            raise(then);
    });
    raise(first);
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    guard.start(10000);
    EXPECT_EQ(QCoreApplication::exec(), 0) << "the event loop did not quit";
    // The watcher's own slot quits the loop; the same emission queues ours too, possibly a moment later.
    Kestrel::TestSupport::waitFor([&] { return delivered.contains(then ? then : first); }, std::chrono::seconds(5));
    return delivered;
}

// The core has a watcher of its own, made with it, which would take the signals: these tests run without the core.
class SignalWatcher : public ::testing::Test {
protected:
    void SetUp() override { Kestrel::Main::destroy(); }
};

} // namespace

TEST_F(SignalWatcher, TermAndIntQuitTheEventLoopUsr1DoesNot) {
    for (int stop : {SIGTERM, SIGINT}) {
        KestrelSignalHandler watcher;
        EXPECT_EQ(runUntilQuit(&watcher, SIGUSR1, stop), (QList<int>{SIGUSR1, stop})) << stop;
    }
}

TEST_F(SignalWatcher, WatcherMadeOnAWorkerThreadStillQuitsTheApplication) {
    std::unique_ptr<KestrelSignalHandler> watcher;
    std::thread([&] { watcher.reset(new KestrelSignalHandler); }).join();
    EXPECT_EQ(watcher->thread(), QCoreApplication::instance()->thread());
    EXPECT_EQ(runUntilQuit(watcher.get(), SIGTERM), QList<int>{SIGTERM});
}

TEST_F(SignalWatcher, WatchUnixSignalInstallsAndRestores) {
    KestrelSignalHandler watcher;
    struct sigaction action;
    sigaction(SIGTERM, nullptr, &action);
    EXPECT_NE(action.sa_handler, SIG_DFL);
    EXPECT_TRUE(action.sa_flags & SA_RESTART);

    KestrelSignalHandler::watchUnixSignal(SIGTERM, false);
    sigaction(SIGTERM, nullptr, &action);
    EXPECT_EQ(action.sa_handler, SIG_DFL);

    KestrelSignalHandler::watchUnixSignal(200, true); // beyond the table: nothing happens, nothing breaks
}
