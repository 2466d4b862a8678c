#pragma once

#include "core/main.h"

#include <QMutex>

#include <atomic>

namespace Kestrel {

/// The state behind one lazily created service: the object and the mutex under which it is created. A service
/// declares `static T* instance()` and `static void destroyInstance()` and defines both with KESTREL_SINGLETON.
template <typename T>
class SingletonHolder {
public:
    /// The object, created by `make` and registered with the core on first use; thread-safe.
    template <typename Make>
    T* instance(Make make, void (*destroyFunction)()) {
        if (T* object = m_object.load(std::memory_order_acquire))
            return object;
        Main* core = Main::instance(); // outside our lock: the core may log and create services of its own
        QMutexLocker lock(&m_mutex);
        T* object = m_object.load(std::memory_order_relaxed);
        if (!object) {
            object = make();
            m_object.store(object, std::memory_order_release);
            core->registerSingletonDestroyFunction(destroyFunction);
        }
        return object;
    }

    /// Deletes the object, if any; the next `instance()` makes a new one. The object is deleted outside the lock,
    /// so its destructor may use other services, or this one.
    void destroy() {
        T* object = nullptr;
        {
            QMutexLocker lock(&m_mutex);
            object = m_object.exchange(nullptr, std::memory_order_acq_rel);
        }
        delete object;
    }

    /// The object if it exists, without creating it.
    T* peek() const { return m_object.load(std::memory_order_acquire); }

private:
    std::atomic<T*> m_object{nullptr};
    QMutex m_mutex;
};

} // namespace Kestrel

/// Defines `Class::instance()` and `Class::destroyInstance()` in a .cpp file over one SingletonHolder. The class may
/// keep its constructor private. `Class` names a type, which parentheses would break.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define KESTREL_SINGLETON(Class)                                                                                       \
    namespace {                                                                                                        \
    ::Kestrel::SingletonHolder<Class> g_singletonHolder;                                                               \
    }                                                                                                                  \
    Class* Class::instance() {                                                                                         \
        return g_singletonHolder.instance([] { return new Class; }, &Class::destroyInstance);                          \
    }                                                                                                                  \
    void Class::destroyInstance() {                                                                                    \
        g_singletonHolder.destroy();                                                                                   \
    }
// NOLINTEND(bugprone-macro-parentheses)
