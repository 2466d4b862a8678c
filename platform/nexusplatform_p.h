/*
 * Holds the platform's state between initDisplays, which fills it, and uninitPlatform, which
 * closes the objects and clears their handles. Nexus enters through the two static callbacks,
 * which get this object as their context.
 */
#pragma once

#include "platform/nexusplatform.h"

#include <bkni.h>
#include <nxserver.h>

namespace Kestrel {

class NexusPlatformPrivate {
public:
    explicit NexusPlatformPrivate(NexusPlatform* owner);

    bool initDisplays(GfxResolution resolution);
    bool initPlatform();
    NEXUS_DisplayHandle openDisplay(unsigned int index, NEXUS_VideoFormat format);
    bool startNxServer();
    void stopNxServer();
    bool initGraphics2D();
    void blitFinishedCallback();
    static void __blitFinishedCallback(void* context, int param);
    void uninitPlatform();

    void initHDMIOutput();
    void hotplugCallback();
    static void __hotplugCallback(void* context, int param);
    void setEnabledComponentOutput(NEXUS_Display* display, bool enable);
    void setEnabledCompositeOutput(NEXUS_Display* display, bool enable);
    void setEnabledHDMIOutput(NEXUS_Display* display, bool enable);
    NEXUS_VideoFormat toNexusVideoFormat(VideoMode mode) const;
    /// Changes the main (HD) or second (SD) display's format; joins the display server on first use.
    bool setDisplayFormat(bool hd, VideoMode mode);
    bool initNxClient();
    void uninitNxClient();

    // Not owned; hotplugCallback emits the public object's signal through it.
    NexusPlatform* owner;
    NEXUS_DisplayHandle displayHD = nullptr;
    NEXUS_DisplayHandle displaySD = nullptr;
    NEXUS_VideoWindowHandle videoWindowHD = nullptr;
    NEXUS_VideoWindowHandle videoWindowSD = nullptr;
    NEXUS_Graphics2DHandle graphics2D = nullptr;
    void* nativeWindow = nullptr;
    void* nxplHandle = nullptr;
    BKNI_EventHandle blitFinishedEvent = nullptr;
    // True only after every step of initDisplays has run; while false, uninitPlatform does
    // nothing.
    bool initialized = false;
    // Kept by uninitPlatform, so the last value is still reported while the platform is down.
    GfxResolution resolution = Gfx720;
    // Given to the server and its IPC, so it is destroyed after both.
    BKNI_MutexHandle serverLock = nullptr;
    nxserver_t server = nullptr;
    bool clientJoined = false;
};

} // namespace Kestrel
