// Platform, displays, video outputs, HDMI, windows, the kernel interface, the display server and 2D graphics.
#include "objects.h"

#include "nexus_platform.h"

#include <algorithm>
#include <cstring>

using namespace nexus;

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// The index never changes after start-up. It selects the display's slot in g_windows and its
// default window size: 0 is the HD display, 1 the SD one.
NEXUS_Display g_displays[2] = {{0}, {1}};
NEXUS_VideoWindow g_windows[2];
NEXUS_HdmiOutput g_hdmi;
NEXUS_CompositeOutput g_composite;
NEXUS_AudioDac g_dac;
NEXUS_SpdifOutput g_spdif;
NEXUS_Heap g_heaps[NEXUS_MAX_HEAPS] = {{0}, {1}, {2}, {3}};
// At most one server exists at a time. It is allocated in nxserverlib_init and deleted by
// nxserverlib_uninit or, if still running, by NEXUS_Platform_Uninit.
nxserver* g_server = nullptr;
bool g_joined = false;
// The formats last seen through the client interface. They are seeded from the host's displays
// when the server starts and replaced by NxClient_SetDisplaySettings; a direct
// NEXUS_Display_SetSettings does not touch them.
NxClient_DisplaySettings g_clientDisplays{};

// Removal is checked only where a part is looked up or opened, so a handle given out earlier keeps
// working in the calls below after its part is removed.
bool present(NexusSim_Part part) {
    return !sim().removed[part];
}

// Takes no lock, like present(), so the caller must hold the control mutex for the answer to stay
// true while it acts on it.
bool up() {
    return sim().platformUp;
}

// Runs at both init and uninit, so handles and links from one session never leak into the next.
// Display settings can stay because NEXUS_Display_Open overwrites them. The HDMI status stays on
// purpose too: it describes the attached receiver, which the NexusSim calls may set up before the
// platform comes up.
void resetBoard() {
    for (NEXUS_Display& d : g_displays) {
        d.open = false;
        d.window = nullptr;
    }
    for (NEXUS_VideoWindow& w : g_windows)
        w = NEXUS_VideoWindow{};
    g_hdmi.settings = NEXUS_HdmiOutputSettings{};
    g_hdmi.video.display = nullptr;
    g_composite.video.display = nullptr;
    g_joined = false;
}

} // namespace

namespace nexus {

// Reads control state without locking, so the caller needs to hold the control mutex. The result
// is null both when the platform is down and when the part is removed.
NEXUS_HdmiOutput* hdmiOutput() {
    return up() && present(NexusSim_Part_eHdmiOutput) ? &g_hdmi : nullptr;
}

// Unlike hdmiOutput(), this checks neither the platform state nor removal; it only maps a part to
// its object. A part with no audio output, such as the composite output, gives null.
NEXUS_AudioOutputObject* audioOutput(NexusSim_Part part) {
    switch (part) {
    case NexusSim_Part_eHdmiOutput: {
        // Never destroyed: the platform may be taken down from an exit handler, after local statics are gone.
        static auto* hdmiAudio = new NEXUS_AudioOutputObject{NexusSim_Part_eHdmiOutput};
        return hdmiAudio;
    }
    case NexusSim_Part_eAudioDac:
        return &g_dac.audio;
    case NexusSim_Part_eSpdifOutput:
        return &g_spdif.audio;
    default:
        return nullptr;
    }
}

} // namespace nexus

