#include "core/main.h"

#include "core/crashhandler.h"
#include "core/log.h"
#include "core/main_p.h"
#include "core/signalhandler.h"
#include "kestrel/recorder.h"

#include <QCoreApplication>
#include <QMetaType>
#include <QMutex>
#include <QVector>

#include <cstdlib>

namespace Kestrel {

std::atomic<Main*> Main::m_instance{nullptr};

namespace {
QMutex g_mainInstanceMutex;
}

Main* Main::instance() {
    if (Main* core = m_instance.load(std::memory_order_acquire))
        return core;
    KLOG(Info, Core) << "creating core instance";
    QMutexLocker lock(&g_mainInstanceMutex);
    if (!m_instance.load(std::memory_order_relaxed)) {
        m_instance.store(new Main, std::memory_order_release);
        // The teardown runs when the application object goes, while Qt and everything made after the core still
        // exist; an exit handler registered now would run only after every static made later had been destroyed.
        // The exit handler stays for a process that never destroys its application object.
        qAddPostRoutine(&Main::destroy);
        if (std::atexit(&Main::destroy) != 0)
            KLOG(Warning, Core) << "atexit() failed. Kestrel will not de-init at exit";
    }
    Main* core = m_instance.load(std::memory_order_relaxed);
    KLOG(Info, Core) << "core instance created: " << static_cast<const void*>(core);
    return core;
}

void Main::destroy() {
    // The pointer stays valid while the core goes: the services it destroys may still ask for it.
    QMutexLocker lock(&g_mainInstanceMutex);
    if (Main* core = m_instance.load(std::memory_order_acquire)) {
        delete core;
        m_instance.store(nullptr, std::memory_order_release);
    }
}

Main::Main()
    : d(new MainPrivate) {
    d->signalHandler = new KestrelSignalHandler;
    kestrel_registerCrashHandler();
    // The control-word value of the content-protection signals travels through queued connections.
    qRegisterMetaType<QVector<int>>("CasKeyValue");
    // A queued connection to a recorder's stop signal may be made before the first recorder exists.
    qRegisterMetaType<Recorder::StopReason>("Recorder::StopReason");
}

Main::~Main() {
    if (d->initialized) {
        destroySingletons();
        cleanup();
    }
    delete d->signalHandler;
    d->signalHandler = nullptr;
    delete d;
}

MainPrivate::~MainPrivate() {
    if (initCount > 0)
        KLOG(Warning, Core) << "Kestrel left initialized";
}

bool Main::init(GfxResolution resolution, Bitmap::Format) {
    KLOG(Info, Core) << "started...";
    if (d->initCount++ > 0)
        return d->initResult;
    const bool boardUp = initBRCMAPI(resolution);
    d->initialized = initFfmpeg();
    d->initResult = boardUp && d->initialized;
    return d->initResult;
}

void Main::cleanup() {
    if (d->initCount == 0) {
        KLOG(Warning, Core) << "Kestrel init() and cleanup() count mismatch";
        return;
    }
    if (--d->initCount > 0 || !d->initialized)
        return;
    releaseFfmpeg();
    if (d->boardStarted)
        cleanupBRCMAPI();
}

bool Main::isInitialized() const {
    return d->initialized;
}

void Main::registerSingletonDestroyFunction(void (*destroyFunction)()) {
    QMutexLocker lock(&d->registryLock);
    d->destroyFunctions.append(destroyFunction);
}

void Main::destroySingletons() {
    KLOG(Info, Core) << "Destroying Kestrel singletons:";
    for (;;) {
        void (*destroyFunction)() = nullptr;
        {
            QMutexLocker lock(&d->registryLock);
            if (d->destroyFunctions.isEmpty())
                return;
            destroyFunction = d->destroyFunctions.takeLast();
        }
        destroyFunction();
    }
}

bool init(GfxResolution resolution, Bitmap::Format format) {
    return Main::instance()->init(resolution, format);
}

int cleanup() {
    Main* core = Main::instance();
    if (!core->isInitialized()) {
        KLOG(Debug, Core) << "Nothing to cleanup";
        return 0;
    }
    KLOG(Debug, Core) << "Starting Kestrel cleanup ...";
    core->destroySingletons();
    KLOG(Debug, Core) << "Finished Kestrel cleanup";
    return 0;
}

} // namespace Kestrel
