/* System time clocks of the software Nexus. */
#ifndef NEXUS_STC_CHANNEL_H
#define NEXUS_STC_CHANNEL_H

#include "nexus_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum NEXUS_StcChannelMode {
    NEXUS_StcChannelMode_eAuto = 0, /* seeded from the decoders' time stamps */
    NEXUS_StcChannelMode_ePcr = 1 /* locked to the PCR of a PID channel */,
    NEXUS_StcChannelMode_eForce32 = 0x7FFFFFFF /* any 32-bit value is representable */
} NEXUS_StcChannelMode;

typedef enum NEXUS_StcChannelAutoModeBehavior {
    NEXUS_StcChannelAutoModeBehavior_eFirstAvailable = 0, /* the first time stamp to arrive seeds the clock */
    NEXUS_StcChannelAutoModeBehavior_eVideoMaster = 1,
    NEXUS_StcChannelAutoModeBehavior_eAudioMaster = 2,
    NEXUS_StcChannelAutoModeBehavior_eForce32 = 0x7FFFFFFF /* any 32-bit value is representable */
} NEXUS_StcChannelAutoModeBehavior;

typedef struct NEXUS_StcChannelSettings {
    NEXUS_Timebase timebase;
    bool autoConfigTimebase;
    NEXUS_StcChannelMode mode;
    struct {
        NEXUS_PidChannelHandle pidChannel;
    } pcr;
    struct {
        NEXUS_TransportType transportType;
        NEXUS_StcChannelAutoModeBehavior behavior;
    } autoMode;
} NEXUS_StcChannelSettings;

NEXUS_API void NEXUS_StcChannel_GetDefaultSettings(unsigned index, NEXUS_StcChannelSettings* settings);
NEXUS_API NEXUS_StcChannelHandle NEXUS_StcChannel_Open(unsigned index, const NEXUS_StcChannelSettings* settings);
NEXUS_API void NEXUS_StcChannel_Close(NEXUS_StcChannelHandle channel);
/* The clock runs at increment / (prescale + 1) of real time: 0 pauses it, 1 is normal speed, 2 double. */
NEXUS_API NEXUS_Error NEXUS_StcChannel_SetRate(NEXUS_StcChannelHandle channel, unsigned increment, unsigned prescale);
/* Forgets the clock's value: the next time stamp seeds it again. */
NEXUS_API NEXUS_Error NEXUS_StcChannel_Invalidate(NEXUS_StcChannelHandle channel);
/* The clock in 90 kHz units, 33 bits; false while it is not seeded. */
NEXUS_API bool NEXUS_StcChannel_GetStc(NEXUS_StcChannelHandle channel, uint64_t* stc);

#ifdef __cplusplus
}
#endif

#endif
