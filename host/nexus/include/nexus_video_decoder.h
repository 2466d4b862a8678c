/* The video decoder of the software Nexus. */
#ifndef NEXUS_VIDEO_DECODER_H
#define NEXUS_VIDEO_DECODER_H

#include "nexus_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum NEXUS_VideoDecoderChannelChangeMode {
    NEXUS_VideoDecoderChannelChangeMode_eMute = 0,
    NEXUS_VideoDecoderChannelChangeMode_eHoldUntilFirstPicture = 1,
    NEXUS_VideoDecoderChannelChangeMode_eHoldLastPicture = 2,
    NEXUS_VideoDecoderChannelChangeMode_eForce32 = 0x7FFFFFFF /* any 32-bit value is representable */
} NEXUS_VideoDecoderChannelChangeMode;

typedef struct NEXUS_VideoDecoderSettings {
    bool mute;
    NEXUS_VideoDecoderChannelChangeMode channelChangeMode; /* what stays on screen across stop and start */
    NEXUS_CallbackDesc firstPts;                           /* the first time stamp arrived */
    NEXUS_CallbackDesc firstPtsPassed;                     /* the first picture was presented */
    NEXUS_CallbackDesc sourceChanged;                      /* size or frame rate changed: see GetStreamInformation */
    NEXUS_CallbackDesc decodeError;
    NEXUS_CallbackDesc fifoEmpty; /* underflow: nothing left to decode */
} NEXUS_VideoDecoderSettings;

typedef struct NEXUS_VideoDecoderStartSettings {
    NEXUS_VideoCodec codec;
    NEXUS_PidChannelHandle pidChannel;
    NEXUS_StcChannelHandle stcChannel; /* null: present without a clock */
    /* 33-bit time stamp of the media's first picture: pictures stamped before it are decoded, as references of
       those that follow, and not shown; they do not start the clock. -1 (the default): every picture is shown. */
    int64_t firstShownPts;
} NEXUS_VideoDecoderStartSettings;

typedef struct NEXUS_VideoDecoderStatus {
    bool started;
    bool ptsValid;
    uint32_t pts; /* of the picture on screen, 45 kHz units would be a box's choice; here 90 kHz, 32 low bits */
    unsigned fifoDepth;
    unsigned fifoSize;
    unsigned numDecoded;
    unsigned numDisplayed;
    unsigned numDecodeErrors;
    unsigned numDecodeDrops;
    unsigned numUnderflows;
    unsigned sourceWidth;
    unsigned sourceHeight;
    NEXUS_VideoFrameRate frameRate;
} NEXUS_VideoDecoderStatus;

typedef enum NEXUS_VideoDecoderDecodeMode {
    NEXUS_VideoDecoderDecodeMode_eAll = 0,
    NEXUS_VideoDecoderDecodeMode_eIP = 1,
    NEXUS_VideoDecoderDecodeMode_eI = 2,
    NEXUS_VideoDecoderDecodeMode_eMax = 3,
    NEXUS_VideoDecoderDecodeMode_eForce32 = 0x7FFFFFFF /* any 32-bit value is representable */
} NEXUS_VideoDecoderDecodeMode;

typedef enum NEXUS_TsmMode {
    NEXUS_TsmMode_eDisabled = 0,
    NEXUS_TsmMode_eEnabled = 1,
    NEXUS_TsmMode_eSimulated = 2,
    NEXUS_TsmMode_eMax = 3,
    NEXUS_TsmMode_eForce32 = 0x7FFFFFFF /* any 32-bit value is representable */
} NEXUS_TsmMode;

typedef enum NEXUS_VideoDecoderReorderingMode {
    NEXUS_VideoDecoderReorderingMode_eNone = 0,
    NEXUS_VideoDecoderReorderingMode_eSequential = 1,
    NEXUS_VideoDecoderReorderingMode_eGop = 2,
    NEXUS_VideoDecoderReorderingMode_eInterleaved = 3,
    NEXUS_VideoDecoderReorderingMode_eChunkForward = 4,
    NEXUS_VideoDecoderReorderingMode_eChunkBackward = 5,
    NEXUS_VideoDecoderReorderingMode_eMax = 6,
    NEXUS_VideoDecoderReorderingMode_eForce32 = 0x7FFFFFFF /* any 32-bit value is representable */
} NEXUS_VideoDecoderReorderingMode;

#define NEXUS_NORMAL_DECODE_RATE 1000

