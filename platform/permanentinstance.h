#pragma once

#include <QMutex>
#include <QMutexLocker>

#include <atomic>

namespace Kestrel {

/// The one object of a platform service that lives as long as the process: made on first use from any thread,
/// never destroyed (Nexus callbacks may reach it until the process ends), not in the core's registry.
template <typename T>
class PermanentInstance {
public:
    template <typename Make>
    T* get(Make make) {
        if (T* object = m_object.load(std::memory_order_acquire))
            return object;
        QMutexLocker lock(&m_mutex);
        T* object = m_object.load(std::memory_order_relaxed);
        if (!object) {
            object = make();
            m_object.store(object, std::memory_order_release);
        }
        return object;
    }

private:
    std::atomic<T*> m_object{nullptr};
    QMutex m_mutex;
};

} // namespace Kestrel
