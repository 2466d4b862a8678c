/* Platform, displays, video outputs, HDMI and video windows of the software Nexus. */
#ifndef NEXUS_PLATFORM_H
#define NEXUS_PLATFORM_H

#include "nexus_audio.h"
#include "nexus_graphics2d.h"
#include "nexus_playpump.h"
#include "nexus_stc_channel.h"
#include "nexus_types.h"
#include "nexus_video_decoder.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Platform ---------------------------------------------------------------------------------------------------- */

typedef enum NEXUS_AudioLoudnessMode {
    NEXUS_AudioLoudnessMode_eNone = 0,
    NEXUS_AudioLoudnessMode_eAtscA85 = 1,
    NEXUS_AudioLoudnessMode_eEbuR128 = 2,
    NEXUS_AudioLoudnessMode_eForce32 = 0x7FFFFFFF /* any 32-bit value is representable */
} NEXUS_AudioLoudnessMode;

typedef struct NEXUS_PlatformSettings {
    bool openFrontend; /* bring the tuner devices up too */
    NEXUS_AudioLoudnessMode loudnessMode;
} NEXUS_PlatformSettings;

#define NEXUS_MAX_HEAPS 4

/* What the board offers. A missing output is a null handle. */
typedef struct NEXUS_PlatformConfiguration {
    struct {
        NEXUS_HdmiOutputHandle hdmi[1];
        NEXUS_CompositeOutputHandle composite[1];
        NEXUS_AudioDacHandle audioDacs[1];
        NEXUS_SpdifOutputHandle spdif[1];
    } outputs;
    NEXUS_HeapHandle heap[NEXUS_MAX_HEAPS];
} NEXUS_PlatformConfiguration;

#define NEXUS_FRAMEBUFFER_HEAP_MAIN 256u
#define NEXUS_FRAMEBUFFER_HEAP_SECONDARY 257u

NEXUS_API void NEXUS_Platform_GetDefaultSettings(NEXUS_PlatformSettings* settings);
/* Brings the platform up; 0 on success. Calling it twice without Uninit fails. */
NEXUS_API NEXUS_Error NEXUS_Platform_Init_tagged(const NEXUS_PlatformSettings* settings, const void* memoryConfig);
#define NEXUS_Platform_Init(settings) NEXUS_Platform_Init_tagged((settings), NULL)
/* Closes whatever is still open (decoders, playpumps, displays) and ends the platform's threads. */
NEXUS_API void NEXUS_Platform_Uninit(void);
NEXUS_API void NEXUS_Platform_GetSettings(NEXUS_PlatformSettings* settings);
NEXUS_API void NEXUS_Platform_GetConfiguration(NEXUS_PlatformConfiguration* configuration);
NEXUS_API NEXUS_HeapHandle NEXUS_Platform_GetFramebufferHeap(unsigned index);

/* Adaptive voltage scaling: the chip's supply and die temperature. */
typedef struct NEXUS_AvsStatus {
    unsigned voltage; /* millivolts */
    int temperature;  /* thousandths of a degree Celsius */
    bool enabled;
} NEXUS_AvsStatus;
NEXUS_API NEXUS_Error NEXUS_GetAvsStatus(NEXUS_AvsStatus* status);

/* ---- Displays ---------------------------------------------------------------------------------------------------- */

typedef struct NEXUS_DisplaySettings {
    NEXUS_VideoFormat format;
    NEXUS_DisplayAspectRatio aspectRatio;
} NEXUS_DisplaySettings;

NEXUS_API void NEXUS_Display_GetDefaultSettings(NEXUS_DisplaySettings* settings);
/* Display 0 is HD, 1 is SD. Null when the board has no such display or it is open already. */
NEXUS_API NEXUS_DisplayHandle NEXUS_Display_Open(unsigned index, const NEXUS_DisplaySettings* settings);
NEXUS_API void NEXUS_Display_Close(NEXUS_DisplayHandle display);
NEXUS_API void NEXUS_Display_GetSettings(NEXUS_DisplayHandle display, NEXUS_DisplaySettings* settings);
NEXUS_API NEXUS_Error NEXUS_Display_SetSettings(NEXUS_DisplayHandle display, const NEXUS_DisplaySettings* settings);
/* Adding an output twice, or removing one that is not on the display, is refused. */
NEXUS_API NEXUS_Error NEXUS_Display_AddOutput(NEXUS_DisplayHandle display, NEXUS_VideoOutputHandle output);
NEXUS_API NEXUS_Error NEXUS_Display_RemoveOutput(NEXUS_DisplayHandle display, NEXUS_VideoOutputHandle output);

