/* Control of the software Nexus, for tests and the example: what a box's hardware would do by itself (cables,
 * receivers, missing parts, refusals), where decoded pictures and samples go, and a view of the state. Nothing of
 * this exists on a box. */
#ifndef NEXUS_SIM_H
#define NEXUS_SIM_H

#include "nexus_platform.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum NexusSim_Part {
    NexusSim_Part_eHdDisplay = 0,
    NexusSim_Part_eSdDisplay,
    NexusSim_Part_eHdmiOutput,
    NexusSim_Part_eCompositeOutput,
    NexusSim_Part_eAudioDac,
    NexusSim_Part_eSpdifOutput,
    NexusSim_Part_eMax,
    NexusSim_Part_eForce32 = 0x7FFFFFFF /* any 32-bit value is representable */
} NexusSim_Part;

/* Takes a part off the board; call before NEXUS_Platform_Init. */
NEXUS_API void NexusSim_RemovePart(NexusSim_Part part);
/* Puts a part taken off back on the board; call while the platform is down. */
NEXUS_API void NexusSim_RestorePart(NexusSim_Part part);

/* Plugs or unplugs the HDMI cable; the hot-plug callback follows on the callback thread. Callable from any thread. */
NEXUS_API void NexusSim_SetHdmiConnected(bool connected, bool powered);
/* What the receiver's EDID says: HDMI or DVI, preferred format, and the audio codecs it decodes. */
NEXUS_API void NexusSim_SetHdmiEdid(bool hdmiDevice, NEXUS_VideoFormat preferred, const NEXUS_AudioCodec* codecs,
                                    unsigned codecCount);

/* Makes the calls named `call` ("NEXUS_Display_AddOutput") fail with `error`, `times` times (-1: until cleared with
 * NEXUS_SUCCESS). Calls that return a handle return null. */
NEXUS_API void NexusSim_FailCall(const char* call, NEXUS_Error error, int times);
/* How often `call` was made since the platform came up. */
NEXUS_API unsigned NexusSim_CallCount(const char* call);

/* State. */
NEXUS_API bool NexusSim_IsPlatformUp(void);
NEXUS_API bool NexusSim_DisplayHasOutput(unsigned displayIndex, NexusSim_Part output);
NEXUS_API NEXUS_VideoFormat NexusSim_DisplayFormat(unsigned displayIndex);
NEXUS_API NEXUS_DisplayAspectRatio NexusSim_DisplayAspectRatio(unsigned displayIndex);
NEXUS_API bool NexusSim_ServerRunning(void);
/* The inputs of an audio output, as the decoder index (0 or 1) and connector type of each, up to `max`. */
typedef struct NexusSim_AudioRoute {
    unsigned decoder;
    NEXUS_AudioConnectorType type;
} NexusSim_AudioRoute;
NEXUS_API unsigned NexusSim_AudioOutputInputs(NexusSim_Part output, NexusSim_AudioRoute* routes, unsigned max);
NEXUS_API void NexusSim_GetAudioOutputSettings(NexusSim_Part output, NEXUS_AudioOutputSettings* settings);
/* Pictures the video decoder presented since it was opened. */
NEXUS_API unsigned NexusSim_PicturesPresented(void);

/* Sinks. Video: one line per picture "stream, dts, pts, duration, size, md5" as a frame checksum lists them, or a
 * Y4M file. Audio, per output: a WAV file of what the output plays, volume and mute applied; an output fed by a
 * compressed connector writes the compressed frames as they came. A null path writes nothing. Set them before the
 * decoder starts. */
typedef enum NexusSim_VideoSink {
    NexusSim_VideoSink_eNone = 0,
    NexusSim_VideoSink_eMd5,
    NexusSim_VideoSink_eY4m,
    NexusSim_VideoSink_eForce32 = 0x7FFFFFFF /* any 32-bit value is representable */
} NexusSim_VideoSink;
NEXUS_API void NexusSim_SetVideoSink(NexusSim_VideoSink sink, const char* path);
NEXUS_API void NexusSim_SetAudioSink(NexusSim_Part output, const char* path);

/* Present pictures and samples as soon as they are decoded, without waiting for the clock. */
NEXUS_API void NexusSim_SetPresentImmediately(bool immediately);
/* Consume playpump data without decoding it (for benchmarks of the feeding side). */
NEXUS_API void NexusSim_SetConsumeWithoutDecoding(bool consume);
/* The video and the audio decoders' callbacks (first time stamp, underflow, first picture shown...) run this many
 * milliseconds after they are raised, each decoder's in order, as on a busy box whose application hears of them
 * late; other callbacks keep their time. 0 and 0 as the platform starts. */
NEXUS_API void NexusSim_SetDecoderCallbackDelay(unsigned videoMs, unsigned audioMs);

#ifdef __cplusplus
}
#endif

#endif
