/* Basic types of the software Nexus: results, callbacks, handles and the enumerations shared by its modules. */
#ifndef NEXUS_TYPES_H
#define NEXUS_TYPES_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Keeps these functions exported when the library is built with -fvisibility=hidden. The attribute
   is GCC and Clang syntax, so another compiler needs its own definition here. */
#define NEXUS_API __attribute__((visibility("default")))

/* Results: 0 is success; 1 to 10 are the error codes below. */
typedef unsigned NEXUS_Error;
/* The result type is unsigned, so failure is tested as "not NEXUS_SUCCESS"; a test for a value
   below zero can never be true. */
#define NEXUS_SUCCESS 0u
#define NEXUS_NOT_INITIALIZED 1u
#define NEXUS_INVALID_PARAMETER 2u
#define NEXUS_OUT_OF_SYSTEM_MEMORY 3u
#define NEXUS_OUT_OF_DEVICE_MEMORY 4u
/* Not necessarily a failure: BKNI_WaitForEvent returns it when the time runs out, so its callers
   tell it apart from the other nonzero codes. */
#define NEXUS_TIMEOUT 5u
#define NEXUS_OS_ERROR 6u
#define NEXUS_LEAKED_RESOURCE 7u
#define NEXUS_NOT_SUPPORTED 8u
#define NEXUS_UNKNOWN 9u
#define NEXUS_NOT_AVAILABLE 10u

/* A notification, run on a Nexus callback thread: never inside the call that caused it, never under a lock of the
 * module that raises it. */
typedef void (*NEXUS_Callback)(void* context, int param);
/* Settings structures hold this by value. Since the function runs on another thread, whatever
   `context` points to must stay valid until no callback can run any more; for a playpump's data
   callback that is when NEXUS_Playpump_Close returns. */
typedef struct NEXUS_CallbackDesc {
    NEXUS_Callback callback;
    void* context;
    int param;
} NEXUS_CallbackDesc;

/* The origin is signed, so a rectangle can start left of or above its reference area. The right
   edge may not fit the fields: x 32767 plus width 65535 is 98302, so compute edges in int and do
   not store them back in 16 bits. */
typedef struct NEXUS_Rect {
    int16_t x;
    int16_t y;
    uint16_t width;
    uint16_t height;
} NEXUS_Rect;

/* Opaque objects. The handle of each is a pointer to it. */
typedef struct NEXUS_Display NEXUS_Display;
typedef struct NEXUS_VideoWindow NEXUS_VideoWindow;
typedef struct NEXUS_HdmiOutput NEXUS_HdmiOutput;
typedef struct NEXUS_CompositeOutput NEXUS_CompositeOutput;
typedef struct NEXUS_AudioDac NEXUS_AudioDac;
typedef struct NEXUS_SpdifOutput NEXUS_SpdifOutput;
/* What a display accepts as an output. HDMI and composite outputs are separate types and reach
   NEXUS_Display_AddOutput through their connector calls; an HDMI output also has an audio
   connector. */
typedef struct NEXUS_VideoOutputObject NEXUS_VideoOutputObject;
typedef struct NEXUS_VideoInputObject NEXUS_VideoInputObject;
typedef struct NEXUS_AudioOutputObject NEXUS_AudioOutputObject;
typedef struct NEXUS_AudioInputObject NEXUS_AudioInputObject;
typedef struct NEXUS_VideoDecoder NEXUS_VideoDecoder;
typedef struct NEXUS_AudioDecoder NEXUS_AudioDecoder;
typedef struct NEXUS_StcChannel NEXUS_StcChannel;
typedef struct NEXUS_Playpump NEXUS_Playpump;
/* Opened on a playpump, then named in the start settings of a decoder or as the PCR source of a
   clock, which ties the consumer to one stream of that playpump. */
typedef struct NEXUS_PidChannel NEXUS_PidChannel;
typedef struct NEXUS_Graphics2D NEXUS_Graphics2D;
typedef struct NEXUS_Surface NEXUS_Surface;
typedef struct NEXUS_Heap NEXUS_Heap;

/* Each handle points to a different struct type, so the compiler can catch one kind passed for
   another. Copying a handle copies only the pointer: after the object is closed, all copies are
   stale. */
