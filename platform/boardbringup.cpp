// The board steps of the core's start-up and exit: the Nexus kernel driver must be loaded; the boot splash and the
// frame-buffer modules make way for it; then the file watcher, the Nexus platform and the LEDs start. At exit the
// platform goes and the Nexus modules are unloaded.

#include "core/boardroot.h"
#include "core/log.h"
#include "core/main_p.h"
#include "kestrel/ledcontrol.h"
#include "kestrel/sysinfo.h"
#include "platform/nexusplatform.h"
#include "settings/boardtool.h"
#include "settings/watcher.h"

#include <QFile>

namespace Kestrel {

namespace {

const char kModulesFile[] = "/proc/modules";
const char kModuleTool[] = "/sbin/rmmod";
const char kSplashScript[] = "/etc/init.d/rc.splash";
const char kNexusModule[] = "nexus";

// Compares the whole name, unlike unloadKernelModules(), which matches prefixes: a loaded module
// that merely begins with "nexus" does not count here.
bool isNexusLoaded() {
    return MainPrivate::loadedKernelModules().contains(QLatin1String(kNexusModule));
}

} // namespace

// Takes the first field of each line as the module name. A file that cannot be opened gives an
// empty list, which callers cannot tell from a kernel without modules.
QStringList MainPrivate::loadedKernelModules() {
    QStringList names;
    QFile modules(BoardRoot::path(QString::fromLatin1(kModulesFile)));
    if (!modules.open(QIODevice::ReadOnly | QIODevice::Text))
        return names;
    // The loop ends on an empty read, not on the file size, which is reported as 0 under /proc. A
    // blank line still holds its newline, so it is skipped below and does not end the loop.
    for (QByteArray line = modules.readLine(); !line.isEmpty(); line = modules.readLine()) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (!fields.first().isEmpty())
            names << QString::fromLatin1(fields.first());
    }
    return names;
}

bool MainPrivate::unloadKernelModules(const QStringList& prefixes) {
    QStringList names;
    for (const QString& name : loadedKernelModules()) {
        for (const QString& prefix : prefixes) {
            if (name.startsWith(prefix)) {
                names << name;
                // One matching prefix is enough; going on could list the same module twice for
                // rmmod.
                break;
            }
        }
    }
    // Nothing to unload counts as success, and rmmod is not run without arguments.
    if (names.isEmpty())
        return true;
    KLOG(Info, Core) << "Unloading kernel modules" << names << "...";

    const BoardToolRun rmmod = runBoardTool(QString::fromLatin1(kModuleTool), names);
    // Tested before the exit code, which means something only for a run that finished.
    if (!rmmod.finished) {
        KLOG(Warning, Core) << "Failed to unload kernel modules: timeout";
        return false;
    }
    if (rmmod.exitCode != 0) {
        KLOG(Warning, Core) << "Failed to unload kernel modules"
                            << "\n"
                            << rmmod.output;
        return false;
    }
    KLOG(Info, Core) << "Successfully unload kernel modules";
    return true;
}

// The result tells only whether the frame-buffer modules went; trouble with the splash script is
// logged and does not hold up the unloading.
bool MainPrivate::unloadSplashScreen() {
    const QString script = QString::fromLatin1(kSplashScript);
    const BoardToolRun status = runBoardTool(script, {QStringLiteral("status")});
    if (!status.succeeded()) {
        KLOG(Warning, Core) << "failed to get status of" << script;
    } else if (status.output.contains("running")) {
        if (!runBoardTool(script, {QStringLiteral("stop")}).succeeded())
            KLOG(Warning, Core) << "failed to stop" << script;
        else
            KLOG(Info, Core) << "fbsplash daemon unloaded";
    }
    return unloadKernelModules({QStringLiteral("stmfb"), QStringLiteral("stmcore_display_")});
}

bool Main::initBRCMAPI(GfxResolution resolution) {
    // Checked before anything is changed: without the driver the splash screen and the
    // frame-buffer modules stay as they are.
    if (!isNexusLoaded()) {
        KLOG(Critical, Core) << "NEXUS module is not loaded. Terminating ...";
        return false;
    }
    // Set ahead of the steps that can fail, so it stays true even when the platform does not come
    // up.
    d->boardStarted = true;
    d->unloadSplashScreen();
    Watcher::instance()->init();
    if (!NexusPlatform::instance()->init(resolution)) {
        KLOG(Critical, Core) << "Broadcom Initialization failed";
        return false;
    }
    LedControl::instance();
    KLOG(Info, Core) << "Broadcom Initialization finished";
    return true;
}

bool Main::cleanupBRCMAPI() {
    // The platform has to let go of the driver first, since the kernel refuses to remove a module
    // that is in use.
    NexusPlatform::instance()->term();
    return MainPrivate::unloadKernelModules({QString::fromLatin1(kNexusModule)});
}

bool init(GfxResolution resolution) {
    return init(resolution, SysInfo::preferredMainGfxLayerFormat());
}

} // namespace Kestrel
