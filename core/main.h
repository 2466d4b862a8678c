#pragma once

#include "kestrel/kestrel.h"

#include <QObject>

#include <atomic>

namespace Kestrel {

class MainPrivate;

/// The library's core object: created on first use, destroyed with the application object (or, without one, at
/// process exit). It owns the start-up
/// and exit order (`init` brings the board and FFmpeg up, the last `cleanup` takes them down), the signal watcher
/// and the crash handler, and keeps the registry through which every lazily created service is destroyed, last
/// registered first.
///
/// `init` and `cleanup` are for the application's thread; the registry may be used from any thread.
class Main : public QObject {
    Q_OBJECT
public:
    /// The core, created on first use from any thread.
    static Main* instance();
    /// Deletes the core, once; run when the application object goes and at exit.
    static void destroy();

    /// Counts the call; the first one brings the board up and sets FFmpeg up. Returns the first call's result.
    bool init(GfxResolution resolution, Bitmap::Format format);
    /// Undoes one `init`; the last one releases FFmpeg and takes the board down.
    void cleanup();
    /// Whether the first `init` set FFmpeg up; never cleared. Services are destroyed at exit only when it is.
    bool isInitialized() const;

    /// Adds a service's destroy function; thread-safe.
    void registerSingletonDestroyFunction(void (*destroyFunction)());
    /// Calls the registered destroy functions, last registered first, until none is left. No lock is held while one
    /// runs, so a service may use (and so re-register) another while it goes.
    void destroySingletons();

    // Board bring-up and tear-down are defined in platform/boardbringup.cpp.
    /// Board bring-up: false when the "nexus" kernel module is not loaded or the platform did not come up.
    bool initBRCMAPI(GfxResolution resolution);
    /// Board tear-down: false when unloading the Nexus kernel modules failed.
    bool cleanupBRCMAPI();

    ~Main() override;

private:
    Main();
    // Defined with the FFmpeg glue and the board bring-up, in the folders above this one.
    bool initFfmpeg();
    void releaseFfmpeg();
    friend class MainPrivate;

    static std::atomic<Main*> m_instance;
    MainPrivate* d;
};

} // namespace Kestrel