typedef NEXUS_Display* NEXUS_DisplayHandle;
typedef NEXUS_VideoWindow* NEXUS_VideoWindowHandle;
typedef NEXUS_HdmiOutput* NEXUS_HdmiOutputHandle;
typedef NEXUS_CompositeOutput* NEXUS_CompositeOutputHandle;
typedef NEXUS_AudioDac* NEXUS_AudioDacHandle;
typedef NEXUS_SpdifOutput* NEXUS_SpdifOutputHandle;
typedef NEXUS_VideoOutputObject* NEXUS_VideoOutputHandle;
typedef NEXUS_VideoInputObject* NEXUS_VideoInputHandle;
typedef NEXUS_AudioOutputObject* NEXUS_AudioOutputHandle;
typedef NEXUS_AudioInputObject* NEXUS_AudioInputHandle;
typedef NEXUS_VideoDecoder* NEXUS_VideoDecoderHandle;
typedef NEXUS_AudioDecoder* NEXUS_AudioDecoderHandle;
typedef NEXUS_StcChannel* NEXUS_StcChannelHandle;
typedef NEXUS_Playpump* NEXUS_PlaypumpHandle;
typedef NEXUS_PidChannel* NEXUS_PidChannelHandle;
typedef NEXUS_Graphics2D* NEXUS_Graphics2DHandle;
typedef NEXUS_Surface* NEXUS_SurfaceHandle;
typedef NEXUS_Heap* NEXUS_HeapHandle;

/* Display formats. Only the values the outputs use are named. */
typedef enum NEXUS_VideoFormat {
    /* Being 0, this is what a zeroed settings structure holds. The numbers have gaps (1, 13, 18,
       24...), so counting through them meets values without a name. */
    NEXUS_VideoFormat_eUnknown = 0,
    NEXUS_VideoFormat_eNtsc = 1,
    NEXUS_VideoFormat_ePal = 13,
    NEXUS_VideoFormat_ePalM = 18,
    NEXUS_VideoFormat_e480p = 24,
    NEXUS_VideoFormat_e576p = 25,
    NEXUS_VideoFormat_e1080i = 26,
    NEXUS_VideoFormat_e1080i50hz = 27,
    NEXUS_VideoFormat_e1080p24hz = 28,
    NEXUS_VideoFormat_e1080p25hz = 29,
    NEXUS_VideoFormat_e1080p30hz = 30,
    NEXUS_VideoFormat_e1080p50hz = 31,
    NEXUS_VideoFormat_e1080p = 32,
    NEXUS_VideoFormat_e720p = 34,
    NEXUS_VideoFormat_e720p50hz = 35,
    NEXUS_VideoFormat_eCustom = 63,
    NEXUS_VideoFormat_eMax = 64,
    /* Holds the enum at four bytes even where the compiler may pick a smaller type, as with
       -fshort-enums, so structures containing it keep their layout. It is no real format and lies
       far outside any table sized by eMax. */
    NEXUS_VideoFormat_eForce32 = 0x7FFFFFFF /* any 32-bit value is representable */
} NEXUS_VideoFormat;

typedef enum NEXUS_DisplayAspectRatio {
    NEXUS_DisplayAspectRatio_eAuto = 0,
    NEXUS_DisplayAspectRatio_e4x3 = 1,
    NEXUS_DisplayAspectRatio_e16x9 = 2,
    NEXUS_DisplayAspectRatio_eForce32 = 0x7FFFFFFF /* any 32-bit value is representable */
} NEXUS_DisplayAspectRatio;

typedef enum NEXUS_VideoCodec {
    NEXUS_VideoCodec_eUnknown = 0,
    NEXUS_VideoCodec_eMpeg1 = 1,
    NEXUS_VideoCodec_eMpeg2 = 2,
    NEXUS_VideoCodec_eMpeg4Part2 = 3,
    NEXUS_VideoCodec_eH263 = 4,
    NEXUS_VideoCodec_eH264 = 5,
    NEXUS_VideoCodec_eH264_Svc = 6,
    NEXUS_VideoCodec_eH264_Mvc = 7,
    NEXUS_VideoCodec_eVc1 = 8,
    NEXUS_VideoCodec_eVc1SimpleMain = 9,
    NEXUS_VideoCodec_eDivx311 = 10,
    NEXUS_VideoCodec_eAvs = 11,
    NEXUS_VideoCodec_eRv40 = 12,
    NEXUS_VideoCodec_eVp6 = 13,
    NEXUS_VideoCodec_eVp7 = 14,
    NEXUS_VideoCodec_eVp8 = 15,
    NEXUS_VideoCodec_eSpark = 16,
    NEXUS_VideoCodec_eMotionJpeg = 17,
    NEXUS_VideoCodec_eH265 = 18,
    /* Follows the last codec by itself, here 19. A new codec goes above this line, or it falls
       outside arrays sized by eMax. */
    NEXUS_VideoCodec_eMax,
    NEXUS_VideoCodec_eForce32 = 0x7FFFFFFF /* any 32-bit value is representable */
} NEXUS_VideoCodec;

