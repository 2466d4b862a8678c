/* Audio decoders and audio outputs of the software Nexus. */
#ifndef NEXUS_AUDIO_H
#define NEXUS_AUDIO_H

#include "nexus_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum NEXUS_AudioConnectorType {
    NEXUS_AudioConnectorType_eStereo = 0, /* decoded two-channel PCM */
    NEXUS_AudioConnectorType_eMultichannel = 1,
    NEXUS_AudioConnectorType_eCompressed = 2, /* the compressed bit stream as it came */
    NEXUS_AudioConnectorType_eMax,
    NEXUS_AudioConnectorType_eForce32 = 0x7FFFFFFF /* any 32-bit value is representable */
} NEXUS_AudioConnectorType;

typedef struct NEXUS_AudioDecoderSettings {
    unsigned ptsOffsetMs; /* presentation delay that lines audio up with the video pipeline */
    NEXUS_CallbackDesc firstPts;
    NEXUS_CallbackDesc sourceChanged; /* sample rate or channel count changed */
    NEXUS_CallbackDesc fifoUnderflow;
} NEXUS_AudioDecoderSettings;

typedef enum NEXUS_AudioDecoderDolbyDrcMode {
    NEXUS_AudioDecoderDolbyDrcMode_eLine = 0,
    NEXUS_AudioDecoderDolbyDrcMode_eRf = 1,
    NEXUS_AudioDecoderDolbyDrcMode_eForce32 = 0x7FFFFFFF /* any 32-bit value is representable */
} NEXUS_AudioDecoderDolbyDrcMode;

typedef struct NEXUS_AudioDecoderCodecSettings {
    NEXUS_AudioCodec codec;
    struct {
        NEXUS_AudioDecoderDolbyDrcMode drcMode;
    } ac3;
} NEXUS_AudioDecoderCodecSettings;

typedef struct NEXUS_AudioDecoderStartSettings {
    NEXUS_AudioCodec codec;
    NEXUS_PidChannelHandle pidChannel;
    NEXUS_StcChannelHandle stcChannel;
    /* 33-bit time stamp of the first sound to play: frames stamped before it are decoded and not played, and do not
       start the clock, as pictures before a video decoder's firstShownPts. -1 (the default): every frame is played. */
    int64_t firstPlayedPts;
} NEXUS_AudioDecoderStartSettings;

typedef struct NEXUS_AudioDecoderStatus {
    bool started;
    bool ptsValid;
    uint32_t pts;
    NEXUS_AudioCodec codec;
    unsigned sampleRate;
    unsigned numChannels;
    unsigned fifoDepth;
    unsigned fifoSize;
    unsigned framesDecoded;
    unsigned frameErrors;
    unsigned numUnderflows;
} NEXUS_AudioDecoderStatus;

/* Decoders 0 and 1; open settings may be null. Both may be started on the same PID channel. */
NEXUS_API NEXUS_AudioDecoderHandle NEXUS_AudioDecoder_Open(unsigned index, const void* openSettings);
NEXUS_API void NEXUS_AudioDecoder_Close(NEXUS_AudioDecoderHandle decoder);
NEXUS_API void NEXUS_AudioDecoder_GetSettings(NEXUS_AudioDecoderHandle decoder, NEXUS_AudioDecoderSettings* settings);
NEXUS_API NEXUS_Error NEXUS_AudioDecoder_SetSettings(NEXUS_AudioDecoderHandle decoder,
                                                     const NEXUS_AudioDecoderSettings* settings);
NEXUS_API void NEXUS_AudioDecoder_GetCodecSettings(NEXUS_AudioDecoderHandle decoder, NEXUS_AudioCodec codec,
                                                   NEXUS_AudioDecoderCodecSettings* settings);
NEXUS_API NEXUS_Error NEXUS_AudioDecoder_SetCodecSettings(NEXUS_AudioDecoderHandle decoder,
                                                          const NEXUS_AudioDecoderCodecSettings* settings);
NEXUS_API void NEXUS_AudioDecoder_GetDefaultStartSettings(NEXUS_AudioDecoderStartSettings* settings);
NEXUS_API NEXUS_Error NEXUS_AudioDecoder_Start(NEXUS_AudioDecoderHandle decoder,
                                               const NEXUS_AudioDecoderStartSettings* settings);
NEXUS_API void NEXUS_AudioDecoder_Stop(NEXUS_AudioDecoderHandle decoder);
NEXUS_API NEXUS_Error NEXUS_AudioDecoder_Flush(NEXUS_AudioDecoderHandle decoder);
NEXUS_API NEXUS_Error NEXUS_AudioDecoder_GetStatus(NEXUS_AudioDecoderHandle decoder, NEXUS_AudioDecoderStatus* status);
NEXUS_API NEXUS_AudioInputHandle NEXUS_AudioDecoder_GetConnector(NEXUS_AudioDecoderHandle decoder,
                                                                 NEXUS_AudioConnectorType type);
NEXUS_API NEXUS_Error NEXUS_AudioDecoder_IsCodecSupported(NEXUS_AudioDecoderHandle decoder, NEXUS_AudioCodec codec,
                                                          bool* supported);

typedef enum NEXUS_AudioVolumeType {
    NEXUS_AudioVolumeType_eDecibel = 0, /* hundredths of a dB, 0 is full volume */
    NEXUS_AudioVolumeType_eLinear = 1 /* NEXUS_AUDIO_VOLUME_LINEAR_NORMAL is full volume */,
    NEXUS_AudioVolumeType_eForce32 = 0x7FFFFFFF /* any 32-bit value is representable */
} NEXUS_AudioVolumeType;

#define NEXUS_AUDIO_VOLUME_LINEAR_NORMAL 8388608
#define NEXUS_AUDIO_VOLUME_DB_MIN (-9000)

typedef struct NEXUS_AudioOutputSettings {
    NEXUS_AudioVolumeType volumeType;
    int32_t leftVolume;
    int32_t rightVolume;
    bool muted;
} NEXUS_AudioOutputSettings;

NEXUS_API NEXUS_AudioOutputHandle NEXUS_AudioDac_GetConnector(NEXUS_AudioDacHandle dac);
NEXUS_API NEXUS_AudioOutputHandle NEXUS_SpdifOutput_GetConnector(NEXUS_SpdifOutputHandle spdif);
NEXUS_API void NEXUS_AudioOutput_GetSettings(NEXUS_AudioOutputHandle output, NEXUS_AudioOutputSettings* settings);
NEXUS_API NEXUS_Error NEXUS_AudioOutput_SetSettings(NEXUS_AudioOutputHandle output,
                                                    const NEXUS_AudioOutputSettings* settings);
NEXUS_API NEXUS_Error NEXUS_AudioOutput_AddInput(NEXUS_AudioOutputHandle output, NEXUS_AudioInputHandle input);
NEXUS_API NEXUS_Error NEXUS_AudioOutput_RemoveAllInputs(NEXUS_AudioOutputHandle output);
/* Disconnects every input and returns the output to its defaults. */
NEXUS_API void NEXUS_AudioOutput_Shutdown(NEXUS_AudioOutputHandle output);

#ifdef __cplusplus
}
#endif

#endif
