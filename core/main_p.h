#pragma once

#include "core/main.h"

#include <QMutex>
#include <QStringList>
#include <QVector>

namespace Kestrel {

class KestrelSignalHandler;

class MainPrivate {
public:
    ~MainPrivate();

    /// Stops the boot splash and unloads the frame-buffer modules that hold the display; false when unloading
    /// failed.
    bool unloadSplashScreen();
    /// Unloads every module of "/proc/modules" whose name begins with one of `prefixes`, in one "/sbin/rmmod" call;
    /// true when there was none or the tool succeeded.
    static bool unloadKernelModules(const QStringList& prefixes);
    /// The module names of "/proc/modules", in its order.
    static QStringList loadedKernelModules();

    KestrelSignalHandler* signalHandler = nullptr; // owned
    QMutex registryLock;                           // guards destroyFunctions
    QVector<void (*)()> destroyFunctions;
    bool initialized = false;  // the FFmpeg set-up of the first init
    bool initResult = false;   // what the first init reported: board and FFmpeg both up
    bool boardStarted = false; // the bring-up found the Nexus driver and began; the tear-down then undoes it
    int initCount = 0;         // init calls not yet matched by cleanup
};

} // namespace Kestrel