typedef enum NEXUS_AudioCodec {
    NEXUS_AudioCodec_eUnknown = 0,
    NEXUS_AudioCodec_eMpeg = 1,
    NEXUS_AudioCodec_eMp3 = 2,
    NEXUS_AudioCodec_eAac = 3,
    NEXUS_AudioCodec_eAacLoas = 4,
    NEXUS_AudioCodec_eAacPlus = 5,
    NEXUS_AudioCodec_eAacPlusAdts = 6,
    NEXUS_AudioCodec_eAc3 = 7,
    NEXUS_AudioCodec_eAc3Plus = 8,
    NEXUS_AudioCodec_eDts = 9,
    NEXUS_AudioCodec_eLpcmDvd = 10,
    NEXUS_AudioCodec_eLpcmHdDvd = 11,
    NEXUS_AudioCodec_eLpcmBluRay = 12,
    NEXUS_AudioCodec_eDtsHd = 13,
    NEXUS_AudioCodec_eWmaStd = 14,
    NEXUS_AudioCodec_eWmaStdTs = 15,
    NEXUS_AudioCodec_eWmaPro = 16,
    NEXUS_AudioCodec_eAvs = 17,
    NEXUS_AudioCodec_ePcm = 18,
    NEXUS_AudioCodec_ePcmWav = 19,
    NEXUS_AudioCodec_eAmr = 20,
    NEXUS_AudioCodec_eDra = 22,
    NEXUS_AudioCodec_eCook = 23,
    NEXUS_AudioCodec_eAdpcm = 24,
    NEXUS_AudioCodec_eSbc = 25,
    NEXUS_AudioCodec_eDtsLegacy = 26,
    NEXUS_AudioCodec_eVorbis = 28,
    NEXUS_AudioCodec_eLpcm1394 = 29,
    NEXUS_AudioCodec_eG711 = 30,
    NEXUS_AudioCodec_eG723_1 = 31,
    NEXUS_AudioCodec_eG726 = 32,
    NEXUS_AudioCodec_eG729 = 33,
    NEXUS_AudioCodec_eFlac = 34,
    NEXUS_AudioCodec_eMlp = 35,
    NEXUS_AudioCodec_eApe = 36,
    /* Set by hand, unlike the video codecs' limit, and it sizes audioCodecSupported in
       NEXUS_HdmiOutputStatus, which is indexed by codec value. Raising it changes that structure's
       layout; 21, 27, 37 and 38 are below it but have no name. */
    NEXUS_AudioCodec_eMax = 39,
    NEXUS_AudioCodec_eForce32 = 0x7FFFFFFF /* any 32-bit value is representable */
} NEXUS_AudioCodec;

/* The values are codes, not rates, and do not rise with the rate: 60 is code 8 while 14.985 is
   code 9. Comparing two codes by size says nothing about which is faster. */
typedef enum NEXUS_VideoFrameRate {
    NEXUS_VideoFrameRate_eUnknown = 0,
    NEXUS_VideoFrameRate_e23_976 = 1,
    NEXUS_VideoFrameRate_e24 = 2,
    NEXUS_VideoFrameRate_e25 = 3,
    NEXUS_VideoFrameRate_e29_97 = 4,
    NEXUS_VideoFrameRate_e30 = 5,
    NEXUS_VideoFrameRate_e50 = 6,
    NEXUS_VideoFrameRate_e59_94 = 7,
    NEXUS_VideoFrameRate_e60 = 8,
    NEXUS_VideoFrameRate_e14_985 = 9,
    NEXUS_VideoFrameRate_e7_493 = 10,
    NEXUS_VideoFrameRate_e10 = 11,
    NEXUS_VideoFrameRate_e15 = 12,
    NEXUS_VideoFrameRate_e20 = 13,
    NEXUS_VideoFrameRate_eMax,
    NEXUS_VideoFrameRate_eForce32 = 0x7FFFFFFF /* any 32-bit value is representable */
} NEXUS_VideoFrameRate;

/* How a playpump's bytes are framed. */
typedef enum NEXUS_TransportType {
    /* The framing decides how a PID channel's number is read: 0xE0 is a stream id with eMpeg2Pes,
       but an ordinary PID with eTs. */
    NEXUS_TransportType_eUnknown = 0,
    NEXUS_TransportType_eEs = 1,
    NEXUS_TransportType_eTs = 2,
    NEXUS_TransportType_eMpeg2Pes = 3,
    NEXUS_TransportType_eForce32 = 0x7FFFFFFF /* any 32-bit value is representable */
} NEXUS_TransportType;

typedef enum NEXUS_Timebase {
    /* Zero is taken by the invalid value, so each timebase's number is one more than its name
       says: e2 is 3. Casting a plain index would pick the wrong one, and index 0 would give
       eInvalid. */
    NEXUS_Timebase_eInvalid = 0,
    NEXUS_Timebase_e0 = 1,
    NEXUS_Timebase_e1 = 2,
    NEXUS_Timebase_e2 = 3,
    NEXUS_Timebase_eForce32 = 0x7FFFFFFF /* any 32-bit value is representable */
} NEXUS_Timebase;

#ifdef __cplusplus
}
#endif

#endif
