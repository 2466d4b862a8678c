/*
 * Brings the Nexus platform up step by step and takes it down again; the public object forwards to
 * a private one that holds the handles. The display, window and engine handles are null until
 * bring-up and again after tear-down, so their users have to check them. Output switches add or
 * remove connectors on a display directly, while format changes go through the local display
 * server, which the process joins as a client at the first change. HDMI plug events and 2D
 * completions come in through Nexus callbacks: the former become a signal, the latter set the
 * event that waitForGraphics2D sleeps on.
 */
#include "platform/nexusplatform_p.h"

#include "core/log.h"
#include "platform/nexusdiagnostics.h"
#include "platform/permanentinstance.h"
#include "settings/chipreadings.h"

#include <QDebug>

namespace Kestrel {

namespace {

PermanentInstance<NexusPlatform> g_instance;

int connectClient(nxclient_t, const NxClient_JoinSettings* settings) {
    qDebug() << "connect client callback:" << (settings ? settings->name : "");
    return 0; // every client is welcome
}

// connectClient keeps nothing for a client, so there is nothing to undo here.
void disconnectClient(nxclient_t, const NxClient_JoinSettings*) {}

// The chip readings of the device information, while the platform is up.
bool readAvsStatus(AvsStatus* status) {
    // Read into a local first, so that a failed query leaves the caller's status as it was.
    NEXUS_AvsStatus avs{};
    if (NEXUS_GetAvsStatus(&avs) != NEXUS_SUCCESS)
        return false;
    status->voltage = avs.voltage;
    status->temperature = avs.temperature;
    status->enabled = avs.enabled;
    return true;
}

} // namespace

// ---- Public object --------------------------------------------------------------------------------------------------

NexusPlatform* NexusPlatform::instance() {
    return g_instance.get([] { return new NexusPlatform; });
}

NexusPlatform::NexusPlatform()
    : d(new NexusPlatformPrivate(this)) {}

NexusPlatform::~NexusPlatform() {
    delete d;
}

bool NexusPlatform::init(GfxResolution resolution) {
    // initDisplays also returns true when the platform was already up, so the earlier state is
    // kept to emit cameUp only on a real change. After init with Gfx720, a second init with
    // another resolution returns true but still reports Gfx720.
    const bool wasUp = d->initialized;
    const bool up = d->initDisplays(resolution);
    if (up && !wasUp)
        emit cameUp();
    return up;
}

void NexusPlatform::term() {
    // Directly connected listeners finish inside the emit, while their handles are still open.
    // uninitPlatform clears the flag, so a second term emits nothing.
    if (d->initialized)
        emit goingDown();
    d->uninitPlatform();
}

bool NexusPlatform::isInitialized() const {
    return d->initialized;
}

bool NexusPlatform::setDisplayModeHD(VideoMode mode) {
    return d->setDisplayFormat(true, mode);
}

bool NexusPlatform::setDisplayModeSD(VideoMode mode) {
    return d->setDisplayFormat(false, mode);
}

void NexusPlatform::setEnabledComponentOutput(bool enable) {
    d->setEnabledComponentOutput(d->displayHD, enable);
}

void NexusPlatform::setEnabledCompositeOutput(bool enable) {
    d->setEnabledCompositeOutput(d->displaySD, enable);
}

void NexusPlatform::setEnabledHDMIOutput(bool enable) {
    d->setEnabledHDMIOutput(d->displayHD, enable);
}

void* NexusPlatform::getNativeWindowHandle() const {
    return d->nativeWindow;
}

GfxResolution NexusPlatform::gfxResolutionNativeWindow() const {
    return d->resolution;
}

NEXUS_DisplayHandle NexusPlatform::displayHandleHD() const {
    return d->displayHD;
}

// Can be null even while the platform is up, because bring-up goes on when the second display
// fails to open.
NEXUS_DisplayHandle NexusPlatform::displayHandleSD() const {
    return d->displaySD;
}

NEXUS_VideoWindowHandle NexusPlatform::videoWindowHandleHD() const {
    return d->videoWindowHD;
}

NEXUS_VideoWindowHandle NexusPlatform::videoWindowHandleSD() const {
    return d->videoWindowSD;
}

NEXUS_Graphics2DHandle NexusPlatform::graphics2DHandle() const {
    return d->graphics2D;
}

// Places a checkpoint in the engine's queue and sleeps until blitFinishedCallback sets the event.
// The event does not say whose checkpoint it was, so two callers at once could take each other's
// completion.
bool NexusPlatform::waitForGraphics2D(int timeoutMs) {
    if (!d->graphics2D || !d->blitFinishedEvent)
        return false;
    // After a timeout the late completion still sets the event. Without this zero-length wait the
    // next call would return true at once, with its own operations unfinished.
    BKNI_WaitForEvent(d->blitFinishedEvent, 0); // forget a completion nobody waited for
    if (NEXUS_Graphics2D_Checkpoint(d->graphics2D) != NEXUS_SUCCESS)
        return false;
    return BKNI_WaitForEvent(d->blitFinishedEvent, timeoutMs) == NEXUS_SUCCESS;
}

void* getNativeWindowHandle() {
    return NexusPlatform::instance()->getNativeWindowHandle();
}

GfxResolution gfxResolutionNativeWindow() {
    return NexusPlatform::instance()->gfxResolutionNativeWindow();
}

// ---- Bring-up and tear-down -----------------------------------------------------------------------------------------

NexusPlatformPrivate::NexusPlatformPrivate(NexusPlatform* owner)
    : owner(owner) {}

// The order matters: the platform comes first, the displays before the server that is handed their
// handles, and each video window after its display. Only a failed platform or HD display makes the
// bring-up fail; without the SD display, the server or the 2D engine it still counts as up.
bool NexusPlatformPrivate::initDisplays(GfxResolution gfxResolution) {
    KLOG(Info, Core) << "nexus::initDisplays";
    if (initialized)
        return true;
    if (!initPlatform())
        return false;
    resolution = gfxResolution;
    // The HD display starts at 1080p50 whatever the graphics resolution; that is only stored and reported.
    displayHD = openDisplay(0, NEXUS_VideoFormat_e1080p50hz);
    if (!displayHD) {
        // uninitPlatform would return at once here, since initialized is still false, so the
        // platform is shut down directly and a later init can start from the beginning.
        NEXUS_Platform_Uninit();
        return false;
    }
    initHDMIOutput();
    displaySD = openDisplay(1, NEXUS_VideoFormat_ePal);
    if (!displaySD)
        KLOG(Warning, Core) << "Open composite display failed";
    startNxServer();
    initGraphics2D();
    videoWindowHD = NEXUS_VideoWindow_Open(displayHD, 0);
    if (displaySD)
        videoWindowSD = NEXUS_VideoWindow_Open(displaySD, 0);
    setAvsStatusReader(&readAvsStatus);
    // Set last, because term and uninitPlatform take it to mean that there is a complete platform
    // to take down.
    initialized = true;
    return true;
}

bool NexusPlatformPrivate::initPlatform() {
    KLOG(Info, Core) << "nexus::initPlatform";
    NEXUS_PlatformSettings settings;
    NEXUS_Platform_GetDefaultSettings(&settings);
    settings.openFrontend = false;
    if (NEXUS_Platform_Init(&settings) == NEXUS_SUCCESS)
        return true;
    KLOG(Critical, Core) << "NEXUS_Platform_Init() failed";
    return false;
}

// NEXUS_VideoFormat_eUnknown keeps the platform's default format. A failure gives null and the
// caller decides what it means: initDisplays gives up for display 0 and carries on without display
// 1.
NEXUS_DisplayHandle NexusPlatformPrivate::openDisplay(unsigned int index, NEXUS_VideoFormat format) {
    KLOG(Info, Core) << "nexus::openDisplay:" << index;
    NEXUS_DisplaySettings settings;
    NEXUS_Display_GetDefaultSettings(&settings);
    if (format != NEXUS_VideoFormat_eUnknown)
        settings.format = format;
    NEXUS_DisplayHandle display = NEXUS_Display_Open(index, &settings);
    if (!display)
        KLOG(Critical, Core) << "NEXUS_Display_Open() failed";
    return display;
}

// Runs the display server inside this process and opens it to clients over IPC. After a failure
// the mutex, and the server if only the IPC failed, stay in the members until stopNxServer;
// initDisplays does not look at the result.
bool NexusPlatformPrivate::startNxServer() {
    KLOG(Info, Core) << "nexus::startNxServer";
    NEXUS_PlatformConfiguration configuration;
    NEXUS_Platform_GetConfiguration(&configuration);
    BKNI_CreateMutex(&serverLock);

    nxserver_settings settings;
    nxserver_get_default_settings(&settings);
    // The same mutex goes to the server here and to nxserver_ipc_init below, so that the two take
    // turns on the server's state.
    settings.lock = serverLock;
    settings.heaps[0] = NEXUS_Platform_GetFramebufferHeap(NEXUS_FRAMEBUFFER_HEAP_MAIN);
    settings.heaps[1] = configuration.heap[1]; // the heap the decoders' pictures live in
    NEXUS_HeapHandle secondary = NEXUS_Platform_GetFramebufferHeap(NEXUS_FRAMEBUFFER_HEAP_SECONDARY);
    // When both calls give the same heap the slot stays empty, so one heap is not listed twice.
    settings.heaps[3] = secondary != settings.heaps[0] ? secondary : nullptr;
    settings.client.connect = connectClient;
    settings.client.disconnect = disconnectClient;
    // The server works with the displays opened here instead of opening its own; the second is
    // null when the SD display failed.
    settings.hostDisplays.enabled = true;
    settings.hostDisplays.display[0] = displayHD;
    settings.hostDisplays.display[1] = displaySD;

    server = nxserverlib_init(&settings);
    if (!server) {
        KLOG(Info, Core) << "nexus::startNxServer failed start server";
        return false;
    }
    if (nxserver_ipc_init(server, serverLock) == 0)
        return true;
    KLOG(Info, Core) << "nexus::startNxServer failed start ipc";
    return false;
}

// Goes from user to provider: first this process's own client connection, then the IPC and the
// server, and last the mutex they were given. The cleared members make a second call skip what is
// already gone.
void NexusPlatformPrivate::stopNxServer() {
    KLOG(Info, Core) << "nexus::stopNxServer";
    uninitNxClient();
    if (server) {
        nxserver_ipc_uninit();
        nxserverlib_uninit(server);
        server = nullptr;
    }
    if (serverLock) {
        BKNI_DestroyMutex(serverLock);
        serverLock = nullptr;
    }
}

bool NexusPlatformPrivate::initGraphics2D() {
    NEXUS_Graphics2DOpenSettings openSettings;
    NEXUS_Graphics2D_GetDefaultOpenSettings(&openSettings);
    openSettings.preAllocPacketMemory = true;
    graphics2D = NEXUS_Graphics2D_Open(NEXUS_ANY_ID, &openSettings);
    if (!graphics2D)
        return false;
    // Created before the callback is registered, since blitFinishedCallback sets it without a null
    // check.
    BKNI_CreateEvent(&blitFinishedEvent);
    NEXUS_Graphics2DSettings settings;
    NEXUS_Graphics2D_GetSettings(graphics2D, &settings);
    settings.checkpointCallback.callback = &NexusPlatformPrivate::__blitFinishedCallback;
    settings.checkpointCallback.context = this;
    NEXUS_Graphics2D_SetSettings(graphics2D, &settings);
    return true;
}

void NexusPlatformPrivate::blitFinishedCallback() {
    BKNI_SetEvent(blitFinishedEvent);
}

// Nexus takes a plain function pointer, so this turns the context registered in initGraphics2D
// back into the object.
void NexusPlatformPrivate::__blitFinishedCallback(void* context, int) {
    if (context)
        static_cast<NexusPlatformPrivate*>(context)->blitFinishedCallback();
}

void NexusPlatformPrivate::uninitPlatform() {
    KLOG(Info, Core) << "nexus::uninitPlatform";
    if (!initialized)
        return;
    // The reader queries the platform, so it is withdrawn before anything is closed.
    setAvsStatusReader(nullptr);
    // The server was given both displays and must let go of them before they are closed below.
    stopNxServer();
    if (displaySD) {
        NEXUS_VideoWindow_Close(videoWindowSD);
        NEXUS_Display_Close(displaySD);
    }
    if (displayHD) {
        // A window belongs to its display, so it is closed before the display is.
        if (videoWindowHD)
            NEXUS_VideoWindow_Close(videoWindowHD);
        if (graphics2D)
            NEXUS_Graphics2D_Close(graphics2D);
        NEXUS_Display_Close(displayHD);
        // Destroyed only after the 2D engine is closed, because the engine's checkpoint callback
        // sets this event.
        if (blitFinishedEvent)
            BKNI_DestroyEvent(blitFinishedEvent);
    }
    NEXUS_Platform_Uninit();
    // Nothing may use a closed object by mistake.
    displayHD = displaySD = nullptr;
    videoWindowHD = videoWindowSD = nullptr;
    graphics2D = nullptr;
    blitFinishedEvent = nullptr;
    // From here isInitialized reports false, and the next init runs every step again.
    initialized = false;
    KLOG(Info, Core) << "nexus::uninitPlatform finished";
}

// ---- Outputs and hot-plug -------------------------------------------------------------------------------------------

void NexusPlatformPrivate::initHDMIOutput() {
    KLOG(Info, Core) << "nexus::initHDMIOutput";
    NEXUS_PlatformConfiguration configuration;
    NEXUS_Platform_GetConfiguration(&configuration);
    NEXUS_HdmiOutputHandle hdmi = configuration.outputs.hdmi[0];
    // A box without an HDMI output still comes up; it just gets no plug events from here.
    if (!hdmi)
        return;
    NEXUS_HdmiOutputSettings hdmiSettings;
    // Read first, so that only the callback changes and the other HDMI settings keep their values.
    NEXUS_HdmiOutput_GetSettings(hdmi, &hdmiSettings);
    hdmiSettings.hotplugCallback.callback = &NexusPlatformPrivate::__hotplugCallback;
    hdmiSettings.hotplugCallback.context = this;
    hdmiSettings.hotplugCallback.param = 0;
    KNEXUS_CHECK(Warning, Core, NEXUS_HdmiOutput_SetSettings(hdmi, &hdmiSettings),
                 "NEXUS_HdmiOutput_SetSettings(platformConfig.outputs.hdmi[0], &hdmiSettings)");
}

void NexusPlatformPrivate::__hotplugCallback(void* context, int) {
    if (context)
        static_cast<NexusPlatformPrivate*>(context)->hotplugCallback();
}

// Runs on a Nexus thread and uses no member but owner; with Qt's default connection type, slots of
// objects living in another thread are queued to it. The event depends on the connection alone: a
// connected receiver that is switched off still gives 1, while a failed query or a missing HDMI
// output gives 2.
void NexusPlatformPrivate::hotplugCallback() {
    KLOG(Info, Core) << "nexus::hotplugCallback";
    NEXUS_PlatformConfiguration configuration;
    NEXUS_Platform_GetConfiguration(&configuration);
    NEXUS_HdmiOutputStatus status{}; // a failed query reads as "not connected"
    if (configuration.outputs.hdmi[0] &&
        NEXUS_HdmiOutput_GetStatus(configuration.outputs.hdmi[0], &status) != NEXUS_SUCCESS)
        status = NEXUS_HdmiOutputStatus{};
    KLOG(Info, Core) << "nexus::HDMI hotplug event: " << (status.connected ? "connected" : "not connected");
    KLOG(Info, Core) << "nexus::HDMI type: " << (status.hdmiDevice ? "hdmi" : "dvi");
    KLOG(Info, Core) << "nexus::HDMI receiver device is powered: " << (status.rxPowered ? "ON" : "OFF");
    if (!status.connected) {
        emit owner->hdmiEvent(2);
        return;
    }
    if (status.rxPowered) {
        // Hot-plug does not switch the format: the outputs layer sets display formats.
        KLOG(Info, Core) << "nexus::Switching to preferred format:" << int(status.preferredVideoFormat);
    }
    emit owner->hdmiEvent(1);
}

// Takes the same arguments as the other two switches but only logs; neither the display nor a
// connector is touched.
void NexusPlatformPrivate::setEnabledComponentOutput(NEXUS_Display*, bool enable) {
    KLOG(Info, Core) << "nexus::setEnabledComponentOutput:" << (enable ? "enabled" : "disabled");
    KLOG(Info, Core) << "nexus::componentOutput not supported";
}

// Switching means adding the output's connector to the display or removing it, while the display
// itself stays open. Without a composite output, or with a null display as before init, the call
// ends after its log line.
void NexusPlatformPrivate::setEnabledCompositeOutput(NEXUS_Display* display, bool enable) {
    KLOG(Info, Core) << "nexus::setEnabledCompositeOutput:" << (enable ? "enabled" : "disabled");
    NEXUS_PlatformConfiguration configuration;
    NEXUS_Platform_GetConfiguration(&configuration);
    if (!configuration.outputs.composite[0] || !display)
        return;
    NEXUS_VideoOutputHandle connector = NEXUS_CompositeOutput_GetConnector(configuration.outputs.composite[0]);
    if (enable)
        KNEXUS_CHECK(Warning, Core, NEXUS_Display_AddOutput(display, connector),
                     "NEXUS_Display_AddOutput(display, "
                     "NEXUS_CompositeOutput_GetConnector(platformConfig.outputs.composite[0]))");
    else
        KNEXUS_CHECK(Warning, Core, NEXUS_Display_RemoveOutput(display, connector),
                     "NEXUS_Display_RemoveOutput(display, "
                     "NEXUS_CompositeOutput_GetConnector(platformConfig.outputs.composite[0]))");
}

// Works like setEnabledCompositeOutput, on the video connector of the first HDMI output. The plug
// callback set in initHDMIOutput is left as it is, so switching the output off does not end the
// plug events.
void NexusPlatformPrivate::setEnabledHDMIOutput(NEXUS_Display* display, bool enable) {
    KLOG(Info, Core) << "nexus::setEnabledHDMIOutput:" << (enable ? "enabled" : "disabled");
    NEXUS_PlatformConfiguration configuration;
    NEXUS_Platform_GetConfiguration(&configuration);
    if (!configuration.outputs.hdmi[0] || !display)
        return;
    NEXUS_VideoOutputHandle connector = NEXUS_HdmiOutput_GetVideoConnector(configuration.outputs.hdmi[0]);
    if (enable)
        KNEXUS_CHECK(
            Warning, Core, NEXUS_Display_AddOutput(display, connector),
            "NEXUS_Display_AddOutput(display, NEXUS_HdmiOutput_GetVideoConnector(platformConfig.outputs.hdmi[0]))");
    else
        KNEXUS_CHECK(
            Warning, Core, NEXUS_Display_RemoveOutput(display, connector),
            "NEXUS_Display_RemoveOutput(display, NEXUS_HdmiOutput_GetVideoConnector(platformConfig.outputs.hdmi[0]))");
}

// PAL shares a platform format with 576i, and NTSC with 480i, so Hd576i becomes
// NEXUS_VideoFormat_ePal. A mode without a case of its own becomes NEXUS_VideoFormat_e720p instead
// of an error, so a new mode needs a case here to take effect.
NEXUS_VideoFormat NexusPlatformPrivate::toNexusVideoFormat(VideoMode mode) const {
    switch (int(mode)) {
    case Pal:
    case Hd576i:
        return NEXUS_VideoFormat_ePal;
    case Ntsc:
    case Hd480i:
        return NEXUS_VideoFormat_eNtsc;
    case PalM:
        return NEXUS_VideoFormat_ePalM;
    case Hd480p:
        return NEXUS_VideoFormat_e480p;
    case Hd576p:
        return NEXUS_VideoFormat_e576p;
    case Hd720p50:
        return NEXUS_VideoFormat_e720p50hz;
    case HdCustom:
        return NEXUS_VideoFormat_eCustom;
    case Hd1080i50:
        return NEXUS_VideoFormat_e1080i50hz;
    case Hd1080i:
        return NEXUS_VideoFormat_e1080i;
    case Hd1080p24:
        return NEXUS_VideoFormat_e1080p24hz;
    case Hd1080p30:
        return NEXUS_VideoFormat_e1080p30hz;
    case Hd1080p50:
        return NEXUS_VideoFormat_e1080p50hz;
    case Hd1080p:
        return NEXUS_VideoFormat_e1080p;
    case Hd1080p25:
        return NEXUS_VideoFormat_e1080p25hz;
    default:
        return NEXUS_VideoFormat_e720p;
    }
}

// The flag is set only after a successful join, so a failed one is tried again at the next format
// change.
bool NexusPlatformPrivate::initNxClient() {
    KLOG(Info, Core) << "nexus::initNxClient";
    NxClient_JoinSettings joinSettings;
    NxClient_GetDefaultJoinSettings(&joinSettings);
    if (NxClient_Join(&joinSettings) != NEXUS_SUCCESS) {
        KLOG(Error, Core) << "Failed to join an existing server";
        return false;
    }
    clientJoined = true;
    return true;
}

void NexusPlatformPrivate::uninitNxClient() {
    if (!clientJoined)
        return;
    KLOG(Info, Core) << "nexus::uninitNxClient";
    NxClient_Uninit();
    clientJoined = false;
}

// The hd flag picks both the handle that must be open and the field that is written: format for
// the HD display, secondaryFormat for the SD one. The handle serves only as a check, since the
// change itself goes to the server.
bool NexusPlatformPrivate::setDisplayFormat(bool hd, VideoMode mode) {
    if (!(hd ? displayHD : displaySD)) {
        KLOG(Warning, Core) << "nexus::setDisplayMode:" << (hd ? "HD" : "SD") << "display is not open";
        return false;
    }
    // Formats change through the display server's client interface, which needs a join first.
    if (!clientJoined && !initNxClient())
        return false;
    NxClient_DisplaySettings settings;
    // The settings cover both displays and are sent back whole, so the present ones are read
    // first; otherwise a change for SD would also overwrite the HD format.
    NxClient_GetDisplaySettings(&settings);
    (hd ? settings.format : settings.secondaryFormat) = toNexusVideoFormat(mode);
    const NEXUS_Error result = NxClient_SetDisplaySettings(&settings);
    KNEXUS_CHECK(Warning, Core, result, "NxClient_SetDisplaySettings(&displaySettings)");
    return result == NEXUS_SUCCESS;
}

} // namespace Kestrel
