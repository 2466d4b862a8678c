#include "core/main.h"

#include "core/log.h"
#include "core/main_p.h"

#include <QMutex>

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
        if (std::atexit(&Main::destroy) != 0)
            KLOG(Warning, Core) << "atexit() failed. Kestrel will not de-init at exit";
    }
    Main* core = m_instance.load(std::memory_order_relaxed);
    KLOG(Info, Core) << "core instance created: " << static_cast<const void*>(core);
    return core;
}

void Main::destroy() {
    delete m_instance.load(std::memory_order_acquire);
}

Main::Main()
    : d(new MainPrivate) {}

Main::~Main() {
    delete d;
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

} // namespace Kestrel