extern "C" {

// ---- Platform -------------------------------------------------------------------------------------------------------

void NEXUS_Platform_GetDefaultSettings(NEXUS_PlatformSettings* settings) {
    *settings = NEXUS_PlatformSettings{};
    settings->openFrontend = true;
    settings->loudnessMode = NEXUS_AudioLoudnessMode_eNone;
}

// An error from enter() is returned before any state changes, so a failed init leaves the platform
// as it was. A second init without an uninit between them is refused and keeps the running
// settings.
NEXUS_Error NEXUS_Platform_Init_tagged(const NEXUS_PlatformSettings* settings, const void*) {
    Lock lock(sim().mutex);
    if (NEXUS_Error e = enter("NEXUS_Platform_Init"))
        return e;
    if (up())
        return NEXUS_NOT_AVAILABLE;
    if (settings)
        sim().settings = *settings;
    else
        NEXUS_Platform_GetDefaultSettings(&sim().settings);
    resetBoard();
    // The flag and the callback thread come before the data path, so both are in place when it
    // starts. NEXUS_Platform_Uninit undoes these steps in the opposite order.
    sim().platformUp = true;
    sim().callbacks.start();
    startDataPath();
    return NEXUS_SUCCESS;
}

// Works in three steps: check under the lock, stop the threads without it, then take it again to
// clear the state. The platform still counts as up while the threads wind down. Calling it when
// the platform is already down does nothing.
void NEXUS_Platform_Uninit(void) {
    {
        Lock lock(sim().mutex);
        // The result is dropped because a void call cannot report it; teardown goes ahead
        // regardless.
        enter("NEXUS_Platform_Uninit");
        if (!up())
            return;
    }
    stopDataPath(); // outside the control lock: decoder threads may need it to finish
    sim().callbacks.stop();
    Lock lock(sim().mutex);
    if (g_server) {
        delete g_server;
        g_server = nullptr;
    }
    resetBoard();
    sim().platformUp = false;
}

void NEXUS_Platform_GetSettings(NEXUS_PlatformSettings* settings) {
    Lock lock(sim().mutex);
    *settings = sim().settings;
}

void NEXUS_Platform_GetConfiguration(NEXUS_PlatformConfiguration* configuration) {
    Lock lock(sim().mutex);
    *configuration = NEXUS_PlatformConfiguration{};
    // The structure was cleared just above, so a caller asking while the platform is down gets
    // null for each output and heap instead of stale pointers.
    if (!up())
        return;
    if (present(NexusSim_Part_eHdmiOutput))
        configuration->outputs.hdmi[0] = &g_hdmi;
    if (present(NexusSim_Part_eCompositeOutput))
        configuration->outputs.composite[0] = &g_composite;
    if (present(NexusSim_Part_eAudioDac))
        configuration->outputs.audioDacs[0] = &g_dac;
    if (present(NexusSim_Part_eSpdifOutput))
        configuration->outputs.spdif[0] = &g_spdif;
    for (unsigned i = 0; i < NEXUS_MAX_HEAPS; ++i)
        configuration->heap[i] = &g_heaps[i];
}

NEXUS_HeapHandle NEXUS_Platform_GetFramebufferHeap(unsigned index) {
    Lock lock(sim().mutex);
    if (!up())
        return nullptr;
    // One memory controller: both frame-buffer heaps are the same.
    return index == NEXUS_FRAMEBUFFER_HEAP_MAIN || index == NEXUS_FRAMEBUFFER_HEAP_SECONDARY ? &g_heaps[0] : nullptr;
}

NEXUS_Error NEXUS_GetAvsStatus(NEXUS_AvsStatus* status) {
    Lock lock(sim().mutex);
    if (NEXUS_Error e = enter("NEXUS_GetAvsStatus"))
        return e;
    if (!up())
        return NEXUS_NOT_INITIALIZED;
    // Fixed readings: they do not vary with load or time, so callers can compare against exact
    // values.
    status->voltage = 1010;
    status->temperature = 52500;
    status->enabled = true;
    return NEXUS_SUCCESS;
}

// ---- Displays -------------------------------------------------------------------------------------------------------

void NEXUS_Display_GetDefaultSettings(NEXUS_DisplaySettings* settings) {
    *settings = NEXUS_DisplaySettings{NEXUS_VideoFormat_e720p, NEXUS_DisplayAspectRatio_eAuto};
}

// Each of the two displays can be open once. A bad index, a removed part, a display that is
// already open and an error from enter() all give the same null. Null settings mean the defaults,
// 720p with automatic aspect ratio.
NEXUS_DisplayHandle NEXUS_Display_Open(unsigned index, const NEXUS_DisplaySettings* settings) {
    Lock lock(sim().mutex);
    if (enter("NEXUS_Display_Open") || !up() || index > 1)
        return nullptr;
    if (!present(index == 0 ? NexusSim_Part_eHdDisplay : NexusSim_Part_eSdDisplay))
        return nullptr;
    NEXUS_Display& d = g_displays[index];
    if (d.open)
        return nullptr;
    d.open = true;
    if (settings)
        d.settings = *settings;
    else
        NEXUS_Display_GetDefaultSettings(&d.settings);
    return &d;
}

void NEXUS_Display_Close(NEXUS_DisplayHandle display) {
    Lock lock(sim().mutex);
    if (!display || !display->open)
        return;
    // An output left pointing at a closed display would be refused by NEXUS_Display_AddOutput,
    // which accepts only outputs that are on no display.
    for (NEXUS_VideoOutputObject* o : {&g_hdmi.video, &g_composite.video})
        if (o->display == display)
            o->display = nullptr;
    display->open = false;
}

void NEXUS_Display_GetSettings(NEXUS_DisplayHandle display, NEXUS_DisplaySettings* settings) {
    Lock lock(sim().mutex);
    *settings = display ? display->settings : NEXUS_DisplaySettings{};
}

NEXUS_Error NEXUS_Display_SetSettings(NEXUS_DisplayHandle display, const NEXUS_DisplaySettings* settings) {
    Lock lock(sim().mutex);
    if (NEXUS_Error e = enter("NEXUS_Display_SetSettings"))
        return e;
    if (!display || !display->open || !settings)
        return NEXUS_INVALID_PARAMETER;
    // Both enums are range-checked before anything is stored, so a rejected call leaves the old
    // settings whole. The format limit is exclusive because eMax is not a format, while the aspect
    // ratio limit is inclusive because e16x9 is itself valid.
    if (settings->format < 0 || settings->format >= NEXUS_VideoFormat_eMax || settings->aspectRatio < 0 ||
        settings->aspectRatio > NEXUS_DisplayAspectRatio_e16x9)
        return NEXUS_INVALID_PARAMETER;
    display->settings = *settings;
    return NEXUS_SUCCESS;
}

NEXUS_Error NEXUS_Display_AddOutput(NEXUS_DisplayHandle display, NEXUS_VideoOutputHandle output) {
    Lock lock(sim().mutex);
    if (NEXUS_Error e = enter("NEXUS_Display_AddOutput"))
        return e;
    // An output can be on one display at a time. Adding it again is an error even for the same
    // display; to move it, call NEXUS_Display_RemoveOutput first.
    if (!display || !display->open || !output || output->display)
        return NEXUS_INVALID_PARAMETER;
    output->display = display;
    return NEXUS_SUCCESS;
}

NEXUS_Error NEXUS_Display_RemoveOutput(NEXUS_DisplayHandle display, NEXUS_VideoOutputHandle output) {
    Lock lock(sim().mutex);
    if (NEXUS_Error e = enter("NEXUS_Display_RemoveOutput"))
        return e;
    // Naming a display the output is not on is an error, so a caller cannot detach another
    // display's output by mistake.
    if (!display || !output || output->display != display)
        return NEXUS_INVALID_PARAMETER;
    output->display = nullptr;
    return NEXUS_SUCCESS;
}

// ---- Video outputs and HDMI -----------------------------------------------------------------------------------------

NEXUS_VideoOutputHandle NEXUS_CompositeOutput_GetConnector(NEXUS_CompositeOutputHandle output) {
    // No lock is needed: the connector is a member of the output, so its address is fixed and no
    // guarded field is read.
    return output ? &output->video : nullptr;
}

NEXUS_Error NEXUS_HdmiOutput_GetSettings(NEXUS_HdmiOutputHandle output, NEXUS_HdmiOutputSettings* settings) {
    Lock lock(sim().mutex);
    if (NEXUS_Error e = enter("NEXUS_HdmiOutput_GetSettings"))
        return e;
    if (!output)
        return NEXUS_INVALID_PARAMETER;
    *settings = output->settings;
    return NEXUS_SUCCESS;
}

NEXUS_Error NEXUS_HdmiOutput_SetSettings(NEXUS_HdmiOutputHandle output, const NEXUS_HdmiOutputSettings* settings) {
    const void* replaced = nullptr;
    {
        Lock lock(sim().mutex);
        if (NEXUS_Error e = enter("NEXUS_HdmiOutput_SetSettings"))
            return e;
        if (!output || !settings)
            return NEXUS_INVALID_PARAMETER;
        // This is a reference into the live settings, so the comparison has to come before the
        // assignment below, which overwrites what it refers to.
        const NEXUS_CallbackDesc& old = output->settings.hotplugCallback;
        // Cancelling goes by context, so a callback registered without one has nothing to cancel
        // by. Setting the same callback and context again, for instance to change another field,
        // cancels nothing and keeps pending notifications.
        if (old.callback && old.context &&
            (old.callback != settings->hotplugCallback.callback || old.context != settings->hotplugCallback.context))
            replaced = old.context;
        output->settings = *settings;
    }
    // The old receiver hears no more once this returns. Waited for outside the lock, which its callback may need.
    if (replaced)
        sim().callbacks.cancel(replaced);
    return NEXUS_SUCCESS;
}

NEXUS_Error NEXUS_HdmiOutput_GetStatus(NEXUS_HdmiOutputHandle output, NEXUS_HdmiOutputStatus* status) {
    Lock lock(sim().mutex);
    if (NEXUS_Error e = enter("NEXUS_HdmiOutput_GetStatus"))
        return e;
    if (!output || !status)
        return NEXUS_INVALID_PARAMETER;
    *status = output->status;
    return NEXUS_SUCCESS;
}

NEXUS_VideoOutputHandle NEXUS_HdmiOutput_GetVideoConnector(NEXUS_HdmiOutputHandle output) {
    return output ? &output->video : nullptr;
}

NEXUS_AudioOutputHandle NEXUS_HdmiOutput_GetAudioConnector(NEXUS_HdmiOutputHandle output) {
    // The audio side is a separate object from g_hdmi, so it is fetched through audioOutput(); the
    // handle passed in serves only as a null check.
    return output ? audioOutput(NexusSim_Part_eHdmiOutput) : nullptr;
}

// ---- Video windows --------------------------------------------------------------------------------------------------

NEXUS_VideoWindowHandle NEXUS_VideoWindow_Open(NEXUS_DisplayHandle display, unsigned index) {
    Lock lock(sim().mutex);
    // Each display has a single window, so the only valid index is 0 and a second open fails until
    // the first window is closed.
    if (enter("NEXUS_VideoWindow_Open") || !display || !display->open || index != 0 || display->window)
        return nullptr;
    // The slot follows the display, so reopening a display's window returns the same address as
    // before. Clearing it first drops the settings and input of the previous use.
    NEXUS_VideoWindow& w = g_windows[display->index];
    w = NEXUS_VideoWindow{};
    w.display = display;
    w.open = true;
    const bool hd = display->index == 0;
    // The window starts at the full size of its plane, 1920x1080 on display 0 and 720x576 on
    // display 1, whatever format the display is set to. A display opened at the default 720p
    // therefore still gets a 1920x1080 window.
    w.settings.position = NEXUS_Rect{0, 0, uint16_t(hd ? 1920 : 720), uint16_t(hd ? 1080 : 576)};
    w.settings.clipBase = w.settings.position;
    w.settings.visible = true;
    display->window = &w;
    return &w;
}

void NEXUS_VideoWindow_Close(NEXUS_VideoWindowHandle window) {
    Lock lock(sim().mutex);
    if (!window || !window->open)
        return;
    // The display's link must go first, because the reset below wipes window->display. The reset
    // also drops the input, so no separate NEXUS_VideoWindow_RemoveAllInputs is needed.
    window->display->window = nullptr;
    *window = NEXUS_VideoWindow{};
}

void NEXUS_VideoWindow_GetSettings(NEXUS_VideoWindowHandle window, NEXUS_VideoWindowSettings* settings) {
    Lock lock(sim().mutex);
    *settings = window ? window->settings : NEXUS_VideoWindowSettings{};
}

NEXUS_Error NEXUS_VideoWindow_SetSettings(NEXUS_VideoWindowHandle window, const NEXUS_VideoWindowSettings* settings) {
    Lock lock(sim().mutex);
    if (NEXUS_Error e = enter("NEXUS_VideoWindow_SetSettings"))
        return e;
    if (!window || !window->open || !settings)
        return NEXUS_INVALID_PARAMETER;
    window->settings = *settings;
    return NEXUS_SUCCESS;
}

void NEXUS_VideoWindow_GetMadSettings(NEXUS_VideoWindowHandle window, NEXUS_VideoWindowMadSettings* settings) {
    Lock lock(sim().mutex);
    *settings = window ? window->mad : NEXUS_VideoWindowMadSettings{};
}

NEXUS_Error NEXUS_VideoWindow_SetMadSettings(NEXUS_VideoWindowHandle window,
                                             const NEXUS_VideoWindowMadSettings* settings) {
    Lock lock(sim().mutex);
    if (NEXUS_Error e = enter("NEXUS_VideoWindow_SetMadSettings"))
        return e;
    if (!window || !window->open || !settings)
        return NEXUS_INVALID_PARAMETER;
    window->mad = *settings;
    return NEXUS_SUCCESS;
}

NEXUS_Error NEXUS_VideoWindow_AddInput(NEXUS_VideoWindowHandle window, NEXUS_VideoInputHandle input) {
    Lock lock(sim().mutex);
    if (NEXUS_Error e = enter("NEXUS_VideoWindow_AddInput"))
        return e;
    // A window takes one input; a second is refused until the first is removed. Nothing here stops
    // the same input from being on both windows.
    if (!window || !window->open || !input || window->input)
        return NEXUS_INVALID_PARAMETER;
    window->input = input;
    return NEXUS_SUCCESS;
}

NEXUS_Error NEXUS_VideoWindow_RemoveAllInputs(NEXUS_VideoWindowHandle window) {
    Lock lock(sim().mutex);
    if (!window || !window->open)
        return NEXUS_INVALID_PARAMETER;
    window->input = nullptr;
    return NEXUS_SUCCESS;
}

// Bad handles give NEXUS_INVALID_PARAMETER. A window without an input and a decoder that has shown
// no picture both give NEXUS_NOT_AVAILABLE, so a caller can treat that as nothing to capture yet.
NEXUS_Error NEXUS_VideoWindow_Capture(NEXUS_VideoWindowHandle window, NEXUS_SurfaceHandle surface) {
    NEXUS_VideoDecoder* decoder = nullptr;
    {
        Lock lock(sim().mutex);
        if (!window || !window->open || !surface)
            return NEXUS_INVALID_PARAMETER;
        if (!window->input)
            return NEXUS_NOT_AVAILABLE;
        decoder = window->input->decoder;
    }
    const NEXUS_SurfaceCreateSettings& s = surface->settings;
    // The picture is scaled to the surface's size, not the window's. The pitch is in bytes at four
    // per pixel, so a 720-wide surface passes 2880.
    return lastPicture(decoder, surface->pixels.data(), s.width, s.height, s.width * 4u) ? NEXUS_SUCCESS
                                                                                         : NEXUS_NOT_AVAILABLE;
}

void NEXUS_VideoInput_Shutdown(NEXUS_VideoInputHandle input) {
    Lock lock(sim().mutex);
    // Both windows are searched because one input may feed either or both. Afterwards neither
    // window holds a pointer to an input whose owner is going away.
    for (NEXUS_VideoWindow& w : g_windows)
        if (w.input == input)
            w.input = nullptr;
}

// ---- Kernel interface -----------------------------------------------------------------------------------------------

NEXUS_Error BKNI_CreateEvent(BKNI_EventHandle* event) {
    *event = new BKNI_EventObj;
    return NEXUS_SUCCESS;
}

void BKNI_DestroyEvent(BKNI_EventHandle event) {
    delete event;
}

void BKNI_SetEvent(BKNI_EventHandle event) {
    if (!event)
        return;
    std::lock_guard<std::mutex> lock(event->mutex);
    // The flag stays set until a wait consumes it, so an event set before anyone waits is not
    // lost. Setting it twice before a wait still releases only one wait.
    event->set = true;
    event->cond.notify_all();
}

// A negative timeout waits without limit, and 0 only polls the flag. The predicate guards against
// spurious wakeups and makes an already set event return at once.
NEXUS_Error BKNI_WaitForEvent(BKNI_EventHandle event, int timeoutMs) {
    std::unique_lock<std::mutex> lock(event->mutex);
    auto isSet = [&] { return event->set; };
    if (timeoutMs < 0)
        event->cond.wait(lock, isSet);
    else if (!event->cond.wait_for(lock, std::chrono::milliseconds(timeoutMs), isSet))
        return NEXUS_TIMEOUT;
    // The event resets itself on a successful wait. All waiters are woken by a set, but the first
    // to get the mutex clears the flag and the others go back to waiting. A timeout leaves the
    // flag alone.
    event->set = false;
    return NEXUS_SUCCESS;
}

NEXUS_Error BKNI_CreateMutex(BKNI_MutexHandle* mutex) {
    *mutex = new BKNI_MutexObj;
    return NEXUS_SUCCESS;
}

void BKNI_DestroyMutex(BKNI_MutexHandle mutex) {
    delete mutex;
}

void BKNI_AcquireMutex(BKNI_MutexHandle mutex) {
    // This is a plain std::mutex, unlike the recursive control lock: the thread that holds it must
    // not acquire it again, and must be the one to release it.
    mutex->mutex.lock();
}

void BKNI_ReleaseMutex(BKNI_MutexHandle mutex) {
    mutex->mutex.unlock();
}

// ---- Display server -------------------------------------------------------------------------------------------------

void nxserver_get_default_settings(nxserver_settings* settings) {
    *settings = nxserver_settings{};
}

nxserver_t nxserverlib_init(const nxserver_settings* settings) {
    Lock lock(sim().mutex);
    if (enter("nxserverlib_init") || !up() || g_server || !settings)
        return nullptr;
    // Without the host's displays the server would have to open its own, which the host holds already.
    if (!settings->hostDisplays.enabled || !settings->hostDisplays.display[0])
        return nullptr;
    // The settings are copied, so the caller's structure may go away afterwards. The display
    // handles inside are still the host's own, and NxClient_SetDisplaySettings later changes those
    // displays through them.
    g_server = new nxserver{*settings, false};
    g_clientDisplays.format = settings->hostDisplays.display[0]->settings.format;
    g_clientDisplays.secondaryFormat = settings->hostDisplays.display[1]
                                           ? settings->hostDisplays.display[1]->settings.format
                                           : NEXUS_VideoFormat_eUnknown;
    return g_server;
}

void nxserverlib_uninit(nxserver_t server) {
    Lock lock(sim().mutex);
    // Only the running server's handle is accepted. After NEXUS_Platform_Uninit has deleted the
    // server, g_server is null and a late call with the old handle does nothing.
    if (server && server == g_server) {
        delete g_server;
        g_server = nullptr;
        g_joined = false;
    }
}

// Reports failure as -1 and success as 0, not as NEXUS_Error codes. The mutex argument is unused.
int nxserver_ipc_init(nxserver_t server, BKNI_MutexHandle) {
    Lock lock(sim().mutex);
    if (enter("nxserver_ipc_init") || !server || server != g_server)
        return -1;
    server->ipc = true;
    return 0;
}

void nxserver_ipc_uninit(void) {
    Lock lock(sim().mutex);
    if (g_server)
        g_server->ipc = false;
}

void NxClient_GetDefaultJoinSettings(NxClient_JoinSettings* settings) {
    *settings = NxClient_JoinSettings{};
    // The structure was zeroed above and the copy stops one byte short of the array, so the name
    // always ends in a null character.
    std::strncpy(settings->name, "client", sizeof settings->name - 1);
}

// The server's settings are copied under the lock, and the host's connect callback then runs
// without it, so the callback can wait on other threads that need the control lock.
NEXUS_Error NxClient_Join(const NxClient_JoinSettings* settings) {
    nxserver_settings server{};
    {
        Lock lock(sim().mutex);
        if (NEXUS_Error e = enter("NxClient_Join"))
            return e;
        if (!g_server)
            return NEXUS_NOT_AVAILABLE;
        server = g_server->settings;
    }
    NxClient_JoinSettings join{};
    if (settings)
        join = *settings;
    // The host can turn a client away by returning nonzero, which leaves g_joined unset. With no
    // connect callback each client is accepted. The callback gets a null client handle and a local
    // copy of the join settings, all defaults if the caller gave none.
    if (server.client.connect && server.client.connect(nullptr, &join) != 0)
        return NEXUS_NOT_AVAILABLE;
    Lock lock(sim().mutex);
    g_joined = true;
    return NEXUS_SUCCESS;
}

void NxClient_Uninit(void) {
    Lock lock(sim().mutex);
    g_joined = false;
}

void NxClient_GetDisplaySettings(NxClient_DisplaySettings* settings) {
    Lock lock(sim().mutex);
    *settings = g_clientDisplays;
}

NEXUS_Error NxClient_SetDisplaySettings(const NxClient_DisplaySettings* settings) {
    Lock lock(sim().mutex);
    if (NEXUS_Error e = enter("NxClient_SetDisplaySettings"))
        return e;
    // Needs both a running server and an earlier NxClient_Join; NxClient_Uninit or stopping the
    // server ends that permission.
    if (!g_server || !g_joined)
        return NEXUS_NOT_INITIALIZED;
    if (!settings || settings->format >= NEXUS_VideoFormat_eMax || settings->secondaryFormat >= NEXUS_VideoFormat_eMax)
        return NEXUS_INVALID_PARAMETER;
    NEXUS_Display* hd = g_server->settings.hostDisplays.display[0];
    NEXUS_Display* sd = g_server->settings.hostDisplays.display[1];
    // An unknown format means leave this display alone, so a client can change one display without
    // naming a format for the other. A closed display is skipped without an error.
    if (hd && hd->open && settings->format != NEXUS_VideoFormat_eUnknown)
        hd->settings.format = settings->format;
    if (sd && sd->open && settings->secondaryFormat != NEXUS_VideoFormat_eUnknown)
        sd->settings.format = settings->secondaryFormat;
    g_clientDisplays = *settings;
    return NEXUS_SUCCESS;
}

// ---- Surfaces and 2D ------------------------------------------------------------------------------------------------

void NEXUS_Surface_GetDefaultCreateSettings(NEXUS_SurfaceCreateSettings* settings) {
    *settings = NEXUS_SurfaceCreateSettings{NEXUS_PixelFormat_eA8_R8_G8_B8, 720, 576};
}

NEXUS_SurfaceHandle NEXUS_Surface_Create(const NEXUS_SurfaceCreateSettings* settings) {
    // Only 32-bit ARGB is supported, which is why pixels can be a vector of uint32_t. Empty sizes
    // are refused, and that also keeps the divisions in NEXUS_Graphics2D_Blit from dividing by
    // zero.
    if (enter("NEXUS_Surface_Create") || !settings || settings->pixelFormat != NEXUS_PixelFormat_eA8_R8_G8_B8 ||
        settings->width == 0 || settings->height == 0)
        return nullptr;
    auto* surface = new NEXUS_Surface;
    surface->settings = *settings;
    // The width is widened before multiplying so the pixel count is computed in size_t. The
    // surface starts as all zeros, which is fully transparent black.
    surface->pixels.assign(size_t(settings->width) * settings->height, 0u);
    return surface;
}

void NEXUS_Surface_GetCreateSettings(NEXUS_SurfaceHandle surface, NEXUS_SurfaceCreateSettings* settings) {
    *settings = surface ? surface->settings : NEXUS_SurfaceCreateSettings{};
}

NEXUS_Error NEXUS_Surface_GetMemory(NEXUS_SurfaceHandle surface, NEXUS_SurfaceMemory* memory) {
    if (!surface || !memory)
        return NEXUS_INVALID_PARAMETER;
    // The caller gets the surface's own storage, not a copy. The vector is not resized after
    // creation, so the pointer holds until NEXUS_Surface_Destroy.
    memory->buffer = surface->pixels.data();
    memory->pitch = surface->settings.width * 4u;
    return NEXUS_SUCCESS;
}

void NEXUS_Surface_Destroy(NEXUS_SurfaceHandle surface) {
    enter("NEXUS_Surface_Destroy");
    delete surface;
}

void NEXUS_Graphics2D_GetDefaultOpenSettings(NEXUS_Graphics2DOpenSettings* settings) {
    *settings = NEXUS_Graphics2DOpenSettings{};
    settings->maxOperations = 1000;
    settings->packetFifoSize = 65536;
}

NEXUS_Graphics2DHandle NEXUS_Graphics2D_Open(unsigned index, const NEXUS_Graphics2DOpenSettings*) {
    Lock lock(sim().mutex);
    if (enter("NEXUS_Graphics2D_Open") || !up() || (index != 0 && index != NEXUS_ANY_ID))
        return nullptr;
    return new NEXUS_Graphics2D;
}

void NEXUS_Graphics2D_Close(NEXUS_Graphics2DHandle graphics) {
    if (!graphics)
        return;
    // NEXUS_Graphics2D_Checkpoint posts its notifications under this handle, so they must be
    // cancelled before it is deleted. The control lock is not held here because cancelling can
    // wait for a callback that needs it.
    sim().callbacks.cancel(graphics);
    delete graphics;
}

void NEXUS_Graphics2D_GetSettings(NEXUS_Graphics2DHandle graphics, NEXUS_Graphics2DSettings* settings) {
    Lock lock(sim().mutex);
    *settings = graphics ? graphics->settings : NEXUS_Graphics2DSettings{};
}

NEXUS_Error NEXUS_Graphics2D_SetSettings(NEXUS_Graphics2DHandle graphics, const NEXUS_Graphics2DSettings* settings) {
    Lock lock(sim().mutex);
    if (!graphics || !settings)
        return NEXUS_INVALID_PARAMETER;
    graphics->settings = *settings;
    return NEXUS_SUCCESS;
}

NEXUS_Error NEXUS_Graphics2D_Fill(NEXUS_Graphics2DHandle graphics, NEXUS_SurfaceHandle surface, uint32_t color) {
    if (!graphics || !surface)
        return NEXUS_INVALID_PARAMETER;
    // Fills the whole surface at once on the calling thread; the color is stored as given, with no
    // blending.
    std::fill(surface->pixels.begin(), surface->pixels.end(), color);
    return NEXUS_SUCCESS;
}

NEXUS_Error NEXUS_Graphics2D_Blit(NEXUS_Graphics2DHandle graphics, NEXUS_SurfaceHandle source,
                                  NEXUS_SurfaceHandle destination) {
    if (!graphics || !source || !destination)
        return NEXUS_INVALID_PARAMETER;
    const unsigned sw = source->settings.width, sh = source->settings.height;
    const unsigned dw = destination->settings.width, dh = destination->settings.height;
    for (unsigned y = 0; y < dh; ++y)
        for (unsigned x = 0; x < dw; ++x)
            destination->pixels[size_t(y) * dw + x] = source->pixels[size_t(y * sh / dh) * sw + x * sw / dw];
    return NEXUS_SUCCESS;
}

NEXUS_Error NEXUS_Graphics2D_Checkpoint(NEXUS_Graphics2DHandle graphics) {
    Lock lock(sim().mutex);
    if (!graphics)
        return NEXUS_INVALID_PARAMETER;
    // Operations complete as they are issued; the notification still comes from the callback thread.
    sim().callbacks.post(graphics->settings.checkpointCallback, graphics);
    return NEXUS_SUCCESS;
}

// ---- Control --------------------------------------------------------------------------------------------------------

void NexusSim_RemovePart(NexusSim_Part part) {
    Lock lock(sim().mutex);
    if (part >= 0 && part < NexusSim_Part_eMax)
        sim().removed[part] = true;
}

void NexusSim_RestorePart(NexusSim_Part part) {
    Lock lock(sim().mutex);
    if (part >= 0 && part < NexusSim_Part_eMax)
        sim().removed[part] = false;
}

void NexusSim_SetHdmiConnected(bool connected, bool powered) {
    Lock lock(sim().mutex);
    g_hdmi.status.connected = connected;
    // A receiver that is not connected cannot be powered, so (false, true) is stored as unpowered.
    g_hdmi.status.rxPowered = connected && powered;
    // The status above is stored in any case, but the hotplug callback is posted only while the
    // platform is up and the HDMI part present. It is posted even if the state did not change.
    if (up() && present(NexusSim_Part_eHdmiOutput))
        sim().callbacks.post(g_hdmi.settings.hotplugCallback, g_hdmi.settings.hotplugCallback.context);
}

void NexusSim_SetHdmiEdid(bool hdmiDevice, NEXUS_VideoFormat preferred, const NEXUS_AudioCodec* codecs,
                          unsigned codecCount) {
    Lock lock(sim().mutex);
    g_hdmi.status.hdmiDevice = hdmiDevice;
    g_hdmi.status.preferredVideoFormat = preferred;
    // Clearing first makes each call replace the codec list instead of adding to it. Codec values
    // outside the enum are skipped. No hotplug is posted, so a listener learns of the new data at
    // its next status read.
    std::fill(std::begin(g_hdmi.status.audioCodecSupported), std::end(g_hdmi.status.audioCodecSupported), false);
    for (unsigned i = 0; i < codecCount; ++i)
        if (codecs[i] >= 0 && codecs[i] < NEXUS_AudioCodec_eMax)
            g_hdmi.status.audioCodecSupported[codecs[i]] = true;
}

void NexusSim_FailCall(const char* call, NEXUS_Error error, int times) {
    Lock lock(sim().mutex);
    // Passing NEXUS_SUCCESS withdraws a failure set earlier for this call; another error replaces
    // the earlier one, including its count.
    if (error == NEXUS_SUCCESS)
        sim().failures.erase(std::string(call));
    else
        sim().failures[call] = Sim::Failure{error, times};
}

unsigned NexusSim_CallCount(const char* call) {
    Lock lock(sim().mutex);
    // find() is used so that asking about a name with no record returns 0 without adding an entry.
    auto it = sim().calls.find(std::string_view(call));
    return it == sim().calls.end() ? 0 : it->second;
}

bool NexusSim_IsPlatformUp(void) {
    Lock lock(sim().mutex);
    return up();
}

bool NexusSim_DisplayHasOutput(unsigned displayIndex, NexusSim_Part output) {
    Lock lock(sim().mutex);
    if (displayIndex > 1)
        return false;
    // Only the HDMI and composite outputs can be on a display; asking about another part gives
    // false.
    const NEXUS_VideoOutputObject* o = output == NexusSim_Part_eHdmiOutput        ? &g_hdmi.video
                                       : output == NexusSim_Part_eCompositeOutput ? &g_composite.video
                                                                                  : nullptr;
    return o && o->display == &g_displays[displayIndex];
}

NEXUS_VideoFormat NexusSim_DisplayFormat(unsigned displayIndex) {
    Lock lock(sim().mutex);
    // A closed display reports the unknown format although its settings still hold the values from
    // when it was last open.
    return displayIndex <= 1 && g_displays[displayIndex].open ? g_displays[displayIndex].settings.format
                                                              : NEXUS_VideoFormat_eUnknown;
}

NEXUS_DisplayAspectRatio NexusSim_DisplayAspectRatio(unsigned displayIndex) {
    Lock lock(sim().mutex);
    return displayIndex <= 1 && g_displays[displayIndex].open ? g_displays[displayIndex].settings.aspectRatio
                                                              : NEXUS_DisplayAspectRatio_eAuto;
}

bool NexusSim_ServerRunning(void) {
    Lock lock(sim().mutex);
    return g_server != nullptr;
}

} // extern "C"
