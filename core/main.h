#pragma once

#include <QObject>

#include <atomic>

namespace Kestrel {

class MainPrivate;

/// The library's core object: created on first use, destroyed at process exit by `atexit`. It keeps the registry
/// through which every lazily created service is destroyed, last registered first.
class Main : public QObject {
    Q_OBJECT
public:
    /// The core, created on first use from any thread.
    static Main* instance();
    /// Deletes the core; registered with `atexit`.
    static void destroy();

    bool isInitialized() const;

    /// Adds a service's destroy function; thread-safe.
    void registerSingletonDestroyFunction(void (*destroyFunction)());
    /// Calls the registered destroy functions, last registered first, until none is left. No lock is held while one
    /// runs, so a service may use (and so re-register) another while it goes.
    void destroySingletons();

    ~Main() override;

private:
    Main();
    friend class MainPrivate;

    static std::atomic<Main*> m_instance;
    MainPrivate* d;
};

} // namespace Kestrel