/* ---- Video outputs ----------------------------------------------------------------------------------------------- */

NEXUS_API NEXUS_VideoOutputHandle NEXUS_CompositeOutput_GetConnector(NEXUS_CompositeOutputHandle output);

typedef struct NEXUS_HdmiOutputSettings {
    NEXUS_CallbackDesc hotplugCallback;
} NEXUS_HdmiOutputSettings;

typedef struct NEXUS_HdmiOutputStatus {
    bool connected;
    bool hdmiDevice; /* false: a DVI receiver */
    bool rxPowered;
    NEXUS_VideoFormat preferredVideoFormat;
    bool audioCodecSupported[NEXUS_AudioCodec_eMax]; /* from the receiver's EDID */
} NEXUS_HdmiOutputStatus;

NEXUS_API NEXUS_Error NEXUS_HdmiOutput_GetSettings(NEXUS_HdmiOutputHandle output, NEXUS_HdmiOutputSettings* settings);
NEXUS_API NEXUS_Error NEXUS_HdmiOutput_SetSettings(NEXUS_HdmiOutputHandle output,
                                                   const NEXUS_HdmiOutputSettings* settings);
NEXUS_API NEXUS_Error NEXUS_HdmiOutput_GetStatus(NEXUS_HdmiOutputHandle output, NEXUS_HdmiOutputStatus* status);
NEXUS_API NEXUS_VideoOutputHandle NEXUS_HdmiOutput_GetVideoConnector(NEXUS_HdmiOutputHandle output);
NEXUS_API NEXUS_AudioOutputHandle NEXUS_HdmiOutput_GetAudioConnector(NEXUS_HdmiOutputHandle output);

/* ---- Video windows ----------------------------------------------------------------------------------------------- */

typedef struct NEXUS_VideoWindowSettings {
    NEXUS_Rect position;
    NEXUS_Rect clipRect;
    NEXUS_Rect clipBase;
    struct {
        unsigned left;
        unsigned right;
        unsigned top;
        unsigned bottom;
    } sourceClip;
    bool visible;
    bool forceFullScreenBuffers; /* size capture buffers for the whole display, so resizing never reallocates */
    unsigned minimumSourceLines; /* sources smaller than this are scaled by the decoder, not the window */
    bool letterboxDetection;
} NEXUS_VideoWindowSettings;

typedef struct NEXUS_VideoWindowMadSettings {
    bool deinterlace;
} NEXUS_VideoWindowMadSettings;

/* Window 0 of a display. */
NEXUS_API NEXUS_VideoWindowHandle NEXUS_VideoWindow_Open(NEXUS_DisplayHandle display, unsigned index);
NEXUS_API void NEXUS_VideoWindow_Close(NEXUS_VideoWindowHandle window);
NEXUS_API void NEXUS_VideoWindow_GetSettings(NEXUS_VideoWindowHandle window, NEXUS_VideoWindowSettings* settings);
NEXUS_API NEXUS_Error NEXUS_VideoWindow_SetSettings(NEXUS_VideoWindowHandle window,
                                                    const NEXUS_VideoWindowSettings* settings);
NEXUS_API void NEXUS_VideoWindow_GetMadSettings(NEXUS_VideoWindowHandle window, NEXUS_VideoWindowMadSettings* settings);
NEXUS_API NEXUS_Error NEXUS_VideoWindow_SetMadSettings(NEXUS_VideoWindowHandle window,
                                                       const NEXUS_VideoWindowMadSettings* settings);
NEXUS_API NEXUS_Error NEXUS_VideoWindow_AddInput(NEXUS_VideoWindowHandle window, NEXUS_VideoInputHandle input);
NEXUS_API NEXUS_Error NEXUS_VideoWindow_RemoveAllInputs(NEXUS_VideoWindowHandle window);
/* Copies the last picture shown in the window into `surface` (ARGB, scaled to its size). */
NEXUS_API NEXUS_Error NEXUS_VideoWindow_Capture(NEXUS_VideoWindowHandle window, NEXUS_SurfaceHandle surface);
NEXUS_API void NEXUS_VideoInput_Shutdown(NEXUS_VideoInputHandle input);

#ifdef __cplusplus
}
#endif

#endif
