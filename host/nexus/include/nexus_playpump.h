/* Playpumps: the FIFOs through which the host feeds the decoders. */
#ifndef NEXUS_PLAYPUMP_H
#define NEXUS_PLAYPUMP_H

#include "nexus_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NEXUS_PlaypumpOpenSettings {
    size_t fifoSize; /* bytes */
} NEXUS_PlaypumpOpenSettings;

typedef struct NEXUS_PlaypumpSettings {
    NEXUS_TransportType transportType;
    NEXUS_CallbackDesc dataCallback; /* the playpump consumed data: there is room again */
} NEXUS_PlaypumpSettings;

typedef struct NEXUS_PlaypumpStatus {
    bool started;
    size_t fifoDepth; /* bytes waiting */
    size_t fifoSize;
    uint64_t bytesPlayed;
} NEXUS_PlaypumpStatus;

typedef struct NEXUS_PlaypumpOpenPidChannelSettings {
    unsigned reserved;
} NEXUS_PlaypumpOpenPidChannelSettings;

NEXUS_API void NEXUS_Playpump_GetDefaultOpenSettings(NEXUS_PlaypumpOpenSettings* settings);
NEXUS_API NEXUS_PlaypumpHandle NEXUS_Playpump_Open(unsigned index, const NEXUS_PlaypumpOpenSettings* settings);
/* Waits for a data callback that is running; none runs after it returns. */
NEXUS_API void NEXUS_Playpump_Close(NEXUS_PlaypumpHandle playpump);
NEXUS_API void NEXUS_Playpump_GetSettings(NEXUS_PlaypumpHandle playpump, NEXUS_PlaypumpSettings* settings);
NEXUS_API NEXUS_Error NEXUS_Playpump_SetSettings(NEXUS_PlaypumpHandle playpump, const NEXUS_PlaypumpSettings* settings);
NEXUS_API NEXUS_Error NEXUS_Playpump_Start(NEXUS_PlaypumpHandle playpump);
NEXUS_API void NEXUS_Playpump_Stop(NEXUS_PlaypumpHandle playpump);
/* The next contiguous free region of the ring; size 0 means the FIFO is full. Never blocks. */
NEXUS_API NEXUS_Error NEXUS_Playpump_GetBuffer(NEXUS_PlaypumpHandle playpump, void** buffer, size_t* size);
/* Commits `amount` bytes of the region GetBuffer gave, after skipping `skip`. */
NEXUS_API NEXUS_Error NEXUS_Playpump_WriteComplete(NEXUS_PlaypumpHandle playpump, size_t skip, size_t amount);
/* Drops everything not yet consumed, and what the decoders hold from this playpump. */
NEXUS_API NEXUS_Error NEXUS_Playpump_Flush(NEXUS_PlaypumpHandle playpump);
/* The data written so far is all there is for now (the end of the media, or of a stream before a new one): once it
 * is consumed, the packets still open end and the decoders give up the pictures and sound they hold back; a pause
 * in the writes alone never makes them. Data written later starts afresh. Until it is carried out the status counts
 * it as a byte waiting. */
NEXUS_API NEXUS_Error NEXUS_Playpump_PlayOut(NEXUS_PlaypumpHandle playpump);
NEXUS_API NEXUS_Error NEXUS_Playpump_GetStatus(NEXUS_PlaypumpHandle playpump, NEXUS_PlaypumpStatus* status);
/* For transport stream, `pid` is the TS PID; for PES, the stream id (0xE0, 0xC0, 0xBD...). */
NEXUS_API NEXUS_PidChannelHandle NEXUS_Playpump_OpenPidChannel(NEXUS_PlaypumpHandle playpump, unsigned pid,
                                                               const NEXUS_PlaypumpOpenPidChannelSettings* settings);
NEXUS_API NEXUS_Error NEXUS_Playpump_ClosePidChannel(NEXUS_PlaypumpHandle playpump, NEXUS_PidChannelHandle channel);

#ifdef __cplusplus
}
#endif

#endif