typedef struct NEXUS_VideoDecoderTrickState {
    bool forceStopped;
    int rate; /* NEXUS_NORMAL_DECODE_RATE is normal speed */
    NEXUS_VideoDecoderDecodeMode decodeMode;
    bool brcmTrickModesEnabled;
    bool hostTrickModesEnabled;
    bool dqtEnabled;
    bool topFieldOnly;
    bool fieldByFieldAdvance;
    bool reverseFields;
    NEXUS_TsmMode tsmEnabled;
    bool stcTrickEnabled;
    NEXUS_VideoDecoderReorderingMode reorderingMode;
    unsigned forceSourceFrameRate;
    unsigned maxFrameRepeat;
} NEXUS_VideoDecoderTrickState;

typedef struct NEXUS_VideoDecoderExtendedSettings {
    NEXUS_CallbackDesc dataReadyCallback;
    bool s3DTVStatusEnabled;
    NEXUS_CallbackDesc s3DTVStatusChanged;
    unsigned s3DTVStatusTimeout;
    bool ignoreDpbOutputDelaySyntax;
    bool zeroDelayOutputMode;
    bool earlyPictureDeliveryMode;
    bool svc3dEnabled;
    bool treatIFrameAsRap;
    bool ignoreNumReorderFramesEqZero;
    unsigned crcFifoSize;
    int lowLatencyMode;
} NEXUS_VideoDecoderExtendedSettings;

typedef struct NEXUS_VideoDecoderStreamInformation {
    bool valid;
    unsigned sourceHorizontalSize;
    unsigned sourceVerticalSize;
    unsigned codedSourceHorizontalSize;
    unsigned codedSourceVerticalSize;
    unsigned displayHorizontalSize;
    unsigned displayVerticalSize;
    int aspectRatio;
    uint16_t sampleAspectRatioX;
    uint16_t sampleAspectRatioY;
    NEXUS_VideoFrameRate frameRate;
    bool frameProgressive;
} NEXUS_VideoDecoderStreamInformation;

/* Decoder 0 is the only one; open settings may be null. */
NEXUS_API NEXUS_VideoDecoderHandle NEXUS_VideoDecoder_Open(unsigned index, const void* openSettings);
NEXUS_API void NEXUS_VideoDecoder_Close(NEXUS_VideoDecoderHandle decoder);
NEXUS_API void NEXUS_VideoDecoder_GetSettings(NEXUS_VideoDecoderHandle decoder, NEXUS_VideoDecoderSettings* settings);
NEXUS_API NEXUS_Error NEXUS_VideoDecoder_SetSettings(NEXUS_VideoDecoderHandle decoder,
                                                     const NEXUS_VideoDecoderSettings* settings);
NEXUS_API void NEXUS_VideoDecoder_GetDefaultStartSettings(NEXUS_VideoDecoderStartSettings* settings);
NEXUS_API NEXUS_Error NEXUS_VideoDecoder_Start(NEXUS_VideoDecoderHandle decoder,
                                               const NEXUS_VideoDecoderStartSettings* settings);
/* Drains nothing: pictures not yet shown are dropped; the last one shown stays for capture. */
NEXUS_API void NEXUS_VideoDecoder_Stop(NEXUS_VideoDecoderHandle decoder);
NEXUS_API void NEXUS_VideoDecoder_Flush(NEXUS_VideoDecoderHandle decoder);
NEXUS_API NEXUS_Error NEXUS_VideoDecoder_GetStatus(NEXUS_VideoDecoderHandle decoder, NEXUS_VideoDecoderStatus* status);
NEXUS_API NEXUS_VideoInputHandle NEXUS_VideoDecoder_GetConnector(NEXUS_VideoDecoderHandle decoder);
NEXUS_API NEXUS_Error NEXUS_VideoDecoder_IsCodecSupported(NEXUS_VideoDecoderHandle decoder, NEXUS_VideoCodec codec,
                                                          bool* supported);
NEXUS_API void NEXUS_VideoDecoder_GetTrickState(NEXUS_VideoDecoderHandle decoder, NEXUS_VideoDecoderTrickState* state);
NEXUS_API NEXUS_Error NEXUS_VideoDecoder_SetTrickState(NEXUS_VideoDecoderHandle decoder,
                                                       const NEXUS_VideoDecoderTrickState* state);
NEXUS_API void NEXUS_VideoDecoder_GetExtendedSettings(NEXUS_VideoDecoderHandle decoder,
                                                      NEXUS_VideoDecoderExtendedSettings* settings);
NEXUS_API NEXUS_Error NEXUS_VideoDecoder_SetExtendedSettings(NEXUS_VideoDecoderHandle decoder,
                                                             const NEXUS_VideoDecoderExtendedSettings* settings);
NEXUS_API NEXUS_Error NEXUS_VideoDecoder_GetStreamInformation(NEXUS_VideoDecoderHandle decoder,
                                                              NEXUS_VideoDecoderStreamInformation* information);

#ifdef __cplusplus
}
#endif

#endif
