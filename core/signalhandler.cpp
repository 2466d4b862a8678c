#include "core/signalhandler.h"

#include "core/log.h"

#include <QCoreApplication>
#include <QThread>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <pthread.h>

namespace Kestrel {

namespace {

constexpr int kSignalCount = 129; // signal numbers 0 to 128
constexpr std::chrono::microseconds kPollInterval{10000};

// Written by the POSIX handler, read by the polling thread: lock-free atomics are safe for both.
std::atomic<int> signalRaised[kSignalCount];
std::atomic<int> signalPending{0};
std::atomic<int> stopSignalThread{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal flags must be lock-free");
pthread_t signalThread; // the polling thread of the one watcher
bool signalThreadStarted = false;
// The polling thread's idle sleep, which the watcher's end cuts short: the core's teardown at exit does not wait
// out the rest of a sleep for the thread to end.
std::mutex sleepMutex;
std::condition_variable sleepEnd;

extern "C" void unixSignalFlagHandler(int signal) {
    if (signal >= 0 && signal < kSignalCount)
        signalRaised[signal].store(1, std::memory_order_relaxed);
    signalPending.store(1, std::memory_order_release);
}

} // namespace

KestrelSignalHandler::KestrelSignalHandler() {
    // Cleared before the handlers go in: a signal arriving right after installation must not be lost.
    stopSignalThread.store(0);
    signalPending.store(0);
    if (QCoreApplication* application = QCoreApplication::instance()) {
        if (thread() != application->thread())
            moveToThread(application->thread());
    }
    watchUnixSignal(SIGINT, true);
    watchUnixSignal(SIGTERM, true);
    watchUnixSignal(SIGUSR1, true);
    connect(this, &KestrelSignalHandler::unixSignal, this, &KestrelSignalHandler::handleSig);
    signalThreadStarted =
        pthread_create(&signalThread, nullptr, &KestrelSignalHandler::__handleUnixSignalThread, this) == 0;
    if (!signalThreadStarted)
        KLOG(Error, Core) << "failed to start the signal watch thread";
}

KestrelSignalHandler::~KestrelSignalHandler() {
    {
        std::lock_guard<std::mutex> lock(sleepMutex);
        stopSignalThread.store(1);
    }
    sleepEnd.notify_all();
    if (signalThreadStarted)
        pthread_join(signalThread, nullptr);
    signalThreadStarted = false;
}

void KestrelSignalHandler::watchUnixSignal(int signal, bool watch) {
    if (signal < 0 || signal >= kSignalCount)
        return;
    struct sigaction action = {};
    action.sa_handler = watch ? &unixSignalFlagHandler : SIG_DFL;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(signal, &action, nullptr);
}

void* KestrelSignalHandler::__handleUnixSignalThread(void* watcher) {
    if (watcher)
        static_cast<KestrelSignalHandler*>(watcher)->handleUnixSignalThread();
    return nullptr;
}

void KestrelSignalHandler::handleUnixSignalThread() {
    for (;;) {
        if (!signalPending.exchange(0, std::memory_order_acquire)) {
            std::unique_lock<std::mutex> lock(sleepMutex);
            sleepEnd.wait_for(lock, kPollInterval, [] { return stopSignalThread.load() != 0; });
            if (stopSignalThread.load())
                return;
            continue;
        }
        for (int number = 0; number < kSignalCount; ++number) {
            if (signalRaised[number].exchange(0, std::memory_order_relaxed))
                emit unixSignal(number);
        }
    }
}

void KestrelSignalHandler::handleSig(int signal) {
    KLOG(Debug, Core) << "signal" << signal;
    if (signal == SIGINT || signal == SIGTERM)
        QCoreApplication::quit();
}

} // namespace Kestrel
